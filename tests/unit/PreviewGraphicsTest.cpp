// The software graphics layer the preview draws with: its configuration,
// and the rules of its devices and surfaces that the preview relies on.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/SoftwareGraphics.h"

namespace zelvo::platform {
namespace {

// Pairs one configuration text with a check on the result. The check is a function rather than an
// expected config, so a row can look at just the fields its text is about.
struct ParseCase {
  const char* text;
  std::function<void(const SoftwareGraphicsConfig&)> check;
};

class PreviewGraphicsConfig : public testing::TestWithParam<ParseCase> {};

TEST_P(PreviewGraphicsConfig, ParsesTheEnvironmentForm) {
  SoftwareGraphicsConfig c;
  std::string error;
  // Must be an ASSERT: after a failed parse the config still holds its defaults, and the row's
  // check would then report misleading mismatches instead of the parse error.
  ASSERT_TRUE(ParseSoftwareGraphicsConfig(GetParam().text, &c, &error)) << error;
  GetParam().check(c);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PreviewGraphicsConfig,
    testing::Values(
        ParseCase{"",
                  [](const SoftwareGraphicsConfig& c) {
                    // Empty text is valid and leaves the defaults: library and 9Ex present, one
                    // adapter with a 1920 x 1080 monitor. Other tests in this file build on those
                    // defaults when they start from SoftwareGraphicsConfig{}.
                    EXPECT_TRUE(c.libraryPresent);
                    EXPECT_TRUE(c.hasEx);
                    ASSERT_EQ(c.adapters.size(), 1u);
                    EXPECT_EQ(c.adapters[0].monitor, (ScreenRect{0, 0, 1920, 1080}));
                  }},
        ParseCase{"absent",
                  [](const SoftwareGraphicsConfig& c) { EXPECT_FALSE(c.libraryPresent); }},
        ParseCase{" no9ex;;nocreate noclass ",
                  [](const SoftwareGraphicsConfig& c) {
                    // Spaces and semicolons both separate words, and empty pieces between them are
                    // skipped: the text has a leading space, a double semicolon and a trailing
                    // space, yet yields exactly three settings.
                    EXPECT_FALSE(c.hasEx);
                    EXPECT_FALSE(c.createSucceeds);
                    EXPECT_FALSE(c.windowClassesAccepted);
                  }},
        ParseCase{
            "device=lost",
            [](const SoftwareGraphicsConfig& c) { EXPECT_EQ(c.deviceState, gfx::kDeviceLost); }},
        ParseCase{"device=occluded",
                  [](const SoftwareGraphicsConfig& c) {
                    EXPECT_EQ(c.deviceState, gfx::kPresentOccluded);
                  }},
        ParseCase{
            "software-tnl refuse-format=21 samples=2,4 monitors=0,0,1920,1080/-1280,-10,1280,720",
            [](const SoftwareGraphicsConfig& c) {
              // The text gives x, y, width, height for each monitor, with a slash between
              // monitors, while ScreenRect holds edges. The second entry -1280,-10,1280,720
              // therefore becomes right = -1280 + 1280 = 0 and bottom = -10 + 720 = 710.
              ASSERT_EQ(c.adapters.size(), 2u);
              EXPECT_EQ(c.adapters[1].monitor, (ScreenRect{-1280, -10, 0, 710}));
              // The per-adapter words come before monitors= in the text and still reach both
              // adapters. A parser that applied them at once, to the adapters known so far, would
              // leave the second one with defaults.
              for (const SoftwareAdapter& a : c.adapters) {
                EXPECT_FALSE(a.hardwareTransformAndLight);
                EXPECT_EQ(a.refusedFormats, std::vector<uint32_t>{21});
                EXPECT_EQ(a.multisampleTypes, (std::vector<uint32_t>{2, 4}));
              }
            }},
        ParseCase{"samples=", [](const SoftwareGraphicsConfig& c) {
                    // An empty list is accepted here and means no multisampling. This differs from
                    // refuse-format= and monitors=, where an empty value is an error.
                    EXPECT_TRUE(c.adapters[0].multisampleTypes.empty());
                  }}));

TEST(PreviewGraphicsConfigErrors, NameWhatIsWrong) {
  // Covers a value on a word that takes none, an unknown state, empty lists, three numbers instead
  // of four, a zero width, a trailing slash or comma, a zero or non-numeric sample type, an
  // unknown key and wrong letter case.
  for (const char* text : {"absent=1", "device=gone", "monitors=", "monitors=0,0,10",
                           "monitors=0,0,0,10", "monitors=0,0,10,10/", "refuse-format=",
                           "refuse-format=21,", "samples=0", "samples=x", "speed=fast", "ABSENT"}) {
    SoftwareGraphicsConfig c;
    c.hasEx = false;  // left alone on failure
    std::string error;
    EXPECT_FALSE(ParseSoftwareGraphicsConfig(text, &c, &error)) << text;
    EXPECT_TRUE(error.starts_with("ZELVO_GRAPHICS: ")) << error;
    // The default for hasEx is true, so the false set above tells an untouched config from one
    // that was reset to defaults before the parse failed.
    EXPECT_FALSE(c.hasEx) << text;
  }
}

// Gives each test a registered class, a hidden window made from it and a 9Ex graphics object on
// the default configuration. The configuration is process-wide, so it is set before anything is
// made and put back afterwards.
class PreviewGraphicsLayer : public testing::Test {
 protected:
  void SetUp() override {
    ConfigureSoftwareGraphics(SoftwareGraphicsConfig{});
    windowClass_ = RegisterWindowClass("PreviewGraphicsTest", 0);
    ASSERT_TRUE(windowClass_);
    window_ = CreateHiddenWindow(*windowClass_, "test", 0, 0, 0, 0, 0);
    ASSERT_TRUE(window_);
    std::unique_ptr<GraphicsLibrary> library = LoadGraphicsLibrary();
    ASSERT_TRUE(library);
    // The library object goes out of scope when SetUp returns, while the tests keep using
    // graphics_. The graphics object must therefore work without the loader that made it.
    ASSERT_EQ(library->CreateEx(gfx::kSdkVersion, &graphics_), gfx::kOk);
  }
  // Runs before the fixture's members are destroyed, so the configuration is replaced while the
  // class, window and graphics object are still alive.
  void TearDown() override { ConfigureSoftwareGraphics(SoftwareGraphicsConfig{}); }

