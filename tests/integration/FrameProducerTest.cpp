// Decoded pictures into camera frames at the format the camera's readers
// want, at any width, in either row order; and into the preview hand-off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output/FrameProducer.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <cstring>

#include "output/PreviewHandoff.h"
#include "support/DeviceService.h"

namespace zelvo::output {
namespace {

// A YUV 4:2:0 picture whose rows get darker downwards in steps of 2 luma.
void FillPicture(AVFrame* f, int width, int height) {
  av_frame_unref(f);
  f->format = AV_PIX_FMT_YUV420P;
  f->width = width;
  f->height = height;
  ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
  for (int y = 0; y < height; ++y) {
    std::memset(f->data[0] + y * f->linesize[0], 235 - (y % 100) * 2, width);
  }
  for (int y = 0; y < (height + 1) / 2; ++y) {
    std::memset(f->data[1] + y * f->linesize[1], 128, (width + 1) / 2);
    std::memset(f->data[2] + y * f->linesize[2], 128, (width + 1) / 2);
  }
}

int RowLuma(int y) {
  return 235 - (y % 100) * 2;
}

// Run against a service that takes the engine's shared frame area (the
// producer converts straight into it) and against one that does not (into
// the frame slot's own pixels).
class FrameProducerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.Ready());
    ASSERT_TRUE(out.Open());
    ASSERT_EQ(out.SharingFrames(), GetParam());
    for (auto& s : slots.slot) s.picture.reset(av_frame_alloc());
  }
  void Ready(int slot, float stamp, int width, int height) {
    FillPicture(slots.slot[slot].picture.get(), width, height);
    slots.slot[slot].state = media::PictureSlot::kReady;
    slots.slot[slot].stamp = stamp;
  }
  test::DeviceService service{GetParam() ? std::vector<std::string>{}
                                         : std::vector<std::string>{"--no-shared-frames"}};
  VirtualCameraOutput out{0, nullptr, platform::SystemCaptureDevices(), false};
  media::PictureSlots slots;
  FrameProducer producer{out, slots};
};

TEST_P(FrameProducerTest, AnyWidthComesOutRightInEveryLayout) {
  struct Case {
    int width, height, code;
  } cases[] = {{638, 480, kPixelRgb24},   {638, -480, kPixelRgb24}, {1366, 768, kPixelRgb24},
               {1366, -768, kPixelRgb24}, {638, 480, kPixelYuy2},   {1366, 768, kPixelYuy2},
               {642, 362, kPixelRgb24},   {640, -480, kPixelRgb24}, {1280, 720, kPixelYuy2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " code " << c.code);
    out.SetFormat(30.0f, c.width, c.height, c.code);
    int rows = c.height < 0 ? -c.height : c.height;
    int bpp = c.code == kPixelRgb24 ? 3 : 2;
    size_t size = static_cast<size_t>(c.width) * rows * bpp;
    // Everything past the frame must stay as it was. The producer takes the
    // first free destination, as this does.
    uint8_t* destination = out.TakeFrameDestination(out.slotA);
    std::memset(destination, 0xAB, size + 4096);
    out.slotA.state = 0;
    out.slotB.state = 1;  // B is the pump's: A must be chosen
    Ready(0, 1.0f, c.width, rows);
    FrameProducer::Taken t = producer.Produce(false);
    ASSERT_TRUE(t.taken);
    EXPECT_EQ(out.slotA.state, 1);
    EXPECT_EQ(out.slotA.size, static_cast<int32_t>(size));
    const uint8_t* p = out.slotA.Data();
    ASSERT_EQ(p, destination);
    EXPECT_EQ(out.slotA.area != nullptr, GetParam());
    for (size_t i = size; i < size + 4096; ++i) ASSERT_EQ(p[i], 0xAB) << "past the frame at " << i;
    // Every pixel of each row carries its row's brightness, in the right order.
    int bad = 0;
    for (int y = 0; y < rows; ++y) {
      int stored = c.height < 0 ? rows - 1 - y : y;
      const uint8_t* row = p + static_cast<size_t>(stored) * c.width * bpp;
      for (int x = 0; x < c.width; ++x) {
        int value = bpp == 3 ? row[3 * x + 1] : row[2 * x];  // green of RGB24, Y of YUY2
        int want = bpp == 3 ? (RowLuma(y) - 16) * 255 / 219 : RowLuma(y);
        if (std::abs(value - want) > 3) ++bad;
      }
    }
    EXPECT_EQ(bad, 0);
    out.slotB.state = 0;
  }
}

