// Frames through a shared memory area: the two calls on the wire, byte for
// byte; the service reading frames where the engine left them; and every
// bad area or slot answered with a refusal that leaves the connection usable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <ostream>

#include "CameraDevice.h"
#include "DeviceCalls.h"
#include "platform/Clock.h"
#include "platform/SharedMemory.h"
#include "platform/StreamIo.h"
#include "support/DeviceService.h"

namespace zelvo::test {
namespace {

using nlohmann::json;

constexpr uint32_t kShareFrames = 0x22200C;
constexpr uint32_t kWriteSlot = 0x222020;  // + 4 x index
constexpr uint32_t kVga = 640 * 480 * 3;
constexpr uint32_t kSlots = 4;
constexpr uint32_t kSlotBytes = kVga + 4096;  // a frame and more than the read slack

// Memory of any make, for areas the platform layer would never make.
class ForeignMemory : public platform::SharedMemory {
 public:
  explicit ForeignMemory(int fd) : fd_(fd) {}
  ~ForeignMemory() override {
    if (fd_ >= 0) close(fd_);
  }
  uint8_t* Data() const override { return nullptr; }
  size_t Size() const override { return 0; }
  int Descriptor() const override { return fd_; }

 private:
  int fd_;
};

// A memory file of `bytes`, with `seals` added (0: none).
std::unique_ptr<platform::SharedMemory> MemoryFile(size_t bytes, int seals) {
  int fd = memfd_create("test-area", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0 ||
      (seals != 0 && fcntl(fd, F_ADD_SEALS, seals) != 0)) {
    ADD_FAILURE() << "memfd: " << strerror(errno);
  }
  return std::make_unique<ForeignMemory>(fd);
}

std::unique_ptr<platform::SharedMemory> NullDevice() {
  return std::make_unique<ForeignMemory>(open("/dev/null", O_RDONLY | O_CLOEXEC));
}

Answer Share(platform::DeviceConnection& camera, const platform::SharedMemory& memory,
             const std::vector<uint8_t>& input) {
  Answer answer;
  uint32_t returned = 0;
  answer.ok = camera.ControlSharing(memory, kShareFrames, input.data(),
                                    static_cast<uint32_t>(input.size()), nullptr, 0, &returned);
  return answer;
}

std::unique_ptr<platform::DeviceConnection> AttachedCamera(int index) {
  auto camera = OpenByName(CameraName(index));
  if (camera && !Call(*camera, kAttach, Words({100, static_cast<uint32_t>(index)})).ok) {
    return nullptr;
  }
  return camera;
}

// A frame whose every 32-bit word is seed + its word number.
void FillFrame(uint8_t* at, size_t bytes, uint32_t seed) {
  for (size_t i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>((seed + i / 4) >> (8 * (i % 4)));
}

TEST(SharedFramesWire, TheClientSendsTheAreaWithItsRequest) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto client = platform::AdoptDeviceConnection(platform::UniqueFd(platform::Fd(pair[0])));
  platform::UniqueFd peer{platform::Fd(pair[1])};
  auto memory = platform::CreateSharedMemory(kSlots * kSlotBytes);
  ASSERT_NE(memory, nullptr);

  auto seen = std::async(std::launch::async, [&] {
    std::vector<uint8_t> request(28);
    platform::UniqueFd passed;
    bool got = platform::ReceiveAllTaking(peer.get().value, request.data(), request.size(), &passed,
                                          platform::MonotonicSeconds() + 10);
    // The answer: success, no output.
    const uint8_t answer[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    platform::SendAll(peer.get().value, answer, sizeof answer);
    struct stat info {};
    bool memoryCame = passed && fstat(passed.get().value, &info) == 0 &&
                      info.st_size == static_cast<off_t>(kSlots * kSlotBytes) &&
                      (fcntl(passed.get().value, F_GET_SEALS) & F_SEAL_SHRINK) != 0;
    return std::make_pair(got && memoryCame, request);
  });
  std::vector<uint8_t> input = Words({100, 2, kSlots, kSlotBytes});
  EXPECT_TRUE(Share(*client, *memory, input).ok);
  auto [fine, request] = seen.get();
  EXPECT_TRUE(fine) << "the sealed area of the right size did not come with the request";
  EXPECT_EQ(request, (std::vector<uint8_t>{
                         0x0C, 0x20, 0x22, 0,  // code 0x22200C, ShareFrames
                         16,   0,    0,    0,  // input size
                         0,    0,    0,    0,  // no output
                         100,  0,    0,    0,  // camera tag
                         2,    0,    0,    0,  // camera index
                         4,    0,    0,    0,  // slots
                         0x00, 0x20, 0x0E, 0,  // slot bytes 921,600 + 4,096 = 0x0E2000
                     }));
}

TEST(SharedFramesWire, AWriteNamesItsSlotAndTheReplyAddsTheSlotsStillRead) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto camera = AttachedCamera(1);
  ASSERT_NE(camera, nullptr);
  auto memory = platform::CreateSharedMemory(kSlots * kSlotBytes);
  ASSERT_TRUE(Share(*camera, *memory, Words({100, 1, kSlots, kSlotBytes})).ok);
  ASSERT_EQ(service.Run({"set-control", "1", "9", "1"}).exitCode, 0);
  FillFrame(memory->Data() + 2 * kSlotBytes, kVga, 0x1000);
  Answer a = Call(*camera, kWriteSlot + 4, Words({2, kVga}), 32);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.output, (std::vector<uint8_t>{
                          0x80, 0x02, 0,    0,  // width 640
                          0xE0, 0x01, 0,    0,  // height 480
                          1,    0,    0,    0,  // format valid
                          0,    0,    0,    0,  // RGB24
                          0x15, 0x16, 0x05, 0,  // interval 333,333
                          9,    0,    0,    0,  // control value 9
                          1,    0,    0,    0,  // control switch on
                          0x04, 0,    0,    0,  // slot 2 is kept: the camera's last frame
                      }));
  // The events file lists the frame's bytes, as for a frame in the call.
  json write = service.Events().back();
  EXPECT_EQ(write.value("event", ""), "write");
  EXPECT_EQ(write.value("code", 0u), kWriteSlot + 4);
  EXPECT_EQ(write.value("slot", -1), 2);
  EXPECT_EQ(write.value("bytes", 0u), kVga);
  EXPECT_EQ(write["input"][0], 0x1000u);
  EXPECT_EQ(write["input"][7], 0x1007u);
}

TEST(SharedFrames, TheServiceReadsFramesInPlaceAndFreesSlotsItLetsGo) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto camera = AttachedCamera(0);
  ASSERT_NE(camera, nullptr);
  auto memory = platform::CreateSharedMemory(kSlots * kSlotBytes);
  ASSERT_TRUE(Share(*camera, *memory, Words({100, 0, kSlots, kSlotBytes})).ok);
  auto held = [&](const Answer& a) { return a.output.size() == 32 ? WordAt(a.output, 7) : ~0u; };

