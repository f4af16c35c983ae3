// zelvo-phone: plays the phone's side of the link for tests and by hand.
#include <signal.h>

extern "C" {
#include <libavutil/log.h>
}

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "H264FileSource.h"
#include "H264MediaSource.h"
#include "OpusAudioSource.h"
#include "PhoneEvent.h"
#include "PhoneOptions.h"
#include "PhoneSimulator.h"
#include "PlaceholderMediaSource.h"
#include "SimulatorClock.h"
#include "SoundSource.h"

namespace {

void FailOption(zelvo::phone::JsonLines& log, const std::string& message) {
  zelvo::phone::Json e = zelvo::phone::PhoneEvent("error");
  e["message"] = message;
  log.Write(e);
  std::fprintf(stderr, "zelvo-phone: %s (see --help)\n", message.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zelvo::phone;
  SecondsSinceStart();  // fixes time zero
  JsonLines log(stdout);
  // Sends use MSG_NOSIGNAL; this covers standard output read by a closed pipe.
  signal(SIGPIPE, SIG_IGN);
  // Delivered through a signalfd in the event loop instead.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);

  try {
    ParsedOptions parsed = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.options) {
      FailOption(log, parsed.error);
      return 2;
    }
    PhoneOptions& options = *parsed.options;
    if (options.help) {
      std::fputs(UsageText().c_str(), stdout);
      return 0;
    }
    if (options.version) {
      std::printf("zelvo-phone %s\n", ZELVO_VERSION);
      return 0;
    }

    if (options.marksSeconds > 0 && options.video != VideoSourceKind::kH264) {
      FailOption(log, "--marks needs the H.264 test pattern (no --video)");
      return 2;
    }
    MediaSourceFactory video;
    if (options.video == VideoSourceKind::kPlaceholder) {
      video = [] { return std::make_unique<PlaceholderMediaSource>(); };
    } else if (options.video == VideoSourceKind::kFile) {
      // Read once; every link plays the file from its start. libavformat's
      // own messages would only repeat the error below over several lines.
      av_log_set_level(AV_LOG_QUIET);
      std::string error;
      std::shared_ptr<const VideoFile> file = LoadVideoFile(options.videoPath, &error);
      if (!file) {
        FailOption(log, "--video: " + error);
        return 2;
      }
      if (!options.modesGiven) options.modes = {{file->width, file->height, file->fps}};
      video = [file] { return std::make_unique<H264FileSource>(file); };
    } else {
      const int64_t rate = options.bitsPerSecond;
      video = [rate] { return std::make_unique<H264MediaSource>(rate); };
    }
    AudioSourceFactory audio;
    if (options.audio && !options.wavPath.empty()) {
      // Read once; every link plays the file from its start.
      std::string error;
      auto samples = SoundSource::LoadWav(options.wavPath, &error);
      if (!samples) {
        FailOption(log, "--wav: " + error);
        return 2;
      }
      audio = [samples] {
        return std::make_unique<OpusAudioSource>(SoundSource::Samples(samples));
      };
    } else if (options.audio) {
      audio = [] { return std::make_unique<OpusAudioSource>(SoundSource::Tone(440.0, 0.5)); };
    }
    PhoneSimulator simulator(std::move(options), std::move(video), std::move(audio), log);
    return simulator.Run();
  } catch (const std::exception& ex) {
    Json e = PhoneEvent("error");
    e["message"] = std::string("unexpected failure: ") + ex.what();
    log.Write(e);
    return 1;
  }
}
