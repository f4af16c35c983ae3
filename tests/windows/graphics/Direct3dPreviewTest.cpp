// The preview on Windows, for real under Wine's Direct3D 9 (over Mesa's
// software OpenGL, in Xvfb): the calls behind the preview exports hand out a
// Direct3D render target and paint the hand-off's picture onto it; the test
// reads the surface back through Direct3D itself.
#include <d3d9.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "output/PreviewHandoff.h"
#include "platform/Resources.h"
#include "preview/PreviewInstance.h"
#include "zelvo/engine.h"

namespace zelvo::preview {
namespace {

// {B18B10CE-2649-405A-870F-95F777D4313A}: IDirect3DDevice9Ex.
constexpr IID kDirect3DDevice9Ex = {
    0xB18B10CE, 0x2649, 0x405A, {0x87, 0x0F, 0x95, 0xF7, 0x77, 0xD4, 0x31, 0x3A}};

// A pixel says where it came from: x in bits 0..11, y in bits 12..23.
uint32_t PositionPixel(int32_t x, int32_t y) {
  // The masks wrap coordinates at 4096, which the picture sizes below never reach. The top byte
  // stays 0, so an alpha of 0xFF read back later did not come from the picture. Picture pixel
  // (1919, 1079) packs to 0x0043777F.
  return (static_cast<uint32_t>(y & 0xFFF) << 12) | static_cast<uint32_t>(x & 0xFFF);
}
int32_t PixelX(uint32_t p) {
  return static_cast<int32_t>(p & 0xFFF);
}
// The mask after the shift drops the alpha byte: 0xFF43777F from an alpha surface still gives
// 0x437, which is 1079.
int32_t PixelY(uint32_t p) {
  return static_cast<int32_t>((p >> 12) & 0xFFF);
}

// Fills a slot of the process's hand-off and publishes it, as the frame producer does.
void Publish(int32_t width, int32_t height, uint32_t (*pixel)(int32_t, int32_t)) {
  output::PreviewHandoff& handoff = output::PreviewHandoff::Instance();
  output::PreviewHandoff::Picture slot = handoff.Claim(width, height);
  // A failed ASSERT returns from this helper only; the test that called it runs on.
  ASSERT_TRUE(slot) << "no free preview slot";
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      uint32_t p = pixel(x, y);
      // Slot rows are packed with no padding, 4 bytes a pixel: in a picture 100 wide, pixel (2, 1)
      // starts at byte 408.
      std::memcpy(slot.pixels + (static_cast<size_t>(y) * width + x) * 4, &p, 4);
    }
  }
  handoff.Publish(slot);
}

// True while a published picture has not been taken, so a test can tell whether Render consumed
// it.
bool Ready() {
  return output::PreviewHandoff::Instance().Waiting() > 0;
}

D3DSURFACE_DESC Desc(IDirect3DSurface9* surface) {
  // Zeroed first, so a failed GetDesc gives a size of 0 by 0, which the callers' size checks
  // reject.
  D3DSURFACE_DESC desc{};
  surface->GetDesc(&desc);
  return desc;
}

// The render target's pixels, copied to system memory by its own device.
std::vector<uint32_t> ReadBack(IDirect3DSurface9* target) {
  // Stays empty on every failure below, so callers check the size before they index into it.
  std::vector<uint32_t> pixels;
  D3DSURFACE_DESC desc = Desc(target);
  IDirect3DDevice9* device = nullptr;
  // GetDevice adds a reference to the device, which the Release at the end gives back.
  if (FAILED(target->GetDevice(&device))) return pixels;
  IDirect3DSurface9* copy = nullptr;
  // GetRenderTargetData copies only into a system memory surface of the same size and format, so
  // both come from the target's own description. It also refuses a multisampled target.
  if (SUCCEEDED(device->CreateOffscreenPlainSurface(desc.Width, desc.Height, desc.Format,
                                                    D3DPOOL_SYSTEMMEM, &copy, nullptr)) &&
      SUCCEEDED(device->GetRenderTargetData(target, copy))) {
    D3DLOCKED_RECT locked{};
    if (SUCCEEDED(copy->LockRect(&locked, nullptr, D3DLOCK_READONLY))) {
      pixels.resize(static_cast<size_t>(desc.Width) * desc.Height);
      for (UINT y = 0; y < desc.Height; ++y) {
        // Copied row by row because Pitch, the distance in bytes between locked rows, may be
        // larger than the width times 4, while the result has no gaps.
        std::memcpy(
            &pixels[static_cast<size_t>(y) * desc.Width],
            static_cast<const uint8_t*>(locked.pBits) + static_cast<size_t>(y) * locked.Pitch,
            desc.Width * 4);
      }
      copy->UnlockRect();
    }
  }
  if (copy != nullptr) copy->Release();
  device->Release();
  return pixels;
}

