// The graphics interface over Direct3D 9 and 9Ex: "d3d9.dll" loaded at run
// time, its adapters and their monitors, devices made for a hidden window,
// render targets and offscreen plain surfaces. Each wrapper holds one COM
// reference and releases it when the last std::shared_ptr to it goes.
//
// Every wrapper also keeps a reference on the d3d9 module: the load's own
// reference is dropped right after the graphics object is made, and without
// these the module could be unloaded under live objects.
#include "platform/Graphics.h"

#include <d3d9.h>
#include <windows.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/windows/DesktopWindow.h"

namespace zelvo::platform {

// The host gets the Direct3D surface itself.
static_assert(std::is_same_v<PreviewSurface, IDirect3DSurface9>);

// The name is kept as UTF-16 because the same string is needed three times: to register the class,
// to create windows of it and to unregister it.
struct WindowClassObject {
  std::wstring name;
};

// Owns one window made by CreateHiddenWindow; WindowCloser destroys it. Devices only borrow the
// handle, so this object has to outlive them.
struct WindowObject {
  HWND window = nullptr;
};

namespace {

// {81BDCBCA-64D4-426D-AE8D-AD0147F4275C}: IDirect3D9.
constexpr IID kDirect3D9 = {
    0x81BDCBCA, 0x64D4, 0x426D, {0xAE, 0x8D, 0xAD, 0x01, 0x47, 0xF4, 0x27, 0x5C}};
// {D0223B96-BF7A-43FD-92BD-A43B0D82B9EB}: IDirect3DDevice9.
constexpr IID kDirect3DDevice9 = {
    0xD0223B96, 0xBF7A, 0x43FD, {0x92, 0xBD, 0xA4, 0x3B, 0x0D, 0x82, 0xB9, 0xEB}};

// A byte above 127 would not be decoded, only widened, so this does not serve for UTF-8 text.
std::wstring Wide(const std::string& text) {
  // Class names and titles are ASCII; each byte becomes one UTF-16 unit.
  return std::wstring(text.begin(), text.end());
}

using Module = std::shared_ptr<HINSTANCE__>;

// Null when the DLL cannot be loaded. The deleter gives back the one reference LoadLibraryW took,
// once the last copy of the pointer goes.
Module LoadModule() {
  HMODULE module = LoadLibraryW(L"d3d9.dll");
  if (module == nullptr) return nullptr;
  return Module(module, [](HMODULE m) { FreeLibrary(m); });
}

// A further reference on a module already loaded: what keeps it while our objects live.
Module KeepModule(HMODULE module) {
  HMODULE again = nullptr;
  // A module handle is the module's base address, so it serves as an address inside the module. No
  // flag asks for an unchanged count, so a success adds one reference, which the deleter below
  // gives back.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(module),
                          &again) ||
      again == nullptr) {
    return nullptr;
  }
  return Module(again, [](HMODULE m) { FreeLibrary(m); });
}

// Deleter for ComPtr: it gives back exactly one reference, so a ComPtr must be built from a
// pointer whose reference it may take over, with no AddRef of its own.
template <typename T>
struct ComRelease {
  void operator()(T* object) const {
    if (object != nullptr) object->Release();
  }
};
template <typename T>
using ComPtr = std::unique_ptr<T, ComRelease<T>>;

// One Direct3D surface behind the platform interface. RawSurface finds the way back from the
// interface to the COM pointer when a device needs it.
class D3dSurface final : public GraphicsSurface {
 public:
  // Takes over the caller's reference on the surface and adds none.
  D3dSurface(Module module, IDirect3DSurface9* surface, bool lockable)
      : module_(std::move(module)), surface_(surface), lockable_(lockable) {}

