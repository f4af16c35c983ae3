// The preview renderer on the software graphics layer: hand-out, settings,
// adapters, device loss and the copy of the hand-off picture.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/SoftwareGraphics.h"
#include "preview/PreviewInstance.h"
#include "preview/PreviewRenderer.h"
#include "unit/PreviewPictures.h"

namespace zelvo::preview {
namespace {

namespace gfx = platform::gfx;
using platform::GraphicsCall;
using platform::GraphicsStatistics;
using platform::SoftwareAdapter;
using platform::SoftwareGraphicsConfig;
using platform::SoftwareGraphicsStatistics;
using test::PixelX;
using test::PixelY;
using test::PositionPixel;
using test::Publish;
using test::SurfacePixel;

// Names parameterised cases after their `name` field.
template <class Case>
std::string CaseName(const testing::TestParamInfo<Case>& param) {
  // GoogleTest wraps the value in a TestParamInfo, so the first `param` is the wrapper and the
  // second is the case itself. The returned text becomes part of the test's name, so names within
  // one suite must be unique and use just letters, digits and underscores.
  return param.param.name;
}

SoftwareGraphicsConfig WithoutEx() {
  SoftwareGraphicsConfig c;
  c.hasEx = false;
  return c;
}

// Three monitors: the main one, one to its right, one to its left.
SoftwareGraphicsConfig ThreeMonitors() {
  // Rectangles are left, top, right, bottom, with right and bottom outside the monitor: x 1919 is
  // still on the main one and x 1920 is the first column of the second. The third lies at negative
  // x, from -1280 to -1.
  SoftwareGraphicsConfig c;
  c.adapters.resize(3);
  c.adapters[0].monitor = {0, 0, 1920, 1080};
  c.adapters[1].monitor = {1920, 0, 3200, 1024};
  c.adapters[2].monitor = {-1280, 0, 0, 720};
  return c;
}

// Puts the software graphics layer back to its default configuration around each test, because
// that layer is shared by the process. A test that wants other adapters or no 9Ex configures the
// layer again before its renderer's first hand-out.
class PreviewRendererTest : public testing::Test {
 protected:
  void SetUp() override { platform::ConfigureSoftwareGraphics(SoftwareGraphicsConfig{}); }
  void TearDown() override {
    // Every renderer of the test is gone: so is everything it made.
    GraphicsStatistics s = SoftwareGraphicsStatistics();
    // The renderers are locals of the test body and are destroyed before TearDown runs, while
    // `handoff_` is still alive. A count above zero therefore means that a renderer left something
    // behind.
    EXPECT_EQ(s.liveDevices, 0u);
    EXPECT_EQ(s.liveSurfaces, 0u);
    EXPECT_EQ(s.liveWindows, 0u);
    EXPECT_EQ(s.registeredClasses, 0u);
    platform::ConfigureSoftwareGraphics(SoftwareGraphicsConfig{});
  }

  // Hand-out that must work.
  static PreviewSurface* HandOut(PreviewRenderer& r) {
    // A function that returns a value cannot use the ASSERT macros, so a failed hand-out is
    // recorded and null comes back. Callers that go on to read the surface check the pointer
    // themselves.
    PreviewSurface* surface = nullptr;
    EXPECT_EQ(r.GetBackBufferNoRef(&surface), gfx::kOk);
    EXPECT_NE(surface, nullptr);
    return surface;
  }

