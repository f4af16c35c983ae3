/*
 * Fetches one camera frame from the service and saves it as a PNG, as the received bytes, or both.
 * The command line is checked in full before connecting; then a single request brings a JSON
 * description together with the frame's bytes. The description becomes a format, and for a PNG a
 * converter built from that format and the bytes supplies RGB rows to the encoder. The summary on
 * stdout appears only once each requested file has been written.
 */
#include "commands/GrabCommand.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "FrameConverter.h"
#include "OptionReader.h"
#include "VideoFormat.h"
#include "commands/CommandWords.h"
#include "commands/Commands.h"
#include "commands/ControlClient.h"
#include "formats/PngEncoder.h"

namespace zelvo::devices {
namespace {

using nlohmann::json;

constexpr const char* kUsage =
    "usage: grab CAMERA [--png FILE] [--raw FILE] [--wait-frames N] [--timeout-ms T]";
// The longest wait the service grants.
constexpr int64_t kMaxTimeoutMs = 10 * 60 * 1000;

// The initial values stand for options that are not given; the camera stays -1 until its operand
// has been resolved.
struct GrabOptions {
  int camera = -1;
  std::string png, raw;     // empty: not written
  uint32_t waitFrames = 1;  // 1: the next frame written after the request
  int64_t timeoutMs = 5000;
};

// Prints the usage error; for the parser's early returns.
std::nullopt_t Usage(const std::string& message) {
  UsageError(message);
  return std::nullopt;
}

// Nullopt after printing the usage error.
std::optional<GrabOptions> ParseOptions(const std::vector<std::string>& words) {
  GrabOptions options;
  // These catch a repeated option even when its first value equalled the default. The two paths
  // need no flag: an empty value is refused, so a non-empty path means it was already given.
  bool wait = false, timeout = false;
  auto take = [&](const std::string& name, const std::string& value, std::string* error) {
    auto fail = [&](const std::string& message) {
      *error = message;
      return false;
    };
    if (value.empty()) return fail("--" + name + " needs a value");
    if (name == "png" || name == "raw") {
      std::string& path = name == "png" ? options.png : options.raw;
      if (!path.empty()) return fail("--" + name + " is given twice");
      path = value;
    } else if (name == "wait-frames") {
      if (wait) return fail("--wait-frames is given twice");
      wait = true;
      // The unsigned target makes a negative count fail here. 0 is accepted, and has its own
      // message in GrabCommand when no frame comes back.
      if (!ParseNumber(value, &options.waitFrames)) {
        return fail("--wait-frames takes a count of frames, not " + value);
      }
    } else {
      // Of the four names passed to ReadOptions below, --timeout-ms is the one left for this
      // branch.
      if (timeout) return fail("--timeout-ms is given twice");
      timeout = true;
      if (!ParseNumber(value, &options.timeoutMs) || options.timeoutMs < 0 ||
          options.timeoutMs > kMaxTimeoutMs) {
        return fail("--timeout-ms takes 0.." + std::to_string(kMaxTimeoutMs) + ", not " + value);
      }
    }
    return true;
  };
  std::vector<std::string> operands;
  std::string error;
  if (!ReadOptions(words,
                   {{"png", true}, {"raw", true}, {"wait-frames", true}, {"timeout-ms", true}},
                   take, &operands, &error)) {
    // "unknown option" is 14 characters long, so substr(14) keeps just what follows it and joins
    // that to this command's own wording.
    if (error.starts_with("unknown option")) {
      error = "grab has no option" + error.substr(14) + "; " + kUsage;
    }
    return Usage(error);
  }
  if (operands.size() > 1) return Usage("grab takes one camera; " + std::string(kUsage));
  if (operands.empty()) return Usage(kUsage);
  options.camera = CameraIndex(operands[0]);
  if (options.camera < 0) return Usage("no such camera: " + operands[0]);
  if (options.png.empty() && options.raw.empty()) {
    return Usage("grab writes --png FILE, --raw FILE or both");
  }
  return options;
}

// unique_ptr does not call its deleter on a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

// Creates (or replaces) `path` with `size` bytes; false with the reason on stderr.
bool WriteFile(const std::string& path, const uint8_t* bytes, size_t size) {
  std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "wb"));
  // A short write counts as a failure too, not only a file that would not open.
  bool written = file && fwrite(bytes, 1, size, file.get()) == size;
  // Closed here rather than by the holder, so a failed flush is seen.
  if (file) written = fclose(file.release()) == 0 && written;
  if (!written)
    fprintf(stderr, "zelvo-devices: cannot write %s: %s\n", path.c_str(), strerror(errno));
  return written;
}

