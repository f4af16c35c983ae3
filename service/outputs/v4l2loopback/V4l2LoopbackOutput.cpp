#include "outputs/v4l2loopback/V4l2LoopbackOutput.h"

#include <cstdio>

#include "outputs/v4l2loopback/LoopbackDevices.h"
#include "outputs/v4l2loopback/LoopbackPicture.h"
#include "outputs/v4l2loopback/LoopbackWriter.h"

namespace zelvo::devices {
namespace {

constexpr auto kScanInterval = std::chrono::seconds(1);

void Say(const std::string& line) {
  fprintf(stderr, "zelvo-devices: v4l2loopback: %s\n", line.c_str());
}

const char* PixelName(PictureLayout::Pixel pixel) {
  return pixel == PictureLayout::Pixel::kYuy2 ? "yuyv" : "i420";
}

}  // namespace

struct V4l2LoopbackOutput::Device {
  int index = 0;
  CameraDevice* camera = nullptr;
  std::string label;  // the camera's name, which the device carries
  // The output's thread alone:
  LoopbackWriter writer;
  LoopbackPicture picture;
  Clock::time_point next;  // when the next frame is due
  std::string lastFault;   // told once; cleared once a frame is written again
  std::string lastOpened;  // the "is /dev/videoN" line told; cleared when it goes missing
  // Guarded by the output's mutex_ (written by the thread, read by status):
  const char* state = "missing";  // "missing", "writing" or "failed"
  std::string node;               // the device node found by label
  LoopbackFormat format;          // what the device has; valid while writing
  std::string error;              // the last fault, empty while writing
  uint64_t writes = 0, failedWrites = 0, conversions = 0;
};

V4l2LoopbackOutput::V4l2LoopbackOutput(DeviceSet& devices, const LoopbackFormat& format,
                                       std::string root)
    : devices_(devices), format_(format), root_(std::move(root)) {
  for (int i = 0; i < kDeviceCount; ++i) {
    if (!devices_.cameras[i]) continue;
    auto device = std::make_unique<Device>();
    device->index = i;
    device->camera = devices_.cameras[i].get();
    device->label = CameraName(i);
    cameras_[i] = std::move(device);
  }
}

V4l2LoopbackOutput::~V4l2LoopbackOutput() {
  Stop();
}

bool V4l2LoopbackOutput::Start(std::string* error) {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    *error = std::string("cannot start the v4l2loopback thread: ") + e.what();
    return false;
  }
  return true;
}

void V4l2LoopbackOutput::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // The readers of the devices see them end; the cameras ask for nothing more.
  for (auto& device : cameras_) {
    if (!device || !device->writer.IsOpen()) continue;
    device->writer.Close();
    device->camera->SetOutputWant(kWantSlot, std::nullopt);
  }
}

void V4l2LoopbackOutput::Run() {
  Clock::time_point nextScan = Clock::now();
  std::unique_lock lock(mutex_);
  while (!stop_) {
    lock.unlock();
    if (Clock::now() >= nextScan) {
      Scan();
      nextScan = Clock::now() + kScanInterval;
    }
    Clock::time_point wakeAt = nextScan;
    for (auto& device : cameras_) {
      if (!device || !device->writer.IsOpen()) continue;
      Clock::time_point now = Clock::now();
      if (now >= device->next) {
        WriteFrame(*device);
        auto period = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / static_cast<double>(device->format.fps)));
        device->next += period;
        // Behind by more than a frame (a slow conversion, a stopped clock):
        // the rate starts over from now instead of catching up in a burst.
        if (device->next < now) device->next = now + period;
      }
      if (device->writer.IsOpen() && device->next < wakeAt) wakeAt = device->next;
    }
    lock.lock();
    wake_.wait_until(lock, wakeAt, [this] { return stop_; });
  }
}