  SurfaceDesc Desc() const override {
    D3DSURFACE_DESC desc{};
    SurfaceDesc out;
    // On failure the caller gets a default description, not an error code.
    if (FAILED(surface_->GetDesc(&desc))) return out;
    out.format = static_cast<uint32_t>(desc.Format);
    out.width = desc.Width;
    out.height = desc.Height;
    out.multisample = static_cast<uint32_t>(desc.MultiSampleType);
    out.renderTarget = (desc.Usage & D3DUSAGE_RENDERTARGET) != 0;
    // Direct3D does not describe lockability: it is what the surface was made with.
    out.lockable = lockable_;
    return out;
  }

  GfxResult LockRect(LockedRect* locked, uint32_t flags) override {
    if (locked == nullptr) return gfx::kInvalidCall;
    D3DLOCKED_RECT rect{};
    // The null rectangle locks the whole surface, so bits points at its top left pixel. Rows are
    // pitch bytes apart, which may be more than the width times the pixel size.
    HRESULT r = surface_->LockRect(&rect, nullptr, flags);
    if (FAILED(r)) return r;
    locked->pitch = rect.Pitch;
    locked->bits = static_cast<uint8_t*>(rect.pBits);
    return r;
  }

  GfxResult UnlockRect() override { return surface_->UnlockRect(); }

  // Borrowed: no reference is added, so the pointer is good only while this wrapper lives, unless
  // the host adds a reference itself.
  PreviewSurface* HostView() override { return surface_.get(); }

  // Borrowed in the same way, for calls made while the wrapper is held.
  IDirect3DSurface9* Raw() const { return surface_.get(); }

 private:
  // Released before the module reference (members in reverse order).
  Module module_;
  ComPtr<IDirect3DSurface9> surface_;
  const bool lockable_;
};

// A null pointer, or a surface of another implementation, gives null, as dynamic_cast does. The
// callers decide what null means: StretchRect refuses it, SetRenderTarget passes it on.
IDirect3DSurface9* RawSurface(GraphicsSurface* surface) {
  auto* ours = dynamic_cast<D3dSurface*>(surface);
  return ours != nullptr ? ours->Raw() : nullptr;
}

// The new wrapper takes over the surface's reference. The module pointer is copied, so the surface
// shares the device's hold on the DLL and keeps it loaded even after the device is gone.
SurfaceRef Wrap(const Module& module, IDirect3DSurface9* surface, bool lockable) {
  return std::make_shared<D3dSurface>(module, surface, lockable);
}

// Serves both a plain device and a 9Ex one (`extended_` set).
class D3dDevice final : public GraphicsDeviceEx {
 public:
  // Takes over one reference on each interface given. For a 9Ex device these are two references on
  // the same COM object, each released on its own; for a plain one `extended` is null.
  D3dDevice(Module module, IDirect3DDevice9* device, IDirect3DDevice9Ex* extended,
            WindowHandle focusWindow)
      : module_(std::move(module)),
        device_(device),
        extended_(extended),
        focusWindow_(focusWindow) {}

  GfxResult TestCooperativeLevel() override { return device_->TestCooperativeLevel(); }

  GfxResult CheckDeviceState(WindowHandle window) override {
    // A plain device has no CheckDeviceState, so its cooperative level is the nearest answer and
    // the window is not looked at.
    if (!extended_) return device_->TestCooperativeLevel();
    return extended_->CheckDeviceState(window != nullptr ? window->window : nullptr);
  }

  GfxResult GetCreationParameters(CreationParameters* parameters) override {
    if (parameters == nullptr) return gfx::kInvalidCall;
    D3DDEVICE_CREATION_PARAMETERS made{};
    HRESULT r = device_->GetCreationParameters(&made);
    if (FAILED(r)) return r;
    parameters->adapter = made.AdapterOrdinal;
    parameters->deviceType = static_cast<uint32_t>(made.DeviceType);
    // The handle remembered from creation is given back, not the HWND Direct3D reports, since
    // callers know windows only as WindowHandle.
    parameters->focusWindow = focusWindow_;
    parameters->behaviorFlags = made.BehaviorFlags;
    parameters->extended = extended_ != nullptr;
    return r;
  }

