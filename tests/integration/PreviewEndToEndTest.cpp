// The preview end to end inside one process: engines linked to phone
// simulators over loopback decode real H.264, the active engine's producer
// fills the preview hand-off, and a host render loop on this thread paints it
// through the same calls the preview exports make.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tools/phone/FrameCode.h"
#include "EngineTestSupport.h"
#include "api/EngineTable.h"
#include "link/PhoneDirectory.h"
#include "platform/SoftwareGraphics.h"
#include "preview/PreviewInstance.h"
#include "support/DeviceService.h"
#include "support/PhoneProcess.h"

namespace zelvo::preview {
namespace {

namespace gfx = platform::gfx;

std::mutex gLock;
std::vector<std::string> gEvents;  // guarded by gLock: "status E C" and "size E W H"

void OnStatus(int32_t engine, int32_t code) {
  std::lock_guard<std::mutex> lock(gLock);
  gEvents.push_back("status " + std::to_string(engine) + " " + std::to_string(code));
}
void OnVideoSize(int32_t engine, int32_t width, int32_t height) {
  std::lock_guard<std::mutex> lock(gLock);
  gEvents.push_back("size " + std::to_string(engine) + " " + std::to_string(width) + " " +
                    std::to_string(height));
}
bool Heard(const std::string& event) {
  std::lock_guard<std::mutex> lock(gLock);
  return std::find(gEvents.begin(), gEvents.end(), event) != gEvents.end();
}
bool WaitToHear(const std::string& event, int timeoutMs = 30000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!Heard(event)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The frame number the phone painted into the surface, or -1.
int FrameCodeOf(const PreviewSurface& s) {
  return phone::framecode::ReadFrameCode(
      static_cast<int>(s.width), static_cast<int>(s.height), [&](int x, int y) {
        const uint8_t* p = s.pixels + static_cast<ptrdiff_t>(y) * s.pitch + 4 * x;
        return (29 * p[0] + 150 * p[1] + 77 * p[2]) >> 8;  // B, G, R
      });
}

bool AllBlack(const PreviewSurface& s) {
  for (uint32_t y = 0; y < s.height; ++y) {
    const uint8_t* row = s.pixels + static_cast<size_t>(y) * s.pitch;
    for (uint32_t i = 0; i < s.width * 4; ++i) {
      if (row[i] != 0) return false;
    }
  }
  return true;
}

// The size of the picture the preview copied last (its staging surface).
std::pair<uint32_t, uint32_t> StagedSize() {
  std::pair<uint32_t, uint32_t> size{0, 0};
  PreviewInstance::Inspect([&](const PreviewRenderer* r) {
    if (r == nullptr || r->RendererAt(0) == nullptr || r->RendererAt(0)->Staging() == nullptr) {
      return;
    }
    platform::SurfaceDesc d = r->RendererAt(0)->Staging()->Desc();
    size = {d.width, d.height};
  });
  return size;
}

class PreviewEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(gLock);
      gEvents.clear();
    }
    platform::ConfigureSoftwareGraphics(platform::SoftwareGraphicsConfig{});
    output::PreviewHandoff::Instance().Clear();
    ASSERT_TRUE(service_.Ready()) << service_.Failure();
  }
  void TearDown() override {
    PreviewInstance::Destroy();
    table_.reset();  // engines go before their phones and the device service
    output::PreviewHandoff::Instance().Clear();
    link::PhoneDirectory::Instance().Clear();
  }

  // Builds and opens `count` engines with fixed video formats.
  void OpenEngines(const std::vector<int32_t>& formats) {
    table_ = std::make_unique<api::EngineTable>();
    table_->Initialize(static_cast<int32_t>(formats.size()), OnStatus);
    for (size_t i = 0; i < formats.size(); ++i) {
      engine::Engine* e = table_->At(static_cast<uint32_t>(i));
      e->SetCallbacks(nullptr, OnVideoSize, nullptr, nullptr, nullptr, nullptr, nullptr);
      e->SetVideoFormat(formats[i]);
    }
    for (size_t i = 0; i < formats.size(); ++i) ASSERT_EQ(table_->Open(), static_cast<int32_t>(i));
  }

  // Reports the phone to engine 0 as network discovery would; an engine
  // without a phone claims it.
  void Announce(const test::PhoneProcess& phone, uint8_t idByte) {
    test::AnnounceOnLoopback(*table_->At(0), test::MakePhoneId(idByte, 0), phone.LinkPort());
  }

