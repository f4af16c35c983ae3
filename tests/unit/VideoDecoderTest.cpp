/*
 * Covers the byte ring that queues packets and the decoder that empties it on its own thread. A
 * test submits packets, the decoder puts pictures into shared slots and calls the sink, and the
 * sink notes the ready pictures and frees their slots. The test thread waits on the sink's call
 * count before checking anything. Slots, count and notes are all guarded by the mutex that belongs
 * to the slots.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <numeric>
#include <vector>

#include "media/VideoDecoder.h"
#include "platform/Clock.h"
#include "support/H264Stream.h"
#include "support/TestEnvironment.h"

namespace zelvo::media {
namespace {

TEST(PacketRing, BytesWrapAroundTheEnd) {
  PacketRing ring;
  std::vector<uint8_t> big(PacketRing::kCapacity - 10, 1), out(PacketRing::kCapacity);
  // Writing and reading back all but 10 bytes of the capacity leaves the ring empty with its
  // position 10 short of the end, so the next write has to split.
  ring.Write(big.data(), static_cast<uint32_t>(big.size()));
  EXPECT_EQ(ring.Read(out.data(), static_cast<uint32_t>(big.size())), big.size());
  std::vector<uint8_t> wrapped(100);
  std::iota(wrapped.begin(), wrapped.end(), 0);
  EXPECT_EQ(ring.Free(), PacketRing::kCapacity);
  ring.Write(wrapped.data(), 100);  // 10 bytes at the end, 90 at the start
  std::vector<uint8_t> back(100);
  EXPECT_EQ(ring.Read(back.data(), 100), 100u);
  EXPECT_EQ(back, wrapped);
  EXPECT_EQ(ring.Used(), 0u);
  EXPECT_EQ(ring.Read(back.data(), 5), 0u);  // never more than is held
}

// Takes each ready picture as the engine's frame producer does and notes it.
class Sink : public media::FrameSink {
 public:
  explicit Sink(PictureSlots& slots) : slots_(slots) {}
  void OnPictureDecoded() override {
    // Taken here on the decoder's thread, so the caller must not already hold it: a std::mutex
    // cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(slots_.lock);
    ++calls;
    for (PictureSlot& s : slots_.slot) {
      if (s.state == PictureSlot::kReady) {
        stamps.push_back(s.stamp);
        lumas.push_back(s.picture->data[0][0]);
        s.state = PictureSlot::kFree;
      }
    }
    freeAfter =
        slots_.slot[0].state == PictureSlot::kFree && slots_.slot[1].state == PictureSlot::kFree;
    cv.notify_all();
  }
  bool WaitForCalls(int n) {
    std::unique_lock<std::mutex> lock(slots_.lock);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return calls >= n; });
  }
  PictureSlots& slots_;
  std::condition_variable cv;
  int calls = 0;  // guarded by slots_.lock, like the rest
  bool freeAfter = false;
  std::vector<float> stamps;
  std::vector<int> lumas;
};

class VideoDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& s : slots.slot) s.picture.reset(av_frame_alloc());
  }
  test::TestEnvironment env;
  PictureSlots slots;
  // Refers to slots and so is declared after them; a decoder local to a test is destroyed before
  // both.
  Sink sink{slots};
};

TEST_F(VideoDecoderTest, DecodesInOrderWithTheirStamps) {
  auto packets = test::EncodeH264(160, 96, 12);
  ASSERT_EQ(packets.size(), 12u);
  VideoDecoder decoder(slots, sink);
  for (size_t i = 0; i < packets.size(); ++i) {
    decoder.SubmitVideo(packets[i].data(), static_cast<int32_t>(packets[i].size()),
                        static_cast<float>(i) + 0.5f);
  }
  ASSERT_TRUE(sink.WaitForCalls(12));
  std::lock_guard<std::mutex> lock(slots.lock);
  EXPECT_EQ(sink.calls, 12);
  ASSERT_EQ(sink.stamps.size(), 12u);
  // Halves are exact in a float, so stamps compare with ==. Luma rises by 8 a picture, from 16 to
  // 104 at i = 11; the tolerance of 3 is less than half a step, so swapped pictures would show.
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(sink.stamps[i], static_cast<float>(i) + 0.5f);
    EXPECT_NEAR(sink.lumas[i], 16 + 8 * static_cast<int>(i), 3);
  }
  EXPECT_TRUE(env.StoredTrail().empty());
}

TEST_F(VideoDecoderTest, EmptyAndUndecodablePackets) {
  VideoDecoder decoder(slots, sink);
  decoder.SubmitVideo(nullptr, 0, 1.0f);  // queued and passed over: no call
  const uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8};
  decoder.SubmitVideo(junk, sizeof junk, 2.0f);  // no picture: still one call
  ASSERT_TRUE(sink.WaitForCalls(1));
  // The wait returns at the first call; the pause gives an unwanted second one time to arrive
  // before the count is checked.
  platform::SleepMs(100);
  std::lock_guard<std::mutex> lock(slots.lock);
  EXPECT_EQ(sink.calls, 1);
  EXPECT_TRUE(sink.stamps.empty());
  EXPECT_TRUE(sink.freeAfter);
}

TEST_F(VideoDecoderTest, WhatDoesNotFitTheRingIsDropped) {
  // The decoder thread is kept busy by a sink that waits, so the ring fills.
  std::vector<uint8_t> chunk(1500000, 0);
  struct Blocking : media::FrameSink {
    std::atomic<bool> release{false};
    void OnPictureDecoded() override {
      while (!release.load()) platform::SleepMs(5);
    }
  } blocking;
  VideoDecoder decoder(slots, blocking);
  decoder.SubmitVideo(chunk.data(), static_cast<int32_t>(chunk.size()), 1.0f);  // taken at once
  // Lets the decoder thread take the first chunk and block in the sink, so the three below meet an
  // empty ring.
  platform::SleepMs(100);
  for (int i = 0; i < 3; ++i) {
    decoder.SubmitVideo(chunk.data(), static_cast<int32_t>(chunk.size()), 2.0f + i);
  }
  EXPECT_EQ(decoder.Queued(), 2u);              // 3 x 1.5 MB do not fit 4 MB
  decoder.SubmitVideo(chunk.data(), -1, 9.0f);  // negative: never fits
  // The length 9 keeps the entry's closing zero byte, which a plain literal would lose. Two
  // submissions were refused by now, yet one entry is expected.
  EXPECT_EQ(env.StoredTrail().substr(4), std::string("we:sd:86\0", 9));
  // The checks above are EXPECTs, so a failed one still gets here. Leaving early would start the
  // decoder's destruction with its thread still looping in the callback.
  blocking.release.store(true);
}

TEST_F(VideoDecoderTest, DestroyingWhileIdleIsPrompt) {
  double start = platform::MonotonicSeconds();
  { VideoDecoder decoder(slots, sink); }
  EXPECT_LT(platform::MonotonicSeconds() - start, 5.0);  // generous: it must not hang
}

}  // namespace
}  // namespace zelvo::media