  GfxResult CreateRenderTarget(uint32_t width, uint32_t height, uint32_t format,
                               uint32_t multisample, uint32_t quality, bool lockable,
                               SurfaceRef* surface) override {
    // Like the other calls with an output pointer here, this refuses null before Direct3D is
    // asked, so that no surface is made that nobody could own.
    if (surface == nullptr) return gfx::kInvalidCall;
    IDirect3DSurface9* made = nullptr;
    HRESULT r = device_->CreateRenderTarget(width, height, static_cast<D3DFORMAT>(format),
                                            static_cast<D3DMULTISAMPLE_TYPE>(multisample), quality,
                                            lockable ? TRUE : FALSE, &made, nullptr);
    // On failure the caller's reference stays as it was.
    if (FAILED(r)) return r;
    *surface = Wrap(module_, made, lockable);
    return r;
  }

  GfxResult SetRenderTarget(uint32_t index, const SurfaceRef& surface) override {
    // An empty reference becomes a null surface, which Direct3D takes as switching that target
    // off. It refuses this for index 0, since a device must keep its first target.
    return device_->SetRenderTarget(index, RawSurface(surface.get()));
  }

  GfxResult GetRenderTarget(uint32_t index, SurfaceRef* surface) override {
    if (surface == nullptr) return gfx::kInvalidCall;
    IDirect3DSurface9* target = nullptr;
    // Direct3D adds a reference to the surface it returns, and the wrapper made below releases it.
    // Each call makes a new wrapper, so two wrappers of the same target have different addresses;
    // compare the Raw pointers instead.
    HRESULT r = device_->GetRenderTarget(index, &target);
    if (FAILED(r)) return r;
    // A render target fetched back is treated as not lockable: only its
    // maker knows, and nothing locks one it did not make.
    *surface = Wrap(module_, target, false);
    return r;
  }

  // Surfaces made here are marked lockable without a parameter, because offscreen plain surfaces
  // can be locked whatever their pool.
  GfxResult CreateOffscreenPlainSurface(uint32_t width, uint32_t height, uint32_t format,
                                        uint32_t pool, SurfaceRef* surface) override {
    if (surface == nullptr) return gfx::kInvalidCall;
    IDirect3DSurface9* made = nullptr;
    HRESULT r = device_->CreateOffscreenPlainSurface(width, height, static_cast<D3DFORMAT>(format),
                                                     static_cast<D3DPOOL>(pool), &made, nullptr);
    if (FAILED(r)) return r;
    *surface = Wrap(module_, made, true);
    return r;
  }

  GfxResult StretchRect(GraphicsSurface* source, GraphicsSurface* destination,
                        uint32_t filter) override {
    IDirect3DSurface9* from = RawSurface(source);
    IDirect3DSurface9* to = RawSurface(destination);
    // Both surfaces are required here, unlike in SetRenderTarget, where null has a meaning.
    if (from == nullptr || to == nullptr) return gfx::kInvalidCall;
    // Null rectangles mean the whole of both surfaces, so a difference in size is scaled with the
    // given filter.
    return device_->StretchRect(from, nullptr, to, nullptr,
                                static_cast<D3DTEXTUREFILTERTYPE>(filter));
  }

  GfxResult SetRenderState(uint32_t state, uint32_t value) override {
    return device_->SetRenderState(static_cast<D3DRENDERSTATETYPE>(state), value);
  }

  GfxResult GetRenderState(uint32_t state, uint32_t* value) override {
    if (value == nullptr) return gfx::kInvalidCall;
    DWORD read = 0;
    HRESULT r = device_->GetRenderState(static_cast<D3DRENDERSTATETYPE>(state), &read);
    // The caller's value is written only on success, so a default set before the call survives a
    // failure.
    if (SUCCEEDED(r)) *value = read;
    return r;
  }

 private:
  Module module_;
  // Declared after the module so that it is destroyed first: the final Release runs code inside
  // the DLL.
  ComPtr<IDirect3DDevice9> device_;
  ComPtr<IDirect3DDevice9Ex> extended_;  // null for a plain device
  WindowHandle focusWindow_;             // not owned
};

