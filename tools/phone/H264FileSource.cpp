/*
 * Turns a video file into a list of H.264 pictures held in memory, then hands them out one at a
 * time, starting over after the last. Loading demuxes the file, picks one video stream, runs its
 * packets through a bitstream filter and keeps the output from the first key frame on. The loaded
 * file is shared and read-only, so a source's only changing state is its position, which an
 * accepted Configure sets back to the start.
 */
#include "H264FileSource.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include <cmath>

#include "formats/AvError.h"
#include "link/WireFormat.h"

namespace zelvo::phone {

using formats::AvError;

namespace {

// FFmpeg's free functions take the address of a pointer and null it, so these deleters pass their
// own by-value copy.
struct InputClose {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct FilterFree {
  void operator()(AVBSFContext* c) const { av_bsf_free(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// A whole recording is held in memory; a longer one is refused rather than
// filling the machine.
constexpr size_t kMaxFileBytes = size_t{1} << 30;
// A VideoPacket's header ahead of the payload.
constexpr size_t kVideoHeaderBytes = 8;

}  // namespace

std::shared_ptr<const VideoFile> LoadVideoFile(const std::string& path, std::string* error) {
  // Each refusal goes through here, so a null result comes with a reason that begins with the
  // path.
  auto fail = [&](const std::string& why) {
    *error = path + ": " + why;
    return nullptr;
  };
  AVFormatContext* opened = nullptr;
  int rc = avformat_open_input(&opened, path.c_str(), nullptr, nullptr);
  constexpr const char* kUnknown = "not a video file of any known format";
  if (rc == AVERROR_INVALIDDATA) return fail(kUnknown);
  if (rc < 0) return fail(AvError(rc));
  // Owned only from here: a failed avformat_open_input has already freed the context, so the
  // returns above leak nothing.
  std::unique_ptr<AVFormatContext, InputClose> input(opened);
  rc = avformat_find_stream_info(input.get(), nullptr);
  if (rc == AVERROR_INVALIDDATA) return fail(kUnknown);
  if (rc < 0) return fail("cannot read its streams: " + AvError(rc));
  int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return fail("holds no video");
  const AVStream* stream = input->streams[index];
  const AVCodecParameters* params = stream->codecpar;
  if (params->codec_id != AV_CODEC_ID_H264) {
    return fail(std::string("its video is ") + avcodec_get_name(params->codec_id) + ", not H.264");
  }
  // The check also keeps the casts to unsigned below from turning a negative size into a huge one.
  if (params->width <= 0 || params->height <= 0)
    return fail("holds no decodable H.264 (no picture size)");

  auto file = std::make_shared<VideoFile>();
  file->width = static_cast<uint32_t>(params->width);
  file->height = static_cast<uint32_t>(params->height);
  AVRational rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
  const double fps = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0.0;
  // A missing rate or one above 240 becomes 30: 30000/1001 is kept as about 29.97, while 1000/1
  // gives 30.
  file->fps = fps > 0 && fps <= 240 ? static_cast<float>(fps) : 30.0f;

  // Containers carry length-prefixed NAL units with SPS and PPS aside; the
  // filter makes Annex B of them and passes Annex B through as it is.
  const AVBitStreamFilter* annexB = av_bsf_get_by_name("h264_mp4toannexb");
  if (annexB == nullptr) return fail("libavcodec has no h264_mp4toannexb filter");
  AVBSFContext* made = nullptr;
  rc = av_bsf_alloc(annexB, &made);
  if (rc < 0) return fail("cannot set up the Annex B filter: " + AvError(rc));
  std::unique_ptr<AVBSFContext, FilterFree> filter(made);
  rc = avcodec_parameters_copy(filter->par_in, params);
  if (rc < 0) return fail("cannot set up the Annex B filter: " + AvError(rc));
  // The filter reads its input parameters and time base in av_bsf_init, so both must be set before
  // that call.
  filter->time_base_in = stream->time_base;
  rc = av_bsf_init(filter.get());
  if (rc < 0) return fail("cannot set up the Annex B filter: " + AvError(rc));

  // One packet serves both reading and filtering: a successful send leaves it blank, ready for the
  // filter's output, and each pass unreferences it before reuse.
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!packet) return fail("out of memory");
  size_t total = 0;
  std::string failure;
  // Takes every packet the filter has ready; false on a failure.
  auto drain = [&]() {
    for (;;) {
      int got = av_bsf_receive_packet(filter.get(), packet.get());
      // EAGAIN means the filter wants more input, EOF that it is flushed; both end a drain
      // normally.
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
      if (got < 0) {
        failure = "cannot convert it to Annex B: " + AvError(got);
        return false;
      }
      const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      const size_t size = static_cast<size_t>(packet->size);
      // Pictures before the first key frame cannot be decoded: dropped.
      if ((key || !file->pictures.empty()) && size > 0) {
        // LinkSession::SendFrame applies the same limit, payload plus 8 bytes, so an oversized
        // picture fails the load instead of a frame in mid-stream.
        if (size + kVideoHeaderBytes > static_cast<size_t>(link::kMaxMessageLength)) {
          failure = "picture " + std::to_string(file->pictures.size()) + " is " +
                    std::to_string(size) + " bytes, more than one message holds";
        } else if (total + size > kMaxFileBytes) {
          failure = "its video is larger than 1 GiB";
        } else {
          file->pictures.emplace_back(packet->data, packet->data + size);
          // Pushed together with the picture, so one index serves both lists.
          file->keyFrame.push_back(key);
          total += size;
        }
      }
      av_packet_unref(packet.get());
      if (!failure.empty()) return false;
    }
  };
  for (;;) {
    rc = av_read_frame(input.get(), packet.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) return fail("cannot read it: " + AvError(rc));
    if (packet->stream_index != index) {
      av_packet_unref(packet.get());
      continue;
    }
    rc = av_bsf_send_packet(filter.get(), packet.get());  // takes the packet's reference
    if (rc < 0) return fail("cannot convert it to Annex B: " + AvError(rc));
    // The filter must be emptied before the next send, which it could otherwise refuse with
    // EAGAIN.
    if (!drain()) return fail(failure);
  }
  // A null packet marks the end of input, so the last drain gets whatever the filter still holds.
  av_bsf_send_packet(filter.get(), nullptr);
  if (!drain()) return fail(failure);
  // NextVideoFrame indexes the list and divides by its size, so an empty one must not get through.
  if (file->pictures.empty()) return fail("its H.264 video holds no key frame");
  return file;
}

std::string H264FileSource::Configure(const VideoMode& mode) {
  // A refused size returns before the position is touched, so a stream already running carries on
  // from where it was.
  if (mode.width != file_->width || mode.height != file_->height) {
    return "the video file is " + std::to_string(file_->width) + "x" +
           std::to_string(file_->height) + ", not " + std::to_string(mode.width) + "x" +
           std::to_string(mode.height);
  }
  next_ = 0;  // a key frame first
  return {};
}

EncodedPayload H264FileSource::NextVideoFrame(uint64_t) {
  EncodedPayload out;
  // Copied, not moved, because the picture is sent again on the next loop.
  out.bytes = file_->pictures[next_];
  out.keyFrame = file_->keyFrame[next_];
  out.filePicture = static_cast<int64_t>(next_);
  // With three pictures the order is 0, 1, 2, 0, and the wrap lands on a key frame, where decoding
  // can restart.
  next_ = (next_ + 1) % file_->pictures.size();
  return out;
}

}  // namespace zelvo::phone
