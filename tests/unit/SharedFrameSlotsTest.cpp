// Which slot of the shared frame area the engine fills, against a camera
// that keeps frames as a script says: never one the camera still reads,
// never one the other frame slot fills, and the write call itself when no
// slot is free or the camera does not say what it keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "link/WireFormat.h"
#include "output/VirtualCameraOutput.h"

namespace zelvo::output {
namespace {

constexpr int32_t kWidth = 64, kHeight = 48;
constexpr int32_t kBytes = kWidth * kHeight * 2;  // YUY2

// What the fake camera does with a slot write: the slots it keeps after it
// (from the slots kept before and the one just named), how many reply bytes
// it sends, and whether it refuses the write.
struct Keeping {
  std::function<uint32_t(uint32_t keptBefore, uint32_t named)> keep;
  uint32_t replyBytes = 32;
  bool refuse = false;
  // What it answers when asked for a slot back: nothing (it does not know
  // the call), the slot when it is the last one named and kept, or never
  // (a reader holds it).
  enum GiveBack { kUnknownCall, kTheLast, kNever } giveBack = kUnknownCall;
  // Whether it takes picture ids (and a kept slot named again with its id).
  bool pictureIds = false;
};

// Everything the camera saw: for each write, the slot it named (-1: the
// bytes came in the call) and the first byte of its frame.
struct CameraRecord {
  const platform::SharedMemory* area = nullptr;  // the engine's, while shared
  uint32_t kept = 0;
  uint8_t keptBytes[kSharedSlots] = {};  // the first byte of each kept frame
  std::vector<int32_t> slots;
  std::vector<uint64_t> ids;  // each slot write's picture id (0: none)
  std::vector<int> firstBytes;
  std::vector<std::vector<uint8_t>> frames;  // each write's whole frame
  std::vector<std::string> faults;           // what the engine did wrong
  int connections = 0;                       // camera connections opened so far
  int shares = 0;                            // areas taken
  int brokenConnection = 0;                  // the connection (1 for the first) that broke, 0 none
  int takeBacks = 0;                         // slots asked back
};

class FakeCamera : public platform::DeviceConnection {
 public:
  FakeCamera(CameraRecord& record, const Keeping& keeping, bool share)
      : record_(record), keeping_(keeping), share_(share), number_(++record.connections) {}

  using platform::DeviceConnection::Control;
  bool Control(uint32_t code, const void* input, uint32_t inputSize, void* output,
               uint32_t outCapacity, uint32_t* returned, double) override {
    *returned = 0;
    const auto* in = static_cast<const uint8_t*>(input);
    // On writes only: once it detaches, the engine no longer maps the area.
    if (code == kWrite || code == kWriteSlot) CheckKeptFrames();
    if (code == kQuery) {
      uint32_t status[8] = {kCurrentGeneration, kWidth, kHeight, 1, 1, 0, 0, 0};
      for (int i = 0; i < 8; ++i) link::PutU32(static_cast<uint8_t*>(output) + 4 * i, status[i]);
      *returned = 32;
      return true;
    }
    if (code == kWrite) {
      record_.slots.push_back(-1);
      record_.firstBytes.push_back(inputSize > 0 ? in[0] : -1);
      record_.frames.emplace_back(in, in + inputSize);
      return Reply(output, outCapacity, 28, returned);
    }
    if (code == kWriteSlot) {
      uint32_t k = link::GetU32(in);
      record_.slots.push_back(static_cast<int32_t>(k));
      const bool withId = keeping_.pictureIds && inputSize == 16;
      const uint64_t id = withId ? link::GetU32(in + 8) | uint64_t{link::GetU32(in + 12)} << 32 : 0;
      record_.ids.push_back(id);
      if (k >= static_cast<uint32_t>(kSharedSlots) || link::GetU32(in + 4) != kBytes ||
          (inputSize != 8 && !withId)) {
        record_.faults.push_back("bad slot write");
        return false;
      }
      const uint8_t* frame = record_.area->Data() + static_cast<size_t>(k) * kSharedSlotBytes;
      record_.firstBytes.push_back(frame[0]);
      record_.frames.emplace_back(frame, frame + kBytes);
      const bool again = id != 0 && id == idOf_[k];
      idOf_[k] = id;
      if ((record_.kept & (1u << k)) != 0 && !again) {
        record_.faults.push_back("named slot " + std::to_string(k) + " while it was kept");
      }
      if (keeping_.refuse) return false;
      record_.kept = keeping_.keep(record_.kept, k) & ((1u << kSharedSlots) - 1);
      for (int s = 0; s < kSharedSlots; ++s) {
        if ((record_.kept & (1u << s)) != 0) {
          record_.keptBytes[s] = record_.area->Data()[static_cast<size_t>(s) * kSharedSlotBytes];
        }
      }
      bool done = Reply(output, outCapacity, keeping_.replyBytes, returned);
      if (*returned == 32) link::PutU32(static_cast<uint8_t*>(output) + 28, record_.kept);
      return done;
    }
    return true;  // attach, detach
  }