// The structure starts zeroed, so fields not copied here stay zero. The result is a local copy for
// Direct3D to write into; FromD3d carries the adjusted values back.
D3DPRESENT_PARAMETERS ToD3d(const PresentParameters& p) {
  D3DPRESENT_PARAMETERS d{};
  d.BackBufferWidth = p.backBufferWidth;
  d.BackBufferHeight = p.backBufferHeight;
  d.BackBufferFormat = static_cast<D3DFORMAT>(p.backBufferFormat);
  d.BackBufferCount = p.backBufferCount;
  d.MultiSampleType = static_cast<D3DMULTISAMPLE_TYPE>(p.multisample);
  d.MultiSampleQuality = p.multisampleQuality;
  d.SwapEffect = static_cast<D3DSWAPEFFECT>(p.swapEffect);
  d.hDeviceWindow = p.deviceWindow != nullptr ? p.deviceWindow->window : nullptr;
  d.Windowed = p.windowed ? TRUE : FALSE;
  d.EnableAutoDepthStencil = p.autoDepthStencil ? TRUE : FALSE;
  d.Flags = p.flags;
  d.FullScreen_RefreshRateInHz = p.refreshRate;
  d.PresentationInterval = p.presentationInterval;
  return d;
}

// Direct3D may adjust the parameters (a back buffer format it chose); the caller sees them.
void FromD3d(const D3DPRESENT_PARAMETERS& d, PresentParameters* p) {
  // Only the back buffer fields go back. For a windowed device asked for with width and height 0,
  // for example, the caller reads the client size of the device window here, and a count of 0
  // comes back as 1.
  p->backBufferWidth = d.BackBufferWidth;
  p->backBufferHeight = d.BackBufferHeight;
  p->backBufferFormat = static_cast<uint32_t>(d.BackBufferFormat);
  p->backBufferCount = d.BackBufferCount;
}

HWND Hwnd(WindowHandle window) {
  return window != nullptr ? window->window : nullptr;
}

// Serves both a plain graphics object and a 9Ex one (`extended_` set).
class D3dGraphics final : public GraphicsEx {
 public:
  // Takes over one reference on each interface; `extended` is null when the object came from the
  // plain Create.
  D3dGraphics(Module module, IDirect3D9* d3d, IDirect3D9Ex* extended)
      : module_(std::move(module)), d3d_(d3d), extended_(extended) {}

  uint32_t GetAdapterCount() override { return d3d_->GetAdapterCount(); }

  MonitorHandle GetAdapterMonitor(uint32_t adapter) override {
    // An adapter out of range gives 0, the same value as no monitor. The count is asked again on
    // each call, not remembered.
    if (adapter >= d3d_->GetAdapterCount()) return 0;
    // Monitor handles are 32-bit values on every Windows.
    return static_cast<MonitorHandle>(
        reinterpret_cast<uintptr_t>(d3d_->GetAdapterMonitor(adapter)));
  }

  GfxResult GetDeviceCaps(uint32_t adapter, uint32_t deviceType, DeviceCaps* caps) override {
    if (caps == nullptr) return gfx::kInvalidCall;
    D3DCAPS9 d3dCaps{};
    HRESULT r = d3d_->GetDeviceCaps(adapter, static_cast<D3DDEVTYPE>(deviceType), &d3dCaps);
    // Of the whole capability structure only DevCaps is passed on, and only on success.
    if (SUCCEEDED(r)) caps->devCaps = d3dCaps.DevCaps;
    return r;
  }

  GfxResult CheckDeviceType(uint32_t adapter, uint32_t deviceType, uint32_t displayFormat,
                            uint32_t backBufferFormat, bool windowed) override {
    return d3d_->CheckDeviceType(adapter, static_cast<D3DDEVTYPE>(deviceType),
                                 static_cast<D3DFORMAT>(displayFormat),
                                 static_cast<D3DFORMAT>(backBufferFormat), windowed ? TRUE : FALSE);
  }

