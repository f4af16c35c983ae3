// `zelvo-devices record` against the real service: sound written through the
// engine's own client, heard back in a WAV file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "service/DeviceCalls.h"
#include "support/DeviceService.h"

namespace zelvo::test {
namespace {

using nlohmann::json;

uint32_t LittleEndian(const std::string& bytes, size_t at, int size) {
  uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) {
    value = value << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  }
  return value;
}

// A WAV file read back; `error` says what is wrong with its header, if anything.
struct Wav {
  std::vector<int16_t> samples;
  std::string error;
};

Wav ReadWav(const std::string& file) {
  Wav wav;
  if (file.size() < 44) {
    wav.error = "shorter than a header";
    return wav;
  }
  struct Field {
    const char* name;
    size_t at;
    int size;
    uint32_t value;
  };
  const Field fields[] = {
      {"RIFF size", 4, 4, static_cast<uint32_t>(file.size() - 8)},
      {"fmt size", 16, 4, 16},
      {"format (PCM)", 20, 2, 1},
      {"channels", 22, 2, 1},
      {"sample rate", 24, 4, 48000},
      {"bytes per second", 28, 4, 96000},
      {"block align", 32, 2, 2},
      {"bits per sample", 34, 2, 16},
      {"data size", 40, 4, static_cast<uint32_t>(file.size() - 44)},
  };
  if (file.substr(0, 4) != "RIFF" || file.substr(8, 8) != "WAVEfmt " ||
      file.substr(36, 4) != "data") {
    wav.error = "not a RIFF WAVE file with fmt and data chunks";
    return wav;
  }
  for (const Field& f : fields) {
    if (LittleEndian(file, f.at, f.size) != f.value) {
      wav.error += std::string(f.name) + " is " + std::to_string(LittleEndian(file, f.at, f.size)) +
                   ", not " + std::to_string(f.value) + "; ";
    }
  }
  for (size_t at = 44; at + 1 < file.size(); at += 2) {
    wav.samples.push_back(static_cast<int16_t>(LittleEndian(file, at, 2)));
  }
  return wav;
}

// Sample i of a 440 Hz tone that grows louder, so no stretch of it repeats;
// never exactly 0, so every written sample can be told from silence.
int16_t Tone(uint64_t i) {
  double amplitude = 3000.0 + static_cast<double>(i % 480000) / 32;
  auto sample =
      static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * 440 * i / 48000.0)));
  return sample == 0 ? 1 : sample;
}

std::vector<uint8_t> ToneBytes(uint64_t from, size_t count) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < count; ++i) {
    auto s = static_cast<uint16_t>(Tone(from + i));
    bytes.push_back(static_cast<uint8_t>(s));
    bytes.push_back(static_cast<uint8_t>(s >> 8));
  }
  return bytes;
}

// Writes the tone to one microphone from a thread of its own, in 10 ms
// blocks at the pace it plays, as the engine does. Made, stopped and
// destroyed on the test's thread.
class ToneWriter {
 public:
  static constexpr size_t kBlock = 480;

  explicit ToneWriter(int microphone) : thread_([this, microphone] { Run(microphone); }) {}
  ~ToneWriter() { Stop(); }
  ToneWriter(const ToneWriter&) = delete;
  ToneWriter& operator=(const ToneWriter&) = delete;

  void Stop() {
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
  }
  // After Stop: how many samples of the tone were written, and whether all went well.
  uint64_t Written() const { return written_; }
  bool Failed() const { return failed_; }

 private:
  void Run(int microphone) {
    auto device = OpenByName(MicrophoneName(microphone));
    if (!device || !Call(*device, kAttach, Words({1, static_cast<uint32_t>(microphone)})).ok) {
      failed_ = true;
      return;
    }
    auto next = std::chrono::steady_clock::now();
    while (!stop_.load(std::memory_order_acquire)) {
      if (!Call(*device, kWrite, ToneBytes(written_, kBlock), 8).ok) {
        failed_ = true;
        return;
      }
      written_ += kBlock;
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  }

  std::atomic<bool> stop_{false};  // release by the test's thread, acquire by the writer
  // The writer's own until it is joined; read by the test after that.
  uint64_t written_ = 0;
  bool failed_ = false;
  std::thread thread_;  // last: starts once the fields above exist
};

TEST(Record, AToneWrittenMeanwhileIsHeardInOrderInAFileOfTheRightLength) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  std::string path = service.Environment().Root() + "/tone.wav";
  ToneWriter writer(1);
  CommandResult record =
      service.Run({"record", "Zelvo Webcam Audio #2", "--seconds", "1.5", "--wav", path});
  writer.Stop();
  ASSERT_FALSE(writer.Failed());
  ASSERT_EQ(record.exitCode, 0) << record.err;

