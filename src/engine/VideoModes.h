// The video modes a phone offers and the choice of the one to ask it for:
// a fixed resolution chosen by the host, or automatically what the camera's
// readers want.
#pragma once

#include <cstdint>
#include <vector>

namespace zelvo::engine {

struct VideoMode {
  uint32_t width = 0;
  uint32_t height = 0;
  float fps = 0.0f;
  friend bool operator==(const VideoMode&, const VideoMode&) = default;
};

inline constexpr VideoMode kDefaultMode{640, 480, 30.0f};

// The resolution of a fixed format index 1..8; false for every other index
// (automatic).
bool FixedFormat(int32_t formatIndex, uint32_t* width, uint32_t* height);

// The modes of a phone's hello (type 0x0A): the records with an accepted
// resolution, in message order, then sorted by area; the default mode when
// none is accepted. Records beyond the message's end are not read.
std::vector<VideoMode> ModesFromHello(const uint8_t* message, int32_t length);

// The camera's current format as the choice sees it.
struct WantedFormat {
  int32_t width;
  int32_t height;  // sign ignored
  float fps;
};

// The mode to ask for: the smallest offered mode at least as large as the
// target with a matching aspect, else the largest with a matching aspect,
// widening the aspect tolerance step by step; then the frame rate refinement.
VideoMode ChooseMode(int32_t formatIndex, const std::vector<VideoMode>& modes,
                     const WantedFormat& current);

// What the camera can offer its readers while a phone with `phoneModes` is
// linked: every mode the phone offers, and every smaller size of the fixed
// table at each of the phone's rates that the automatic choice serves from a
// mode at least that large, of the same aspect and at that rate (the
// picture is then scaled down on its way to the camera). Smallest first;
// among equal sizes, in the order of the phone's modes.
std::vector<VideoMode> CameraModes(const std::vector<VideoMode>& phoneModes);

}  // namespace zelvo::engine