  using platform::DeviceConnection::ServiceControl;
  bool ServiceControl(uint32_t code, const void* input, uint32_t inputSize, void* output,
                      uint32_t outCapacity, uint32_t* returned) override {
    *returned = 0;
    if (code != kTakeBackSlot || keeping_.giveBack == Keeping::kUnknownCall) return false;
    const auto* in = static_cast<const uint8_t*>(input);
    if (inputSize != 12 || link::GetU32(in) != kCameraTag || outCapacity < 4) {
      record_.faults.push_back("bad take-back");
      return false;
    }
    const int32_t k = static_cast<int32_t>(link::GetU32(in + 8));
    const bool given = keeping_.giveBack == Keeping::kTheLast && !record_.slots.empty() &&
                       record_.slots.back() == k && (record_.kept & (1u << k)) != 0;
    if (given) record_.kept &= ~(1u << k);
    ++record_.takeBacks;
    link::PutU32(static_cast<uint8_t*>(output), given ? 1 : 0);
    *returned = 4;
    return true;
  }

  bool ControlSharing(const platform::SharedMemory& memory, uint32_t code, const void*, uint32_t,
                      void* output, uint32_t outCapacity, uint32_t* returned) override {
    *returned = 0;
    if (code != kShareFrames || !share_) return false;
    record_.area = &memory;
    record_.kept = 0;
    ++record_.shares;
    for (uint64_t& id : idOf_) id = 0;
    if (keeping_.pictureIds && outCapacity >= 4) {
      link::PutU32(static_cast<uint8_t*>(output), kFramesTakePictureIds);
      *returned = 4;
    }
    return true;
  }

  bool Broken() override { return record_.brokenConnection == number_; }

 private:
  // A kept frame must stay as it was written until the camera lets it go.
  void CheckKeptFrames() {
    if (record_.area == nullptr) return;
    for (int s = 0; s < kSharedSlots; ++s) {
      if ((record_.kept & (1u << s)) != 0 &&
          record_.area->Data()[static_cast<size_t>(s) * kSharedSlotBytes] != record_.keptBytes[s]) {
        record_.faults.push_back("kept slot " + std::to_string(s) + " was overwritten");
      }
    }
  }

  bool Reply(void* output, uint32_t capacity, uint32_t bytes, uint32_t* returned) {
    uint32_t words[7] = {kWidth, kHeight, 1, 1, 0, 0, 0};
    uint8_t reply[32] = {};
    for (int i = 0; i < 7; ++i) link::PutU32(reply + 4 * i, words[i]);
    *returned = std::min(bytes, capacity);
    std::memcpy(output, reply, *returned);
    return true;
  }

