#include "platform/SoftwareGraphics.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <set>

namespace zelvo::platform {

// Windows copy the class name and hold no pointer to this object, so closing the class does not
// disturb windows already made from it.
struct WindowClassObject {
  std::string name;
  uint32_t style = 0;
};

// The address of this object serves as the window handle: device creation looks it up in
// Layer::windows without reading the fields.
struct WindowObject {
  std::string className;
  std::string title;
  uint32_t style = 0;
};

namespace {

// The largest surface side the layer makes, as a card's maximum texture size.
constexpr uint32_t kMaxSurfaceSide = 8192;
// Row pitches are rounded up to this, as drivers do, so a copy that assumes
// rows of width × 4 bytes shows up as a skewed picture.
constexpr uint32_t kPitchAlignment = 256;
constexpr uint32_t kRenderTargetSlots = 4;
constexpr uint32_t kMaxBackBuffers = 3;

// The failure count works as a generation number. A device keeps the count from its creation, and
// a different count later tells it that it lived through a failure, even when `state` is good
// again.
struct AdapterRuntime {
  GfxResult state = gfx::kOk;
  uint64_t failures = 0;  // failure states set so far
  GfxResult lastFailure = gfx::kOk;
};

// Everything process-wide; every field guarded by `lock`.
struct Layer {
  std::mutex lock;
  bool configured = false;
  SoftwareGraphicsConfig config;
  std::vector<AdapterRuntime> runtime;
  // Indexed by GraphicsCall. A negative entry makes that call fail; any other value lets it take
  // its normal course.
  std::array<GfxResult, static_cast<size_t>(GraphicsCall::kCount)> callResults{};
  GraphicsStatistics stats;
  std::set<std::string> classes;
  std::set<const WindowObject*> windows;
  uint64_t nextDeviceId = 1;
};

Layer& TheLayer() {
  // Never destroyed: a preview torn down at process exit releases its
  // devices into it, whichever static goes first.
  static Layer& layer = *new Layer;
  return layer;
}

// Lock held. Restarts the failure records and forced results along with the configuration.
// Statistics, classes, windows and device ids are kept, because objects still alive will take
// themselves out of them later.
void ApplyConfigLocked(Layer& layer, const SoftwareGraphicsConfig& config) {
  layer.config = config;
  layer.runtime.assign(config.adapters.size(), AdapterRuntime{});
  for (AdapterRuntime& rt : layer.runtime) {
    rt.state = config.deviceState;
    if (config.deviceState < 0) {
      // Starting out failed counts as a failure already seen. With a lost start state the count is
      // 1, so a device made after recovery records 1 and works normally.
      rt.failures = 1;
      rt.lastFailure = config.deviceState;
    }
  }
  layer.callResults.fill(gfx::kOk);
  layer.configured = true;
}

// Lock held. The first use in the process reads ZELVO_GRAPHICS.
void EnsureConfiguredLocked(Layer& layer) {
  if (layer.configured) return;
  SoftwareGraphicsConfig config;
  if (const char* text = std::getenv("ZELVO_GRAPHICS"); text != nullptr) {
    std::string error;
    // Text that does not parse makes the library absent, so LoadGraphicsLibrary returns null
    // instead of running with half the settings. The error message is dropped here.
    if (!ParseSoftwareGraphicsConfig(text, &config, &error)) {
      config = SoftwareGraphicsConfig{};
      config.libraryPresent = false;
    }
  }
  ApplyConfigLocked(layer, config);
}

// Lock held. Grows the list with kOk entries when the adapter has none yet, for example after a
// new configuration with fewer adapters. Growing may move the entries, so a returned reference
// must not be kept across another call.
AdapterRuntime& RuntimeLocked(Layer& layer, uint32_t adapter) {
  if (adapter >= layer.runtime.size()) layer.runtime.resize(adapter + 1);
  return layer.runtime[adapter];
}

GfxResult CallResultLocked(Layer& layer, GraphicsCall call) {
  return layer.callResults[static_cast<size_t>(call)];
}

// The handle is one more than the index of the first adapter with the same rectangle, so 0 can
// mean no monitor. If adapters 0 and 2 share a rectangle and adapter 1 differs, their handles are
// 1, 1 and 2 for adapters 0, 2 and 1.
MonitorHandle MonitorOf(const std::vector<SoftwareAdapter>& adapters, size_t index) {
  for (size_t j = 0; j <= index; ++j) {
    if (adapters[j].monitor == adapters[index].monitor) return static_cast<MonitorHandle>(j + 1);
  }
  return 0;
}

// The pitch and StretchFrom both count on 4 bytes per pixel, so each path that makes a surface
// lets through only formats accepted here.
bool IsFourByteFormat(uint32_t format) {
  return format == gfx::kFormatA8R8G8B8 || format == gfx::kFormatX8R8G8B8;
}

bool Contains(const std::vector<uint32_t>& list, uint32_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

class SoftwareSurface final : public GraphicsSurface {
 public:
  SoftwareSurface(uint64_t owner, const SurfaceDesc& desc, uint32_t pitch,
                  std::unique_ptr<uint8_t[]> pixels)
      : owner_(owner), desc_(desc), pitch_(pitch), pixels_(std::move(pixels)) {
    // Takes the address from the member, since the `pixels` parameter has been moved from by now.
    view_ = PreviewSurface{desc.width, desc.height, static_cast<int32_t>(pitch), desc.format,
                           pixels_.get()};
  }
  ~SoftwareSurface() override {
    Layer& layer = TheLayer();
    std::lock_guard<std::mutex> guard(layer.lock);
    --layer.stats.liveSurfaces;
  }

  SurfaceDesc Desc() const override { return desc_; }

  // Checks a forced result, then takes the surface lock, then counts the success. The layer's lock
  // is released between these steps, so it is not held while waiting for lock_. The state of the
  // owning device is not consulted.
  GfxResult LockRect(LockedRect* locked, uint32_t) override {
    if (locked == nullptr) return gfx::kInvalidCall;
    {
      Layer& layer = TheLayer();
      std::lock_guard<std::mutex> guard(layer.lock);
      if (GfxResult forced = CallResultLocked(layer, GraphicsCall::kLockRect); forced < 0) {
        return forced;
      }
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Three cases are refused: a surface already locked, a multisampled one, and a render target
      // made without the lockable flag. The device's first back buffer falls under the last case.
      if (locked_ || desc_.multisample != gfx::kMultisampleNone ||
          (desc_.renderTarget && !desc_.lockable)) {
        return gfx::kInvalidCall;
      }
      locked_ = true;
      locked->pitch = static_cast<int32_t>(pitch_);
      locked->bits = pixels_.get();
    }
    Layer& layer = TheLayer();
    std::lock_guard<std::mutex> guard(layer.lock);
    ++layer.stats.locks;
    return gfx::kOk;
  }

  // Pairs with one successful LockRect. Locks do not nest, so a second unlock in a row gives
  // kInvalidCall.
  GfxResult UnlockRect() override {
    std::lock_guard<std::mutex> guard(lock_);
    if (!locked_) return gfx::kInvalidCall;
    locked_ = false;
    return gfx::kOk;
  }

  // The view points into pixels_, so a caller has to keep the surface alive for as long as it uses
  // the view.
  PreviewSurface* HostView() override { return &view_; }

  uint64_t Owner() const { return owner_; }

  // Nearest-neighbour copy of the whole of `source` onto the whole of this
  // surface, sampling each destination pixel's centre. Locks both surfaces.
  GfxResult StretchFrom(SoftwareSurface& source) {
    std::scoped_lock both(lock_, source.lock_);
    if (locked_ || source.locked_) return gfx::kInvalidCall;
    const uint32_t sw = source.desc_.width, sh = source.desc_.height;
    const uint32_t dw = desc_.width, dh = desc_.height;
    const bool opaque =
        source.desc_.format == gfx::kFormatX8R8G8B8 && desc_.format == gfx::kFormatA8R8G8B8;
    if (sw == dw && sh == dh) {
      // The same size (a preview as big as the picture): whole rows at once.
      for (uint32_t y = 0; y < dh; ++y) {
        uint8_t* to = pixels_.get() + size_t{y} * pitch_;
        std::memcpy(to, source.pixels_.get() + size_t{y} * source.pitch_, size_t{dw} * 4);
        if (opaque) {
          for (uint32_t x = 0; x < dw; ++x) to[size_t{x} * 4 + 3] = 0xFF;
        }
      }
      return gfx::kOk;
    }
    std::vector<uint32_t> columns(dw);
    for (uint32_t x = 0; x < dw; ++x) {
      columns[x] = static_cast<uint32_t>((uint64_t{2} * x + 1) * sw / (uint64_t{2} * dw));
    }
    for (uint32_t y = 0; y < dh; ++y) {
      uint32_t sy = static_cast<uint32_t>((uint64_t{2} * y + 1) * sh / (uint64_t{2} * dh));
      const uint8_t* from = source.pixels_.get() + size_t{sy} * source.pitch_;
      uint8_t* to = pixels_.get() + size_t{y} * pitch_;
      for (uint32_t x = 0; x < dw; ++x) {
        std::memcpy(to + size_t{x} * 4, from + size_t{columns[x]} * 4, 4);
        if (opaque) to[size_t{x} * 4 + 3] = 0xFF;
      }
    }
    return gfx::kOk;
  }

 private:
  const uint64_t owner_;  // the id of the device that made it
  const SurfaceDesc desc_;
  const uint32_t pitch_;
  const std::unique_ptr<uint8_t[]> pixels_;
  PreviewSurface view_{};
  std::mutex lock_;      // guards locked_ and, during StretchRect, the pixels
  bool locked_ = false;  // guarded by lock_
};

// Makes a zeroed surface; the owner's checks have been done.
GfxResult MakeSurface(uint64_t owner, const SurfaceDesc& desc, SurfaceRef* surface) {
  // Rounds the row up to a multiple of 256 bytes: a width of 64 gives 256, and a width of 65 needs
  // 260 bytes and gets 512.
  uint32_t pitch = (desc.width * 4 + kPitchAlignment - 1) / kPitchAlignment * kPitchAlignment;
  // The trailing parentheses zero the pixels, and nothrow turns a failed allocation into
  // kOutOfMemory instead of an exception.
  std::unique_ptr<uint8_t[]> pixels(new (std::nothrow) uint8_t[size_t{pitch} * desc.height]());
  if (!pixels) return gfx::kOutOfMemory;
  auto made = std::make_shared<SoftwareSurface>(owner, desc, pitch, std::move(pixels));
  Layer& layer = TheLayer();
  // `*surface` is assigned under this lock, so it must be empty on entry: dropping an old surface
  // here would run its destructor, which takes the same lock.
  std::lock_guard<std::mutex> guard(layer.lock);
  ++layer.stats.liveSurfaces;
  *surface = std::move(made);
  return gfx::kOk;
}

// With sides of at most 8192 the largest surface takes 8192 * 4 * 8192 = 268435456 bytes, and the
// 32-bit pitch calculation cannot overflow.
bool SizeAllowed(uint32_t width, uint32_t height) {
  return width > 0 && height > 0 && width <= kMaxSurfaceSide && height <= kMaxSurfaceSide;
}

// Makes surfaces, keeps the render targets and copies between its own surfaces. Most work first
// passes Admit, which lets a failure set from outside reach a device already in use. lock_ guards
// the device's own fields; the failure state is read from the layer.
class SoftwareDevice final : public GraphicsDeviceEx {
 public:
  SoftwareDevice(uint64_t id, const CreationParameters& creation, const SoftwareAdapter& adapter,
                 uint64_t failuresAtCreation)
      : id_(id), creation_(creation), adapter_(adapter), failuresAtCreation_(failuresAtCreation) {}
  // The guard ends with this body, before the members go, so the surfaces in targets_ can take the
  // layer's lock in their own destructors.
  ~SoftwareDevice() override {
    Layer& layer = TheLayer();
    std::lock_guard<std::mutex> guard(layer.lock);
    --layer.stats.liveDevices;
  }

  // The swap chain's 1 × 1 back buffer is render target 0 until it is replaced.
  GfxResult MakeBackBuffer(uint32_t format) {
    // Not lockable, but a render target. This writes targets_ without lock_, so it has to run
    // before the device is handed to a caller.
    SurfaceDesc desc{format, 1, 1, gfx::kMultisampleNone, false, true};
    return MakeSurface(id_, desc, &targets_[0]);
  }

  // Both state queries give the same answer; the window passed to CheckDeviceState plays no part.
  GfxResult TestCooperativeLevel() override { return State(); }
  GfxResult CheckDeviceState(WindowHandle) override { return State(); }

  GfxResult GetCreationParameters(CreationParameters* parameters) override {
    if (parameters == nullptr) return gfx::kInvalidCall;
    *parameters = creation_;
    return gfx::kOk;
  }

  GfxResult CreateRenderTarget(uint32_t width, uint32_t height, uint32_t format,
                               uint32_t multisample, uint32_t quality, bool lockable,
                               SurfaceRef* surface) override {
    if (surface == nullptr) return gfx::kInvalidCall;
    // Clearing first means a failed call leaves no stale surface behind. It also drops the old one
    // before MakeSurface holds the layer's lock.
    surface->reset();
    if (GfxResult r = Admit(GraphicsCall::kCreateRenderTarget); r < 0) return r;
    if (!SizeAllowed(width, height) || !IsFourByteFormat(format)) return gfx::kInvalidCall;
    if (Contains(adapter_.refusedFormats, format)) return gfx::kNotAvailable;
    // Multisampling needs a type the adapter lists and quality 0, which matches the single quality
    // level that CheckDeviceMultiSampleType reports. Without multisampling the quality is ignored.
    if (multisample != gfx::kMultisampleNone &&
        (!Contains(adapter_.multisampleTypes, multisample) || quality != 0)) {
      return gfx::kInvalidCall;
    }
    SurfaceDesc desc{format, width, height, multisample, lockable, true};
    GfxResult r = MakeSurface(id_, desc, surface);
    if (r >= 0) Count(&GraphicsStatistics::renderTargetsMade);
    return r;
  }

  GfxResult SetRenderTarget(uint32_t index, const SurfaceRef& surface) override {
    if (GfxResult r = Admit(GraphicsCall::kSetRenderTarget); r < 0) return r;
    // Slot 0 must keep a surface, whereas a null reference empties one of the others.
    if (index >= kRenderTargetSlots || (index == 0 && !surface)) return gfx::kInvalidCall;
    if (surface) {
      auto* s = dynamic_cast<SoftwareSurface*>(surface.get());
      // Owner ids are compared rather than pointers, so a surface that outlives its device is not
      // mistaken for one of a later device.
      if (s == nullptr || s->Owner() != id_ || !s->Desc().renderTarget) return gfx::kInvalidCall;
    }
    std::lock_guard<std::mutex> guard(lock_);
    // The replaced surface may be destroyed here. Its destructor then takes the layer's lock
    // inside lock_, which is the permitted order.
    targets_[index] = surface;
    return gfx::kOk;
  }

  GfxResult GetRenderTarget(uint32_t index, SurfaceRef* surface) override {
    if (surface == nullptr) return gfx::kInvalidCall;
    surface->reset();
    if (GfxResult r = Admit(GraphicsCall::kGetRenderTarget); r < 0) return r;
    if (index >= kRenderTargetSlots) return gfx::kInvalidCall;
    std::lock_guard<std::mutex> guard(lock_);
    // An empty slot is reported as kNotFound, with `*surface` left null by the reset above.
    if (!targets_[index]) return gfx::kNotFound;
    *surface = targets_[index];
    return gfx::kOk;
  }

  GfxResult CreateOffscreenPlainSurface(uint32_t width, uint32_t height, uint32_t format,
                                        uint32_t pool, SurfaceRef* surface) override {
    if (surface == nullptr) return gfx::kInvalidCall;
    surface->reset();
    if (GfxResult r = Admit(GraphicsCall::kCreateOffscreenPlainSurface); r < 0) return r;
    // The pool is only checked; surfaces from every accepted pool live in the same kind of memory.
    if (!SizeAllowed(width, height) || !IsFourByteFormat(format) || pool == gfx::kPoolManaged ||
        pool > gfx::kPoolScratch) {
      return gfx::kInvalidCall;
    }
    SurfaceDesc desc{format, width, height, gfx::kMultisampleNone, true, false};
    GfxResult r = MakeSurface(id_, desc, surface);
    if (r >= 0) Count(&GraphicsStatistics::offscreenSurfacesMade);
    return r;
  }

  GfxResult StretchRect(GraphicsSurface* source, GraphicsSurface* destination,
                        uint32_t filter) override {
    if (GfxResult r = Admit(GraphicsCall::kStretchRect); r < 0) return r;
    auto* from = dynamic_cast<SoftwareSurface*>(source);
    auto* to = dynamic_cast<SoftwareSurface*>(destination);
    // Both surfaces must belong to this device and differ from each other, and the destination
    // must be a render target. The casts also turn null pointers into a refusal.
    if (from == nullptr || to == nullptr || from == to || from->Owner() != id_ ||
        to->Owner() != id_ || !to->Desc().renderTarget || filter > gfx::kFilterLinear) {
      return gfx::kInvalidCall;
    }
    // Held across the whole copy, so stretches on one device run one after another.
    std::lock_guard<std::mutex> guard(lock_);
    GfxResult r = to->StretchFrom(*from);
    if (r >= 0) Count(&GraphicsStatistics::stretches);
    return r;
  }

  // Does not pass Admit, so render states can be set and read even while the device is failed.
  GfxResult SetRenderState(uint32_t state, uint32_t value) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (state == gfx::kRenderStateCullMode) {
      cullMode_ = value;
    } else if (state == gfx::kRenderStateLighting) {
      lighting_ = value;
    } else {
      return gfx::kInvalidCall;  // the layer keeps only the states the preview sets
    }
    return gfx::kOk;
  }

  GfxResult GetRenderState(uint32_t state, uint32_t* value) override {
    if (value == nullptr) return gfx::kInvalidCall;
    std::lock_guard<std::mutex> guard(lock_);
    if (state == gfx::kRenderStateCullMode) {
      *value = cullMode_;
    } else if (state == gfx::kRenderStateLighting) {
      *value = lighting_;
    } else {
      return gfx::kInvalidCall;
    }
    return gfx::kOk;
  }

 private:
  GfxResult State() {
    Layer& layer = TheLayer();
    std::lock_guard<std::mutex> guard(layer.lock);
    return StateLocked(layer);
  }

  // Lock held. A current failure comes first, then a failure survived earlier, and only then the
  // adapter's present state, which may be a non-negative status other than kOk.
  GfxResult StateLocked(Layer& layer) {
    AdapterRuntime& rt = RuntimeLocked(layer, creation_.adapter);
    if (rt.state < 0) return rt.state;
    // A plain device made at count 0 sees count 1 after a loss. When the adapter is set back to
    // kOk it still reports kDeviceNotReset, while an extended one reports kDeviceLost. A device
    // made now records 1 and is unaffected.
    if (rt.failures != failuresAtCreation_) {
      // Lived through a failure: stays failed. A plain device that was lost
      // could be reset now, which this layer does not offer.
      return !creation_.extended && rt.lastFailure == gfx::kDeviceLost ? gfx::kDeviceNotReset
                                                                       : rt.lastFailure;
    }
    return rt.state;
  }

  // A failed device refuses work with its state; then a forced result applies.
  GfxResult Admit(GraphicsCall call) {
    Layer& layer = TheLayer();
    std::lock_guard<std::mutex> guard(layer.lock);
    if (GfxResult state = StateLocked(layer); state < 0) return state;
    return CallResultLocked(layer, call);
  }

  // Takes the layer's lock itself, so it must not be called with that lock held. The pointer to
  // member picks the counter to raise.
  static void Count(uint64_t GraphicsStatistics::*counter) {
    Layer& layer = TheLayer();
    std::lock_guard<std::mutex> guard(layer.lock);
    ++(layer.stats.*counter);
  }

  const uint64_t id_;
  const CreationParameters creation_;
  // A copy, so the device does not depend on the graphics object that made it.
  const SoftwareAdapter adapter_;
  const uint64_t failuresAtCreation_;
  std::mutex lock_;  // guards the fields below: the device is multithreaded
  // MakeBackBuffer fills slot 0 and SetRenderTarget refuses to empty it; slots 1 to 3 may be null.
  std::array<SurfaceRef, kRenderTargetSlots> targets_;
  uint32_t cullMode_ = gfx::kCullCounterClockwise;
  uint32_t lighting_ = 1;
};

// Answers capability questions from its own adapter list and makes devices. The same class serves
// plain and extended use; `extended_` decides whether CreateDeviceEx is allowed.
class SoftwareGraphicsObject final : public GraphicsEx {
 public:
  SoftwareGraphicsObject(std::vector<SoftwareAdapter> adapters, bool extended)
      : adapters_(std::move(adapters)), extended_(extended) {}