  // Makes a minimal 1 x 1 windowed device on adapter 0. Failures are recorded with EXPECT, since
  // ASSERT cannot be used in a function that returns a value; callers must check the pointer
  // before using it.
  std::shared_ptr<GraphicsDevice> Device(bool ex, uint32_t flags = kFlags) {
    PresentParameters p;
    p.backBufferWidth = 1;
    p.backBufferHeight = 1;
    p.swapEffect = gfx::kSwapEffectDiscard;
    p.windowed = true;
    std::shared_ptr<GraphicsDevice> device;
    if (ex) {
      std::shared_ptr<GraphicsDeviceEx> deviceEx;
      // CreateDeviceEx fills a pointer to the derived type, which cannot be bound to the base
      // pointer directly, hence the second variable and the conversion after the call.
      EXPECT_EQ(graphics_->CreateDeviceEx(0, gfx::kDeviceHal, window_.get(), flags, &p, &deviceEx),
                gfx::kOk);
      device = deviceEx;
    } else {
      EXPECT_EQ(graphics_->CreateDevice(0, gfx::kDeviceHal, window_.get(), flags, &p, &device),
                gfx::kOk);
    }
    return device;
  }

  // Asks for hardware vertex processing, so it suits adapters that have hardware transform and
  // light, as the default one does.
  static constexpr uint32_t kFlags =
      gfx::kCreateHardwareVertexProcessing | gfx::kCreateMultithreaded | gfx::kCreateFpuPreserve;
  // Members are destroyed in reverse order: the graphics object first, then the window, then the
  // class the window was made from. Keep this order when adding members.
  UniqueWindowClass windowClass_;
  UniqueWindow window_;
  std::shared_ptr<GraphicsEx> graphics_;
};

TEST_F(PreviewGraphicsLayer, AWindowClassNameIsRegisteredOnceAtATime) {
  // SetUp still holds this name, so a second registration yields an empty handle.
  EXPECT_FALSE(RegisterWindowClass("PreviewGraphicsTest", 0));
  UniqueWindowClass other = RegisterWindowClass("Other", 0);
  ASSERT_TRUE(other);
  // Releasing the handle frees the name. Without this step the next registration would be refused
  // as a duplicate.
  other.reset();
  other = RegisterWindowClass("Other", 0);
  EXPECT_TRUE(other);
  EXPECT_EQ(SoftwareGraphicsStatistics().registeredClasses, 2u);
  other.reset();
  SoftwareGraphicsConfig c;
  c.windowClassesAccepted = false;
  ConfigureSoftwareGraphics(c);
  // "Other" was released just above, so the refusal can come only from the configuration, not from
  // a name in use.
  EXPECT_FALSE(RegisterWindowClass("Other", 0));
}

TEST_F(PreviewGraphicsLayer, DevicesNeedALiveFocusWindowAndTheRightVertexProcessing) {
  PresentParameters p;
  p.swapEffect = gfx::kSwapEffectDiscard;
  p.windowed = true;
  std::shared_ptr<GraphicsDevice> d;
  EXPECT_EQ(graphics_->CreateDevice(0, gfx::kDeviceHal, nullptr, kFlags, &p, &d),
            gfx::kInvalidCall);
  // The flags lack a vertex processing choice, which is a malformed request. Compare kNotAvailable
  // below, for a well-formed request that the adapter cannot meet.
  EXPECT_EQ(
      graphics_->CreateDevice(0, gfx::kDeviceHal, window_.get(), gfx::kCreateMultithreaded, &p, &d),
      gfx::kInvalidCall);
  // The default configuration has one adapter, so index 1 is just out of range.
  EXPECT_EQ(graphics_->CreateDevice(1, gfx::kDeviceHal, window_.get(), kFlags, &p, &d),
            gfx::kInvalidCall);
  EXPECT_EQ(d, nullptr);

  SoftwareGraphicsConfig c;
  c.adapters[0].hardwareTransformAndLight = false;
  ConfigureSoftwareGraphics(c);
  std::shared_ptr<GraphicsEx> noTnl;
  // A new graphics object is made after the configuration change, and the checks below use it
  // instead of graphics_, which dates from the earlier configuration.
  ASSERT_EQ(LoadGraphicsLibrary()->CreateEx(gfx::kSdkVersion, &noTnl), gfx::kOk);
  DeviceCaps caps;
  ASSERT_EQ(noTnl->GetDeviceCaps(0, gfx::kDeviceHal, &caps), gfx::kOk);
  EXPECT_EQ(caps.devCaps & gfx::kDevCapsHwTransformAndLight, 0u);
  EXPECT_EQ(noTnl->CreateDevice(0, gfx::kDeviceHal, window_.get(), kFlags, &p, &d),
            gfx::kNotAvailable);
  EXPECT_EQ(noTnl->CreateDevice(0, gfx::kDeviceHal, window_.get(),
                                gfx::kCreateSoftwareVertexProcessing, &p, &d),
            gfx::kOk);
  // The device reports what it made of "unknown" and "no back buffers".
  EXPECT_EQ(p.backBufferFormat, gfx::kFormatX8R8G8B8);
  EXPECT_EQ(p.backBufferCount, 1u);
}

TEST_F(PreviewGraphicsLayer, SurfacesHaveAlignedRowsAndLockOnlyWhenLockable) {
  std::shared_ptr<GraphicsDevice> device = Device(false);
  ASSERT_TRUE(device);
  SurfaceRef plain;
  ASSERT_EQ(
      device->CreateOffscreenPlainSurface(100, 3, gfx::kFormatX8R8G8B8, gfx::kPoolDefault, &plain),
      gfx::kOk);
  LockedRect locked;
  ASSERT_EQ(plain->LockRect(&locked, 0), gfx::kOk);
  // A row is 100 pixels x 4 bytes = 400 bytes. A pitch that is a multiple of 256 and above 400 is
  // at least 512, so code that copies rows back to back would shear the picture.
  EXPECT_GT(locked.pitch, 400);  // wider than the row: copies must use the pitch
  EXPECT_EQ(locked.pitch % 256, 0);
  EXPECT_EQ(plain->LockRect(&locked, 0), gfx::kInvalidCall);  // locked already
  EXPECT_EQ(plain->UnlockRect(), gfx::kOk);
  EXPECT_EQ(plain->UnlockRect(), gfx::kInvalidCall);

  // A render target can be locked when it was made lockable and has no multisampling. Asking for
  // both lockable and four samples still creates the surface; it is the later lock that fails.
  for (auto [lockable, multisample, result] :
       {std::tuple{true, 0u, gfx::kOk}, std::tuple{false, 0u, gfx::kInvalidCall},
        std::tuple{true, 4u, gfx::kInvalidCall}}) {
    SurfaceRef target;
    ASSERT_EQ(
        device->CreateRenderTarget(64, 64, gfx::kFormatA8R8G8B8, multisample, 0, lockable, &target),
        gfx::kOk);
    EXPECT_EQ(target->LockRect(&locked, 0), result) << lockable << " " << multisample;
  }
  SurfaceRef refused;
  EXPECT_EQ(device->CreateRenderTarget(64, 64, gfx::kFormatA8R8G8B8, 3, 0, true, &refused),
            gfx::kInvalidCall);  // an adapter without type 3
}

TEST_F(PreviewGraphicsLayer, StretchRectWorksOnlyOnOneDevicesSurfacesOntoARenderTarget) {
  std::shared_ptr<GraphicsDevice> a = Device(true), b = Device(true);
  ASSERT_TRUE(a && b);
  SurfaceRef staging, target, otherTarget;
  ASSERT_EQ(a->CreateOffscreenPlainSurface(2, 1, gfx::kFormatX8R8G8B8, gfx::kPoolDefault, &staging),
            gfx::kOk);
  ASSERT_EQ(a->CreateRenderTarget(4, 2, gfx::kFormatX8R8G8B8, 0, 0, false, &target), gfx::kOk);
  ASSERT_EQ(b->CreateRenderTarget(4, 2, gfx::kFormatX8R8G8B8, 0, 0, false, &otherTarget), gfx::kOk);
  LockedRect locked;
  ASSERT_EQ(staging->LockRect(&locked, 0), gfx::kOk);
  const uint8_t left[4] = {1, 2, 3, 4}, right[4] = {5, 6, 7, 8};
  std::memcpy(locked.bits, left, 4);
  std::memcpy(locked.bits + 4, right, 4);
  // The staging surface is still locked here, and a locked source is refused. Writers have to
  // unlock before they stretch.
  EXPECT_EQ(a->StretchRect(staging.get(), target.get(), gfx::kFilterNone), gfx::kInvalidCall);
  ASSERT_EQ(staging->UnlockRect(), gfx::kOk);

  // The two refusals differ in cause: first the target belongs to device b, then the destination
  // is an offscreen plain surface rather than a render target.
  EXPECT_EQ(a->StretchRect(staging.get(), otherTarget.get(), gfx::kFilterNone), gfx::kInvalidCall);
  EXPECT_EQ(a->StretchRect(target.get(), staging.get(), gfx::kFilterNone), gfx::kInvalidCall);
  ASSERT_EQ(a->StretchRect(staging.get(), target.get(), gfx::kFilterNone), gfx::kOk);
  const PreviewSurface* view = target->HostView();
  for (uint32_t y = 0; y < 2; ++y) {
    for (uint32_t x = 0; x < 4; ++x) {
      // Stretching 2 x 1 onto 4 x 2 doubles both sides: columns 0 and 1 show the left pixel, 2 and
      // 3 the right one, in both rows. All four bytes are compared, so the unused fourth byte must
      // be carried over too.
      EXPECT_EQ(std::memcmp(view->pixels + y * view->pitch + x * 4, x < 2 ? left : right, 4), 0)
          << x << ", " << y;
    }
  }
}

TEST_F(PreviewGraphicsLayer, AFailureSticksToTheDevicesThatSawIt) {
  std::shared_ptr<GraphicsDevice> plain = Device(false);
  std::shared_ptr<GraphicsDevice> ex = Device(true);
  ASSERT_TRUE(plain && ex);
  // Valid because Device(true) returned a 9Ex device through its base pointer; the same cast on
  // the plain device would be undefined behaviour.
  auto* exDevice = static_cast<GraphicsDeviceEx*>(ex.get());
  SetSoftwareDeviceState(0, gfx::kPresentOccluded);
  EXPECT_EQ(plain->TestCooperativeLevel(), gfx::kPresentOccluded);
  SetSoftwareDeviceState(0, gfx::kDeviceLost);
  EXPECT_EQ(plain->TestCooperativeLevel(), gfx::kDeviceLost);
  EXPECT_EQ(exDevice->CheckDeviceState(nullptr), gfx::kDeviceLost);
  SurfaceRef s;
  EXPECT_EQ(ex->CreateOffscreenPlainSurface(8, 8, gfx::kFormatX8R8G8B8, gfx::kPoolDefault, &s),
            gfx::kDeviceLost);
  std::shared_ptr<GraphicsDevice> during;
  PresentParameters p;
  p.swapEffect = gfx::kSwapEffectDiscard;
  p.windowed = true;
  // While the adapter is lost, even a new device is refused, so recovery cannot start until the
  // state is back to kOk.
  EXPECT_EQ(graphics_->CreateDevice(0, gfx::kDeviceHal, window_.get(), kFlags, &p, &during),
            gfx::kDeviceLost);

  SetSoftwareDeviceState(0, gfx::kOk);
  // The adapter works again but the old devices do not: the plain one now asks for a reset and the
  // 9Ex one still says lost. A device made afterwards is fine, so the failure belongs to the
  // device, not the adapter.
  EXPECT_EQ(plain->TestCooperativeLevel(), gfx::kDeviceNotReset);
  EXPECT_EQ(exDevice->CheckDeviceState(nullptr), gfx::kDeviceLost);
  std::shared_ptr<GraphicsDevice> fresh = Device(false);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->TestCooperativeLevel(), gfx::kOk);
}

TEST_F(PreviewGraphicsLayer, MonitorsComeFromTheAdaptersRectangles) {
  SoftwareGraphicsConfig c;
  c.adapters.resize(3);
  c.adapters[0].monitor = {0, 0, 100, 100};
  c.adapters[1].monitor = {100, 0, 200, 100};
  c.adapters[2].monitor = {0, 0, 100, 100};  // mirrors the first
  ConfigureSoftwareGraphics(c);
  std::shared_ptr<GraphicsEx> g;
  ASSERT_EQ(LoadGraphicsLibrary()->CreateEx(gfx::kSdkVersion, &g), gfx::kOk);
  ASSERT_EQ(g->GetAdapterCount(), 3u);
  // Zero means no monitor. This check keeps the equalities below from passing on two failed
  // lookups.
  EXPECT_NE(MonitorFromPoint(50, 50), 0u);
  EXPECT_EQ(MonitorFromPoint(50, 50), g->GetAdapterMonitor(0));
  EXPECT_EQ(MonitorFromPoint(50, 50), g->GetAdapterMonitor(2));
  // Right and bottom edges are exclusive: x = 100 is outside the first rectangle {0, 0, 100, 100}
  // and is the first column of the second. By the same rule x = 200 is on no monitor.
  EXPECT_EQ(MonitorFromPoint(100, 0), g->GetAdapterMonitor(1));
  EXPECT_NE(g->GetAdapterMonitor(0), g->GetAdapterMonitor(1));
  EXPECT_EQ(MonitorFromPoint(200, 0), 0u);
  EXPECT_EQ(MonitorFromPoint(-1, 50), 0u);
  EXPECT_EQ(g->GetAdapterMonitor(3), 0u);
}

TEST_F(PreviewGraphicsLayer, LibraryOffersWhatTheConfigurationSays) {
  SoftwareGraphicsConfig c;
  c.hasEx = false;
  ConfigureSoftwareGraphics(c);
  std::unique_ptr<GraphicsLibrary> library = LoadGraphicsLibrary();
  ASSERT_TRUE(library);
  EXPECT_FALSE(library->HasCreateEx());
  std::shared_ptr<GraphicsEx> ex;
  // A library without 9Ex still loads. Callers can ask HasCreateEx first, or take kNotAvailable as
  // the sign to fall back to Create.
  EXPECT_EQ(library->CreateEx(gfx::kSdkVersion, &ex), gfx::kNotAvailable);
  EXPECT_EQ(library->Create(31), nullptr);  // only the version it was built for
  EXPECT_NE(library->Create(gfx::kSdkVersion), nullptr);
  c.libraryPresent = false;
  ConfigureSoftwareGraphics(c);
  EXPECT_EQ(LoadGraphicsLibrary(), nullptr);
}

}  // namespace
}  // namespace zelvo::platform
