// The WAV writer: the RIFF header for a count known up front, and a file
// that always holds that many samples.
#include <gtest/gtest.h>

#include <vector>

#include "commands/WavWriter.h"
#include "support/TestEnvironment.h"

namespace zelvo::devices {
namespace {

TEST(WavWriter, HeaderDescribesMono16BitAt48kHz) {
  std::array<uint8_t, 44> header = WavWriter::Header(48000);
  std::array<uint8_t, 44> expected = {
      'R',  'I',  'F',  'F', 0x24, 0x77, 0x01, 0,    // 36 + 96,000 bytes follow
      'W',  'A',  'V',  'E', 'f',  'm',  't',  ' ',  //
      16,   0,    0,    0,                           // fmt chunk size
      1,    0,    1,    0,                           // PCM, one channel
      0x80, 0xBB, 0,    0,                           // 48,000 samples a second
      0x00, 0x77, 0x01, 0,                           // 96,000 bytes a second
      2,    0,    16,   0,                           // 2 bytes a sample, 16 bits
      'd',  'a',  't',  'a', 0x00, 0x77, 0x01, 0,    // 96,000 bytes of samples
  };
  EXPECT_EQ(header, expected);
}

TEST(WavWriter, FinishFillsTheAnnouncedCountWithSilence) {
  test::TestEnvironment environment;
  std::string path = environment.Root() + "/out.wav";
  WavWriter wav;
  std::string error;
  ASSERT_TRUE(wav.Open(path, 7, &error)) << error;
  const uint8_t samples[] = {0x01, 0x02, 0xFF, 0x7F};
  EXPECT_TRUE(wav.Append(samples, 2));
  EXPECT_TRUE(wav.AppendSilence(2));
  EXPECT_TRUE(wav.Append(samples, 2));
  EXPECT_FALSE(wav.Append(samples, 2)) << "one past the announced count";
  ASSERT_TRUE(wav.Finish(&error)) << error;

  std::string file = test::ReadFileBytes(path);
  std::array<uint8_t, 44> header = WavWriter::Header(7);
  ASSERT_EQ(file.size(), 44u + 14u);
  EXPECT_EQ(file.substr(0, 44), std::string(header.begin(), header.end()));
  EXPECT_EQ(file.substr(44), std::string("\x01\x02\xFF\x7F\0\0\0\0\x01\x02\xFF\x7F\0\0", 14));
}

TEST(WavWriter, AFileThatCannotBeCreatedIsReported) {
  test::TestEnvironment environment;
  WavWriter wav;
  std::string error;
  EXPECT_FALSE(wav.Open(environment.Root() + "/no/such/folder/out.wav", 10, &error));
  EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
}

}  // namespace
}  // namespace zelvo::devices