  uint32_t GetAdapterCount() override { return static_cast<uint32_t>(adapters_.size()); }

  MonitorHandle GetAdapterMonitor(uint32_t adapter) override {
    return adapter < adapters_.size() ? MonitorOf(adapters_, adapter) : 0;
  }

  GfxResult GetDeviceCaps(uint32_t adapter, uint32_t deviceType, DeviceCaps* caps) override {
    if (caps == nullptr || adapter >= adapters_.size()) return gfx::kInvalidCall;
    if (deviceType != gfx::kDeviceHal) return gfx::kNotAvailable;
    caps->devCaps =
        adapters_[adapter].hardwareTransformAndLight ? gfx::kDevCapsHwTransformAndLight : 0;
    return gfx::kOk;
  }

  GfxResult CheckDeviceType(uint32_t adapter, uint32_t deviceType, uint32_t displayFormat,
                            uint32_t backBufferFormat, bool windowed) override {
    if (adapter >= adapters_.size()) return gfx::kInvalidCall;
    // Only windowed hardware devices on an X8R8G8B8 display are offered, and the adapter's refused
    // formats are reported as unavailable rather than as a wrong call.
    if (deviceType != gfx::kDeviceHal || !windowed || displayFormat != gfx::kFormatX8R8G8B8 ||
        !IsFourByteFormat(backBufferFormat) ||
        Contains(adapters_[adapter].refusedFormats, backBufferFormat)) {
      return gfx::kNotAvailable;
    }
    return gfx::kOk;
  }