  // GoogleTest builds a new fixture for each test, so each starts with an empty hand-off. As a
  // member it also outlives the renderers that are built on it in the test bodies.
  output::PreviewHandoff handoff_;
};

TEST_F(PreviewRendererTest, FirstHandOutMakesTheInitialSurfaceOnA9ExDevice) {
  PreviewRenderer r(handoff_);
  EXPECT_EQ(r.Width(), 1024u);
  EXPECT_EQ(r.Height(), 1024u);
  // A new renderer counts its settings as changed although no one has set them. That is what makes
  // the first hand-out build a surface, after which the mark is cleared.
  EXPECT_TRUE(r.SettingsChanged());
  PreviewSurface* s = HandOut(r);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->width, 1024u);
  EXPECT_EQ(s->height, 1024u);
  EXPECT_EQ(s->format, gfx::kFormatX8R8G8B8);
  // Four bytes per pixel give at least 4096 bytes a row. The pitch may be larger, so readers must
  // step from row to row by the pitch and not by the width.
  EXPECT_GE(s->pitch, 1024 * 4);
  EXPECT_NE(s->pixels, nullptr);
  EXPECT_FALSE(r.SettingsChanged());
  EXPECT_TRUE(r.HasGraphicsEx());
  EXPECT_TRUE(r.HasWindow());
  ASSERT_EQ(r.RendererCount(), 1u);
  EXPECT_EQ(r.CurrentAdapter(), 0);
  platform::SurfaceDesc d = r.RendererAt(0)->RenderTarget()->Desc();
  EXPECT_TRUE(d.renderTarget);
  EXPECT_FALSE(d.lockable);  // a 9Ex device's render target
  EXPECT_EQ(d.multisample, gfx::kMultisampleNone);
}

TEST_F(PreviewRendererTest, NullOutPointerIsRefused) {
  PreviewRenderer r(handoff_);
  EXPECT_EQ(r.GetBackBufferNoRef(nullptr), gfx::kPointer);
}

// The device each adapter gets, by 9Ex and the adapter's vertex processing.
struct DeviceCase {
  const char* name;
  bool ex;
  bool hardwareTnl;
  uint32_t processing;  // the vertex processing flag asked for
};

class PreviewDevices : public PreviewRendererTest,
                       public testing::WithParamInterface<DeviceCase> {};

// Builds one device for the given caps and reads its creation parameters and render states back
// from the device itself, so the checks cover what was really asked of the graphics layer.
TEST_P(PreviewDevices, AreMadeForTheHiddenWindowWithTheFlagsTheCapsAllow) {
  SoftwareGraphicsConfig c;
  c.hasEx = GetParam().ex;
  c.adapters[0].hardwareTransformAndLight = GetParam().hardwareTnl;
  platform::ConfigureSoftwareGraphics(c);
  PreviewRenderer r(handoff_);
  HandOut(r);
  ASSERT_EQ(r.RendererCount(), 1u);
  AdapterRenderer* a = r.RendererAt(0);
  platform::CreationParameters p;
  ASSERT_EQ(a->Device()->GetCreationParameters(&p), gfx::kOk);
  EXPECT_EQ(p.extended, GetParam().ex);
  EXPECT_EQ(a->HasExDevice(), GetParam().ex);
  EXPECT_EQ(p.deviceType, gfx::kDeviceHal);
  EXPECT_NE(p.focusWindow, nullptr);
  // Compared as a whole and not bit by bit: a missing flag fails the test, and so does an extra
  // one.
  EXPECT_EQ(p.behaviorFlags,
            GetParam().processing | gfx::kCreateMultithreaded | gfx::kCreateFpuPreserve);
  // Lighting starts at 1, the opposite of the expected 0, so the check below cannot pass on a
  // value that was left unwritten.
  uint32_t cull = 0, lighting = 1;
  ASSERT_EQ(a->Device()->GetRenderState(gfx::kRenderStateCullMode, &cull), gfx::kOk);
  ASSERT_EQ(a->Device()->GetRenderState(gfx::kRenderStateLighting, &lighting), gfx::kOk);
  EXPECT_EQ(cull, gfx::kCullNone);
  EXPECT_EQ(lighting, 0u);
  // Render targets are lockable only on plain devices.
  EXPECT_EQ(a->RenderTarget()->Desc().lockable, !GetParam().ex);
  EXPECT_EQ(SoftwareGraphicsStatistics().liveWindows, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    ByCaps, PreviewDevices,
    testing::Values(
        DeviceCase{"Ex_HardwareTnl", true, true, gfx::kCreateHardwareVertexProcessing},
        DeviceCase{"Ex_SoftwareTnl", true, false, gfx::kCreateSoftwareVertexProcessing},
        DeviceCase{"Plain_HardwareTnl", false, true, gfx::kCreateHardwareVertexProcessing},
        DeviceCase{"Plain_SoftwareTnl", false, false, gfx::kCreateSoftwareVertexProcessing}),
    CaseName<DeviceCase>);

// One request for samples and what becomes of it. `adapterTypes` lists the multisample types the
// adapter accepts, and `made` is the outcome, where 0 stands for a surface without multisampling.
struct SamplesCase {
  const char* name;
  bool ex;
  uint32_t wanted;
  std::vector<uint32_t> adapterTypes;
  uint32_t made;  // the multisample type of the render target, and the samples kept
};

class PreviewMultisampling : public PreviewRendererTest,
                             public testing::WithParamInterface<SamplesCase> {};

// A request that cannot be met falls back to none and not to the next lower type: 4 wanted from an
// adapter with types 1 and 2 gives 0, not 2. The hand-out still succeeds.
TEST_P(PreviewMultisampling, NeedsTwoSamples9ExAndTheAdapter) {
  SoftwareGraphicsConfig c;
  c.hasEx = GetParam().ex;
  c.adapters[0].multisampleTypes = GetParam().adapterTypes;
  platform::ConfigureSoftwareGraphics(c);
  PreviewRenderer r(handoff_);
  EXPECT_EQ(r.SetNumDesiredSamples(GetParam().wanted), gfx::kOk);
  HandOut(r);
  ASSERT_EQ(r.RendererCount(), 1u);
  EXPECT_EQ(r.RendererAt(0)->RenderTarget()->Desc().multisample, GetParam().made);
  // The hand-out replaces the wanted count with the one it achieved. After 4 was refused,
  // Samples() reads 0.
  EXPECT_EQ(r.Samples(), GetParam().made);  // kept for later calls
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PreviewMultisampling,
    testing::Values(SamplesCase{"None", true, 0, {1, 2, 4, 8}, 0},
                    // Type 1 is the non-maskable type, which the adapter accepts: still none.
                    SamplesCase{"OneIsNone", true, 1, {1, 2, 4, 8}, 0},
                    SamplesCase{"Two", true, 2, {1, 2, 4, 8}, 2},
                    SamplesCase{"Four", true, 4, {1, 2, 4, 8}, 4},
                    SamplesCase{"RefusedByTheAdapter", true, 4, {1, 2}, 0},
                    SamplesCase{"WithoutEx", false, 4, {1, 2, 4, 8}, 0}),
    CaseName<SamplesCase>);

TEST_F(PreviewRendererTest, AlphaMakesAnAlphaSurface) {
  PreviewRenderer r(handoff_);
  EXPECT_EQ(r.SetAlpha(true), gfx::kOk);
  PreviewSurface* s = HandOut(r);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->format, gfx::kFormatA8R8G8B8);
  // Turning alpha off again is a change as well, so the surface from the first hand-out is
  // replaced. The pointer has to be fetched again before it is read.
  EXPECT_EQ(r.SetAlpha(false), gfx::kOk);
  s = HandOut(r);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->format, gfx::kFormatX8R8G8B8);
}

// A setting call either leaves the settings as they are (same value) or marks
// them changed, which the next hand-out turns into a new surface.
struct SettingCase {
  const char* name;
  // Receives the renderer after its first hand-out, when the settings hold their defaults: 1024 x
  // 1024, no alpha and 0 samples. Whether a call counts as a change is judged against those
  // values.
  std::function<ZelvoHResult(PreviewRenderer&)> call;
  bool keepsSurface;
};

class PreviewSettings : public PreviewRendererTest,
                        public testing::WithParamInterface<SettingCase> {};

TEST_P(PreviewSettings, TakeEffectAtTheNextHandOut) {
  PreviewRenderer r(handoff_);
  PreviewSurface* first = HandOut(r);
  ASSERT_NE(first, nullptr);
  // A picture on the surface shows whether it survives.
  Publish(handoff_, 16, 16, [](int32_t, int32_t) { return 0xFF123456u; });
  // The 16 x 16 picture is stretched over the whole surface, so any surface pixel, here (5, 5),
  // carries its colour.
  ASSERT_EQ(r.Render(), gfx::kOk);
  ASSERT_EQ(SurfacePixel(*first, 5, 5), 0xFF123456u);
  // Taken after the first hand-out, so the difference computed later counts just the render
  // targets made because of the setting call.
  uint64_t made = SoftwareGraphicsStatistics().renderTargetsMade;

  EXPECT_EQ(GetParam().call(r), gfx::kOk);
  // The setting call itself makes no surface. It leaves a mark, and the next hand-out acts on the
  // mark and clears it.
  EXPECT_EQ(r.SettingsChanged(), !GetParam().keepsSurface);
  PreviewSurface* second = HandOut(r);
  ASSERT_NE(second, nullptr);
  uint64_t madeSince = SoftwareGraphicsStatistics().renderTargetsMade - made;
  if (GetParam().keepsSurface) {
    EXPECT_EQ(second, first);
    EXPECT_EQ(madeSince, 0u);
    EXPECT_EQ(SurfacePixel(*second, 5, 5), 0xFF123456u);
  } else {
    // The count proves the remake. Comparing pointers would not, because a new surface may be
    // given the address of a freed one. With one adapter configured, one change costs one render
    // target.
    EXPECT_EQ(madeSince, 1u);
    EXPECT_EQ(SurfacePixel(*second, 5, 5), 0u);  // a fresh surface
  }
  EXPECT_FALSE(r.SettingsChanged());
}

