#include "ControlRequests.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ControlChannel.h"
#include "DeviceOutput.h"
#include "SocketIo.h"

namespace zelvo::devices {
namespace {

using nlohmann::json;

constexpr int64_t kMaxWaitMs = 10 * 60 * 1000;

json FormatJson(const VideoFormat& f) {
  return {{"width", f.width}, {"height", f.height},       {"pixel", f.PixelName()},
          {"fps", f.fps},     {"interval", f.Interval()}, {"text", f.ToString()}};
}

json Failure(const std::string& error) {
  return {{"ok", false}, {"error", error}};
}

// An integer field whose value fits T. Throws (caught by the caller, which
// answers a bad request) when the field is missing, is not an integer, or is
// out of T's range: converting such a number would not give the number sent
// (and from a fraction too large for T, undefined behaviour).
template <typename T>
T Integer(const json& request, const char* field) {
  const json& value = request.at(field);
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
  } else if (value.is_number_integer()) {
    int64_t i = value.get<int64_t>();
    if (i >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
        (i < 0 ||
         static_cast<uint64_t>(i) <= static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
      return static_cast<T>(i);
    }
  }
  throw std::out_of_range(std::string(field) + " must be an integer of its range");
}

// The device a request names; null when the index is out of range or the
// device is not served. Throws (caught by the caller) when the field is not an integer.
template <typename Device>
Device* Find(std::unique_ptr<Device> (&devices)[kDeviceCount], const json& request,
             const char* field, std::string* error) {
  int index = Integer<int>(request, field);
  if (index < 0 || index >= kDeviceCount || !devices[index]) {
    *error = std::string(field) + " " + std::to_string(index) + " is not served";
    return nullptr;
  }
  return devices[index].get();
}

// Answers one request; false when the connection broke.
bool Answer(int fd, DeviceSet& devices, const json& request) {
  std::string command = request.at("cmd").get<std::string>();
  std::string error;
  if (command == "status") {
    json answer = StatusJson(devices);
    answer["ok"] = true;
    return SendMessage(fd, answer);
  }
  if (command == "set-format") {
    CameraDevice* camera = Find(devices.cameras, request, "camera", &error);
    if (camera == nullptr) return SendMessage(fd, Failure(error));
    std::string text = request.at("format").get<std::string>();
    std::optional<VideoFormat> format = VideoFormat::Parse(text);
    if (!format) return SendMessage(fd, Failure("bad format: " + text));
    camera->SetWantedFormat(*format);
    return SendMessage(fd, {{"ok", true}});
  }
  if (command == "set-control") {
    CameraDevice* camera = Find(devices.cameras, request, "camera", &error);
    if (camera == nullptr) return SendMessage(fd, Failure(error));
    int64_t on = Integer<int64_t>(request, "switch");
    if (on != 0 && on != 1) return SendMessage(fd, Failure("switch must be 0 or 1"));
    camera->SetControl(Integer<int32_t>(request, "value"), on == 1);
    return SendMessage(fd, {{"ok", true}});
  }
  if (command == "frame") {
    CameraDevice* camera = Find(devices.cameras, request, "camera", &error);
    if (camera == nullptr) return SendMessage(fd, Failure(error));
    uint32_t count = Integer<uint32_t>(request, "waitFrames");
    int64_t timeout = std::clamp<int64_t>(Integer<int64_t>(request, "timeoutMs"), 0, kMaxWaitMs);
    std::shared_ptr<const CameraFrame> frame =
        camera->WaitForFrame(count, std::chrono::milliseconds(timeout));
    if (!frame) return SendMessage(fd, Failure("no frame"));
    json answer = FormatJson(frame->format);
    answer["ok"] = true;
    answer["format"] = frame->format.ToString();
    answer["sequence"] = frame->sequence;
    return SendMessage(fd, answer, frame->Data(), frame->size);
  }
  if (command == "sound") {
    MicrophoneDevice* microphone = Find(devices.microphones, request, "microphone", &error);
    if (microphone == nullptr) return SendMessage(fd, Failure(error));
    uint64_t start = 0;
    uint32_t held = 0;
    std::vector<uint8_t> sound =
        microphone->SoundSince(Integer<uint64_t>(request, "from"), &start, &held);
    json answer = {{"ok", true}, {"start", start}, {"end", start + sound.size()}, {"held", held}};
    return SendMessage(fd, answer, sound.data(), sound.size());
  }
  return SendMessage(fd, Failure("unknown command: " + command));
}

// What each output shows of a device, each with its "name": "outputs" in
// the order of the outputs, and "output" for the first that shows it.
void AddOutputStatus(DeviceSet& devices, bool camera, int index, json* device) {
  json shown = json::array();
  for (DeviceOutput* output : devices.outputs) {
    json status = output->DeviceStatus(camera, index);
    if (status.is_null()) continue;
    status["name"] = output->Name();
    if (!device->contains("output")) (*device)["output"] = status;
    shown.push_back(std::move(status));
  }
  if (!shown.empty()) (*device)["outputs"] = std::move(shown);
}

}  // namespace

json StatusJson(DeviceSet& devices) {
  json cameras = json::array(), microphones = json::array();
  for (const auto& camera : devices.cameras) {
    if (!camera) continue;
    CameraStatus s = camera->Status();
    json modes = json::array();
    for (const CameraMode& m : s.engineModes) {
      modes.push_back({{"width", m.width}, {"height", m.height}, {"fps", m.fps}});
    }
    cameras.push_back({{"index", camera->Index()},
                       {"name", CameraName(camera->Index())},
                       {"attached", s.attached},
                       {"format", FormatJson(s.format)},
                       {"formatGeneration", s.generation},
                       {"writes", s.writes},
                       {"frames", s.frames},
                       {"bytes", s.bytes},
                       {"sharedWrites", s.sharedWrites},
                       {"standIn", s.standIn},
                       {"standInFrames", s.standInFrames},
                       {"engineModes", modes},
                       {"controlValue", s.controlValue},
                       {"controlSwitch", s.controlSwitch ? 1 : 0}});
    AddOutputStatus(devices, true, camera->Index(), &cameras.back());
  }
  for (const auto& microphone : devices.microphones) {
    if (!microphone) continue;
    MicrophoneStatus s = microphone->Status();
    microphones.push_back({{"index", microphone->Index()},
                           {"name", MicrophoneName(microphone->Index())},
                           {"attached", s.attached},
                           {"writes", s.writes},
                           {"bytes", s.bytes},
                           {"held", s.held}});
    AddOutputStatus(devices, false, microphone->Index(), &microphones.back());
  }
  std::string names;
  for (DeviceOutput* output : devices.outputs) {
    names += (names.empty() ? "" : ",") + std::string(output->Name());
  }
  return {{"output", names.empty() ? "none" : names},
          {"cameras", cameras},
          {"microphones", microphones}};
}

void ServeControlConnection(int fd, DeviceSet& devices, CallActivity* activity) {
  json request;
  std::vector<uint8_t> payload;
  while (ReceiveMessage(fd, &request, &payload, kRequestSeconds, activity)) {
    bool sent = false;
    try {
      sent = Answer(fd, devices, request);
    } catch (const std::exception& e) {
      // A missing or mistyped field, or memory running out for a frame.
      sent = SendMessage(fd, Failure(std::string("bad request: ") + e.what()));
    }
    if (!sent) return;
    if (activity != nullptr) activity->answered.fetch_add(1, std::memory_order_acq_rel);
  }
}

}  // namespace zelvo::devices