  GfxResult CheckDeviceFormat(uint32_t adapter, uint32_t deviceType, uint32_t adapterFormat,
                              uint32_t, uint32_t resourceType, uint32_t format) override {
    if (adapter >= adapters_.size()) return gfx::kInvalidCall;
    if (deviceType != gfx::kDeviceHal || adapterFormat != gfx::kFormatX8R8G8B8 ||
        resourceType != gfx::kResourceSurface || !IsFourByteFormat(format) ||
        Contains(adapters_[adapter].refusedFormats, format)) {
      return gfx::kNotAvailable;
    }
    return gfx::kOk;
  }

  GfxResult CheckDeviceMultiSampleType(uint32_t adapter, uint32_t deviceType, uint32_t format, bool,
                                       uint32_t multisample, uint32_t* qualityLevels) override {
    // Zeroed before any check, so a caller that ignores the result finds no quality levels after a
    // failure.
    if (qualityLevels != nullptr) *qualityLevels = 0;
    if (adapter >= adapters_.size()) return gfx::kInvalidCall;
    const SoftwareAdapter& a = adapters_[adapter];
    if (deviceType != gfx::kDeviceHal || !IsFourByteFormat(format) ||
        Contains(a.refusedFormats, format)) {
      return gfx::kNotAvailable;
    }
    if (multisample != gfx::kMultisampleNone && !Contains(a.multisampleTypes, multisample)) {
      return gfx::kNotAvailable;
    }
    if (qualityLevels != nullptr) *qualityLevels = 1;
    return gfx::kOk;
  }