  CameraRecord& record_;
  const Keeping& keeping_;
  const bool share_;
  const int number_;                  // of this connection, 1 for the first
  uint64_t idOf_[kSharedSlots] = {};  // the id each slot was last named with
};

class FakeMicrophone : public platform::DeviceConnection {
 public:
  using platform::DeviceConnection::Control;
  bool Control(uint32_t code, const void*, uint32_t, void* output, uint32_t, uint32_t* returned,
               double) override {
    *returned = 0;
    if (code == kQuery) {
      link::PutU32(static_cast<uint8_t*>(output), 1);
      *returned = 4;
    }
    return true;
  }
  bool Broken() override { return false; }
};

class FakeDevices : public platform::CaptureDevices {
 public:
  FakeDevices(CameraRecord& record, const Keeping& keeping, bool share)
      : record_(record), keeping_(keeping), share_(share) {}
  std::vector<platform::CaptureDeviceInfo> List() override {
    return {{"Zelvo Webcam Audio", "/fake/microphone"}, {"Zelvo Webcam", "/fake/camera"}};
  }
  std::unique_ptr<platform::DeviceConnection> OpenDevice(const std::string& path) override {
    if (path == "/fake/microphone") return std::make_unique<FakeMicrophone>();
    return std::make_unique<FakeCamera>(record_, keeping_, share_);
  }