// The preview instance and the hand-off are shared by the whole process, so each test starts by
// destroying the one and clearing the other. TearDown leaves the hand-off alone; a picture still
// waiting there goes at the next SetUp.
class Direct3dPreviewTest : public testing::Test {
 protected:
  void SetUp() override {
    PreviewInstance::Destroy();
    output::PreviewHandoff::Instance().Clear();
  }
  void TearDown() override { PreviewInstance::Destroy(); }

  // The caller gets a borrowed pointer: it must not Release it, nor use it after Destroy. The
  // check is an EXPECT because ASSERT cannot be used in a function that returns a value; callers
  // test for null themselves.
  IDirect3DSurface9* HandOut() {
    PreviewSurface* surface = nullptr;
    EXPECT_EQ(PreviewInstance::GetBackBufferNoRef(&surface), ZELVO_S_OK);
    return surface;
  }
};

struct StretchCase {
  const char* name;
  int32_t pictureWidth, pictureHeight;
  uint32_t surfaceWidth, surfaceHeight;
  bool alpha;
};

// Each case runs settings, hand-out, publish, render and read-back in that order. The settings
// must come before HandOut, since that is where they take effect.
TEST_F(Direct3dPreviewTest, PaintsThePictureStretchedOntoTheSurface) {
  const StretchCase cases[] = {
      {"full HD onto the 1024 square", 1920, 1080, 1024, 1024, false},
      {"same size, rows narrower than the pitch", 100, 50, 100, 50, false},
      {"enlarged", 320, 180, 640, 360, false},
      {"onto an alpha surface", 640, 360, 320, 240, true},
  };
  for (const StretchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's surface and settings, so no case depends on the one before it.
    PreviewInstance::Destroy();
    ASSERT_EQ(PreviewInstance::SetSize(c.surfaceWidth, c.surfaceHeight), ZELVO_S_OK);
    ASSERT_EQ(PreviewInstance::SetAlpha(c.alpha ? 1 : 0), ZELVO_S_OK);
    IDirect3DSurface9* surface = HandOut();
    ASSERT_NE(surface, nullptr);
    D3DSURFACE_DESC desc = Desc(surface);
    EXPECT_EQ(desc.Width, c.surfaceWidth);
    EXPECT_EQ(desc.Height, c.surfaceHeight);
    EXPECT_EQ(desc.Format, c.alpha ? D3DFMT_A8R8G8B8 : D3DFMT_X8R8G8B8);
    EXPECT_NE(desc.Usage & D3DUSAGE_RENDERTARGET, 0u);
    EXPECT_EQ(desc.MultiSampleType, D3DMULTISAMPLE_NONE);

    Publish(c.pictureWidth, c.pictureHeight, PositionPixel);
    ASSERT_EQ(PreviewInstance::Render(), ZELVO_S_OK);
    EXPECT_FALSE(Ready()) << "the hand-off is given back";

    std::vector<uint32_t> pixels = ReadBack(surface);
    ASSERT_EQ(pixels.size(), size_t{c.surfaceWidth} * c.surfaceHeight);
    // Picture pixels per surface pixel: 1920 onto 1024 gives 1.875 across, and 320 onto 640 gives
    // 0.5.
    const double sx = static_cast<double>(c.pictureWidth) / c.surfaceWidth;
    const double sy = static_cast<double>(c.pictureHeight) / c.surfaceHeight;
    int bad = 0;
    for (uint32_t y = 0; y < c.surfaceHeight; ++y) {
      for (uint32_t x = 0; x < c.surfaceWidth; ++x) {
        uint32_t p = pixels[size_t{y} * c.surfaceWidth + x];
        // Nearest neighbour: the source pixel whose centre is nearest this
        // pixel's centre. The graphics card may round a tie either way.
        double wantX = (x + 0.5) * sx, wantY = (y + 0.5) * sy;
        // At scale 1.875, surface x 0 has its centre at 0.9375 in the picture. Pixel 0 (centre
        // 0.5) is 0.4375 away and passes; pixel 1 (centre 1.5) is 0.5625 away and fails. At scale
        // 2 the centre falls on 1.0, exactly 0.5 from both pixels, so either passes. The 1e-6
        // absorbs floating-point error at such ties.
        bool nearest = std::abs(PixelX(p) + 0.5 - wantX) <= 0.5 + 1e-6 &&
                       std::abs(PixelY(p) + 0.5 - wantY) <= 0.5 + 1e-6;
        // The staging surface has no alpha: an alpha surface shows it opaque.
        bool opaque = !c.alpha || (p >> 24) == 0xFF;
        // The count goes up for each wrong pixel, but only the first five are printed, so a wholly
        // wrong surface does not flood the log.
        if ((!nearest || !opaque) && ++bad <= 5) {
          ADD_FAILURE() << "surface (" << x << ", " << y << ") shows picture (" << PixelX(p) << ", "
                        << PixelY(p) << ") alpha " << (p >> 24);
        }
      }
    }
    EXPECT_EQ(bad, 0);
  }
}