  GfxResult CreateDevice(uint32_t adapter, uint32_t deviceType, WindowHandle focusWindow,
                         uint32_t behaviorFlags, PresentParameters* parameters,
                         std::shared_ptr<GraphicsDevice>* device) override {
    if (device == nullptr) return gfx::kInvalidCall;
    device->reset();
    // Make needs a pointer to a shared_ptr of the concrete type, which does not convert to the
    // interface's, so the device passes through this local.
    std::shared_ptr<SoftwareDevice> made;
    GfxResult r = Make(adapter, deviceType, focusWindow, behaviorFlags, parameters, false, &made);
    if (r >= 0) *device = std::move(made);
    return r;
  }

  GfxResult CreateDeviceEx(uint32_t adapter, uint32_t deviceType, WindowHandle focusWindow,
                           uint32_t behaviorFlags, PresentParameters* parameters,
                           std::shared_ptr<GraphicsDeviceEx>* device) override {
    if (device == nullptr) return gfx::kInvalidCall;
    device->reset();
    if (!extended_) return gfx::kInvalidCall;
    std::shared_ptr<SoftwareDevice> made;
    GfxResult r = Make(adapter, deviceType, focusWindow, behaviorFlags, parameters, true, &made);
    if (r >= 0) *device = std::move(made);
    return r;
  }