// The cases named Same repeat the defaults of a fresh renderer, and the others alter one setting
// each. OtherWidth differs by a single pixel, so even the smallest size change must lead to a new
// surface.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreviewSettings,
    testing::Values(
        SettingCase{"SameSize", [](PreviewRenderer& r) { return r.SetSize(1024, 1024); }, true},
        SettingCase{"SameAlpha", [](PreviewRenderer& r) { return r.SetAlpha(false); }, true},
        SettingCase{"SameSamples", [](PreviewRenderer& r) { return r.SetNumDesiredSamples(0); },
                    true},
        SettingCase{"OtherWidth", [](PreviewRenderer& r) { return r.SetSize(1023, 1024); }, false},
        SettingCase{"OtherHeight", [](PreviewRenderer& r) { return r.SetSize(1024, 768); }, false},
        SettingCase{"Alpha", [](PreviewRenderer& r) { return r.SetAlpha(true); }, false},
        // 9Ex and the adapter allow four samples: a multisampled surface.
        SettingCase{"Samples", [](PreviewRenderer& r) { return r.SetNumDesiredSamples(4); },
                    false}),
    CaseName<SettingCase>);

TEST_F(PreviewRendererTest, SizeChangeHandsOutASurfaceOfTheNewSize) {
  PreviewRenderer r(handoff_);
  HandOut(r);
  r.SetSize(640, 360);
  PreviewSurface* s = HandOut(r);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->width, 640u);
  EXPECT_EQ(s->height, 360u);
}

// A picture on a surface: every surface pixel comes from the picture pixel
// nearest to its centre, and no surface pixel is left out.
struct StretchCase {
  // The picture and the surface have independent sizes, and the two axes are scaled separately, so
  // a 16:9 picture on a square surface is distorted to fill it without bars.
  const char* name;
  int32_t pictureWidth, pictureHeight;
  uint32_t surfaceWidth, surfaceHeight;
  bool alpha;
};

class PreviewStretch : public PreviewRendererTest,
                       public testing::WithParamInterface<StretchCase> {};