TEST_F(Direct3dPreviewTest, TwoRendersWithOnePictureCopyItOnce) {
  ASSERT_EQ(PreviewInstance::SetSize(64, 64), ZELVO_S_OK);
  IDirect3DSurface9* surface = HandOut();
  ASSERT_NE(surface, nullptr);
  Publish(64, 64, [](int32_t, int32_t) { return 0x00336699u; });
  ASSERT_EQ(PreviewInstance::Render(), ZELVO_S_OK);
  // New bytes without the ready flag: not a picture yet.
  Publish(64, 64, [](int32_t, int32_t) { return 0x00CC0000u; });
  // Withdraws the second picture before Render can see it. The surface must then still show the
  // first colour, 0x336699, and not 0xCC0000.
  output::PreviewHandoff::Instance().Clear();
  ASSERT_EQ(PreviewInstance::Render(), ZELVO_S_OK);
  std::vector<uint32_t> pixels = ReadBack(surface);
  ASSERT_FALSE(pixels.empty());
  // The top byte of an X8R8G8B8 pixel carries no meaning, so only the colour bits are compared.
  EXPECT_EQ(pixels[0] & 0xFFFFFF, 0x336699u);
  EXPECT_EQ(pixels.back() & 0xFFFFFF, 0x336699u);
}

