// An engine's H.264 decoder. The link's receive thread copies each video
// payload into a ring and returns at once; the decoder's own thread decodes
// the packets in order into the engine's two picture slots and tells the
// frame sink after every packet.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "media/DecoderThreads.h"
#include "media/FrameSink.h"
#include "media/PictureSlots.h"
#include "platform/PageMemory.h"

struct AVBufferPool;
struct AVCodecContext;
struct AVCodecParserContext;
struct AVPacket;

namespace zelvo::media {

// Bytes of the packets waiting for the decoder, in arrival order; a packet
// may wrap around the end.
class PacketRing {
 public:
  static constexpr uint32_t kCapacity = 4000000;
  // Pages of its own: one becomes resident only when a packet reaches it,
  // and an empty ring starts again at its beginning. Without them (the
  // system gave none) it has no room at all.
  PacketRing() : data_(platform::AllocatePages(kCapacity)) {}
  uint32_t Free() const { return data_ ? kCapacity - used_ : 0; }
  uint32_t Used() const { return used_; }
  // Room must have been checked.
  void Write(const uint8_t* bytes, uint32_t length);
  // Takes min(length, used) bytes; returns how many.
  uint32_t Read(uint8_t* out, uint32_t length);
  // Drops min(length, used) bytes; returns how many.
  uint32_t Skip(uint32_t length);

 private:
  void Rewind();

  platform::PageBuffer data_;
  uint32_t read_ = 0, write_ = 0, used_ = 0;
};

class VideoDecoder {
 public:
  // Open's thread. Sets up the codec and starts the decoding thread;
  // `policy` chooses the codec's threads at each new sequence.
  VideoDecoder(PictureSlots& slots, FrameSink& sink, ThreadPolicy policy = ChooseThreadPlan);
  // Stops the thread (after the packet under way) and releases everything.
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // Receive thread: queues one payload; never waits for decoding. A payload
  // that does not fit the ring's free space is dropped ("sd" 86).
  void SubmitVideo(const uint8_t* bytes, int32_t length, float stamp);

  // Decoding thread: a slot to decode into, made busy.
  AVFrame* AcquirePictureSlot();

  // Packets queued and not yet taken (tests).
  size_t Queued();
  // Packets taken out of the ring and handled since construction (tests);
  // any thread.
  uint64_t Taken() const { return taken_.load(std::memory_order_acquire); }
  // The threads the decoder runs with now (tests, benchmarks); any thread.
  ThreadPlan Plan() const;

 private:
  struct QueuedPacket {
    uint32_t length;
    float stamp;
    double arrival;  // MonotonicSeconds when it was queued
  };
  // Stamps of the packets still in the decoder, by their sequence number
  // (the packet's pts), so each picture is acknowledged with the stamp of
  // the packet it came from even when the decoder holds pictures back.
  static constexpr int64_t kStampSlots = 64;

  void Run();
  void Decode(const QueuedPacket& packet);
  // Decoding thread: before an IDR picture, the plan for the sequence it
  // starts; reopens the codec when the plan changes.
  void PlanSequence(const uint8_t* bytes, uint32_t length, const AccessUnitShape& shape);
  void OpenCodec(ThreadPlan plan);
  // Decoding thread: hands over every picture the codec still holds.
  void Drain(float fallbackStamp);
  // Decoding thread: takes one picture out of the codec into a slot and
  // marks the slot; true when a picture became ready.
  bool ReceiveInto(AVFrame* picture, float fallbackStamp);
  void NoteArrival(double arrival);

  PictureSlots& slots_;
  FrameSink& sink_;
  const ThreadPolicy policy_;

  // Held only to look for work and to wait for it, never while decoding, so
  // a receive thread queueing a packet never waits for the decoder.
  std::mutex stateLock_;
  std::condition_variable wake_;  // with stateLock_
  bool pending_ = false;          // guarded by stateLock_: a packet was queued since the last look
  bool running_ = true;           // guarded by stateLock_

  std::mutex ringLock_;
  PacketRing ring_;                 // guarded by ringLock_
  std::deque<QueuedPacket> queue_;  // guarded by ringLock_
  std::atomic<uint64_t> taken_{0};  // written by the decoding thread

  AVCodecContext* codec_ = nullptr;     // decoding thread (and construction, destruction)
  AVPacket* packet_ = nullptr;          // decoding thread
  AVBufferPool* packetPool_ = nullptr;  // payload buffers of packet_, reused; decoding thread
  // Reads the size of a sequence from its parameter sets; decoding thread.
  AVCodecParserContext* parser_ = nullptr;
  AVCodecContext* parserCodec_ = nullptr;  // what the parser writes to; decoding thread

  // Decoding thread, except plan_ (atomic for Plan()).
  std::atomic<int> planKind_{ThreadPlan::kOne};
  std::atomic<int> planThreads_{1};
  float stamps_[kStampSlots] = {};
  int64_t nextPts_ = 0;
  double lastArrival_ = 0;
  double interval_ = 0;                 // smoothed seconds between arrivals
  double serialPerPixel_ = 0;           // smoothed decoding seconds per pixel without frame threads
  int width_ = 0, height_ = 0;          // of the current sequence
  double frameThreadsSince_ = 0;        // when frame threads were last chosen
  std::vector<uint8_t> parameterSets_;  // the last SPS and PPS seen, with their start codes
  std::thread thread_;
};

}  // namespace zelvo::media