  FillFrame(memory->Data(), kVga, 7);
  Answer first = Call(*camera, kWriteSlot, Words({0, kVga}), 32);
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(held(first), 1u);
  // What a reader gets is the slot's bytes.
  std::string file = service.Environment().RuntimeDir() + "/grab.raw";
  ASSERT_EQ(service.Run({"grab", "0", "--raw", file, "--wait-frames", "0"}).exitCode, 0);
  std::string grabbed = ReadFileBytes(file);
  ASSERT_EQ(grabbed.size(), kVga);
  EXPECT_EQ(std::memcmp(grabbed.data(), memory->Data(), kVga), 0);

  // The kept slot may not be named again; the connection goes on.
  Answer busy = Call(*camera, kWriteSlot, Words({0, kVga}), 32);
  EXPECT_FALSE(busy.ok);
  FillFrame(memory->Data() + 3 * kSlotBytes, kVga, 99);
  Answer next = Call(*camera, kWriteSlot, Words({3, kVga}), 32);
  ASSERT_TRUE(next.ok);
  EXPECT_EQ(held(next), 1u << 3) << "slot 0 is no longer the last frame, and nobody reads it";
  // A frame of another size is counted but not kept: its slot is free at once.
  Answer small = Call(*camera, kWriteSlot, Words({1, 64}), 32);
  ASSERT_TRUE(small.ok);
  EXPECT_EQ(held(small), 1u << 3);