TEST_P(PreviewStretch, FillsTheSurfaceNearestNeighbour) {
  const StretchCase& c = GetParam();
  PreviewRenderer r(handoff_);
  // Size and alpha are set before the first hand-out, so the one surface this test makes already
  // has them.
  r.SetSize(c.surfaceWidth, c.surfaceHeight);
  r.SetAlpha(c.alpha);
  PreviewSurface* s = HandOut(r);
  ASSERT_NE(s, nullptr);
  // The staging copy must honour the surface pitch, which is wider than the
  // picture's rows for widths that are not a multiple of 64.
  Publish(handoff_, c.pictureWidth, c.pictureHeight,
          [](int32_t x, int32_t y) { return PositionPixel(x, y) & 0x00FFFFFFu; });
  // The published pixels name their own picture position and have a zero top byte. Clearing that
  // byte loses no position, since x and y fill bits 0 to 23, and it means an opaque result cannot
  // have come from the picture.
  ASSERT_EQ(r.Render(), gfx::kOk);
  EXPECT_EQ(handoff_.Waiting(), 0);

  // Picture pixels per surface pixel. For 1920 onto 1024 this is 1.875, so surface column 0 has
  // its centre at 0.5 * 1.875 = 0.9375 in the picture. Picture column 0 (centre 0.5) is 0.4375
  // away and passes; column 1 (centre 1.5) is 0.5625 away and fails.
  const double sx = static_cast<double>(c.pictureWidth) / c.surfaceWidth;
  const double sy = static_cast<double>(c.pictureHeight) / c.surfaceHeight;
  int bad = 0;
  for (uint32_t y = 0; y < s->height; ++y) {
    for (uint32_t x = 0; x < s->width; ++x) {
      uint32_t p = SurfacePixel(*s, x, y);
      double wantX = (x + 0.5) * sx, wantY = (y + 0.5) * sy;
      // Half a pixel of distance is allowed, so a tie may go either way. For 1280 onto 640 the
      // centre of surface column 0 falls at 1.0, exactly between picture columns 0 and 1, and both
      // pass. The tiny extra term absorbs floating-point rounding.
      bool near = std::abs(PixelX(p) + 0.5 - wantX) <= 0.5 + 1e-9 &&
                  std::abs(PixelY(p) + 0.5 - wantY) <= 0.5 + 1e-9;
      // The staging surface has no alpha: an alpha surface shows it opaque.
      uint32_t alpha = p >> 24;
      // A surface pixel that was left out stays 0 and decodes as picture position (0, 0), which is
      // far from the wanted position except near the top left corner. Gaps are caught by the same
      // test as wrong scaling.
      if (!near || alpha != (c.alpha ? 0xFFu : 0u)) {
        // Each bad pixel is counted but the first five alone are printed. A broken stretch could
        // otherwise report over a million failures.
        if (++bad <= 5) {
          ADD_FAILURE() << "surface (" << x << ", " << y << ") shows picture (" << PixelX(p) << ", "
                        << PixelY(p) << ") alpha " << alpha;
        }
      }
    }
  }
  EXPECT_EQ(bad, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PreviewStretch,
    testing::Values(StretchCase{"Full_HD_Onto_1024_Square", 1920, 1080, 1024, 1024, false},
                    StretchCase{"SameSize_NarrowRows", 100, 50, 100, 50, false},
                    StretchCase{"Enlarged", 640, 360, 1280, 720, false},
                    StretchCase{"OntoAlpha", 1280, 720, 640, 480, true}),
    CaseName<StretchCase>);

// Checks that rendering is driven by published pictures: three renders take place, and the one in
// the middle, with nothing new published, leaves the surface and the graphics counters alone.
TEST_F(PreviewRendererTest, TwoRendersWithOnePictureCopyOnce) {
  PreviewRenderer r(handoff_);
  PreviewSurface* s = HandOut(r);
  ASSERT_NE(s, nullptr);
  // Read after the hand-out, so the later differences hold just the work of the Render calls.
  GraphicsStatistics before = SoftwareGraphicsStatistics();
  Publish(handoff_, 64, 64, [](int32_t, int32_t) { return 0xFF0000FFu; });
  ASSERT_EQ(r.Render(), gfx::kOk);
  EXPECT_EQ(handoff_.Waiting(), 0);  // handed back to the producer
  EXPECT_EQ(SurfacePixel(*s, 500, 500), 0xFF0000FFu);

  // The slot just shown is written again without being published: the
  // second render must not copy it.
  output::PreviewHandoff::Picture slot = handoff_.Claim(64, 64);
  ASSERT_TRUE(slot);
  // Fills the claimed slot with a value unlike the picture on show. Had Render read the slot
  // again, the pixel at (500, 500) would change.
  for (size_t i = 0; i < 64 * 64 * 4; ++i) slot.pixels[i] = 0x77;
  ASSERT_EQ(r.Render(), gfx::kOk);
  EXPECT_EQ(SurfacePixel(*s, 500, 500), 0xFF0000FFu);
  GraphicsStatistics after = SoftwareGraphicsStatistics();
  // One lock and one stretch for two renders: the first copied the picture and the second did no
  // graphics work of this kind.
  EXPECT_EQ(after.locks - before.locks, 1u);
  EXPECT_EQ(after.stretches - before.stretches, 1u);

  // The same bytes now count, because publishing is what makes a slot visible to Render. Four
  // bytes of 0x77 read back as the pixel 0x77777777.
  handoff_.Publish(slot);
  ASSERT_EQ(r.Render(), gfx::kOk);
  EXPECT_EQ(SurfacePixel(*s, 500, 500), 0x77777777u);
}

// Pictures come bunched: two published between renders are both shown, in
// order, one per render; a failed draw keeps its picture first in line.
TEST_F(PreviewRendererTest, TwoPicturesBetweenRendersAreBothShownInOrder) {
  PreviewRenderer r(handoff_);
  PreviewSurface* s = HandOut(r);
  ASSERT_NE(s, nullptr);
  Publish(handoff_, 32, 32, [](int32_t, int32_t) { return 0xFF000001u; });
  Publish(handoff_, 32, 32, [](int32_t, int32_t) { return 0xFF000002u; });
  // Both slots wait: a third picture is refused before anything is written.
  EXPECT_FALSE(handoff_.Claim(32, 32));
  // Pictures 1 and 2 are waiting and a claim has just been refused. This one render drops picture
  // 1, shows picture 2 and leaves nothing waiting.
  ASSERT_EQ(r.Render(), gfx::kOk);
  // The refusal said nobody rendered: the older picture was stale and went.
  EXPECT_EQ(SurfacePixel(*s, 7, 7), 0xFF000002u);
  EXPECT_EQ(handoff_.Waiting(), 0);

  // The same two-picture burst, but without a refused claim in between. Now nothing counts as
  // stale, and each render takes one picture, the older first.
  Publish(handoff_, 32, 32, [](int32_t, int32_t) { return 0xFF000003u; });
  Publish(handoff_, 32, 32, [](int32_t, int32_t) { return 0xFF000004u; });
  ASSERT_EQ(r.Render(), gfx::kOk);
  EXPECT_EQ(SurfacePixel(*s, 7, 7), 0xFF000003u);
  EXPECT_EQ(handoff_.Waiting(), 1);
  // Picture 5 is published into the slot that showing picture 3 has freed, while 4 is still
  // waiting. The order follows publishing and not the slot position, so 4 comes before 5.
  Publish(handoff_, 32, 32, [](int32_t, int32_t) { return 0xFF000005u; });
  ASSERT_EQ(r.Render(), gfx::kOk);
  EXPECT_EQ(SurfacePixel(*s, 7, 7), 0xFF000004u);
  ASSERT_EQ(r.Render(), gfx::kOk);
  EXPECT_EQ(SurfacePixel(*s, 7, 7), 0xFF000005u);
  EXPECT_EQ(handoff_.Waiting(), 0);

  // A taken picture given back unshown is the next one taken.
  Publish(handoff_, 32, 32, [](int32_t, int32_t) { return 0xFF000006u; });
  // Takes picture 6 out as a renderer would, so that 7 is published while 6 is neither waiting nor
  // free.
  output::PreviewHandoff::Picture taken = handoff_.Take();
  ASSERT_TRUE(taken);
  Publish(handoff_, 32, 32, [](int32_t, int32_t) { return 0xFF000007u; });
  // The second argument says whether the picture was shown. With false it goes back ahead of
  // picture 7, although 7 was published while it was out.
  handoff_.Return(taken, false);
  ASSERT_EQ(r.Render(), gfx::kOk);
  EXPECT_EQ(SurfacePixel(*s, 7, 7), 0xFF000006u);
  ASSERT_EQ(r.Render(), gfx::kOk);
  EXPECT_EQ(SurfacePixel(*s, 7, 7), 0xFF000007u);
}

TEST_F(PreviewRendererTest, StagingSurfaceIsMadeOnlyWhenThePictureSizeChanges) {
  PreviewRenderer r(handoff_);
  HandOut(r);
  uint64_t made = SoftwareGraphicsStatistics().offscreenSurfacesMade;
  // Counts the staging surfaces made since the hand-out. The third value of each row below is this
  // running total, not the number made in that step.
  auto count = [&] { return SoftwareGraphicsStatistics().offscreenSurfacesMade - made; };
  // A repeated size reuses the surface. The last step, 1280 x 360, has the width of the step
  // before it and the height of the first, and still needs a new surface: both dimensions must
  // match the one staging surface that is kept.
  for (auto [w, h, staged] :
       {std::tuple{640, 360, 1u}, std::tuple{640, 360, 1u}, std::tuple{1280, 720, 2u},
        std::tuple{1280, 720, 2u}, std::tuple{1280, 360, 3u}}) {
    Publish(handoff_, w, h, PositionPixel);
    ASSERT_EQ(r.Render(), gfx::kOk);
    EXPECT_EQ(count(), staged) << w << " x " << h;
    platform::SurfaceDesc d = r.RendererAt(0)->Staging()->Desc();
    EXPECT_EQ(d.width, static_cast<uint32_t>(w));
    EXPECT_EQ(d.height, static_cast<uint32_t>(h));
    EXPECT_EQ(d.format, gfx::kFormatX8R8G8B8);
  }
}

TEST_F(PreviewRendererTest, NothingReadyOrAnEmptyPictureDrawsNothing) {
  PreviewRenderer r(handoff_);
  PreviewSurface* s = HandOut(r);
  ASSERT_NE(s, nullptr);
  GraphicsStatistics before = SoftwareGraphicsStatistics();
  // A picture written and given back unpublished.
  output::PreviewHandoff::Picture slot = handoff_.Claim(32, 32);
  ASSERT_TRUE(slot);
  // Fills the slot with ones, so that if the abandoned picture were drawn after all, the zero
  // check on the surface at the end would fail.
  std::memset(slot.pixels, 0xFF, 32 * 32 * 4);
  // Gives the slot back without queueing it. The render that follows finds nothing to show and
  // reports success.
  handoff_.Abandon(slot);
  EXPECT_EQ(r.Render(), gfx::kOk);
  // Sizes no slot holds are refused at the claim.
  for (auto [w, h] : {std::pair{0, 32}, std::pair{32, 0}, std::pair{-1, 32},
                      std::pair{output::PreviewHandoff::kMaxWidth + 1, 32},
                      std::pair{32, output::PreviewHandoff::kMaxHeight + 1}}) {
    // The five sizes are zero and negative dimensions and one pixel beyond each maximum. The
    // refusal comes as a Picture that tests false, so a producer must check it before writing.
    EXPECT_FALSE(handoff_.Claim(w, h)) << w << " x " << h;
    EXPECT_EQ(r.Render(), gfx::kOk);
  }
  EXPECT_EQ(handoff_.Waiting(), 0);
  GraphicsStatistics after = SoftwareGraphicsStatistics();
  // Unchanged counters show that no step of the copy was started, which the pixel check alone
  // could not tell.
  EXPECT_EQ(after.locks, before.locks);
  EXPECT_EQ(after.stretches, before.stretches);
  EXPECT_EQ(after.offscreenSurfacesMade, before.offscreenSurfacesMade);
  EXPECT_EQ(SurfacePixel(*s, 0, 0), 0u);
}

TEST_F(PreviewRendererTest, RenderWithoutACurrentRendererLeavesThePictureWaiting) {
  PreviewRenderer r(handoff_);
  r.SetSize(320, 240);
  Publish(handoff_, 32, 32, PositionPixel);
  // Having no surface to paint is not an error for the caller. The picture keeps its place and can
  // be shown after a later hand-out.
  EXPECT_EQ(r.Render(), gfx::kOk);
  EXPECT_EQ(handoff_.Waiting(), 1);
  EXPECT_FALSE(r.HasGraphics());  // Render makes nothing
}

// A failing step of Render returns its result and keeps the picture for the next call.
struct RenderFailureCase {
  // `call` is the graphics call that is made to fail and `result` is what it returns. Render must
  // pass that same value on.
  const char* name;
  GraphicsCall call;
  ZelvoHResult result;
};

class PreviewRenderFailure : public PreviewRendererTest,
                             public testing::WithParamInterface<RenderFailureCase> {};

// The forced result stays in effect until it is set back to kOk. The second Render then succeeds
// without a new hand-out or a new picture, so a failure at any of these steps must leave both the
// renderer and the queue usable.
TEST_P(PreviewRenderFailure, KeepsThePictureAndTriesItAgain) {
  PreviewRenderer r(handoff_);
  PreviewSurface* s = HandOut(r);
  ASSERT_NE(s, nullptr);
  Publish(handoff_, 40, 30, [](int32_t, int32_t) { return 0xFF00FF00u; });
  platform::SetSoftwareCallResult(GetParam().call, GetParam().result);
  EXPECT_EQ(r.Render(), GetParam().result);
  EXPECT_EQ(handoff_.Waiting(), 1);
  // Still the zero of a fresh surface: none of the failing steps may leave part of the picture
  // behind.
  EXPECT_EQ(SurfacePixel(*s, 10, 10), 0u);
  platform::SetSoftwareCallResult(GetParam().call, gfx::kOk);
  EXPECT_EQ(r.Render(), gfx::kOk);
  EXPECT_EQ(handoff_.Waiting(), 0);
  EXPECT_EQ(SurfacePixel(*s, 10, 10), 0xFF00FF00u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, PreviewRenderFailure,
    testing::Values(
        RenderFailureCase{"Staging", GraphicsCall::kCreateOffscreenPlainSurface, gfx::kOutOfMemory},
        RenderFailureCase{"Lock", GraphicsCall::kLockRect, gfx::kInvalidCall},
        RenderFailureCase{"RenderTarget", GraphicsCall::kGetRenderTarget, gfx::kNotFound},
        RenderFailureCase{"Stretch", GraphicsCall::kStretchRect, gfx::kInvalidCall}),
    CaseName<RenderFailureCase>);

// SetAdapter with a screen point: the renderer of the adapter on that
// point's monitor becomes current; a point on no monitor changes nothing.
TEST_F(PreviewRendererTest, SetAdapterFollowsTheMonitorOfThePoint) {
  platform::ConfigureSoftwareGraphics(ThreeMonitors());
  PreviewRenderer r(handoff_);
  HandOut(r);
  // The first hand-out makes a renderer for each adapter, not just for the current one, so a later
  // SetAdapter has to do no more than choose among them.
  ASSERT_EQ(r.RendererCount(), 3u);
  EXPECT_EQ(r.CurrentAdapter(), 0);
  struct Step {
    int32_t x, y;
    int32_t current;
  };
  // The steps share one renderer, so a point on no monitor is expected to keep the adapter of the
  // step before. (5000, 5000) keeps 1. (-1281, 0) is one column left of the third monitor and
  // keeps 0. (-1280, 720) is one row below it and keeps 2. The other points include the first and
  // last columns and rows of monitors.
  for (Step step : {Step{2000, 500, 1}, Step{5000, 5000, 1}, Step{-10, 10, 2}, Step{0, 1079, 0},
                    Step{1920, 0, 1}, Step{1919, 1079, 0}, Step{-1281, 0, 0}, Step{-1280, 719, 2},
                    Step{-1280, 720, 2}}) {
    EXPECT_EQ(r.SetAdapter(step.x, step.y), gfx::kOk);
    EXPECT_EQ(r.CurrentAdapter(), step.current) << "(" << step.x << ", " << step.y << ")";
    PreviewSurface* s = HandOut(r);
    // Changing the adapter changes which surface is handed out, so a caller has to ask for the
    // surface again after SetAdapter.
    EXPECT_EQ(s, r.RendererAt(step.current)->RenderTargetView());
  }
}

TEST_F(PreviewRendererTest, RenderPaintsOnlyTheCurrentAdaptersSurface) {
  platform::ConfigureSoftwareGraphics(ThreeMonitors());
  PreviewRenderer r(handoff_);
  HandOut(r);
  // x 2500 lies between 1920 and 3200, so the second adapter becomes current.
  r.SetAdapter(2500, 100);
  PreviewSurface* s = HandOut(r);
  ASSERT_EQ(s, r.RendererAt(1)->RenderTargetView());
  Publish(handoff_, 8, 8, [](int32_t, int32_t) { return 0xFFABCDEFu; });
  ASSERT_EQ(r.Render(), gfx::kOk);
  EXPECT_EQ(SurfacePixel(*s, 100, 100), 0xFFABCDEFu);
  // The other adapters have surfaces of their own, which stay at their initial zero until they are
  // current during a Render.
  EXPECT_EQ(SurfacePixel(*r.RendererAt(0)->RenderTargetView(), 100, 100), 0u);
  EXPECT_EQ(SurfacePixel(*r.RendererAt(2)->RenderTargetView(), 100, 100), 0u);
}

TEST_F(PreviewRendererTest, AdaptersSharingAMonitorPickTheFirst) {
  SoftwareGraphicsConfig c = ThreeMonitors();
  // Adapters 1 and 2 now report the same rectangle, so a point inside it matches both and the
  // lower index wins.
  c.adapters[2].monitor = c.adapters[1].monitor;
  platform::ConfigureSoftwareGraphics(c);
  PreviewRenderer r(handoff_);
  HandOut(r);
  r.SetAdapter(2000, 10);
  EXPECT_EQ(r.CurrentAdapter(), 1);
}

TEST_F(PreviewRendererTest, SetAdapterBeforeAnyHandOutMakesNothing) {
  platform::ConfigureSoftwareGraphics(ThreeMonitors());
  PreviewRenderer r(handoff_);
  // x 2000 is on the second monitor, but without graphics there are no adapters to match it
  // against. The call succeeds and the point is not remembered, so it has to be repeated after the
  // hand-out.
  EXPECT_EQ(r.SetAdapter(2000, 500), gfx::kOk);
  EXPECT_FALSE(r.HasGraphics());
  HandOut(r);
  EXPECT_EQ(r.CurrentAdapter(), 0);  // the first adapter's, as after any fresh start
}

// What a device that stops working does to the next hand-out.
struct LossCase {
  const char* name;
  bool ex;
  ZelvoHResult state;
  ZelvoHResult handOut;  // the result while the state lasts
  // Needed besides the result because kOk comes both with and without a surface. A caller must
  // test the pointer as well as the result.
  bool surface;          // the hand-out has a surface while the state lasts
};

class PreviewDeviceLoss : public PreviewRendererTest,
                          public testing::WithParamInterface<LossCase> {};

TEST_P(PreviewDeviceLoss, ReleasesEverythingAndRemakesItOnceTheDeviceWorks) {
  const LossCase& c = GetParam();
  SoftwareGraphicsConfig config;
  config.hasEx = c.ex;
  platform::ConfigureSoftwareGraphics(config);
  PreviewRenderer r(handoff_);
  PreviewSurface* first = HandOut(r);
  ASSERT_NE(first, nullptr);
  // Compared later to tell a device that was kept from one that was made anew.
  uint64_t devices = SoftwareGraphicsStatistics().devicesMade;

  platform::SetSoftwareDeviceState(0, c.state);
  PreviewSurface* during = reinterpret_cast<PreviewSurface*>(&devices);  // must be overwritten
  // Checking the device is part of the hand-out: the state set just above is noticed here, without
  // a Render in between.
  EXPECT_EQ(r.GetBackBufferNoRef(&during), c.handOut);
  EXPECT_EQ(during != nullptr, c.surface);
  if (c.surface) {
    // A success code: nothing was remade.
    EXPECT_EQ(during, first);
    EXPECT_EQ(SoftwareGraphicsStatistics().devicesMade, devices);
  } else {
    EXPECT_EQ(r.RendererCount(), 0u);
    EXPECT_EQ(SoftwareGraphicsStatistics().liveDevices, 0u);
    // Releasing the devices marks the settings as changed again, and this mark is what leads later
    // hand-outs to build everything anew.
    EXPECT_TRUE(r.SettingsChanged());
    // Later calls keep trying, with the same outcome.
    EXPECT_EQ(r.GetBackBufferNoRef(&during), c.handOut);
    EXPECT_EQ(during, nullptr);
  }

  platform::SetSoftwareDeviceState(0, gfx::kOk);
  // The caller does nothing but ask again. The size survives the loss, since it belongs to the
  // renderer and not to the device.
  PreviewSurface* after = HandOut(r);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->width, 1024u);
  Publish(handoff_, 16, 16, [](int32_t, int32_t) { return 0xFF445566u; });
  EXPECT_EQ(r.Render(), gfx::kOk);
  EXPECT_EQ(SurfacePixel(*after, 1, 1), 0xFF445566u);
}

// A lost device is reported as success without a surface, on 9Ex and plain devices alike. Removed
// and hung devices pass their own code on. Occluded is a success code, so the device and its
// surface stay in use.
INSTANTIATE_TEST_SUITE_P(
    States, PreviewDeviceLoss,
    testing::Values(LossCase{"LostIsOkWithoutSurface", true, gfx::kDeviceLost, gfx::kOk, false},
                    LossCase{"LostPlain", false, gfx::kDeviceLost, gfx::kOk, false},
                    LossCase{"Removed", true, gfx::kDeviceRemoved, gfx::kDeviceRemoved, false},
                    LossCase{"Hung", true, gfx::kDeviceHung, gfx::kDeviceHung, false},
                    LossCase{"OccludedCountsAsSuccess", true, gfx::kPresentOccluded, gfx::kOk,
                             true}),
    CaseName<LossCase>);

TEST_F(PreviewRendererTest, ADeviceLostAndBackBeforeTheNextCallIsRemadeAnyway) {
  platform::ConfigureSoftwareGraphics(WithoutEx());
  PreviewRenderer r(handoff_);
  HandOut(r);
  uint64_t devices = SoftwareGraphicsStatistics().devicesMade;
  // Lost and working again with no call to the renderer in between, so the renderer can learn of
  // the loss only from what the device reports at the next hand-out.
  platform::SetSoftwareDeviceState(0, gfx::kDeviceLost);
  platform::SetSoftwareDeviceState(0, gfx::kOk);
  // The old device still needs a reset, which only a new device gives.
  PreviewSurface* s = HandOut(r);
  EXPECT_NE(s, nullptr);
  // Exactly one more device: the old one was replaced once and not reset in place.
  EXPECT_EQ(SoftwareGraphicsStatistics().devicesMade, devices + 1);
}

TEST_F(PreviewRendererTest, SetAdapterChecksTheDevicesToo) {
  PreviewRenderer r(handoff_);
  HandOut(r);
  platform::SetSoftwareDeviceState(0, gfx::kDeviceRemoved);
  // The removal is not reported here: the call returns kOk while dropping the devices and the
  // graphics object too, so there is no current adapter (-1) until the next hand-out.
  EXPECT_EQ(r.SetAdapter(10, 10), gfx::kOk);
  EXPECT_FALSE(r.HasGraphics());
  EXPECT_EQ(r.RendererCount(), 0u);
  EXPECT_EQ(r.AdapterCount(), 0u);
  EXPECT_EQ(r.CurrentAdapter(), -1);
  EXPECT_EQ(r.Render(), gfx::kOk);  // no current renderer
  platform::SetSoftwareDeviceState(0, gfx::kOk);
}

TEST_F(PreviewRendererTest, RenderOnALostDeviceFailsAndKeepsThePicture) {
  PreviewRenderer r(handoff_);
  HandOut(r);
  Publish(handoff_, 16, 16, PositionPixel);
  platform::SetSoftwareDeviceState(0, gfx::kDeviceLost);
  // Render reports the loss but does not repair it. The hand-out below is what remakes the device,
  // and the waiting picture is then drawn on the new surface.
  EXPECT_EQ(r.Render(), gfx::kDeviceLost);
  EXPECT_EQ(handoff_.Waiting(), 1);
  platform::SetSoftwareDeviceState(0, gfx::kOk);
  HandOut(r);
  EXPECT_EQ(r.Render(), gfx::kOk);
  EXPECT_EQ(handoff_.Waiting(), 0);
}

TEST_F(PreviewRendererTest, ASecondAdapterThatFailsReleasesTheFirstToo) {
  SoftwareGraphicsConfig c = ThreeMonitors();
  c.adapters.resize(2);
  platform::ConfigureSoftwareGraphics(c);
  // The first adapter works and the second does not, so the hand-out fails after part of its work
  // is done.
  platform::SetSoftwareDeviceState(1, gfx::kDeviceRemoved);
  PreviewRenderer r(handoff_);
  PreviewSurface* s = nullptr;
  EXPECT_EQ(r.GetBackBufferNoRef(&s), gfx::kDeviceRemoved);
  EXPECT_EQ(s, nullptr);
  // All adapters or none: the first adapter's device is released as well, so a later attempt
  // starts from an empty list instead of adding to half of one.
  EXPECT_EQ(r.RendererCount(), 0u);
  EXPECT_EQ(SoftwareGraphicsStatistics().liveDevices, 0u);
  EXPECT_TRUE(r.HasGraphics());  // the graphics object stays
  platform::SetSoftwareDeviceState(1, gfx::kOk);
  HandOut(r);
  EXPECT_EQ(r.RendererCount(), 2u);
}

// Systems the preview cannot use: the hand-out fails with a clear result.
struct UnusableCase {
  // `change` turns the default configuration into one the preview cannot use. `alpha` is part of
  // the case because a refused alpha format matters just when alpha is asked for.
  const char* name;
  std::function<void(SoftwareGraphicsConfig&)> change;
  bool alpha;
  ZelvoHResult result;
};

class PreviewUnusable : public PreviewRendererTest,
                        public testing::WithParamInterface<UnusableCase> {};

TEST_P(PreviewUnusable, HandOutFails) {
  SoftwareGraphicsConfig c;
  GetParam().change(c);
  platform::ConfigureSoftwareGraphics(c);
  PreviewRenderer r(handoff_);
  r.SetAlpha(GetParam().alpha);
  PreviewSurface* s = nullptr;
  EXPECT_EQ(r.GetBackBufferNoRef(&s), GetParam().result);
  EXPECT_EQ(s, nullptr);
  // A failed attempt must leave nothing that changes the next one: the second call tries again and
  // ends with the same result and a null surface.
  EXPECT_EQ(r.GetBackBufferNoRef(&s), GetParam().result);  // and again
  EXPECT_EQ(s, nullptr);
}

// Each case breaks a different stage, from loading the library through the window class and the
// adapters to the surface format. In the last case the first adapter accepts the alpha format, yet
// the hand-out fails, because the format must suit each adapter.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreviewUnusable,
    testing::Values(UnusableCase{"NoLibrary",
                                 [](SoftwareGraphicsConfig& c) { c.libraryPresent = false; }, false,
                                 gfx::kFail},
                    UnusableCase{"PlainObjectNotMade",
                                 [](SoftwareGraphicsConfig& c) {
                                   c.hasEx = false;
                                   c.createSucceeds = false;
                                 },
                                 false, gfx::kFail},
                    // The 9Ex creation's own result is passed on.
                    UnusableCase{"ExObjectNotMade",
                                 [](SoftwareGraphicsConfig& c) { c.createSucceeds = false; }, false,
                                 gfx::kNotAvailable},
                    UnusableCase{"WindowClassRefused",
                                 [](SoftwareGraphicsConfig& c) { c.windowClassesAccepted = false; },
                                 false, gfx::kFail},
                    UnusableCase{"NoAdapter", [](SoftwareGraphicsConfig& c) { c.adapters.clear(); },
                                 false, gfx::kFail},
                    UnusableCase{"AlphaFormatRefused",
                                 [](SoftwareGraphicsConfig& c) {
                                   c.adapters[0].refusedFormats = {gfx::kFormatA8R8G8B8};
                                 },
                                 true, gfx::kFail},
                    UnusableCase{"AlphaFormatRefusedOnTheSecondAdapter",
                                 [](SoftwareGraphicsConfig& c) {
                                   c.adapters.resize(2);
                                   c.adapters[1].monitor = {1920, 0, 3840, 1080};
                                   c.adapters[1].refusedFormats = {gfx::kFormatA8R8G8B8};
                                 },
                                 true, gfx::kFail}),
    CaseName<UnusableCase>);