TEST_P(FrameProducerTest, OlderPictureFirstAndBusySlotsDropTheCameraCopy) {
  Ready(0, 5.0f, 64, 48);
  Ready(1, 4.0f, 64, 48);
  EXPECT_EQ(producer.Produce(false).stamp, 4.0f);
  EXPECT_EQ(producer.Produce(false).stamp, 5.0f);
  EXPECT_FALSE(producer.Produce(false).taken);
  EXPECT_EQ(out.slotA.stamp, 4.0f);
  EXPECT_EQ(out.slotB.stamp, 5.0f);
  // Both frame slots ready: the next picture is still taken (and acknowledged
  // by the engine), but no slot changes.
  Ready(0, 6.0f, 64, 48);
  FrameProducer::Taken t = producer.Produce(false);
  EXPECT_TRUE(t.taken);
  EXPECT_EQ(t.stamp, 6.0f);
  EXPECT_EQ(out.slotA.stamp, 4.0f);
  EXPECT_EQ(out.slotB.stamp, 5.0f);
  // Equal stamps: the second picture slot goes first.
  out.slotA.state = out.slotB.state = 0;
  Ready(0, 7.0f, 32, 32);
  Ready(1, 7.0f, 16, 16);
  EXPECT_EQ(producer.Produce(false).width, 16);
  EXPECT_EQ(slots.slot[0].state, media::PictureSlot::kReady);
  EXPECT_EQ(slots.slot[1].state, media::PictureSlot::kFree);
}

TEST_P(FrameProducerTest, PreviewSizesAndPictures) {
  PreviewHandoff& preview = PreviewHandoff::Instance();
  struct Case {
    int width, height, previewWidth, previewHeight;
  } cases[] = {{3840, 2160, 1920, 1080}, {2560, 1440, 2560, 1440}, {638, 358, 638, 358}};
  for (const Case& c : cases) {
    preview.Clear();
    out.slotA.state = out.slotB.state = 0;
    Ready(0, 1.0f, c.width, c.height);
    producer.Produce(true);
    PreviewHandoff::Picture p = preview.Take();
    ASSERT_TRUE(p);
    EXPECT_EQ(p.width, c.previewWidth);
    EXPECT_EQ(p.height, c.previewHeight);
    // Row 10's brightness in B, G, R; alpha opaque.
    const uint8_t* px = p.pixels + static_cast<size_t>(10) * c.previewWidth * 4;
    EXPECT_NEAR(px[1], (RowLuma(c.previewHeight == c.height ? 10 : 20) - 16) * 255 / 219, 6);
    preview.Return(p, true);
  }
  preview.Clear();
  // Not the active engine: nothing for the preview.
  out.slotA.state = out.slotB.state = 0;
  Ready(0, 1.5f, 64, 48);
  producer.Produce(false);
  EXPECT_EQ(preview.Waiting(), 0);
}

// A phone's pictures come in pairs a few milliseconds apart: two produced
// before the renderer's next turn both wait for it, oldest first; a third
// while both wait is not even converted (nobody is rendering).
TEST_P(FrameProducerTest, TwoPicturesBeforeTheRenderersTurnBothWait) {
  PreviewHandoff& preview = PreviewHandoff::Instance();
  struct Case {
    const char* name;
    std::vector<int> produced;  // widths, one picture each
    std::vector<int> taken;     // widths the renderer then takes, in order
  } cases[] = {{"pair", {64, 96}, {64, 96}},
               {"three: the third is refused, the stale first dropped", {64, 96, 128}, {96}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    preview.Clear();
    float stamp = 2.0f;
    for (int width : c.produced) {
      out.slotA.state = out.slotB.state = 0;
      Ready(0, stamp += 1.0f, width, 48);
      producer.Produce(true);
    }
    std::vector<int> taken;
    while (PreviewHandoff::Picture p = preview.Take()) {
      taken.push_back(p.width);
      preview.Return(p, true);
    }
    EXPECT_EQ(taken, c.taken);
  }
  preview.Clear();
}

// The acknowledgement goes out once the camera has its copy and before the
// preview's conversion, also for a picture that misses the camera.
TEST_P(FrameProducerTest, TheAcknowledgementComesBetweenTheCameraAndThePreview) {
  PreviewHandoff& preview = PreviewHandoff::Instance();
  for (bool cameraFull : {false, true}) {
    SCOPED_TRACE(cameraFull);
    preview.Clear();
    out.slotA.state = out.slotB.state = cameraFull ? 1 : 0;
    Ready(0, 3.5f, 64, 48);
    std::vector<std::string> order;
    FrameProducer::Taken t = producer.Produce(true, [&](float stamp) {
      order.push_back("ack " + std::to_string(stamp));
      order.push_back(std::string("camera ") + (out.slotA.state == 1 ? "ready" : "free"));
      order.push_back(std::string("preview ") + (preview.Waiting() > 0 ? "ready" : "free"));
    });
    EXPECT_TRUE(t.taken);
    EXPECT_EQ(order, (std::vector<std::string>{"ack 3.500000", "camera ready", "preview free"}));
    EXPECT_EQ(preview.Waiting(), 1);
  }
  preview.Clear();
  out.slotA.state = out.slotB.state = 0;
  // No picture ready: nothing to acknowledge.
  int acks = 0;
  EXPECT_FALSE(producer.Produce(true, [&](float) { ++acks; }).taken);
  EXPECT_EQ(acks, 0);
}

INSTANTIATE_TEST_SUITE_P(Destinations, FrameProducerTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "SharedArea" : "OwnPixels";
                         });

}  // namespace
}  // namespace zelvo::output