 private:
  // Checks the arguments first, then the window and adapter state under the lock, and makes the
  // device last. `parameters` is written only on success, so a caller can retry with its values
  // unchanged.
  GfxResult Make(uint32_t adapter, uint32_t deviceType, WindowHandle focusWindow,
                 uint32_t behaviorFlags, PresentParameters* parameters, bool extended,
                 std::shared_ptr<SoftwareDevice>* device) {
    if (adapter >= adapters_.size() || parameters == nullptr) return gfx::kInvalidCall;
    if (deviceType != gfx::kDeviceHal || !parameters->windowed) return gfx::kNotAvailable;
    const SoftwareAdapter& a = adapters_[adapter];
    constexpr uint32_t kProcessing =
        gfx::kCreateHardwareVertexProcessing | gfx::kCreateSoftwareVertexProcessing;
    uint32_t processing = behaviorFlags & kProcessing;
    // Exactly one of the two vertex processing flags must be set; neither and both are refused.
    // Other behaviour flags are kept in the creation parameters without a check.
    if (processing == 0 || processing == kProcessing) return gfx::kInvalidCall;
    if (processing == gfx::kCreateHardwareVertexProcessing && !a.hardwareTransformAndLight) {
      return gfx::kNotAvailable;
    }
    if (parameters->swapEffect < gfx::kSwapEffectDiscard || parameters->swapEffect > 3 ||
        parameters->backBufferCount > kMaxBackBuffers) {
      return gfx::kInvalidCall;
    }
    uint32_t format = parameters->backBufferFormat == gfx::kFormatUnknown
                          ? gfx::kFormatX8R8G8B8
                          : parameters->backBufferFormat;
    if (!IsFourByteFormat(format)) return gfx::kInvalidCall;
    if (Contains(a.refusedFormats, format)) return gfx::kNotAvailable;

    uint64_t id = 0, failures = 0;
    {
      Layer& layer = TheLayer();
      std::lock_guard<std::mutex> guard(layer.lock);
      // The handle is only looked up, not followed, so one whose window has been closed is refused
      // without touching freed memory.
      if (focusWindow == nullptr || layer.windows.count(focusWindow) == 0) {
        return gfx::kInvalidCall;
      }
      AdapterRuntime& rt = RuntimeLocked(layer, adapter);
      if (rt.state < 0) return rt.state;
      id = layer.nextDeviceId++;
      // Read under the same lock as the state, so a failure set right afterwards changes the count
      // and reaches this device too.
      failures = rt.failures;
      ++layer.stats.devicesMade;
      // Counted before the object exists. If the back buffer cannot be made, the device's
      // destructor takes this back, while devicesMade keeps the attempt.
      ++layer.stats.liveDevices;
    }
    CreationParameters creation{adapter, deviceType, focusWindow, behaviorFlags, extended};
    auto made = std::make_shared<SoftwareDevice>(id, creation, a, failures);
    if (GfxResult r = made->MakeBackBuffer(format); r < 0) return r;
    // Windowed devices report what they made, as Direct3D does.
    parameters->backBufferFormat = format;
    if (parameters->backBufferWidth == 0) parameters->backBufferWidth = 1;
    if (parameters->backBufferHeight == 0) parameters->backBufferHeight = 1;
    if (parameters->backBufferCount == 0) parameters->backBufferCount = 1;
    *device = std::move(made);
    return gfx::kOk;
  }