 private:
  CameraRecord& record_;
  const Keeping& keeping_;
  const bool share_;
};

struct SlotCase {
  const char* name;
  Keeping keeping;
  bool share;
  bool someInTheCall;  // whether some writes must go in the call
};
void PrintTo(const SlotCase& c, std::ostream* os) {
  *os << c.name;
}

class SharedFrameSlots : public ::testing::TestWithParam<SlotCase> {};

// The producer fills slot A and B in turn while the pump writes the other,
// as in streaming: each destination is taken before the other slot's frame
// is written.
TEST_P(SharedFrameSlots, NoKeptSlotIsFilledAndEveryFrameArrivesWhole) {
  const SlotCase& c = GetParam();
  CameraRecord record;
  FakeDevices devices(record, c.keeping, c.share);
  VirtualCameraOutput out(0, nullptr, devices, false);
  ASSERT_TRUE(out.Open());
  ASSERT_EQ(out.SharingFrames(), c.share);
  ASSERT_EQ(FrameBytes(out.CurrentFormat()), kBytes);

  constexpr int kFrames = 24;
  FrameSlot* slots[2] = {&out.slotA, &out.slotB};
  auto fill = [&](FrameSlot& slot, int number) {
    uint8_t* destination = out.TakeFrameDestination(slot);
    const FrameSlot& other = &slot == slots[0] ? *slots[1] : *slots[0];
    if (slot.area && slot.area == other.area && slot.shared == other.shared) {
      ADD_FAILURE() << "both frame slots fill shared slot " << slot.shared;
    }
    std::memset(destination, number, kBytes);
    slot.size = kBytes;
  };
  fill(*slots[0], 1);
  for (int i = 1; i <= kFrames; ++i) {
    fill(*slots[i % 2], i + 1);               // the next frame is converted...
    out.WriteFrameSlot(*slots[(i + 1) % 2]);  // ...while the pump writes this one
  }
  EXPECT_EQ(record.faults, std::vector<std::string>{});
  std::vector<int> expected;
  for (int i = 1; i <= kFrames; ++i) expected.push_back(i);
  EXPECT_EQ(record.firstBytes, expected) << "a frame did not arrive as it was filled";
  int inTheCall = 0;
  for (int32_t s : record.slots) inTheCall += s < 0;
  EXPECT_EQ(inTheCall > 0, c.someInTheCall) << inTheCall << " of " << kFrames << " in the call";
  if (c.share) {
    EXPECT_LT(inTheCall, kFrames) << "no frame went by slot";
  }
}

uint32_t KeepsTheLast(uint32_t, uint32_t named) {
  return 1u << named;
}

const SlotCase kCameras[] = {
    SlotCase{"KeepingTheLastFrame", {KeepsTheLast}, true, false},
    // Two kept and two filled: all four slots in use, still no write in the call.
    SlotCase{"KeepingTheLastTwo",
             {[last = -1](uint32_t, uint32_t named) mutable {
               uint32_t kept = 1u << named | (last >= 0 ? 1u << last : 0u);
               last = static_cast<int>(named);
               return kept;
             }},
             true,
             false},
    SlotCase{"KeepingEverything",
             {[](uint32_t before, uint32_t named) { return before | 1u << named; }},
             true,
             true},
    // Without the last reply word, a written slot counts as kept for good.
    SlotCase{"NotSayingWhatItKeeps", {KeepsTheLast, 28}, true, true},
    // A refused write left its slot alone: it is used again.
    SlotCase{"RefusingSlotWrites", {KeepsTheLast, 32, true}, true, false},
    SlotCase{"NotTakingTheArea", {KeepsTheLast}, false, true},
    // Giving the last slot back when asked, and keeping it (a reader holds it).
    SlotCase{"GivingTheLastBack", {KeepsTheLast, 32, false, Keeping::kTheLast}, true, false},
    SlotCase{"KeepingWhatItIsAskedBack", {KeepsTheLast, 32, false, Keeping::kNever}, true, false},
    SlotCase{"TakingPictureIds", {KeepsTheLast, 32, false, Keeping::kTheLast, true}, true, false}};

std::string CaseName(const ::testing::TestParamInfo<SlotCase>& p) {
  return p.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cameras, SharedFrameSlots, ::testing::ValuesIn(kCameras), CaseName);

// Idle pictures as the idle frame cache gives them: frames of a generation
// differ only in the band rows; another generation (another format) differs
// everywhere.
constexpr size_t kBandOffset = 8 * kWidth * 2, kBandBytes = 12 * kWidth * 2;

std::vector<uint8_t> IdlePicture(uint64_t generation, int32_t frame) {
  std::vector<uint8_t> bytes(kBytes);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(generation * 31 + i * 7);
  }
  for (size_t i = kBandOffset; i < kBandOffset + kBandBytes; ++i) {
    bytes[i] = static_cast<uint8_t>(generation * 5 + frame * 67 + i * 3);
  }
  return bytes;
}

IdleFrameTag IdleTag(uint64_t generation, int32_t frame) {
  return IdleFrameTag{generation, frame, kBandOffset, kBandBytes};
}

// An idle picture given whole: its band is the tag's band, all of its rows.
class GivenPicture : public IdlePicture {
 public:
  GivenPicture(const std::vector<uint8_t>& bytes, const IdleFrameTag& tag)
      : bytes_(bytes), tag_(tag) {}
  int32_t Bytes() const override { return static_cast<int32_t>(bytes_.size()); }
  IdleFrameTag Tag() const override { return tag_; }
  void WriteWhole(uint8_t* out) const override { std::memcpy(out, bytes_.data(), bytes_.size()); }
  void WriteBand(uint8_t* out) const override {
    std::memcpy(out + tag_.bandOffset, bytes_.data() + tag_.bandOffset, tag_.bandBytes);
  }