TEST_F(Direct3dPreviewTest, SettingsTakeEffectAtTheNextHandOut) {
  // Nothing has been set since SetUp destroyed the instance, so 1024 by 1024 is the default size.
  IDirect3DSurface9* first = HandOut();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Desc(first).Width, 1024u);
  EXPECT_EQ(Desc(first).Height, 1024u);
  EXPECT_EQ(HandOut(), first) << "nothing changed: the same surface";
  ASSERT_EQ(PreviewInstance::SetSize(1024, 1024), ZELVO_S_OK);
  EXPECT_EQ(HandOut(), first) << "the current size is no change";

  // Type 1 is no sample count: no multisampling.
  ASSERT_EQ(PreviewInstance::SetNumDesiredSamples(1), ZELVO_S_OK);
  IDirect3DSurface9* single = HandOut();
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(Desc(single).MultiSampleType, D3DMULTISAMPLE_NONE);

  // Four samples when the adapter can do them, else none. (d3d9.dll is
  // reached at run time here too: the program does not import it.)
  HMODULE d3d9 = LoadLibraryW(L"d3d9.dll");
  ASSERT_NE(d3d9, nullptr);
  auto create = reinterpret_cast<IDirect3D9*(WINAPI*)(UINT)>(
      reinterpret_cast<void*>(GetProcAddress(d3d9, "Direct3DCreate9")));
  ASSERT_NE(create, nullptr);
  IDirect3D9* d3d = create(D3D_SDK_VERSION);
  ASSERT_NE(d3d, nullptr);
  // Asks about the default adapter in windowed mode, with the format of a surface without alpha.
  // The expectation below follows the answer, so the test holds on adapters with and without four
  // samples.
  bool four = SUCCEEDED(d3d->CheckDeviceMultiSampleType(0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, TRUE,
                                                        D3DMULTISAMPLE_4_SAMPLES, nullptr));
  d3d->Release();
  // Balances the LoadLibraryW above, after the object whose code lives in the library is released.
  // A reference left here would keep d3d9.dll loaded and upset the later test that expects it to
  // be absent.
  FreeLibrary(d3d9);
  ASSERT_EQ(PreviewInstance::SetNumDesiredSamples(4), ZELVO_S_OK);
  IDirect3DSurface9* multi = HandOut();
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(Desc(multi).MultiSampleType, four ? D3DMULTISAMPLE_4_SAMPLES : D3DMULTISAMPLE_NONE);

  // Multisampling is turned off again so that the resize is checked without it.
  ASSERT_EQ(PreviewInstance::SetNumDesiredSamples(0), ZELVO_S_OK);
  ASSERT_EQ(PreviewInstance::SetSize(300, 200), ZELVO_S_OK);
  IDirect3DSurface9* resized = HandOut();
  ASSERT_NE(resized, nullptr);
  EXPECT_EQ(Desc(resized).Width, 300u);
  EXPECT_EQ(Desc(resized).Height, 200u);
}

TEST_F(Direct3dPreviewTest, DevicesAreMultithreadedFor9ExWithTheHiddenWindowAsFocus) {
  IDirect3DSurface9* surface = HandOut();
  ASSERT_NE(surface, nullptr);
  HWND hidden = FindWindowW(L"D3DImageSample", L"D3DImageSample");
  ASSERT_NE(hidden, nullptr);
  EXPECT_FALSE(IsWindowVisible(hidden)) << "never shown";

  IDirect3DDevice9* device = nullptr;
  ASSERT_EQ(surface->GetDevice(&device), S_OK);
  IDirect3DDevice9Ex* extended = nullptr;
  EXPECT_EQ(device->QueryInterface(kDirect3DDevice9Ex, reinterpret_cast<void**>(&extended)), S_OK)
      << "Wine has Direct3D 9Ex: the device is made with CreateDeviceEx";
  if (extended != nullptr) extended->Release();
  D3DDEVICE_CREATION_PARAMETERS made{};
  ASSERT_EQ(device->GetCreationParameters(&made), S_OK);
  EXPECT_EQ(made.AdapterOrdinal, 0u);
  EXPECT_EQ(made.DeviceType, D3DDEVTYPE_HAL);
  EXPECT_EQ(made.hFocusWindow, hidden);
  D3DCAPS9 caps{};
  ASSERT_EQ(device->GetDeviceCaps(&caps), S_OK);
  // The expected vertex processing is worked out from the device's own capabilities, because it
  // differs between adapters. The flags are then compared for equality, so an extra flag fails as
  // well as a missing one.
  DWORD processing = (caps.DevCaps & D3DDEVCAPS_HWTRANSFORMANDLIGHT) != 0
                         ? D3DCREATE_HARDWARE_VERTEXPROCESSING
                         : D3DCREATE_SOFTWARE_VERTEXPROCESSING;
  EXPECT_EQ(made.BehaviorFlags, processing | D3DCREATE_MULTITHREADED | D3DCREATE_FPU_PRESERVE);
  // Each starts at a value other than the one expected, so a GetRenderState call that writes
  // nothing cannot pass.
  DWORD cull = 0, lighting = 1;
  device->GetRenderState(D3DRS_CULLMODE, &cull);
  device->GetRenderState(D3DRS_LIGHTING, &lighting);
  EXPECT_EQ(cull, static_cast<DWORD>(D3DCULL_NONE));
  EXPECT_EQ(lighting, 0u);
  // A 9Ex device's render target is made not lockable.
  D3DLOCKED_RECT locked{};
  EXPECT_TRUE(FAILED(surface->LockRect(&locked, nullptr, D3DLOCK_READONLY)));
  // The reference from GetDevice goes back before Destroy, so the test does not keep the device
  // alive beyond it.
  device->Release();

  PreviewInstance::Destroy();
  EXPECT_EQ(FindWindowW(L"D3DImageSample", nullptr), nullptr) << "the window is gone";
  WNDCLASSW windowClass{};
  // Windows will not unregister a class while a window of it exists, so this passes only if the
  // window was destroyed first.
  EXPECT_FALSE(GetClassInfoW(nullptr, L"D3DImageSample", &windowClass)) << "and its class";
}