  const std::vector<SoftwareAdapter> adapters_;
  const bool extended_;
};

// Works from the configuration copied at load time. Failure states and forced results are still
// read from the layer, so changing those also affects objects made through an older library.
class SoftwareLibrary final : public GraphicsLibrary {
 public:
  SoftwareLibrary(const SoftwareGraphicsConfig& config) : config_(config) {}

  bool HasCreateEx() const override { return config_.hasEx; }

  std::shared_ptr<Graphics> Create(uint32_t sdkVersion) override {
    if (sdkVersion != gfx::kSdkVersion || !config_.createSucceeds) return nullptr;
    return std::make_shared<SoftwareGraphicsObject>(config_.adapters, false);
  }

  GfxResult CreateEx(uint32_t sdkVersion, std::shared_ptr<GraphicsEx>* graphics) override {
    if (graphics == nullptr) return gfx::kInvalidCall;
    graphics->reset();
    // A missing extended entry point is reported before a wrong SDK version, so without it the
    // answer is kNotAvailable for any version.
    if (!config_.hasEx || !config_.createSucceeds) return gfx::kNotAvailable;
    if (sdkVersion != gfx::kSdkVersion) return gfx::kInvalidCall;
    *graphics = std::make_shared<SoftwareGraphicsObject>(config_.adapters, true);
    return gfx::kOk;
  }

