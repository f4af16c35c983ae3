// Finds the v4l2loopback devices by the labels the module gives them
// ("Zelvo Webcam", "Zelvo Webcam #2", ...), read from
// <root>/sys/devices/virtual/video4linux/videoN/name, never by number: the
// numbers depend on which other cameras the computer has and on the order
// the modules loaded in. The device node of videoN is <root>/dev/videoN.
#pragma once

#include <string>
#include <vector>

namespace zelvo::devices {

struct VideoNode {
  int number = 0;     // N of videoN
  std::string label;  // the name file's first line
  std::string path;   // <root>/dev/videoN
};

// Every videoN under the root that has a readable name file, lowest number
// first; empty when the folder is missing (the module is not loaded). Any
// thread.
std::vector<VideoNode> ListVideoNodes(const std::string& root);

// The node of the lowest-numbered device labelled exactly `label` (case and
// every character count), or an empty string.
std::string FindVideoNode(const std::vector<VideoNode>& nodes, const std::string& label);

}  // namespace zelvo::devices