TEST_F(PreviewRendererTest, ARefusedAlphaFormatStillAllowsTheOpaqueOne) {
  SoftwareGraphicsConfig c;
  c.adapters[0].refusedFormats = {gfx::kFormatA8R8G8B8};
  platform::ConfigureSoftwareGraphics(c);
  PreviewRenderer r(handoff_);
  r.SetAlpha(true);
  PreviewSurface* s = nullptr;
  EXPECT_EQ(r.GetBackBufferNoRef(&s), gfx::kFail);
  // The failure belongs to the setting and not to the renderer, so going back to the opaque format
  // is enough to recover with the same object.
  r.SetAlpha(false);
  s = HandOut(r);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->format, gfx::kFormatX8R8G8B8);
}

TEST_F(PreviewRendererTest, SizesTheGraphicsLayerCannotMakeAreReportedNotHandedOut) {
  PreviewRenderer r(handoff_);
  // Zero in either dimension, and a width beyond what the software layer makes. SetSize takes them
  // without complaint; the error appears at the hand-out.
  for (auto [w, h] : {std::pair{0u, 100u}, std::pair{100u, 0u}, std::pair{100000u, 100u}}) {
    r.SetSize(w, h);
    PreviewSurface* s = nullptr;
    EXPECT_EQ(r.GetBackBufferNoRef(&s), gfx::kInvalidCall) << w << " x " << h;
    EXPECT_EQ(s, nullptr);
  }
  // A rejected size does no lasting harm: the next valid one is handed out by the same renderer.
  r.SetSize(300, 200);
  EXPECT_EQ(HandOut(r)->width, 300u);
}