TEST_F(Direct3dPreviewTest, RenderBeforeAnythingAndAdapterPointsDoNoHarm) {
  EXPECT_EQ(PreviewInstance::Render(), ZELVO_S_OK);
  Publish(8, 8, PositionPixel);
  EXPECT_EQ(PreviewInstance::Render(), ZELVO_S_OK);
  EXPECT_TRUE(Ready()) << "no surface yet: the picture waits";

  ASSERT_NE(HandOut(), nullptr);
  // The start value -2 would mean that Inspect never called back, and -3 that there is no
  // renderer; neither can be mistaken for adapter 0.
  auto current = [] {
    int32_t adapter = -2;
    PreviewInstance::Inspect(
        [&](const PreviewRenderer* r) { adapter = r != nullptr ? r->CurrentAdapter() : -3; });
    return adapter;
  };
  EXPECT_EQ(current(), 0);
  // A point on no monitor leaves the current renderer; a point on the
  // screen picks its monitor's adapter.
  EXPECT_EQ(PreviewInstance::SetAdapter(-100000, -100000), ZELVO_S_OK);
  EXPECT_EQ(current(), 0);
  EXPECT_EQ(PreviewInstance::SetAdapter(10, 10), ZELVO_S_OK);
  EXPECT_EQ(current(), 0);
  EXPECT_EQ(PreviewInstance::Render(), ZELVO_S_OK);
  // The picture published before any surface existed is taken only now, by the first Render that
  // has somewhere to paint it.
  EXPECT_FALSE(Ready());
}

// The graphics layer drops the reference its load took, as the renderer
// asks; the objects made keep d3d9.dll loaded until the last of them goes,
// and then nothing holds it.
TEST_F(Direct3dPreviewTest, TheGraphicsLibraryStaysLoadedWhileItsObjectsLive) {
  // GetModuleHandleW adds no reference, so these checks do not themselves keep the library loaded.
  // This first one also needs the tests run earlier in the process to have given back all of
  // theirs.
  ASSERT_EQ(GetModuleHandleW(L"d3d9.dll"), nullptr) << "not imported, nothing loaded yet";
  IDirect3DSurface9* surface = HandOut();
  ASSERT_NE(surface, nullptr);
  EXPECT_NE(GetModuleHandleW(L"d3d9.dll"), nullptr);
  EXPECT_EQ(Desc(surface).Width, 1024u) << "the surface is still usable";
  PreviewInstance::Destroy();
  EXPECT_EQ(GetModuleHandleW(L"d3d9.dll"), nullptr) << "every reference is given back";
}