  json status = service.Status()["cameras"][0];
  EXPECT_EQ(status.value("writes", 0), 3);
  EXPECT_EQ(status.value("sharedWrites", 0), 3);
  EXPECT_EQ(status.value("frames", 0), 2);
  EXPECT_EQ(status.value("bytes", 0u), 2 * kVga + 64);
}

struct BadArea {
  const char* name;
  std::function<std::unique_ptr<platform::SharedMemory>()> memory;  // null: none passed
  std::vector<uint32_t> input;
};
void PrintTo(const BadArea& c, std::ostream* os) {
  *os << c.name;
}

class BadAreas : public testing::TestWithParam<BadArea> {};

TEST_P(BadAreas, AreRefusedAndNoSlotCanBeNamed) {
  const BadArea& c = GetParam();
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto camera = AttachedCamera(0);
  ASSERT_NE(camera, nullptr);
  std::vector<uint8_t> input;
  for (uint32_t w : c.input) {
    std::vector<uint8_t> word = Words({w});
    input.insert(input.end(), word.begin(), word.end());
  }
  if (c.memory) {
    auto memory = c.memory();
    EXPECT_FALSE(Share(*camera, *memory, input).ok);
  } else {
    EXPECT_FALSE(Call(*camera, kShareFrames, input).ok);
  }
  json share = service.Events().back();
  EXPECT_EQ(share.value("event", ""), "share");
  EXPECT_EQ(share.value("result", 0u), 87u);
  // No area: a slot write is not a call of this connection, which goes on.
  EXPECT_FALSE(Call(*camera, kWriteSlot, Words({0, kVga}), 32).ok);
  EXPECT_EQ(service.Events().back().value("result", 0u), 1u);
  EXPECT_EQ(Call(*camera, kQuery, Words({100, 0}), 32).output.size(), 32u);
  EXPECT_EQ(service.Status()["cameras"][0].value("frames", -1), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Areas, BadAreas,
    testing::Values(BadArea{"NoMemoryPassed", nullptr, {100, 0, kSlots, kSlotBytes}},
                    BadArea{"NotSealed",
                            [] { return MemoryFile(kSlots * kSlotBytes, 0); },
                            {100, 0, kSlots, kSlotBytes}},
                    BadArea{"SealedOnlyAgainstGrowing",
                            [] { return MemoryFile(kSlots * kSlotBytes, F_SEAL_GROW); },
                            {100, 0, kSlots, kSlotBytes}},
                    BadArea{"SmallerThanItsSlots",
                            [] { return MemoryFile(kSlots * kSlotBytes - 1, F_SEAL_SHRINK); },
                            {100, 0, kSlots, kSlotBytes}},
                    BadArea{"NotMemory", NullDevice, {100, 0, kSlots, kSlotBytes}},
                    BadArea{"NoSlots",
                            [] { return platform::CreateSharedMemory(kSlotBytes); },
                            {100, 0, 0, kSlotBytes}},
                    BadArea{"MoreSlotsThanAReplyCanName",
                            [] { return platform::CreateSharedMemory(33 * 4096); },
                            {100, 0, 33, 4096}},
                    BadArea{"SlotsWithoutRoomPastTheFrame",
                            [] { return platform::CreateSharedMemory(kSlots * 64); },
                            {100, 0, kSlots, 64}},
                    BadArea{"AnotherCamerasIndex",
                            [] { return platform::CreateSharedMemory(kSlotBytes); },
                            {100, 1, 1, kSlotBytes}},
                    BadArea{"ShortInput",
                            [] { return platform::CreateSharedMemory(kSlotBytes); },
                            {100, 0, 1}}),
    [](const testing::TestParamInfo<BadArea>& p) { return std::string(p.param.name); });

TEST(SharedFrames, SlotsOutOfRangeAndFramesLargerThanASlotAreRefused) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto camera = AttachedCamera(0);
  ASSERT_NE(camera, nullptr);
  auto memory = platform::CreateSharedMemory(kSlots * kSlotBytes);
  ASSERT_TRUE(Share(*camera, *memory, Words({100, 0, kSlots, kSlotBytes})).ok);
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
  } cases[] = {
      {"slot past the last", Words({kSlots, kVga})},
      {"slot far out", Words({0xFFFFFFFF, kVga})},
      {"frame past the read slack", Words({0, kSlotBytes - 63})},
      {"frame past the slot", Words({3, kSlotBytes + 1})},
      {"size only", Words({0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Call(*camera, kWriteSlot, c.input, 32).ok);
    EXPECT_EQ(service.Events().back().value("result", 0u), 87u);
  }
  // The largest frame a slot takes is its size less the slack.
  EXPECT_TRUE(Call(*camera, kWriteSlot, Words({3, kSlotBytes - 64}), 32).ok);
  EXPECT_EQ(service.Status()["cameras"][0].value("writes", 0), 1);
}

TEST(SharedFrames, AServiceWithoutTheOfferRefusesTheAreaAsAnUnknownCall) {
  DeviceService service({"--no-shared-frames"});
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto camera = AttachedCamera(0);
  ASSERT_NE(camera, nullptr);
  auto memory = platform::CreateSharedMemory(kSlots * kSlotBytes);
  EXPECT_FALSE(Share(*camera, *memory, Words({100, 0, kSlots, kSlotBytes})).ok);
  json share = service.Events().back();
  EXPECT_EQ(share.value("event", ""), "unknown");
  EXPECT_EQ(share.value("result", 0u), 1u);
  EXPECT_FALSE(camera->Broken());
  // Frames in the call still work.
  std::vector<uint8_t> frame(kVga, 0x5A);
  EXPECT_TRUE(Call(*camera, kWrite, frame, 28).ok);
  EXPECT_EQ(service.Status()["cameras"][0].value("frames", 0), 1);
}

// A camera's session driven in this process as a connection's thread drives
// it, so that a reader of the camera can hold a frame at a chosen moment.
class SessionOfACamera {
 public:
  SessionOfACamera() : session_(camera_.OpenSession()) {}
  devices::CallAnswer Call(uint32_t code, const std::vector<uint8_t>& input,
                           platform::UniqueFd passed = {}) {
    uint8_t* in = session_->InputBuffer(code, static_cast<uint32_t>(input.size()));
    if (!input.empty()) std::memcpy(in, input.data(), input.size());
    return session_->Call(code, static_cast<uint32_t>(input.size()), std::move(passed));
  }
  devices::CameraDevice& Camera() { return camera_; }

 private:
  devices::CameraDevice camera_{0, devices::CameraSettings{}};
  std::unique_ptr<devices::DeviceSession> session_;
};

constexpr uint32_t kTakeBackSlot = 0x222034;

std::vector<uint8_t> Output(const devices::CallAnswer& a) {
  return std::vector<uint8_t>(a.output, a.output + a.outputSize);
}

// The slot of the camera's last frame is given back to its engine only while
// no reader holds that frame, and only that slot; while it is given back a
// reader asking for the last frame waits for the next one, which is what
// the engine writes into the slot.
TEST(SharedFramesTakeBack, OnlyTheLastFrameNobodyHoldsIsGivenBack) {
  struct Case {
    const char* name;
    uint32_t asked;    // the slot asked back (slot 2 holds the last frame)
    bool readerHolds;  // a reader holds the last frame when it is asked back
    bool readerLetGo;  // ... and lets go of it before
    bool given;
  } cases[] = {
      {"TheLastFrameNobodyReads", 2, false, false, true},
      {"ASlotThatIsNotTheLastFrame", 1, false, false, false},
      {"TheLastFrameAReaderHolds", 2, true, false, false},
      {"TheLastFrameAReaderLetGoOf", 2, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionOfACamera s;
    auto memory = platform::CreateSharedMemory(kSlots * kSlotBytes);
    ASSERT_NE(memory, nullptr);
    platform::UniqueFd passed{platform::Fd(dup(memory->Descriptor()))};
    ASSERT_EQ(s.Call(kShareFrames, Words({100, 0, kSlots, kSlotBytes}), std::move(passed)).result,
              devices::kSuccess);
    FillFrame(memory->Data() + 2 * kSlotBytes, kVga, 1);
    ASSERT_EQ(s.Call(kWriteSlot, Words({2, kVga})).result, devices::kSuccess);
    std::shared_ptr<const devices::CameraFrame> reader;
    if (c.readerHolds) reader = s.Camera().WaitForFrame(0, std::chrono::milliseconds(0));
    if (c.readerLetGo) reader.reset();

    devices::CallAnswer back = s.Call(kTakeBackSlot, Words({100, 0, c.asked}));
    ASSERT_EQ(back.result, devices::kSuccess);
    EXPECT_EQ(Output(back), (std::vector<uint8_t>{static_cast<uint8_t>(c.given), 0, 0, 0}));
    EXPECT_STREQ(back.event, "take-back");
    // The slot written again: allowed only when it was given back.
    FillFrame(memory->Data() + 2 * kSlotBytes, kVga, c.given ? 2 : 1);
    auto waiting = std::async(std::launch::async, [&] {
      return s.Camera().WaitForFrame(0, std::chrono::milliseconds(10000));
    });
    devices::CallAnswer again = s.Call(kWriteSlot, Words({2, kVga}));
    EXPECT_EQ(again.result, c.given ? devices::kSuccess : devices::kBusy);
    auto got = waiting.get();
    ASSERT_NE(got, nullptr);
    uint32_t first;
    std::memcpy(&first, got->Data(), 4);
    EXPECT_EQ(first, c.given ? 2u : 1u) << "the reader got a frame that was not the last";
    if (reader) {
      EXPECT_EQ(std::memcmp(reader->Data(), got->Data(), kVga), 0);
    }
  }
}

TEST(SharedFramesTakeBack, BadRequestsAreRefusedAndAServiceWithoutTheCallDoesNotKnowIt) {
  SessionOfACamera s;
  // No area yet: not a call of this connection.
  EXPECT_EQ(s.Call(kTakeBackSlot, Words({100, 0, 0})).result, devices::kInvalidFunction);
  auto memory = platform::CreateSharedMemory(kSlots * kSlotBytes);
  platform::UniqueFd passed{platform::Fd(dup(memory->Descriptor()))};
  ASSERT_EQ(s.Call(kShareFrames, Words({100, 0, kSlots, kSlotBytes}), std::move(passed)).result,
            devices::kSuccess);
  for (const std::vector<uint8_t>& input :
       {Words({100, 0}), Words({100, 0, kSlots}), Words({100, 1, 0}), Words({7, 0, 0}),
        Words({100, 0, 0, 0})}) {
    EXPECT_EQ(s.Call(kTakeBackSlot, input).result, devices::kInvalidParameter);
  }

  DeviceService service({"--no-take-back"});
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto camera = AttachedCamera(0);
  ASSERT_NE(camera, nullptr);
  auto area = platform::CreateSharedMemory(kSlots * kSlotBytes);
  ASSERT_TRUE(Share(*camera, *area, Words({100, 0, kSlots, kSlotBytes})).ok);
  ASSERT_TRUE(Call(*camera, kWriteSlot, Words({0, kVga}), 32).ok);
  EXPECT_FALSE(Call(*camera, kTakeBackSlot, Words({100, 0, 0}), 4).ok);
  EXPECT_EQ(service.Events().back().value("result", 0u), 1u);
  EXPECT_FALSE(camera->Broken());
  EXPECT_FALSE(Call(*camera, kWriteSlot, Words({0, kVga}), 32).ok) << "slot 0 is still kept";
}

}  // namespace
}  // namespace zelvo::test