  GfxResult CheckDeviceFormat(uint32_t adapter, uint32_t deviceType, uint32_t adapterFormat,
                              uint32_t usage, uint32_t resourceType, uint32_t format) override {
    // Everything but the usage is the same in both questions, so the usage is the one parameter.
    auto check = [&](uint32_t asked) {
      return d3d_->CheckDeviceFormat(
          adapter, static_cast<D3DDEVTYPE>(deviceType), static_cast<D3DFORMAT>(adapterFormat),
          asked, static_cast<D3DRESOURCETYPE>(resourceType), static_cast<D3DFORMAT>(format));
    };
    HRESULT r = check(usage);
    // A render target surface made by CreateRenderTarget has no dynamic
    // usage. Some Direct3D implementations (Wine's among them) refuse the
    // dynamic flag for render target surfaces although they make such
    // surfaces: their answer for the render target alone is the one that
    // says whether the surface can be made.
    constexpr uint32_t kDynamicTarget = D3DUSAGE_RENDERTARGET | D3DUSAGE_DYNAMIC;
    // Only this one refusal is asked again; other errors and other resource types keep their first
    // answer. Both flags must be present: a usage of 0x201 (render target 0x1, dynamic 0x200)
    // qualifies, while 0x200 alone does not.
    if (r == D3DERR_NOTAVAILABLE && resourceType == D3DRTYPE_SURFACE &&
        (usage & kDynamicTarget) == kDynamicTarget) {
      // Only the dynamic bit is cleared, so 0x201 is asked again as 0x1 and further usage flags
      // still count. The second answer replaces the first, whether it is better or not.
      r = check(usage & ~static_cast<uint32_t>(D3DUSAGE_DYNAMIC));
    }
    return r;
  }

  GfxResult CheckDeviceMultiSampleType(uint32_t adapter, uint32_t deviceType, uint32_t format,
                                       bool windowed, uint32_t multisample,
                                       uint32_t* qualityLevels) override {
    DWORD levels = 0;
    HRESULT r = d3d_->CheckDeviceMultiSampleType(
        adapter, static_cast<D3DDEVTYPE>(deviceType), static_cast<D3DFORMAT>(format),
        windowed ? TRUE : FALSE, static_cast<D3DMULTISAMPLE_TYPE>(multisample), &levels);
    // The count is optional for the caller. It is set to 0 on failure, so it can be read without
    // looking at the result first.
    if (qualityLevels != nullptr) *qualityLevels = SUCCEEDED(r) ? levels : 0;
    return r;
  }

  GfxResult CreateDevice(uint32_t adapter, uint32_t deviceType, WindowHandle focusWindow,
                         uint32_t behaviorFlags, PresentParameters* parameters,
                         std::shared_ptr<GraphicsDevice>* device) override {
    if (parameters == nullptr || device == nullptr) return gfx::kInvalidCall;
    // Direct3D works on this copy, so after a failure the caller's parameters are unchanged and
    // can be used for another attempt.
    D3DPRESENT_PARAMETERS present = ToD3d(*parameters);
    IDirect3DDevice9* made = nullptr;
    HRESULT r = d3d_->CreateDevice(adapter, static_cast<D3DDEVTYPE>(deviceType), Hwnd(focusWindow),
                                   behaviorFlags, &present, &made);
    if (FAILED(r)) return r;
    // Copied back only once the device exists. The device then shares this object's module
    // reference, so it may outlive the graphics object.
    FromD3d(present, parameters);
    *device = std::make_shared<D3dDevice>(module_, made, nullptr, focusWindow);
    return r;
  }

