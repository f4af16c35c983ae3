// The PipeWire camera node and the engine's frame slots: a reader at the
// format the engine writes reads the slots themselves (memory-file buffers
// of the engine's area, never written while the reader has them), a reader
// of another format gets copies, and a picture that did not change is not
// copied or converted again. The test plays the engine: it shares an area of
// slots with the service and names the slots it fills, and reads the camera
// through libpipewire (and GStreamer) in a private PipeWire stack.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <spa/buffer/buffer.h>
#pragma GCC diagnostic pop

#include "engine/Engine.h"
#include "platform/SharedMemory.h"
#include "service/DeviceCalls.h"
#include "service/outputs/pipewire/StreamReader.h"
#include "support/DeviceService.h"
#include "support/PipeWireStack.h"

namespace zelvo::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kShareFrames = 0x22200C;
constexpr uint32_t kWriteSlot = 0x222020;
constexpr int kWidth = 640, kHeight = 480;
constexpr uint32_t kFrameBytes = kWidth * kHeight * 2;
constexpr uint32_t kSlots = 4;
constexpr uint32_t kSlotBytes = (kFrameBytes + 64 + 4095) / 4096 * 4096;

// A YUY2 picture whose bytes tell `seed` and their place.
std::vector<uint8_t> Pattern(uint32_t seed) {
  std::vector<uint8_t> p(kFrameBytes);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(16 + (i * 7 + seed * 31) % 220);
  return p;
}

// Camera 0 written as the engine writes it: attached, an area of slots
// shared, each frame named by its slot.
class SlotWriter {
 public:
  SlotWriter() : camera_(OpenByName(CameraName(0))) {
    memory_ = platform::CreateSharedMemory(size_t{kSlots} * kSlotBytes);
    if (!camera_ || !memory_ || !Call(*camera_, kAttach, Words({100, 0})).ok) {
      camera_.reset();
      return;
    }
    std::vector<uint8_t> in = Words({100, 0, kSlots, kSlotBytes});
    uint8_t features[4] = {};
    uint32_t got = 0;
    if (!camera_->ControlSharing(*memory_, kShareFrames, in.data(), 16, features, 4, &got)) {
      camera_.reset();
      return;
    }
    features_ = got == 4 ? features[0] : 0;
    struct stat st {};
    if (fstat(memory_->Descriptor(), &st) == 0) inode_ = st.st_ino;
  }
  bool Ready() const { return camera_ != nullptr; }
  uint32_t Features() const { return features_; }
  uint64_t Inode() const { return inode_; }
  uint32_t Held() const { return held_; }
  const uint8_t* Slot(uint32_t k) const { return memory_->Data() + size_t{k} * kSlotBytes; }

  // The camera wants 640x480 YUY2 (a reader asked for it).
  bool WantsReadersFormat() {
    Answer q = Call(*camera_, kQuery, Words({100, 0}), 32);
    return q.output.size() == 32 && WordAt(q.output, 1) == kWidth &&
           WordAt(q.output, 2) == kHeight && WordAt(q.output, 4) != 0;
  }
  // A free slot (per the last reply), -1 when none.
  int FreeSlot() const {
    for (uint32_t k = 0; k < kSlots; ++k) {
      if ((held_ & (1u << k)) == 0) return static_cast<int>(k);
    }
    return -1;
  }
  // Fills slot k with `picture` (when `fill`) and names it, with picture id
  // `id` in the longer form when non-zero. False when the call failed.
  bool Name(uint32_t k, const std::vector<uint8_t>* picture, uint64_t id = 0) {
    if (picture != nullptr)
      std::memcpy(memory_->Data() + size_t{k} * kSlotBytes, picture->data(), picture->size());
    std::vector<uint8_t> in =
        id == 0
            ? Words({k, kFrameBytes})
            : Words({k, kFrameBytes, static_cast<uint32_t>(id), static_cast<uint32_t>(id >> 32)});
    Answer a = Call(*camera_, kWriteSlot, in, 32);
    if (a.ok && a.output.size() == 32) held_ = WordAt(a.output, 7);
    return a.ok;
  }
  void Detach() { camera_.reset(); }