 private:
  const SoftwareGraphicsConfig config_;  // as it was when the library was loaded
};

// The number must fill the whole text: "12x" stops at the x and fails, as does an empty text.
// `*value` is written only on success.
bool ParseNumber(std::string_view text, int64_t min, int64_t max, int64_t* value) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return false;
  *value = v;
  return true;
}

// Comma-separated numbers; an empty text is an empty list.
bool ParseNumbers(std::string_view text, int64_t min, int64_t max, std::vector<int64_t>* values) {
  values->clear();
  while (!text.empty()) {
    size_t comma = text.find(',');
    int64_t v = 0;
    // For "1,2" the first pass takes "1" and leaves "2"; the second finds no comma, takes the rest
    // and ends the loop. On failure the list may hold the numbers read so far.
    if (!ParseNumber(text.substr(0, comma), min, max, &v)) return false;
    values->push_back(v);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    if (text.empty()) return false;  // a trailing comma
  }
  return true;
}

}  // namespace

// Removes the name before freeing the object, so the name can be registered again. The count drops
// only if the name was still in the set.
void WindowClassCloser::operator()(WindowClassObject* windowClass) const {
  {
    Layer& layer = TheLayer();
    std::lock_guard<std::mutex> guard(layer.lock);
    if (layer.classes.erase(windowClass->name) > 0) --layer.stats.registeredClasses;
  }
  delete windowClass;
}

void WindowCloser::operator()(WindowObject* window) const {
  {
    Layer& layer = TheLayer();
    std::lock_guard<std::mutex> guard(layer.lock);
    // The handle leaves the set before the memory is freed, so a device being created at the same
    // time cannot find a window that is already gone.
    if (layer.windows.erase(window) > 0) --layer.stats.liveWindows;
  }
  delete window;
}

UniqueWindowClass RegisterWindowClass(const std::string& name, uint32_t classStyle) {
  // Held with the default deleter until it is registered: WindowClassCloser takes the layer's
  // lock, so running it on the early return below would deadlock.
  auto made = std::make_unique<WindowClassObject>(WindowClassObject{name, classStyle});
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  EnsureConfiguredLocked(layer);
  if (name.empty() || !layer.config.windowClassesAccepted || layer.classes.count(name) > 0) {
    return nullptr;
  }
  layer.classes.insert(name);
  ++layer.stats.registeredClasses;
  return UniqueWindowClass(made.release());
}

// Needs a class that is still registered, and returns null otherwise or for a negative size. The
// position is ignored and the size is not stored.
UniqueWindow CreateHiddenWindow(const WindowClassObject& windowClass, const std::string& title,
                                uint32_t style, int32_t, int32_t, int32_t width, int32_t height) {
  if (width < 0 || height < 0) return nullptr;
  auto made = std::make_unique<WindowObject>(WindowObject{windowClass.name, title, style});
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  if (layer.classes.count(windowClass.name) == 0) return nullptr;
  layer.windows.insert(made.get());
  ++layer.stats.liveWindows;
  return UniqueWindow(made.release());
}

MonitorHandle MonitorFromPoint(int32_t x, int32_t y) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  EnsureConfiguredLocked(layer);
  const std::vector<SoftwareAdapter>& adapters = layer.config.adapters;
  for (size_t i = 0; i < adapters.size(); ++i) {
    const ScreenRect& r = adapters[i].monitor;
    // Left and top edges belong to the rectangle, right and bottom do not. With screens covering x
    // from 0 to 1920 and from 1920 to 3200, the point x = 1920 lies on the second.
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return MonitorOf(adapters, i);
  }
  return 0;
}

std::unique_ptr<GraphicsLibrary> LoadGraphicsLibrary() {
  SoftwareGraphicsConfig config;
  {
    Layer& layer = TheLayer();
    std::lock_guard<std::mutex> guard(layer.lock);
    EnsureConfiguredLocked(layer);
    if (!layer.config.libraryPresent) return nullptr;
    // Copied under the lock, so ConfigureSoftwareGraphics can replace the layer's configuration
    // later without changing a library already loaded.
    config = layer.config;
    ++layer.stats.librariesLoaded;
  }
  return std::make_unique<SoftwareLibrary>(config);
}

