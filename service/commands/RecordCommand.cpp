#include "commands/RecordCommand.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <thread>

#include "OptionReader.h"
#include "commands/CommandWords.h"
#include "commands/Commands.h"
#include "commands/ControlClient.h"
#include "commands/PlaybackTimeline.h"
#include "commands/WavWriter.h"

namespace zelvo::devices {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage = "usage: record MIC --seconds S --wav FILE";
constexpr double kMaxSeconds = 3600;
// How often the service is asked for new sound: well inside the 8 seconds its
// ring keeps, and short enough to place each stretch close to its write time.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

struct RecordOptions {
  int microphone = -1;
  uint32_t samples = 0;
  std::string wav;
};

std::nullopt_t Usage(const std::string& message) {
  UsageError(message);
  return std::nullopt;
}

// Nullopt after printing the usage error.
std::optional<RecordOptions> ParseOptions(const std::vector<std::string>& words) {
  RecordOptions options;
  bool seconds = false;
  auto take = [&](const std::string& name, const std::string& value, std::string* error) {
    auto fail = [&](const std::string& message) {
      *error = message;
      return false;
    };
    if (value.empty()) return fail("--" + name + " needs a value");
    if (name == "wav") {
      if (!options.wav.empty()) return fail("--wav is given twice");
      options.wav = value;
      return true;
    }
    if (seconds) return fail("--seconds is given twice");
    seconds = true;
    double s = 0;
    // At least one sample's worth.
    if (!ParseNumber(value, &s) || !(s > 0 && s <= kMaxSeconds) ||
        std::llround(s * WavWriter::kSampleRate) < 1) {
      return fail("--seconds takes a time above 0, at most 3600, not " + value);
    }
    options.samples = static_cast<uint32_t>(std::llround(s * WavWriter::kSampleRate));
    return true;
  };
  std::vector<std::string> operands;
  std::string error;
  if (!ReadOptions(words, {{"seconds", true}, {"wav", true}}, take, &operands, &error)) {
    if (error.starts_with("unknown option")) {
      error = "record has no option" + error.substr(14) + "; " + kUsage;
    }
    return Usage(error);
  }
  if (operands.size() > 1) return Usage("record takes one microphone; " + std::string(kUsage));
  if (operands.size() == 1) {
    options.microphone = MicrophoneIndex(operands[0]);
    if (options.microphone < 0) return Usage("no such microphone: " + operands[0]);
  }
  if (options.microphone < 0 || !seconds || options.wav.empty()) return Usage(kUsage);
  return options;
}

// One stretch of sound from the service's ring.
struct Sound {
  uint64_t start = 0, end = 0;  // stream positions in bytes
  uint64_t held = 0;            // the stream's last bytes still to play
  std::vector<uint8_t> bytes;
};

// Asks for the sound from stream position `from`; false with `*error` set
// when the service refused or went away.
bool AskSound(ControlClient& client, int microphone, uint64_t from, Sound* sound,
              std::string* error) {
  json answer;
  if (!client.Ask({{"cmd", "sound"}, {"microphone", microphone}, {"from", from}}, &answer,
                  &sound->bytes, error)) {
    return false;
  }
  auto start = answer.find("start"), end = answer.find("end"), held = answer.find("held");
  if (start == answer.end() || end == answer.end() || held == answer.end() ||
      !start->is_number_unsigned() || !end->is_number_unsigned() || !held->is_number_unsigned() ||
      end->get<uint64_t>() < start->get<uint64_t>() ||
      end->get<uint64_t>() - start->get<uint64_t>() != sound->bytes.size() ||
      held->get<uint64_t>() > end->get<uint64_t>()) {
    *error = "the device service described no sound: " + answer.dump();
    return false;
  }
  sound->start = start->get<uint64_t>();
  sound->end = end->get<uint64_t>();
  sound->held = held->get<uint64_t>();
  return true;
}

// The recording in progress: the file, where sound falls in it, and what was heard.
class Recording {
 public:
  explicit Recording(uint32_t samples) : timeline_(samples) {}

  bool Open(const std::string& path, uint32_t samples, std::string* error) {
    return wav_.Open(path, samples, error);
  }