// The format an answer to "frame" describes; nullopt when it describes none.
std::optional<VideoFormat> AnsweredFormat(const json& answer) {
  // No frame rate is looked up; the text built below ends in 0, which Parse accepts. Width 640,
  // height -480 and "rgb24" become "640x-480:rgb24:0".
  auto width = answer.find("width"), height = answer.find("height"), pixel = answer.find("pixel");
  // The types are tested first because get<>() would throw on a mismatch.
  if (width == answer.end() || height == answer.end() || pixel == answer.end() ||
      !width->is_number_integer() || !height->is_number_integer() || !pixel->is_string()) {
    return std::nullopt;
  }
  // Through the service's own text form, which checks every part.
  return VideoFormat::Parse(std::to_string(width->get<int64_t>()) + "x" +
                            std::to_string(height->get<int64_t>()) + ":" +
                            pixel->get<std::string>() + ":0");
}

}  // namespace

int GrabCommand(const std::vector<std::string>& words) {
  std::optional<GrabOptions> options = ParseOptions(words);
  if (!options) return kExitUsage;

  ControlClient client;
  if (!client.Connect()) return kExitNotRunning;
  json answer;
  std::vector<uint8_t> frame;
  std::string error;
  if (!client.Ask({{"cmd", "frame"},
                   {"camera", options->camera},
                   {"waitFrames", options->waitFrames},
                   {"timeoutMs", options->timeoutMs}},
                  &answer, &frame, &error)) {
    // Ask passes on the service's reason as text, and this one is matched exactly to give a fuller
    // message; other reasons are printed as they stand. With a count of 0 the message leaves out
    // the time-out.
    if (error == "no frame") {
      if (options->waitFrames == 0) {
        fprintf(stderr, "zelvo-devices: camera %d has kept no frame yet\n", options->camera);
      } else {
        fprintf(stderr, "zelvo-devices: no frame from camera %d within %lld ms\n", options->camera,
                static_cast<long long>(options->timeoutMs));
      }
    } else {
      fprintf(stderr, "zelvo-devices: %s\n", error.c_str());
    }
    return kExitNotRunning;
  }
  std::optional<VideoFormat> format = AnsweredFormat(answer);
  auto sequence = answer.find("sequence");
  // Requiring an unsigned number keeps a negative or fractional sequence from being converted to
  // uint64_t in the summary line.
  if (!format || sequence == answer.end() || !sequence->is_number_unsigned()) {
    fprintf(stderr, "zelvo-devices: the device service described no frame: %s\n",
            answer.dump().c_str());
    return kExitNotRunning;
  }

  if (!options->png.empty()) {
    // The converter is needed only for the PNG; when it cannot be made for these bytes, the
    // message sets the size the format calls for against the size received.
    std::optional<FrameConverter> converter =
        FrameConverter::For(*format, frame.data(), frame.size());
    if (!converter) {
      fprintf(stderr, "zelvo-devices: a %s frame has %llu bytes, not %zu\n",
              format->ToString().c_str(), static_cast<unsigned long long>(format->FrameBytes()),
              frame.size());
      return kExitNotRunning;
    }
    std::string encodeError;
    std::vector<uint8_t> png = formats::EncodePng(
        converter->Width(), converter->Height(), formats::PngColour::kRgb,
        [&](uint32_t y, uint8_t* rgb) { converter->Row(y, rgb); }, &encodeError);
    // An empty result is how the encoder reports failure, with the reason in encodeError.
    if (png.empty()) {
      fprintf(stderr, "zelvo-devices: cannot encode a %ux%u PNG: %s\n", converter->Width(),
              converter->Height(), encodeError.c_str());
      return kExitNotRunning;
    }
    if (!WriteFile(options->png, png.data(), png.size())) return kExitNotRunning;
  }
  // The bytes go out unconverted, in the pixel format and row order received. When both files are
  // asked for, the PNG is already on disk here and stays there if this write fails.
  if (!options->raw.empty() && !WriteFile(options->raw, frame.data(), frame.size())) {
    return kExitNotRunning;
  }
  // The height keeps its sign: a negative one tells the reader that the raw RGB24 rows start at
  // the bottom.
  printf("width %d height %d format %s sequence %llu bytes %zu\n", format->width, format->height,
         format->PixelName(), static_cast<unsigned long long>(sequence->get<uint64_t>()),
         frame.size());
  return kExitOk;
}

}  // namespace zelvo::devices