  GfxResult CreateDeviceEx(uint32_t adapter, uint32_t deviceType, WindowHandle focusWindow,
                           uint32_t behaviorFlags, PresentParameters* parameters,
                           std::shared_ptr<GraphicsDeviceEx>* device) override {
    if (parameters == nullptr || device == nullptr) return gfx::kInvalidCall;
    // Made without 9Ex, this object has no interface to ask.
    if (!extended_) return gfx::kFail;
    D3DPRESENT_PARAMETERS present = ToD3d(*parameters);
    IDirect3DDevice9Ex* made = nullptr;
    HRESULT r = extended_->CreateDeviceEx(adapter, static_cast<D3DDEVTYPE>(deviceType),
                                          Hwnd(focusWindow), behaviorFlags, &present,
                                          /*pFullscreenDisplayMode=*/nullptr, &made);
    if (FAILED(r)) return r;
    // Owned from here on, so the early return below releases the device when the query fails.
    ComPtr<IDirect3DDevice9Ex> extended(made);
    // The plain interface of the same device, for the calls both share.
    IDirect3DDevice9* plain = nullptr;
    // QueryInterface adds a reference of its own. The wrapper therefore receives two, one for each
    // of its pointers.
    HRESULT q = made->QueryInterface(kDirect3DDevice9, reinterpret_cast<void**>(&plain));
    if (FAILED(q)) return q;
    FromD3d(present, parameters);
    *device = std::make_shared<D3dDevice>(module_, plain, extended.release(), focusWindow);
    return r;
  }

 private:
  Module module_;
  ComPtr<IDirect3D9> d3d_;
  ComPtr<IDirect3D9Ex> extended_;  // null without 9Ex
};

using CreateFunction = IDirect3D9*(WINAPI*)(UINT);
using CreateExFunction = HRESULT(WINAPI*)(UINT, IDirect3D9Ex**);

// The loaded DLL with its two entry points. The graphics objects it makes hold module references
// of their own, so the library may be destroyed while they are in use.
class D3dLibrary final : public GraphicsLibrary {
 public:
  D3dLibrary(Module module, CreateFunction create, CreateExFunction createEx)
      : module_(std::move(module)), create_(create), createEx_(createEx) {}

  // Tells whether the DLL exports the 9Ex entry point. CreateEx can still fail when it does.
  bool HasCreateEx() const override { return createEx_ != nullptr; }

  std::shared_ptr<Graphics> Create(uint32_t sdkVersion) override {
    if (create_ == nullptr) return nullptr;
    // Direct3DCreate9 has no error code: null is all it tells, for instance when the SDK version
    // does not suit the runtime.
    IDirect3D9* d3d = create_(sdkVersion);
    if (d3d == nullptr) return nullptr;
    // A separate reference, not a copy of module_: the object counts on the DLL by itself, and the
    // library's load can be given back independently.
    Module kept = KeepModule(module_.get());
    if (!kept) {
      // No wrapper owns the pointer yet, so it is released by hand. module_ still keeps the DLL
      // loaded during the call.
      d3d->Release();
      return nullptr;
    }
    return std::make_shared<D3dGraphics>(std::move(kept), d3d, nullptr);
  }

  GfxResult CreateEx(uint32_t sdkVersion, std::shared_ptr<GraphicsEx>* graphics) override {
    if (graphics == nullptr) return gfx::kInvalidCall;
    if (createEx_ == nullptr) return gfx::kFail;
    IDirect3D9Ex* made = nullptr;
    HRESULT r = createEx_(sdkVersion, &made);
    if (FAILED(r)) return r;
    if (made == nullptr) return gfx::kFail;
    // Held by a ComPtr at once, as is the plain interface below, so that each early return gives
    // back whatever was acquired so far. Both are let go only when the graphics object takes them
    // over.
    ComPtr<IDirect3D9Ex> extended(made);
    IDirect3D9* plain = nullptr;
    HRESULT q = made->QueryInterface(kDirect3D9, reinterpret_cast<void**>(&plain));
    if (FAILED(q)) return q;
    ComPtr<IDirect3D9> plainRef(plain);
    Module kept = KeepModule(module_.get());
    if (!kept) return gfx::kFail;
    *graphics =
        std::make_shared<D3dGraphics>(std::move(kept), plainRef.release(), extended.release());
    return r;
  }