// Reads words separated by spaces or semicolons, such as "no9ex samples=2,4". Everything goes into
// a local configuration first, so `*config` is untouched when a word is refused, and `*error` is
// written only then.
bool ParseSoftwareGraphicsConfig(std::string_view text, SoftwareGraphicsConfig* config,
                                 std::string* error) {
  SoftwareGraphicsConfig c;
  // These settings belong to adapters, and monitors= replaces the adapter list. They are gathered
  // here and applied after the loop, so the order of words makes no difference.
  bool softwareTnl = false;
  std::vector<int64_t> refused;
  // Optional, because an empty "samples=" removes all multisample types while leaving the word out
  // keeps each adapter's defaults.
  std::optional<std::vector<int64_t>> samples;
  std::vector<ScreenRect> monitors;
  bool haveMonitors = false;
  constexpr int64_t kCoordinate = 1'000'000;  // far beyond any screen, small enough to add
  while (!text.empty()) {
    size_t end = text.find_first_of(" ;");
    std::string_view word = text.substr(0, end);
    // `word` still views the original characters, so moving the start of `text` forward does not
    // affect it.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (word.empty()) continue;
    size_t eq = word.find('=');
    std::string_view name = word.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : word.substr(eq + 1);
    bool hasValue = eq != std::string_view::npos;
    auto fail = [&](const std::string& why) {
      *error = "ZELVO_GRAPHICS: " + why;
      return false;
    };
    if (!hasValue && name == "absent") {
      c.libraryPresent = false;
    } else if (!hasValue && name == "no9ex") {
      c.hasEx = false;
    } else if (!hasValue && name == "nocreate") {
      c.createSucceeds = false;
    } else if (!hasValue && name == "noclass") {
      c.windowClassesAccepted = false;
    } else if (!hasValue && name == "software-tnl") {
      softwareTnl = true;
    } else if (hasValue && name == "device") {
      if (value == "ok") {
        c.deviceState = gfx::kOk;
      } else if (value == "occluded") {
        c.deviceState = gfx::kPresentOccluded;
      } else if (value == "lost") {
        c.deviceState = gfx::kDeviceLost;
      } else if (value == "removed") {
        c.deviceState = gfx::kDeviceRemoved;
      } else if (value == "hung") {
        c.deviceState = gfx::kDeviceHung;
      } else {
        return fail("device= takes ok, occluded, lost, removed or hung, not \"" +
                    std::string(value) + "\"");
      }
    } else if (hasValue && name == "monitors") {
      haveMonitors = true;
      monitors.clear();
      while (!value.empty()) {
        size_t slash = value.find('/');
        std::vector<int64_t> n;
        if (!ParseNumbers(value.substr(0, slash), -kCoordinate, kCoordinate, &n) || n.size() != 4 ||
            n[2] <= 0 || n[3] <= 0) {
          return fail("monitors= takes X,Y,W,H rectangles with W and H above 0, joined by /");
        }
        // Width and height become right and bottom edges: "1920,0,1280,1024" is stored as left
        // 1920, top 0, right 3200, bottom 1024.
        monitors.push_back(ScreenRect{static_cast<int32_t>(n[0]), static_cast<int32_t>(n[1]),
                                      static_cast<int32_t>(n[0] + n[2]),
                                      static_cast<int32_t>(n[1] + n[3])});
        if (slash == std::string_view::npos) break;
        value.remove_prefix(slash + 1);
        if (value.empty()) return fail("monitors= ends with /");
      }
      // Catches "monitors=" with nothing after it, where the loop above does not run at all.
      if (monitors.empty()) return fail("monitors= needs at least one rectangle");
    } else if (hasValue && name == "refuse-format") {
      if (!ParseNumbers(value, 0, UINT32_MAX, &refused) || refused.empty()) {
        return fail("refuse-format= takes format numbers joined by commas");
      }
    } else if (hasValue && name == "samples") {
      std::vector<int64_t> n;
      if (!ParseNumbers(value, 1, 16, &n)) {
        return fail("samples= takes multisample types 1..16 joined by commas");
      }
      samples = n;
    } else {
      return fail("unknown setting \"" + std::string(word) + "\"");
    }
  }
  if (haveMonitors) {
    c.adapters.clear();
    // One adapter per rectangle. Repeating a rectangle gives two adapters on one monitor, which
    // MonitorOf maps to the same handle.
    for (const ScreenRect& r : monitors) {
      SoftwareAdapter a;
      a.monitor = r;
      c.adapters.push_back(a);
    }
  }
  for (SoftwareAdapter& a : c.adapters) {
    a.hardwareTransformAndLight = !softwareTnl;
    for (int64_t f : refused) a.refusedFormats.push_back(static_cast<uint32_t>(f));
    if (samples) {
      a.multisampleTypes.clear();
      for (int64_t s : *samples) a.multisampleTypes.push_back(static_cast<uint32_t>(s));
    }
  }
  *config = c;
  return true;
}

// Marks the layer as configured, so a call before first use keeps ZELVO_GRAPHICS from being read
// at all.
void ConfigureSoftwareGraphics(const SoftwareGraphicsConfig& config) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  ApplyConfigLocked(layer, config);
}

void SetSoftwareDeviceState(uint32_t adapter, GfxResult state) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  EnsureConfiguredLocked(layer);
  AdapterRuntime& rt = RuntimeLocked(layer, adapter);
  // Going back to a non-negative state leaves the failure count alone. New devices can then be
  // made, but those that saw the failure stay failed.
  rt.state = state;
  if (state < 0) {
    ++rt.failures;
    rt.lastFailure = state;
  }
}

void SetSoftwareCallResult(GraphicsCall call, GfxResult result) {
  if (call >= GraphicsCall::kCount) return;
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  // Must come before the store: configuring on first use fills the table with kOk and would wipe
  // out a result set earlier.
  EnsureConfiguredLocked(layer);
  layer.callResults[static_cast<size_t>(call)] = result;
}

GraphicsStatistics SoftwareGraphicsStatistics() {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  // Returns a copy taken under the lock, so the counters in it belong to one moment.
  return layer.stats;
}

}  // namespace zelvo::platform