// The process-wide preview behind the exports.
class PreviewInstanceTest : public PreviewRendererTest {
 protected:
  // The order matters. The instance and its hand-off belong to the process and outlive the
  // fixture, so the preview is destroyed and the pictures are cleared first. The base class then
  // expects no live devices, surfaces or windows.
  void TearDown() override {
    PreviewInstance::Destroy();
    output::PreviewHandoff::Instance().Clear();
    PreviewRendererTest::TearDown();
  }
  static bool Exists() {
    bool exists = false;
    // Inspect calls back with null when there is no preview and does not create one, so asking
    // does not disturb the answer.
    PreviewInstance::Inspect([&](const PreviewRenderer* r) { exists = r != nullptr; });
    return exists;
  }
};

TEST_F(PreviewInstanceTest, RenderBeforeAnythingElseDoesNothing) {
  output::PreviewHandoff& handoff = output::PreviewHandoff::Instance();
  Publish(handoff, 32, 32, PositionPixel);
  // Compared after the render to show that not even the graphics library was loaded on its behalf.
  uint64_t libraries = SoftwareGraphicsStatistics().librariesLoaded;
  EXPECT_EQ(PreviewInstance::Render(), gfx::kOk);
  EXPECT_FALSE(Exists());
  EXPECT_EQ(handoff.Waiting(), 1);  // the picture waits for a surface
  EXPECT_EQ(SoftwareGraphicsStatistics().librariesLoaded, libraries);
  PreviewInstance::Destroy();  // nothing to destroy either
  EXPECT_FALSE(Exists());
}