void V4l2LoopbackOutput::Scan() {
  std::vector<VideoNode> nodes;
  bool listed = false;
  std::string missing;
  for (auto& slot : cameras_) {
    if (!slot || slot->writer.IsOpen()) continue;
    Device& device = *slot;
    if (!listed) nodes = ListVideoNodes(root_);
    listed = true;
    std::string node = FindVideoNode(nodes, device.label);
    if (node.empty()) {
      missing += (missing.empty() ? "\"" : ", \"") + device.label + "\"";
      device.lastOpened.clear();
      std::lock_guard lock(mutex_);
      device.state = "missing";
      device.node.clear();
      device.error = "no device labelled \"" + device.label + "\"";
      continue;
    }
    LoopbackFormat actual;
    std::string why;
    if (!device.writer.Open(node, format_, &actual, &why)) {
      std::string fault = device.label + " (" + node + "): " + why;
      if (fault != device.lastFault) Say(fault + "; trying again every second");
      device.lastFault = fault;
      std::lock_guard lock(mutex_);
      device.state = "failed";
      device.node = node;
      device.error = why;
      continue;
    }
    std::string line = device.label + " is " + node + ", written in " + actual.ToString();
    if (!(actual == format_)) {
      line += " (not " + format_.ToString() +
              ": a reader holds it in that format, which it keeps until no program has it open)";
    }
    if (line != device.lastOpened) Say(line);
    device.lastOpened = line;
    device.next = Clock::now();
    device.camera->SetOutputWant(kWantSlot, actual.DriverFormat());
    std::lock_guard lock(mutex_);
    device.state = "writing";
    device.node = node;
    device.format = actual;
    device.error.clear();
  }
  // The module missing, or loaded without the labels: one line while the
  // set of missing devices stays the same.
  std::string line;
  if (!missing.empty()) {
    line = "no device labelled " + missing +
           " (is the v4l2loopback module loaded with zelvo-v4l2loopback.conf?); looking for it "
           "every second";
  }
  if (!line.empty() && line != missingLine_) Say(line);
  missingLine_ = line;
}

void V4l2LoopbackOutput::WriteFrame(Device& device) {
  const uint8_t* bytes;
  {
    // The frame is converted and let go at once; the picture keeps it.
    std::shared_ptr<const CameraFrame> frame =
        device.camera->WaitForFrame(0, std::chrono::milliseconds(0));
    bytes = device.picture.Update(frame.get(), device.format);
  }
  std::string why;
  bool written = device.writer.Write(bytes, device.format.FrameBytes(), &why);
  {
    std::lock_guard lock(mutex_);
    if (device.picture.LastConverted()) ++device.conversions;
    ++(written ? device.writes : device.failedWrites);
  }
  if (!written) {
    Lost(device, why);
  } else if (!device.lastFault.empty()) {
    Say(device.label + " (" + device.node + "): written again");
    device.lastFault.clear();
  }
}

void V4l2LoopbackOutput::Lost(Device& device, const std::string& why) {
  std::string fault = device.label + " (" + device.node + "): " + why;
  if (fault != device.lastFault) Say(fault + "; closed it, looking for it again every second");
  device.lastFault = fault;
  device.writer.Close();
  device.camera->SetOutputWant(kWantSlot, std::nullopt);
  std::lock_guard lock(mutex_);
  device.state = "failed";
  device.error = why;
}

nlohmann::json V4l2LoopbackOutput::DeviceStatus(bool camera, int index) {
  if (!camera || index < 0 || index >= kDeviceCount || !cameras_[index]) return nullptr;
  const Device& device = *cameras_[index];
  std::lock_guard lock(mutex_);
  nlohmann::json status = {{"label", device.label},
                           {"state", device.state},
                           {"writes", device.writes},
                           {"failedWrites", device.failedWrites},
                           {"conversions", device.conversions}};
  if (!device.node.empty()) status["node"] = device.node;
  if (!device.error.empty()) status["error"] = device.error;
  if (std::string(device.state) == "writing") {
    status["format"] = {{"pixel", PixelName(device.format.pixel)},
                        {"width", device.format.width},
                        {"height", device.format.height},
                        {"fps", device.format.fps},
                        {"frameBytes", device.format.FrameBytes()}};
  }
  return status;
}

}  // namespace zelvo::devices