// The module's resources are the library's own: looked up in the module that
// holds the code asking, not in the program that loaded it.
TEST(WindowsModuleResources, AreFoundInTheLibraryThatAsks) {
  const uint8_t* data = nullptr;
  size_t size = 0;
  EXPECT_FALSE(platform::FindResource(platform::kIdleAnimationResource, &data, &size))
      << "this program has no resources";
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dll(path, length);
  // Keeps the path up to and including the last slash, then adds the file name. Without a slash,
  // npos + 1 wraps to 0 and the bare file name remains.
  dll = dll.substr(0, dll.find_last_of(L"\\/") + 1) + L"win_resource_probe.dll";
  HMODULE probe = LoadLibraryW(dll.c_str());
  ASSERT_NE(probe, nullptr);
  auto find = reinterpret_cast<int (*)(int, const uint8_t**, size_t*)>(
      reinterpret_cast<void*>(GetProcAddress(probe, "ProbeResource")));
  ASSERT_NE(find, nullptr);
  ASSERT_EQ(find(platform::kIdleAnimationResource, &data, &size), 1);
  // The comparison below reads six bytes, so a shorter resource has to stop the test here.
  ASSERT_GE(size, 6u);
  EXPECT_EQ(std::memcmp(data, "GIF89a", 6), 0);
  EXPECT_EQ(find(102, &data, &size), 0);
  FreeLibrary(probe);
}

// engine.dll itself: the preview exports under their decorated stdcall names
// hand out the Direct3D surface the host composes.
TEST_F(Direct3dPreviewTest, TheLibrarysStdcallExportsHandOutADirect3DSurface) {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dll(path, length);
  dll = dll.substr(0, dll.find_last_of(L"\\/") + 1) + L"..\\engine.dll";
  HMODULE engine = LoadLibraryW(dll.c_str());
  ASSERT_NE(engine, nullptr) << "engine.dll beside bin/";
  auto find = [&](const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(engine, name));
  };
  // The number after @ is the size of the arguments in bytes: 8 for two uint32_t, 4 for one 32-bit
  // pointer. A stdcall function removes its own arguments from the stack, so these types must
  // match the exports exactly.
  auto setSize = reinterpret_cast<ZelvoHResult(__stdcall*)(uint32_t, uint32_t)>(find("_SetSize@8"));
  auto getBackBuffer = reinterpret_cast<ZelvoHResult(__stdcall*)(IDirect3DSurface9**)>(
      find("_GetBackBufferNoRef@4"));
  auto render = reinterpret_cast<ZelvoHResult(__stdcall*)()>(find("_Render@0"));
  auto destroy = reinterpret_cast<void(__stdcall*)()>(find("_Destroy@0"));
  ASSERT_TRUE(setSize && getBackBuffer && render && destroy);

  EXPECT_EQ(render(), ZELVO_S_OK) << "before anything else: nothing to do";
  EXPECT_EQ(setSize(320, 200), ZELVO_S_OK);
  IDirect3DSurface9* surface = nullptr;
  ASSERT_EQ(getBackBuffer(&surface), ZELVO_S_OK);
  ASSERT_NE(surface, nullptr);
  D3DSURFACE_DESC desc = Desc(surface);
  EXPECT_EQ(desc.Width, 320u);
  EXPECT_EQ(desc.Height, 200u);
  EXPECT_EQ(desc.Format, D3DFMT_X8R8G8B8);
  EXPECT_NE(desc.Usage & D3DUSAGE_RENDERTARGET, 0u);
  IDirect3DSurface9* again = nullptr;
  ASSERT_EQ(getBackBuffer(&again), ZELVO_S_OK);
  EXPECT_EQ(again, surface) << "the same surface, no reference added";
  EXPECT_EQ(render(), ZELVO_S_OK) << "no picture from a phone: nothing painted";
  // The library's objects must go while its code is still loaded, so this comes before
  // FreeLibrary.
  destroy();
  FreeLibrary(engine);
}

}  // namespace
}  // namespace zelvo::preview
