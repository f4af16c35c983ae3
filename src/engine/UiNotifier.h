// What an engine tells the host. Each operation raises the matching host
// callback, or does nothing while that callback is not set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelvo::engine {

struct PhoneListItem {
  std::string key;
  std::string name;
  int32_t connected = 0;

  bool operator==(const PhoneListItem&) const = default;
};

class UiNotifier {
 public:
  virtual ~UiNotifier() = default;
  virtual void OnPhoneList(const std::vector<PhoneListItem>& items) = 0;
  virtual void OnStreaming() = 0;
  virtual void OnIdle(bool failed) = 0;
  virtual void OnModesChanged() = 0;
  virtual void OnVideoSize(int32_t width, int32_t height) = 0;
  virtual void OnControl5(int32_t value) = 0;
  virtual void OnControl10(int32_t value) = 0;
  virtual void OnControl1(int32_t value) = 0;
  virtual void OnControl2(int32_t value) = 0;
  virtual void OnControl3(int32_t value) = 0;
  virtual void OnControl4(int32_t value) = 0;
  virtual void OnControl11(int32_t value) = 0;
  virtual void OnUiRelayA(int32_t a, int32_t b, int32_t c, int32_t d) = 0;
  virtual void OnUiRelayB(float a, float b, float c, int32_t d) = 0;
  virtual void OnUiRelayC(float a, float b, float c, float d) = 0;
  virtual void OnUiRelayD(int32_t a, int32_t b, int32_t c, int32_t d) = 0;
};

}  // namespace zelvo::engine