 private:
  std::unique_ptr<platform::DeviceConnection> camera_;
  std::unique_ptr<platform::SharedMemory> memory_;
  uint32_t features_ = 0;
  uint64_t inode_ = 0;
  uint32_t held_ = 0;
};

class SlotBuffers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    if (!PipeWireStack::Installed(&missing)) {
      GTEST_SKIP() << "no PipeWire stack here: " << missing << " is not installed";
    }
    ASSERT_TRUE(service.Ready()) << service.Failure();
    stack = std::make_unique<PipeWireStack>(service.Environment().RuntimeDir());
    ASSERT_TRUE(stack->Ready()) << stack->Failure();
    ASSERT_TRUE(writer.Ready());
    ASSERT_TRUE(stack->WaitForNode("zelvo-webcam"));
  }
  nlohmann::json Output(int camera = 0) const {
    nlohmann::json status = service.Status();
    return status.is_null() ? status : status["cameras"][camera]["output"];
  }
  // Waits (generous time-out) until `done`, calling `step` every 33 ms.
  static bool Until(const std::function<bool()>& done, const std::function<void()>& step,
                    int seconds = 30) {
    for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
      if (done()) return true;
      step();
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    return done();
  }

  DeviceService service{{"--output", "pipewire"}};
  std::unique_ptr<PipeWireStack> stack;
  SlotWriter writer;
};

struct ReaderCase {
  const char* name;
  StreamReader::Options options;
  bool inPlace;  // the reader reads the engine's slots themselves
};
void PrintTo(const ReaderCase& c, std::ostream* os) {
  *os << c.name;
}

class Readers : public SlotBuffers, public ::testing::WithParamInterface<ReaderCase> {};

