// zelvo-host's preview pictures: the surface written as a PNG (--preview) and
// as a PPM (`preview render FILE`), each pixel where the surface has it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/PreviewPicture.h"
#include "support/PngFile.h"
#include "support/TestEnvironment.h"

namespace zelvo::host {
namespace {

std::string FileBytes(const std::string& path) {
  std::string bytes;
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, file)) > 0) bytes.append(buf, n);
  fclose(file);
  return bytes;
}

// A 3x2 surface, rows 16 bytes apart: 12 bytes of B, G, R, A pixels, then 4
// bytes of padding that must not show.
const std::vector<uint8_t> kSurfaceBytes = {
    // row 0: (B G R A) x 3, padding
    0x01, 0x02, 0x03, 0x04, 0x11, 0x12, 0x13, 0x14, 0x21, 0x22, 0x23, 0x24, 0xEE, 0xEE, 0xEE, 0xEE,
    // row 1
    0x31, 0x32, 0x33, 0x34, 0x41, 0x42, 0x43, 0x44, 0x51, 0x52, 0x53, 0x54, 0xEE, 0xEE, 0xEE, 0xEE};

// The same pixels as R, G, B (A).
const std::vector<uint8_t> kRgb = {0x03, 0x02, 0x01, 0x13, 0x12, 0x11, 0x23, 0x22, 0x21,
                                   0x33, 0x32, 0x31, 0x43, 0x42, 0x41, 0x53, 0x52, 0x51};
const std::vector<uint8_t> kRgba = {0x03, 0x02, 0x01, 0x04, 0x13, 0x12, 0x11, 0x14,
                                    0x23, 0x22, 0x21, 0x24, 0x33, 0x32, 0x31, 0x34,
                                    0x43, 0x42, 0x41, 0x44, 0x53, 0x52, 0x51, 0x54};

PreviewSurface Surface(uint32_t format, std::vector<uint8_t>& pixels) {
  return PreviewSurface{3, 2, 16, format, pixels.data()};
}

TEST(HostPreviewPicture, ThePngAndThePpmHoldTheSurfacesPixels) {
  test::TestEnvironment environment;
  struct Case {
    const char* name;
    uint32_t format;
    bool alpha;  // in the PNG
  } cases[] = {{"X8R8G8B8", 22, false}, {"A8R8G8B8", 21, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> pixels = kSurfaceBytes;
    PreviewSurface surface = Surface(c.format, pixels);
    std::string error;
    const std::string png = environment.Root() + "/preview.png";
    ASSERT_TRUE(WritePng(surface, png, &error)) << error;
    test::PngPicture read = test::ReadPng(FileBytes(png));
    ASSERT_EQ(read.error, "");
    EXPECT_EQ(read.width, 3u);
    EXPECT_EQ(read.height, 2u);
    EXPECT_EQ(read.alpha, c.alpha);
    EXPECT_EQ(read.pixels, c.alpha ? kRgba : kRgb);

    // The PPM has no alpha: the same RGB bytes whatever the format.
    const std::string ppm = environment.Root() + "/preview.ppm";
    ASSERT_TRUE(WritePpm(surface, ppm, &error)) << error;
    EXPECT_EQ(FileBytes(ppm), "P6\n3 2\n255\n" + std::string(kRgb.begin(), kRgb.end()));
  }
}

TEST(HostPreviewPicture, ASurfaceThatCannotBeReadWritesNoFile) {
  test::TestEnvironment environment;
  std::vector<uint8_t> pixels = kSurfaceBytes;
  struct Case {
    const char* name;
    PreviewSurface surface;
  } cases[] = {
      {"no pixels", {3, 2, 16, 22, nullptr}},
      {"pitch shorter than a row", {3, 2, 11, 22, pixels.data()}},
      {"negative pitch", {3, 2, -16, 22, pixels.data()}},
      {"no width", {0, 2, 16, 22, pixels.data()}},
      {"no height", {3, 0, 16, 22, pixels.data()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string png = environment.Root() + "/bad.png";
    const std::string ppm = environment.Root() + "/bad.ppm";
    std::string error;
    EXPECT_FALSE(WritePng(c.surface, png, &error));
    EXPECT_NE(error.find("no readable pixels"), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(WritePpm(c.surface, ppm, &error));
    EXPECT_NE(error.find("no readable pixels"), std::string::npos) << error;
    EXPECT_NE(access(png.c_str(), F_OK), 0) << "no PNG is written";
    EXPECT_NE(access(ppm.c_str(), F_OK), 0) << "no PPM is written";
  }
  // A folder that is not there: the reason names the file.
  PreviewSurface surface = Surface(22, pixels);
  for (auto write : {&WritePng, &WritePpm}) {
    std::string error;
    const std::string path = environment.Root() + "/no such folder/x";
    EXPECT_FALSE(write(surface, path, &error));
    EXPECT_EQ(error.find("cannot write " + path + ": "), 0u) << error;
  }
}

}  // namespace
}  // namespace zelvo::host