  // Adds the whole samples of `sound`, written no earlier than sample time
  // `writtenAt`. Returns the stream position to ask from next.
  uint64_t Add(const Sound& sound, uint64_t writtenAt) {
    // Samples start at even stream positions; an odd start is the second
    // half of a sample that left the ring.
    uint64_t first = sound.start + (sound.start & 1);
    uint64_t stop = sound.end & ~uint64_t{1};
    if (stop <= first) return first;
    const uint8_t* samples = sound.bytes.data() + (first - sound.start);
    PlaybackTimeline::Placement placement = timeline_.Place(writtenAt, (stop - first) / 2);
    ok_ = ok_ && wav_.AppendSilence(static_cast<uint32_t>(placement.silence)) &&
          wav_.Append(samples, static_cast<uint32_t>(placement.kept));
    for (uint64_t i = 0; i < placement.kept; ++i) {
      auto value = static_cast<int16_t>(samples[2 * i] | samples[2 * i + 1] << 8);
      peak_ = std::max(peak_, std::abs(static_cast<int>(value)));
    }
    heard_ += placement.kept;
    return stop;
  }

  // Silence to the end, and the file closed; false with `*error` set when
  // the file could not be written.
  bool Finish(std::string* error) {
    bool finished = wav_.Finish(error);
    if (!ok_ && finished) *error = "cannot write the WAV file";
    return ok_ && finished;
  }

  uint64_t Heard() const { return heard_; }
  int Peak() const { return peak_; }

 private:
  WavWriter wav_;
  PlaybackTimeline timeline_;
  bool ok_ = true;      // every write so far succeeded
  uint64_t heard_ = 0;  // samples of written sound in the file
  int peak_ = 0;        // their largest magnitude, 0..32768
};

// The recording's sample time of `t`.
uint64_t SampleAt(Clock::time_point begin, Clock::time_point t) {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(t - begin).count();
  return elapsed <= 0 ? 0 : static_cast<uint64_t>(elapsed) * WavWriter::kSampleRate / 1000000000u;
}

}  // namespace

int RecordCommand(const std::vector<std::string>& words) {
  std::optional<RecordOptions> options = ParseOptions(words);
  if (!options) return kExitUsage;

  ControlClient client;
  if (!client.Connect()) return kExitNotRunning;
  // Asking from beyond the end answers nothing, from the position reached now.
  Clock::time_point begin = Clock::now();
  Sound sound;
  std::string error;
  if (!AskSound(client, options->microphone, std::numeric_limits<uint64_t>::max(), &sound,
                &error)) {
    fprintf(stderr, "zelvo-devices: %s\n", error.c_str());
    return kExitNotRunning;
  }
  Recording recording(options->samples);
  if (!recording.Open(options->wav, options->samples, &error)) {
    fprintf(stderr, "zelvo-devices: %s\n", error.c_str());
    return kExitNotRunning;
  }
  auto finish = begin + std::chrono::nanoseconds(uint64_t{options->samples} * 1000000000u /
                                                 WavWriter::kSampleRate);
  // Sound still in the microphone's buffer is what a program that starts
  // reading now hears first: the recording starts with it.
  uint64_t from = sound.end - sound.held;
  // What an answer brings was written after the previous request was sent.
  Clock::time_point previousAsk = begin;
  bool last = false;
  while (!last) {
    std::this_thread::sleep_until(std::min(Clock::now() + kPollInterval, finish));
    Clock::time_point asked = Clock::now();
    last = asked >= finish;
    if (!AskSound(client, options->microphone, from, &sound, &error)) {
      fprintf(stderr, "zelvo-devices: %s\n", error.c_str());
      std::remove(options->wav.c_str());
      return kExitNotRunning;
    }
    from = recording.Add(sound, SampleAt(begin, previousAsk));
    previousAsk = asked;
  }
  if (!recording.Finish(&error)) {
    fprintf(stderr, "zelvo-devices: %s\n", error.c_str());
    std::remove(options->wav.c_str());
    return kExitNotRunning;
  }
  printf("samples %u sound %llu peak %d\n", options->samples,
         static_cast<unsigned long long>(recording.Heard()), recording.Peak());
  return kExitOk;
}

}  // namespace zelvo::devices
