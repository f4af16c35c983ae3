/*
 * Reads the virtual video4linux entries from sysfs and picks one by its label. No state is kept
 * between calls: each listing reads the folder anew, so a caller that waits for a device to appear
 * has to list again and search the fresh result. The lookup stops at its first match, which is the
 * lowest number only because the listing comes sorted.
 */
#include "outputs/v4l2loopback/LoopbackDevices.h"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <memory>

namespace zelvo::devices {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// The N of "videoN"; -1 for any other name ("v4l-subdev0", "video", "video1a").
int VideoNumber(const std::string& name) {
  constexpr std::string_view kPrefix = "video";
  if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) return -1;
  int number = -1;
  const char* begin = name.data() + kPrefix.size();
  const char* end = name.data() + name.size();
  auto [at, error] = std::from_chars(begin, end, number);
  // The signed parse accepts a minus, so "video-3" gives -3 and is refused by the range test;
  // digits too large for an int set the error.
  return error == std::errc() && at == end && number >= 0 ? number : -1;
}

std::string Joined(const std::string& root, const std::string& path) {
  // Every path passed in starts with a slash, so "/tmp/r/" and "/tmp/r" both give
  // "/tmp/r/dev/video0".
  if (root.empty() || root == "/") return path;
  return (root.back() == '/' ? root.substr(0, root.size() - 1) : root) + path;
}

}  // namespace

std::vector<VideoNode> ListVideoNodes(const std::string& root) {
  std::vector<VideoNode> nodes;
  std::string folder = Joined(root, "/sys/devices/virtual/video4linux");
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) return nodes;
  while (dirent* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    int number = VideoNumber(name);
    if (number < 0) continue;
    std::ifstream in(folder + "/" + name + "/name");
    std::string label;
    // An entry can vanish between readdir and this open; it is skipped, as is one with an empty
    // name file.
    if (!in || !std::getline(in, label)) continue;
    nodes.push_back({number, label, Joined(root, "/dev/" + name)});
  }
  std::sort(nodes.begin(), nodes.end(),
            [](const VideoNode& a, const VideoNode& b) { return a.number < b.number; });
  return nodes;
}

std::string FindVideoNode(const std::vector<VideoNode>& nodes, const std::string& label) {
  for (const VideoNode& node : nodes) {
    if (node.label == label) return node.path;
  }
  return {};
}

}  // namespace zelvo::devices