  Wav wav = ReadWav(ReadFileBytes(path));
  ASSERT_EQ(wav.error, "");
  ASSERT_EQ(wav.samples.size(), 72000u);
  std::vector<int16_t> heard;
  int peak = 0;
  for (int16_t s : wav.samples) {
    if (s == 0) continue;
    heard.push_back(s);
    peak = std::max(peak, std::abs(int{s}));
  }
  ASSERT_FALSE(heard.empty()) << "the tone was written throughout";
  auto values = NamedValues(record.out);
  EXPECT_EQ(values["samples"], "72000") << record.out;
  EXPECT_EQ(values["sound"], std::to_string(heard.size()));
  EXPECT_EQ(values["peak"], std::to_string(peak));

  // What was heard is one unbroken stretch of what was written: nothing
  // lost, repeated or reordered between the stretches of silence.
  std::vector<int16_t> written;
  for (uint64_t i = 0; i < writer.Written(); ++i) written.push_back(Tone(i));
  auto found = std::search(written.begin(), written.end(), heard.begin(), heard.end());
  EXPECT_NE(found, written.end()) << "first heard sample " << heard.front();
}

// Sound written just before the recording starts is still in the
// microphone's buffer: a program that starts reading then hears it at once.
TEST(Record, SoundStillPlayingWhenItStartsIsHeardFromTheFirstSample) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto microphone = OpenByName(MicrophoneName(0));
  ASSERT_NE(microphone, nullptr);
  // Three seconds of tone at once, far more than the recording lasts.
  constexpr size_t kBlock = 4800, kBlocks = 30;
  for (size_t i = 0; i < kBlocks; ++i) {
    ASSERT_TRUE(Call(*microphone, kWrite, ToneBytes(i * kBlock, kBlock), 8).ok);
  }
  std::string path = service.Environment().Root() + "/held.wav";
  CommandResult record = service.Run({"record", "0", "--seconds", "0.5", "--wav", path});
  ASSERT_EQ(record.exitCode, 0) << record.err;
  EXPECT_EQ(NamedValues(record.out)["sound"], "24000") << record.out;
  Wav wav = ReadWav(ReadFileBytes(path));
  ASSERT_EQ(wav.error, "");
  ASSERT_EQ(wav.samples.size(), 24000u);
  EXPECT_EQ(std::count(wav.samples.begin(), wav.samples.end(), 0), 0) << "no silence anywhere";
  // One stretch of the tone: where the buffer had got to, onwards.
  std::vector<int16_t> written;
  for (uint64_t i = 0; i < kBlock * kBlocks; ++i) written.push_back(Tone(i));
  EXPECT_NE(std::search(written.begin(), written.end(), wav.samples.begin(), wav.samples.end()),
            written.end());
}

struct SilenceCase {
  std::string name;
  bool writtenBefore;  // sound written and played out before the recording starts
  std::string seconds;
  size_t samples;
};
void PrintTo(const SilenceCase& c, std::ostream* os) {
  *os << c.name;
}

class RecordedSilence : public testing::TestWithParam<SilenceCase> {};