TEST_F(PreviewInstanceTest, EverySettingCallMakesThePreview) {
  using Call = std::function<ZelvoHResult()>;
  // Each lambda has a type of its own, so they are wrapped in Call to share one list. SetSize,
  // SetAlpha and the rest each create the instance when there is none, and so does the hand-out.
  for (const Call& call : {Call([] { return PreviewInstance::SetSize(10, 10); }),
                           Call([] { return PreviewInstance::SetAlpha(1); }),
                           Call([] { return PreviewInstance::SetNumDesiredSamples(2); }),
                           Call([] { return PreviewInstance::SetAdapter(0, 0); }), Call([] {
                             PreviewSurface* s = nullptr;
                             return PreviewInstance::GetBackBufferNoRef(&s);
                           })}) {
    // Puts each round back to no preview. Without it the instance made by the first call would
    // satisfy the check for the later ones.
    PreviewInstance::Destroy();
    ASSERT_FALSE(Exists());
    EXPECT_EQ(call(), gfx::kOk);
    EXPECT_TRUE(Exists());
  }
}

TEST_F(PreviewInstanceTest, DestroyThenSetSizeStartsAfreshWithThatSize) {
  // All three settings are moved away from their defaults, so anything that survives Destroy shows
  // up in the checks on the second preview.
  ASSERT_EQ(PreviewInstance::SetSize(640, 360), gfx::kOk);
  ASSERT_EQ(PreviewInstance::SetAlpha(1), gfx::kOk);
  ASSERT_EQ(PreviewInstance::SetNumDesiredSamples(4), gfx::kOk);
  PreviewSurface* s = nullptr;
  ASSERT_EQ(PreviewInstance::GetBackBufferNoRef(&s), gfx::kOk);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->format, gfx::kFormatA8R8G8B8);

  // The surface behind `s` goes with the preview, so `s` may not be read again until the next
  // hand-out has set it.
  PreviewInstance::Destroy();
  EXPECT_FALSE(Exists());
  GraphicsStatistics gone = SoftwareGraphicsStatistics();
  EXPECT_EQ(gone.liveDevices, 0u);
  EXPECT_EQ(gone.liveSurfaces, 0u);
  EXPECT_EQ(gone.liveWindows, 0u);
  EXPECT_EQ(gone.registeredClasses, 0u);  // unregistered, so a new preview can register it

  ASSERT_EQ(PreviewInstance::SetSize(800, 600), gfx::kOk);
  // The new preview has the size just set and defaults for everything else. SetSize stores the
  // value and marks the change; graphics are not made until the hand-out. A failed ASSERT in here
  // leaves the lambda but not the test.
  PreviewInstance::Inspect([](const PreviewRenderer* r) {
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Width(), 800u);
    EXPECT_EQ(r->Height(), 600u);
    EXPECT_FALSE(r->Alpha());
    EXPECT_EQ(r->Samples(), 0u);
    EXPECT_TRUE(r->SettingsChanged());
    EXPECT_FALSE(r->HasGraphics());
  });
  ASSERT_EQ(PreviewInstance::GetBackBufferNoRef(&s), gfx::kOk);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->width, 800u);
  EXPECT_EQ(s->height, 600u);
  EXPECT_EQ(s->format, gfx::kFormatX8R8G8B8);
  PreviewInstance::Inspect([](const PreviewRenderer* r) {
    // The earlier request for four samples is gone, also in the surface that was really made.
    EXPECT_EQ(r->RendererAt(0)->RenderTarget()->Desc().multisample, gfx::kMultisampleNone);
  });
}