  static std::unique_ptr<test::PhoneProcess> StartPhone(const std::string& idHex,
                                                        const std::string& modes) {
    return std::make_unique<test::PhoneProcess>(
        std::vector<std::string>{"--id", idHex, "--modes", modes, "--no-audio"});
  }

  // The host's render loop at about 60 Hz until `done` holds after a frame,
  // for at most 30 s. The surface of the last frame goes to `last`.
  static bool RenderUntil(const std::function<bool(const PreviewSurface&)>& done,
                          PreviewSurface** last = nullptr) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto next = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
      PreviewSurface* s = nullptr;
      EXPECT_EQ(PreviewInstance::GetBackBufferNoRef(&s), gfx::kOk);
      if (s != nullptr) {
        EXPECT_EQ(PreviewInstance::Render(), gfx::kOk);
        if (last != nullptr) *last = s;
        if (done(*s)) return true;
      }
      next += std::chrono::milliseconds(16);
      std::this_thread::sleep_until(next);
    }
    return false;
  }

  test::DeviceService service_;
  std::unique_ptr<api::EngineTable> table_;
};

TEST_F(PreviewEndToEnd, ShowsTheActiveEnginesPhoneAndFollowsTheActiveIndex) {
  auto phoneA = StartPhone("a1000000000000000000000000000000", "640x480@30");
  auto phoneB = StartPhone("b2000000000000000000000000000000", "1280x720@30");
  ASSERT_TRUE(phoneA->Ready() && phoneB->Ready());
  OpenEngines({2, 4});  // 640 x 480 and 1280 x 720
  ASSERT_EQ(PreviewInstance::SetSize(800, 600), gfx::kOk);

  // One phone after the other, so engine 0 takes A and engine 1 takes B.
  Announce(*phoneA, 0xa1);
  ASSERT_TRUE(WaitToHear("size 0 640 480"));
  Announce(*phoneB, 0xb2);
  ASSERT_TRUE(WaitToHear("size 1 1280 720"));

  // No engine is active yet: both stream, the preview stays black.
  int frames = 0;
  PreviewSurface* s = nullptr;
  RenderUntil([&](const PreviewSurface&) { return ++frames == 30; }, &s);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(AllBlack(*s));
  EXPECT_EQ(StagedSize(), std::make_pair(0u, 0u));

  table_->SetActive(0);
  ASSERT_TRUE(
      RenderUntil([](const PreviewSurface& surface) { return FrameCodeOf(surface) >= 0; }, &s));
  EXPECT_EQ(s->width, 800u);
  EXPECT_EQ(StagedSize(), std::make_pair(640u, 480u));

  // The phone's picture moves on: the preview keeps following it.
  int first = FrameCodeOf(*s);
  EXPECT_TRUE(RenderUntil([&](const PreviewSurface& surface) {
    int code = FrameCodeOf(surface);
    return code >= 0 && code != first;
  }));

  table_->SetActive(1);
  ASSERT_TRUE(RenderUntil([](const PreviewSurface& surface) {
    return StagedSize() == std::make_pair(1280u, 720u) && FrameCodeOf(surface) >= 0;
  }));
  // And only B's from now on.
  frames = 0;
  RenderUntil([&](const PreviewSurface&) {
    EXPECT_EQ(StagedSize(), std::make_pair(1280u, 720u));
    return ++frames == 30;
  });
}

TEST_F(PreviewEndToEnd, AnUltraHdStreamPreviewsAtFullHd) {
  auto phone = StartPhone("c3000000000000000000000000000000", "3840x2160@30");
  ASSERT_TRUE(phone->Ready());
  OpenEngines({8});  // 3840 x 2160
  table_->SetActive(0);
  Announce(*phone, 0xc3);
  ASSERT_TRUE(WaitToHear("size 0 3840 2160"));
  PreviewSurface* s = nullptr;
  ASSERT_TRUE(RenderUntil(
      [](const PreviewSurface& surface) {
        return StagedSize() == std::make_pair(1920u, 1080u) && FrameCodeOf(surface) >= 0;
      },
      &s));
  EXPECT_EQ(s->width, 1024u);  // the default surface, which the picture fills
  EXPECT_EQ(s->height, 1024u);
}

}  // namespace
}  // namespace zelvo::preview