TEST_P(RecordedSilence, NothingWrittenDuringTheRecordingIsAllSilence) {
  const SilenceCase& c = GetParam();
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  if (c.writtenBefore) {
    auto microphone = OpenByName(MicrophoneName(0));
    ASSERT_NE(microphone, nullptr);
    ASSERT_TRUE(Call(*microphone, kWrite, ToneBytes(0, 4800), 8).ok);
    // Played out: a reader starting now hears nothing of it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (service.Status()["microphones"][0]["held"] != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the sound never played out";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string path = service.Environment().Root() + "/silence.wav";
  CommandResult record = service.Run({"record", "0", "--seconds", c.seconds, "--wav", path});
  ASSERT_EQ(record.exitCode, 0) << record.err;
  EXPECT_EQ(record.out, "samples " + std::to_string(c.samples) + " sound 0 peak 0\n");
  Wav wav = ReadWav(ReadFileBytes(path));
  ASSERT_EQ(wav.error, "");
  EXPECT_EQ(wav.samples.size(), c.samples);
  EXPECT_EQ(std::count(wav.samples.begin(), wav.samples.end(), 0),
            static_cast<ptrdiff_t>(wav.samples.size()));
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordedSilence,
                         testing::Values(SilenceCase{"NothingEverWritten", false, "0.25", 12000},
                                         SilenceCase{"WrittenBeforeItStarted", true, "0.5", 24000}),
                         [](const testing::TestParamInfo<SilenceCase>& param) {
                           return param.param.name;
                         });

TEST(Record, FailuresExitWithOneAndNameTheReason) {
  {
    DeviceService service({"--without", "microphones"});
    ASSERT_TRUE(service.Ready()) << service.Failure();
    std::string path = service.Environment().Root() + "/x.wav";
    CommandResult record = service.Run({"record", "2", "--seconds", "0.1", "--wav", path});
    EXPECT_EQ(record.exitCode, 1);
    EXPECT_EQ(record.err, "zelvo-devices: microphone 2 is not served\n");
  }
  {
    DeviceService service;
    ASSERT_TRUE(service.Ready()) << service.Failure();
    std::string path = service.Environment().Root() + "/no/such/folder/x.wav";
    CommandResult record = service.Run({"record", "0", "--seconds", "0.1", "--wav", path});
    EXPECT_EQ(record.exitCode, 1);
    EXPECT_NE(record.err.find("cannot write " + path), std::string::npos) << record.err;
  }
  TestEnvironment environment;
  CommandResult record =
      RunProgram(DeviceService::Program(),
                 {"record", "0", "--seconds", "1", "--wav", environment.Root() + "/x.wav"});
  EXPECT_EQ(record.exitCode, 1);
  EXPECT_EQ(record.err, "zelvo-devices: the device service is not running\n");
}

class RecordUsage : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(RecordUsage, ExitsWithTwoAndOneLineOnStderr) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  std::vector<std::string> args = {"record"};
  args.insert(args.end(), GetParam().begin(), GetParam().end());
  CommandResult record = service.Run(args);
  EXPECT_EQ(record.exitCode, 2);
  EXPECT_EQ(record.out, "");
  ASSERT_FALSE(record.err.empty());
  EXPECT_EQ(record.err.find('\n'), record.err.size() - 1) << record.err;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, RecordUsage,
    testing::Values(std::vector<std::string>{}, std::vector<std::string>{"0"},
                    std::vector<std::string>{"0", "--seconds", "1"},
                    std::vector<std::string>{"0", "--wav", "a.wav"},
                    std::vector<std::string>{"--seconds", "1", "--wav", "a.wav"},
                    std::vector<std::string>{"4", "--seconds", "1", "--wav", "a.wav"},
                    std::vector<std::string>{"Zelvo Webcam", "--seconds", "1", "--wav", "a.wav"},
                    std::vector<std::string>{"0", "--seconds", "0", "--wav", "a.wav"},
                    std::vector<std::string>{"0", "--seconds", "-1", "--wav", "a.wav"},
                    std::vector<std::string>{"0", "--seconds", "0.00001", "--wav", "a.wav"},
                    std::vector<std::string>{"0", "--seconds", "3601", "--wav", "a.wav"},
                    std::vector<std::string>{"0", "--seconds", "nan", "--wav", "a.wav"},
                    std::vector<std::string>{"0", "--seconds", "two", "--wav", "a.wav"},
                    std::vector<std::string>{"0", "--seconds", "1", "--seconds", "2", "--wav", "a"},
                    std::vector<std::string>{"0", "--seconds", "1", "--wav", "a", "--mp3", "b"},
                    std::vector<std::string>{"0", "--seconds", "1", "--wav"}));

}  // namespace
}  // namespace zelvo::test