// Every reader gets each picture as the engine wrote it; one that takes the
// engine's own format gets it in the engine's slot (the buffer is the area's
// memory file at the slot's offset), the others a copy or a conversion.
TEST_P(Readers, EachPictureArrivesAsWrittenInTheSlotItselfWhereTheReaderTakesOurFormat) {
  const ReaderCase& c = GetParam();
  StreamReader::Options options = c.options;
  options.keepBytes = true;
  StreamReader reader("zelvo-webcam", kWidth, kHeight, options);
  ASSERT_TRUE(reader.Failure().empty()) << reader.Failure();
  ASSERT_TRUE(Until([&] { return writer.WantsReadersFormat(); }, [] {}));
  // Distinct pictures, each in a free slot, until the reader has had a
  // dozen of them as they now go (the first may go as copies while the
  // node takes the slots as its buffers).
  std::vector<std::vector<uint8_t>> written;
  std::vector<uint32_t> slotOf;
  auto settled = [&] {
    std::vector<StreamReader::Picture> got = reader.Pictures();
    int n = 0;
    for (const auto& p : got) n += !c.inPlace || p.inode == writer.Inode();
    return n >= 12;
  };
  ASSERT_TRUE(Until(settled,
                    [&] {
                      int k = writer.FreeSlot();
                      if (k < 0) return;
                      written.push_back(Pattern(static_cast<uint32_t>(written.size()) + 1));
                      slotOf.push_back(static_cast<uint32_t>(k));
                      writer.Name(static_cast<uint32_t>(k), &written.back());
                    }))
      << service.Status()["cameras"][0].dump() << " held " << writer.Held();

  int matched = 0, inSlot = 0;
  for (const StreamReader::Picture& p : reader.Pictures()) {
    ASSERT_EQ(p.bytes.size(), c.options.i420 ? kFrameBytes * 3 / 4 : kFrameBytes);
    // Which picture it is: its luma (every other YUY2 byte, the I420 Y plane).
    auto same = [&](const std::vector<uint8_t>& w) {
      if (!c.options.i420) return p.bytes == w;
      for (size_t i = 0; i < size_t{kWidth} * kHeight; ++i) {
        if (p.bytes[i] != w[2 * i]) return false;
      }
      return true;
    };
    size_t which = 0;
    while (which < written.size() && !same(written[which])) ++which;
    ASSERT_LT(which, written.size()) << "a picture that was never written arrived";
    ++matched;
    if (p.inode == writer.Inode()) {
      ++inSlot;
      EXPECT_EQ(p.dataType, static_cast<uint32_t>(SPA_DATA_MemFd));
      EXPECT_EQ(p.mapOffset, slotOf[which] * kSlotBytes) << "read in another slot than its own";
    }
  }
  EXPECT_GE(matched, 12);
  nlohmann::json out = Output();
  if (c.inPlace) {
    EXPECT_GE(inSlot, 12);
    EXPECT_GE(out.value("inPlace", 0), 12) << out.dump();
  } else {
    EXPECT_EQ(inSlot, 0) << "the engine's slots reached a reader that cannot take them";
    EXPECT_EQ(out.value("inPlace", 0), 0) << out.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Readers,
    ::testing::Values(ReaderCase{"Yuy2", {}, true},
                      ReaderCase{"Yuy2MemoryFilesOrPointers",
                                 {false, (1u << SPA_DATA_MemFd) | (1u << SPA_DATA_MemPtr)},
                                 true},
                      // Between processes libpipewire hands memory files even
                      // to a reader that asked for pointers, and maps them for it.
                      ReaderCase{"Yuy2PointersOnly", {false, 1u << SPA_DATA_MemPtr}, true},
                      // Fewer buffers than the engine has slots: copies.
                      ReaderCase{
                          "Yuy2TwoBuffers",
                          {false, (1u << SPA_DATA_MemFd) | (1u << SPA_DATA_MemPtr), false, 0, 2},
                          false},
                      ReaderCase{"I420", {true}, false}),
    [](const auto& test) { return std::string(test.param.name); });

// GStreamer's pipewiresrc, as a video call reads a camera: it too reads the
// engine's slots in place, and each picture it keeps is one that was written.
TEST_F(SlotBuffers, GStreamerReadsTheSlotsInPlace) {
  const std::string file = service.Environment().Root() + "/frames.raw";
  std::atomic<bool> done{false};
  CommandResult read;
  std::thread reader([&] {
    read = PipeWireStack::RunFor(
        60, "gst-launch-1.0",
        {"-q", "pipewiresrc", "target-object=zelvo-webcam", "num-buffers=40", "!",
         "video/x-raw,format=YUY2,width=640,height=480", "!", "filesink", "location=" + file});
    done = true;
  });
  std::vector<std::vector<uint8_t>> written;
  Until([&] { return done.load(); },
        [&] {
          int k = writer.FreeSlot();
          if (k < 0 || !writer.WantsReadersFormat()) return;
          written.push_back(Pattern(static_cast<uint32_t>(written.size()) + 1000));
          writer.Name(static_cast<uint32_t>(k), &written.back());
        },
        60);
  reader.join();
  ASSERT_EQ(read.exitCode, 0) << read.err << read.out;
  std::string bytes = ReadFileBytes(file);
  ASSERT_EQ(bytes.size() % kFrameBytes, 0u);
  ASSERT_GE(bytes.size() / kFrameBytes, 40u);
  for (size_t at = 0; at < bytes.size(); at += kFrameBytes) {
    bool known = std::any_of(written.begin(), written.end(), [&](const std::vector<uint8_t>& w) {
      return std::memcmp(bytes.data() + at, w.data(), kFrameBytes) == 0;
    });
    EXPECT_TRUE(known) << "picture " << at / kFrameBytes << " was never written as it arrived";
  }
  EXPECT_GT(Output().value("inPlace", 0), 20) << Output().dump();
}

// While a reader has a buffer showing a slot, that slot stays in every write
// reply's held mask (so the engine does not write it) and naming it is
// refused, even though it is no longer the camera's last frame; once the
// reader gives its buffers back the slots are the engine's again.
TEST_F(SlotBuffers, ASlotAReaderStillReadsIsHeldUntilItGivesTheBufferBack) {
  StreamReader::Options options;
  options.keepBytes = true;
  options.hold = 1;  // the last buffer stays with the reader until the next comes
  auto reader = std::make_unique<StreamReader>("zelvo-webcam", kWidth, kHeight, options);
  ASSERT_TRUE(reader->Failure().empty()) << reader->Failure();
  ASSERT_TRUE(Until([&] { return writer.WantsReadersFormat(); }, [] {}));
  // Warm up until pictures arrive in the slots themselves.
  uint32_t seed = 100;
  ASSERT_TRUE(Until(
      [&] {
        std::vector<StreamReader::Picture> got = reader->Pictures();
        return !got.empty() && got.back().inode == writer.Inode();
      },
      [&] {
        int k = writer.FreeSlot();
        if (k < 0) return;
        std::vector<uint8_t> p = Pattern(++seed);
        writer.Name(static_cast<uint32_t>(k), &p);
      }))
      << Output().dump();

  // A picture, waited for: the reader holds its buffer.
  size_t before = reader->Pictures().size();
  int first = writer.FreeSlot();
  ASSERT_GE(first, 0) << "held " << writer.Held();
  std::vector<uint8_t> p = Pattern(++seed);
  ASSERT_TRUE(writer.Name(static_cast<uint32_t>(first), &p));
  ASSERT_TRUE(Until([&] { return reader->Pictures().size() > before; }, [] {}));
  EXPECT_EQ(reader->Pictures().back().mapOffset, static_cast<uint32_t>(first) * kSlotBytes);
  // The next picture becomes the last frame; the one the reader holds stays held.
  int second = writer.FreeSlot();
  ASSERT_GE(second, 0) << "held " << writer.Held();
  std::vector<uint8_t> q = Pattern(++seed);
  ASSERT_TRUE(writer.Name(static_cast<uint32_t>(second), &q));
  EXPECT_NE(writer.Held() & (1u << first), 0u) << "held " << writer.Held();
  EXPECT_NE(writer.Held() & (1u << second), 0u) << "held " << writer.Held();
  EXPECT_NE(writer.FreeSlot(), -1) << "the readers may never hold every slot";
  // Naming the slot the reader reads (as if it had been written again) is refused.
  EXPECT_FALSE(writer.Name(static_cast<uint32_t>(first), nullptr));

  // The reader goes: its buffers come back, and only the last frame is held.
  reader.reset();
  EXPECT_TRUE(Until([&] { return __builtin_popcount(writer.Held()) == 1; },
                    [&] {
                      int k = writer.FreeSlot();
                      if (k < 0) return;
                      std::vector<uint8_t> r = Pattern(++seed);
                      writer.Name(static_cast<uint32_t>(k), &r);
                    }))
      << "held " << writer.Held();
}

struct StillCase {
  const char* name;
  bool i420;
  // How the unchanged picture comes: named again in the slot that holds it
  // with its id, the same id in other slots, or the service's own picture
  // once the engine has gone.
  enum { kSameSlot, kOtherSlots, kServicePicture } how;
};
void PrintTo(const StillCase& c, std::ostream* os) {
  *os << c.name;
}

class StillPictures : public SlotBuffers, public ::testing::WithParamInterface<StillCase> {};

// A picture that does not change reaches the reader at the camera's rate
// but is converted or copied once per buffer at most, not once per frame.
TEST_P(StillPictures, AnUnchangedPictureKeepsComingWithoutBeingCopiedAgain) {
  const StillCase& c = GetParam();
  ASSERT_NE(writer.Features() & 1u, 0u) << "the service takes no picture ids";
  StreamReader::Options options;
  options.i420 = c.i420;
  StreamReader reader("zelvo-webcam", kWidth, kHeight, options);
  ASSERT_TRUE(reader.Failure().empty()) << reader.Failure();
  ASSERT_TRUE(Until([&] { return writer.WantsReadersFormat(); }, [] {}));

  const std::vector<uint8_t> still = Pattern(7);
  constexpr uint64_t kId = 0x1234567890ull;
  ASSERT_TRUE(writer.Name(0, &still, kId));
  if (c.how == StillCase::kServicePicture) writer.Detach();
  // One frame time: the same picture again, as the case has it.
  auto step = [&] {
    if (c.how == StillCase::kSameSlot) {
      EXPECT_TRUE(writer.Name(0, nullptr, kId));
    } else if (c.how == StillCase::kOtherSlots) {
      int k = writer.FreeSlot();
      // The same bytes in another slot, under the same id.
      if (k >= 0) writer.Name(static_cast<uint32_t>(k), &still, kId);
    }
  };
  // Let the first pictures (and any change of buffers) pass.
  ASSERT_TRUE(Until([&] { return reader.Pictures().size() >= 5; }, step));
  nlohmann::json before = Output();
  size_t arrivedBefore = reader.Pictures().size();
  ASSERT_TRUE(Until([&] { return reader.Pictures().size() >= arrivedBefore + 40; }, step))
      << Output().dump();
  nlohmann::json after = Output();
  const int64_t sent = after.value("pictures", 0) - before.value("pictures", 0);
  const int64_t again = after.value("again", 0) - before.value("again", 0);
  const int64_t inPlace = after.value("inPlace", 0) - before.value("inPlace", 0);
  EXPECT_GE(sent, 40) << after.dump();
  // Converted or copied at most once into each of the few buffers that go round.
  EXPECT_LE(sent - again - inPlace, 4) << before.dump() << "\n" << after.dump();
  // And each is the picture.
  double luma = 0;
  for (size_t i = 0; i < still.size(); i += 2 * 37) luma += still[i];
  luma /= static_cast<double>((still.size() + 2 * 37 - 1) / (2 * 37));
  for (const StreamReader::Picture& p : reader.Pictures()) {
    if (c.how == StillCase::kServicePicture) break;  // the service's own picture is its own
    EXPECT_NEAR(p.luma, luma, 2.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, StillPictures,
    ::testing::Values(StillCase{"SameSlotI420", true, StillCase::kSameSlot},
                      StillCase{"SameSlotYuy2", false, StillCase::kSameSlot},
                      StillCase{"OtherSlotsI420", true, StillCase::kOtherSlots},
                      StillCase{"ServicePictureYuy2", false, StillCase::kServicePicture}),
    [](const auto& test) { return std::string(test.param.name); });

// An engine's idle screen read in I420 (so every picture is a conversion):
// the engine names an animation frame it showed already by its picture id,
// and the service does not convert it again.
TEST_F(SlotBuffers, AnIdleEnginesRepeatedPicturesAreNotConvertedAgain) {
  engine::Engine engine(1, nullptr);
  ASSERT_TRUE(engine.Open());
  ASSERT_TRUE(stack->WaitForNode("zelvo-webcam-2"));
  StreamReader::Options options;
  options.i420 = true;
  StreamReader reader("zelvo-webcam-2", kWidth, kHeight, options);
  ASSERT_TRUE(reader.Failure().empty()) << reader.Failure();
  // Past a loop of the animation (1.36 s) at the reader's size.
  ASSERT_TRUE(Until([&] { return reader.Pictures().size() >= 32; }, [] {}));
  nlohmann::json before = Output(1);
  size_t arrived = reader.Pictures().size();
  ASSERT_TRUE(Until([&] { return reader.Pictures().size() >= arrived + 46; }, [] {}));
  nlohmann::json after = Output(1);
  engine.Stop();
  const int64_t sent = after.value("pictures", 0) - before.value("pictures", 0);
  const int64_t again = after.value("again", 0) - before.value("again", 0);
  // The animation moves on every 80 ms, the pump writes about 23 pictures a
  // second: close to half of them repeat the one before.
  EXPECT_GE(sent, 46);
  EXPECT_GE(again, sent / 4) << before.dump() << "\n" << after.dump();
}

}  // namespace
}  // namespace zelvo::test