 private:
  Module module_;  // the load's own reference, dropped with the library
  // Both pointers lead into the DLL and are good only while module_ holds it. Either is null when
  // the DLL has no such export.
  CreateFunction create_;
  CreateExFunction createEx_;
};

}  // namespace

void WindowClassCloser::operator()(WindowClassObject* windowClass) const {
  // Windows refuses to unregister a class while a window of it exists, so the windows must be
  // closed before their class. The result is not looked at, and the object is deleted either way.
  UnregisterClassW(windowClass->name.c_str(), nullptr);
  delete windowClass;
}

void WindowCloser::operator()(WindowObject* window) const {
  // DestroyWindow works only on the thread that created the window, so the owner has to let go of
  // it there.
  if (window->window != nullptr) DestroyWindow(window->window);
  delete window;
}

// Null when Windows refuses the class, for example because the name is already registered in this
// process. The window procedure is the system default, so these windows have no behaviour of their
// own.
UniqueWindowClass RegisterWindowClass(const std::string& name, uint32_t classStyle) {
  auto made = std::make_unique<WindowClassObject>();
  made->name = Wide(name);
  WNDCLASSW windowClass{};
  windowClass.style = classStyle;
  windowClass.lpfnWndProc = DefWindowProcW;
  windowClass.cbClsExtra = 0;
  windowClass.cbWndExtra = 0;
  // The null instance is used for registering, creating and unregistering alike; the three must
  // agree for the class to be found.
  windowClass.hInstance = nullptr;
  windowClass.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));      // IDI_APPLICATION
  windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  windowClass.lpszMenuName = nullptr;
  windowClass.lpszClassName = made->name.c_str();
  // The early return frees the name object without unregistering anything, since nothing was
  // registered. Only a registered class reaches the closer.
  if (RegisterClassW(&windowClass) == 0) return nullptr;
  return UniqueWindowClass(made.release());
}

// The window stays hidden as long as the style lacks WS_VISIBLE: nothing here shows it. The class
// must be registered already and must outlive the window. Null when the window cannot be created.
UniqueWindow CreateHiddenWindow(const WindowClassObject& windowClass, const std::string& title,
                                uint32_t style, int32_t x, int32_t y, int32_t width,
                                int32_t height) {
  std::wstring caption = Wide(title);
  EnsureDesktopWindow();
  HWND window = CreateWindowExW(0, windowClass.name.c_str(), caption.c_str(), style, x, y, width,
                                height, nullptr, nullptr, nullptr, nullptr);
  if (window == nullptr) return nullptr;
  auto made = std::make_unique<WindowObject>();
  made->window = window;
  return UniqueWindow(made.release());
}

MonitorHandle MonitorFromPoint(int32_t x, int32_t y) {
  // The leading :: is needed because this function hides the system's of the same name. A point on
  // no monitor gives 0, not the nearest monitor.
  HMONITOR monitor = ::MonitorFromPoint(POINT{x, y}, MONITOR_DEFAULTTONULL);
  return static_cast<MonitorHandle>(reinterpret_cast<uintptr_t>(monitor));
}

// Null only when the DLL itself does not load. A missing entry point is kept as null and shows
// later, through HasCreateEx or a failing Create.
std::unique_ptr<GraphicsLibrary> LoadGraphicsLibrary() {
  Module module = LoadModule();
  if (!module) return nullptr;
  auto create = reinterpret_cast<CreateFunction>(
      reinterpret_cast<void*>(GetProcAddress(module.get(), "Direct3DCreate9")));
  // Systems without 9Ex lack this export, so null is an expected answer. Both lookups must come
  // before the module is moved into the library below.
  auto createEx = reinterpret_cast<CreateExFunction>(
      reinterpret_cast<void*>(GetProcAddress(module.get(), "Direct3DCreate9Ex")));
  return std::make_unique<D3dLibrary>(std::move(module), create, createEx);
}

}  // namespace zelvo::platform