 private:
  const std::vector<uint8_t>& bytes_;
  const IdleFrameTag tag_;
};

void WriteIdle(VirtualCameraOutput& out, const std::vector<uint8_t>& bytes,
               const IdleFrameTag& tag) {
  out.WriteIdleFrame(GivenPicture(bytes, tag));
}

class IdleFramesInSharedSlots : public ::testing::TestWithParam<SlotCase> {};

// Idle pictures written again and again, between phone pictures, blank
// frames and format changes: whatever each slot held before, the camera
// gets every picture byte for byte.
TEST_P(IdleFramesInSharedSlots, EveryPictureArrivesExactly) {
  const SlotCase& c = GetParam();
  CameraRecord record;
  FakeDevices devices(record, c.keeping, c.share);
  VirtualCameraOutput out(0, nullptr, devices, false);
  ASSERT_TRUE(out.Open());

  std::vector<std::vector<uint8_t>> sent;
  auto idle = [&](uint64_t generation, int32_t frame) {
    sent.push_back(IdlePicture(generation, frame));
    WriteIdle(out, sent.back(), IdleTag(generation, frame));
  };
  auto phone = [&](int fill) {
    uint8_t* destination = out.TakeFrameDestination(out.slotA);
    std::memset(destination, fill, kBytes);
    destination[kBandOffset] = static_cast<uint8_t>(fill + 1);
    out.slotA.size = kBytes;
    sent.emplace_back(destination, destination + kBytes);
    out.WriteFrameSlot(out.slotA);
  };
  auto other = [&](uint8_t fill) {
    sent.emplace_back(kBytes, fill);
    out.WriteFrame(sent.back().data(), kBytes);
  };
  // The same frame over and over, then the animation moving on and back.
  for (int32_t frame : {0, 0, 0, 0, 0, 1, 1, 2, 0, 2, 1, 1, 0}) idle(1001, frame);
  // Streaming into the slots idle pictures were in, then idle again.
  for (int fill = 10; fill < 16; ++fill) phone(fill);
  for (int32_t frame : {1, 1, 0, 2, 2, 2, 1}) idle(1001, frame);
  // A blank frame, then a format change and back to frames of a new generation.
  other(0x80);
  for (int32_t frame : {0, 1, 1, 0, 0}) idle(1001, frame);
  for (int32_t frame : {0, 0, 1, 0, 1, 1}) idle(1002, frame);
  phone(40);
  for (int32_t frame : {0, 1, 0, 0, 1, 0, 1}) idle(1003, frame);

  EXPECT_EQ(record.faults, std::vector<std::string>{});
  ASSERT_EQ(record.frames.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(record.frames[i] == sent[i]) << "write " << i << " did not arrive as given";
  }
}

INSTANTIATE_TEST_SUITE_P(Cameras, IdleFramesInSharedSlots, ::testing::ValuesIn(kCameras), CaseName);

// A camera output opened against a fake camera that keeps frames as
// `keeping` says, sharing a frame area.
struct OpenedOutput {
  explicit OpenedOutput(const Keeping& k) : keeping(k) {}
  CameraRecord record;
  Keeping keeping;
  FakeDevices devices{record, keeping, true};
  VirtualCameraOutput out{0, nullptr, devices, false};
};

// What the saving is: a slot holding the idle picture is named with none of
// its bytes written, one holding another frame of its generation gets only
// the band, and a fresh area after the camera is attached again gets the
// whole picture. Told by writing pictures whose other bytes are wrong.
TEST(IdleFramesInSharedSlotsSaving, OnlyWhatDiffersIsCopied) {
  OpenedOutput rig(Keeping{KeepsTheLast});
  CameraRecord& record = rig.record;
  VirtualCameraOutput& out = rig.out;
  ASSERT_TRUE(out.Open());
  const std::vector<uint8_t> frame0 = IdlePicture(7, 0), frame1 = IdlePicture(7, 1);
  // Two slots get frame 0 whole (the camera keeps the last one written).
  WriteIdle(out, frame0, IdleTag(7, 0));
  WriteIdle(out, frame0, IdleTag(7, 0));
  std::vector<uint8_t> wrong(kBytes, 0xEE);
  WriteIdle(out, wrong, IdleTag(7, 0));
  // Frame 1's band over bytes that are wrong everywhere else.
  std::vector<uint8_t> bandOnly(kBytes, 0xEE);
  std::memcpy(bandOnly.data() + kBandOffset, frame1.data() + kBandOffset, kBandBytes);
  WriteIdle(out, bandOnly, IdleTag(7, 1));
  ASSERT_EQ(record.frames.size(), 4u);
  EXPECT_TRUE(record.frames[2] == frame0) << "the slot holding frame 0 was written again";
  EXPECT_TRUE(record.frames[3] == frame1) << "more than the band was copied";

  // Attached again: the new area holds nothing yet, so all of it is copied.
  record.brokenConnection = 1;
  ASSERT_TRUE(out.KeepDevicesAttached());
  WriteIdle(out, wrong, IdleTag(7, 0));
  ASSERT_EQ(record.frames.size(), 5u);
  EXPECT_TRUE(record.frames[4] == wrong) << "a fresh area was taken to hold a picture";
  EXPECT_EQ(record.faults, std::vector<std::string>{});
}

// A camera that gives its last slot back: every idle picture goes into that
// one slot, only what differs is written there, and a slot it does not give
// back (a reader holds it) is left alone while the next picture goes into
// another.
TEST(IdleFramesInSharedSlotsSaving, AGivenBackSlotTakesEveryPicture) {
  OpenedOutput rig(Keeping{KeepsTheLast, 32, false, Keeping::kTheLast});
  CameraRecord& record = rig.record;
  Keeping& keeping = rig.keeping;
  VirtualCameraOutput& out = rig.out;
  ASSERT_TRUE(out.Open());
  const std::vector<uint8_t> frame0 = IdlePicture(9, 0), frame1 = IdlePicture(9, 1);
  std::vector<uint8_t> wrong(kBytes, 0xEE);
  std::vector<uint8_t> bandOnly(kBytes, 0xEE);
  std::memcpy(bandOnly.data() + kBandOffset, frame1.data() + kBandOffset, kBandBytes);
  WriteIdle(out, frame0, IdleTag(9, 0));
  WriteIdle(out, wrong, IdleTag(9, 0));     // the same picture: nothing written
  WriteIdle(out, bandOnly, IdleTag(9, 1));  // moved on: the band alone
  WriteIdle(out, frame0, IdleTag(9, 0));
  ASSERT_EQ(record.frames.size(), 4u);
  EXPECT_EQ(record.slots, (std::vector<int32_t>{0, 0, 0, 0}));
  EXPECT_TRUE(record.frames[1] == frame0) << "the slot holding the picture was written again";
  EXPECT_TRUE(record.frames[2] == frame1) << "more than the band was written";
  EXPECT_TRUE(record.frames[3] == frame0);
  EXPECT_EQ(record.takeBacks, 3);

  // Now it keeps what it is asked back: the kept slot stays as it is.
  keeping.giveBack = Keeping::kNever;
  WriteIdle(out, frame1, IdleTag(9, 1));
  ASSERT_EQ(record.frames.size(), 5u);
  EXPECT_NE(record.slots[4], 0);
  EXPECT_TRUE(record.frames[4] == frame1);
  EXPECT_EQ(record.faults, std::vector<std::string>{});
}

// A service that takes picture ids is told an unchanged idle picture again
// by naming the slot it holds with the picture's id (nothing is written or
// asked back); a picture that moved on gets an id of its own.
TEST(IdleFramesInSharedSlotsSaving, AServiceTakingIdsIsToldAnUnchangedPictureAgain) {
  OpenedOutput rig(Keeping{KeepsTheLast, 32, false, Keeping::kTheLast, true});
  CameraRecord& record = rig.record;
  VirtualCameraOutput& out = rig.out;
  ASSERT_TRUE(out.Open());
  const std::vector<uint8_t> frame0 = IdlePicture(9, 0), frame1 = IdlePicture(9, 1);
  WriteIdle(out, frame0, IdleTag(9, 0));
  WriteIdle(out, frame0, IdleTag(9, 0));
  WriteIdle(out, frame1, IdleTag(9, 1));
  WriteIdle(out, frame1, IdleTag(9, 1));
  EXPECT_EQ(record.faults, std::vector<std::string>{});
  EXPECT_EQ(record.slots, (std::vector<int32_t>{0, 0, 0, 0}));
  ASSERT_EQ(record.ids.size(), 4u);
  EXPECT_NE(record.ids[0], 0u);
  EXPECT_EQ(record.ids[1], record.ids[0]);
  EXPECT_NE(record.ids[2], record.ids[0]);
  EXPECT_EQ(record.ids[3], record.ids[2]);
  EXPECT_EQ(record.takeBacks, 1) << "only the picture that moved on needs its slot back";
  ASSERT_EQ(record.frames.size(), 4u);
  EXPECT_TRUE(record.frames[1] == frame0 && record.frames[2] == frame1 &&
              record.frames[3] == frame1);
  // Phone pictures carry no id.
  std::memset(out.TakeFrameDestination(out.slotA), 5, kBytes);
  out.slotA.size = kBytes;
  out.WriteFrameSlot(out.slotA);
  EXPECT_EQ(record.ids.back(), 0u);
}

// A slot that has rested is given back to the system: it reads as zeros,
// the slot the camera keeps is left alone, and the picture it held is
// forgotten, so the next idle picture put there is written whole.
TEST(IdleFramesInSharedSlotsSaving, ARestedSlotIsGivenBackAndFilledWholeAgain) {
  OpenedOutput rig(Keeping{KeepsTheLast});
  CameraRecord& record = rig.record;
  VirtualCameraOutput& out = rig.out;
  ASSERT_TRUE(out.Open());
  const std::vector<uint8_t> frame0 = IdlePicture(7, 0);
  WriteIdle(out, frame0, IdleTag(7, 0));  // slot 0
  WriteIdle(out, frame0, IdleTag(7, 0));  // slot 1: the camera keeps 0 until this write
  ASSERT_EQ(record.slots, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(out.ResidentSlots(), 3u);
  std::this_thread::sleep_for(std::chrono::duration<double>(kSlotRestSeconds + 0.1));
  EXPECT_EQ(out.RestSlots(), 1u) << "only slot 0 rested; slot 1 is kept";
  EXPECT_EQ(out.ResidentSlots(), 2u);
  const uint8_t* slot0 = record.area->Data();
  EXPECT_TRUE(std::all_of(slot0, slot0 + kSharedSlotBytes, [](uint8_t b) { return b == 0; }));
  // The idle picture slot 0 held is gone with its pages: written whole.
  std::vector<uint8_t> other(kBytes, 0xEE);
  WriteIdle(out, other, IdleTag(7, 0));
  ASSERT_EQ(record.slots.size(), 3u);
  EXPECT_EQ(record.slots[2], 0);
  EXPECT_TRUE(record.frames[2] == other) << "a rested slot was taken to hold a picture";
  EXPECT_EQ(record.faults, std::vector<std::string>{});
}

// The camera connection breaks while a frame waits in its area: the camera
// attached again gets an area of its own, and the waiting frame reaches it
// whole.
TEST(SharedFrameSlotsAcrossConnections, AFrameLeftInTheOldAreaStillArrives) {
  OpenedOutput rig(Keeping{KeepsTheLast});
  CameraRecord& record = rig.record;
  VirtualCameraOutput& out = rig.out;
  ASSERT_TRUE(out.Open());
  std::memset(out.TakeFrameDestination(out.slotA), 7, kBytes);
  out.slotA.size = kBytes;
  std::shared_ptr<SharedFrames> first = out.slotA.area;
  ASSERT_NE(first, nullptr);

  record.brokenConnection = 1;
  ASSERT_TRUE(out.KeepDevicesAttached());
  EXPECT_EQ(record.connections, 2);
  EXPECT_EQ(record.shares, 2);
  ASSERT_TRUE(out.SharingFrames());
  out.WriteFrameSlot(out.slotA);
  EXPECT_EQ(record.faults, std::vector<std::string>{});
  EXPECT_EQ(record.firstBytes, std::vector<int>{7});
  ASSERT_EQ(record.slots.size(), 1u);
  EXPECT_GE(record.slots[0], 0) << "copied into the new area";
  EXPECT_EQ(out.slotA.area, nullptr);
  EXPECT_EQ(first.use_count(), 1) << "the old area is held by nothing but this test";
  // The next frame goes into the new area.
  out.TakeFrameDestination(out.slotA);
  EXPECT_NE(out.slotA.area, nullptr);
  EXPECT_NE(out.slotA.area, first);
}

}  // namespace
}  // namespace zelvo::output