TEST_F(PreviewInstanceTest, PaintsTheProcessWideHandOff) {
  PreviewSurface* s = nullptr;
  ASSERT_EQ(PreviewInstance::SetSize(64, 64), gfx::kOk);
  ASSERT_EQ(PreviewInstance::GetBackBufferNoRef(&s), gfx::kOk);
  ASSERT_NE(s, nullptr);
  output::PreviewHandoff& handoff = output::PreviewHandoff::Instance();
  // Goes into the process-wide hand-off and not the fixture's `handoff_`, because that is the one
  // PreviewInstance draws from.
  Publish(handoff, 32, 32, [](int32_t, int32_t) { return 0xFF010203u; });
  EXPECT_EQ(PreviewInstance::Render(), gfx::kOk);
  EXPECT_EQ(handoff.Waiting(), 0);
  // The last pixel of the 64 x 64 surface, so the 32 x 32 picture was stretched right into the far
  // corner.
  EXPECT_EQ(SurfacePixel(*s, 63, 63), 0xFF010203u);
}

TEST_F(PreviewInstanceTest, NullOutPointerIsRefused) {
  EXPECT_EQ(PreviewInstance::GetBackBufferNoRef(nullptr), gfx::kPointer);
}

}  // namespace
}  // namespace zelvo::preview
