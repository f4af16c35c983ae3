/*
 * Opens a v4l2loopback device for output, settles the format with it and pushes frames through
 * write(). Open works on a local descriptor and hands it to the member only after the last step,
 * so every early return closes the device. Write depends on that member, and its size has to come
 * from the format Open gave back, which may differ from the one asked for.
 */
#include "outputs/v4l2loopback/LoopbackWriter.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelvo::devices {
namespace {

int Ioctl(int fd, unsigned long request, void* argument) {
  int result;
  do {
    result = ioctl(fd, request, argument);
  } while (result < 0 && errno == EINTR);
  return result;
}

// Call it straight after the failing step: a later library call may overwrite errno.
std::string Failed(const char* step) {
  return std::string(step) + ": " + strerror(errno);
}

std::string FourCcText(uint32_t fourcc) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    // The first character sits in the lowest byte: 0x56595559 reads as "YUYV". Unprintable bytes
    // show as '?', which keeps the error line readable.
    char c = static_cast<char>((fourcc >> (8 * i)) & 0xff);
    text += c >= 32 && c < 127 ? c : '?';
  }
  return text;
}

}  // namespace

bool LoopbackWriter::Open(const std::string& path, const LoopbackFormat& wanted,
                          LoopbackFormat* actual, std::string* error) {
  // An earlier device is let go before anything else, so a failed Open leaves the writer closed
  // even if it was open before.
  fd_.reset();
  // Non-blocking: a write never waits for a reader.
  UniqueFd fd(Fd(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)));
  if (!fd) {
    *error = Failed("open");
    return false;
  }
  int f = fd.get().value;

  v4l2_capability caps{};
  if (Ioctl(f, VIDIOC_QUERYCAP, &caps) < 0) {
    *error = Failed("VIDIOC_QUERYCAP");
    return false;
  }
  // The driver field is a fixed-size array, so the length is bounded in case no terminator is in
  // it.
  std::string driver(reinterpret_cast<const char*>(caps.driver),
                     strnlen(reinterpret_cast<const char*>(caps.driver), sizeof caps.driver));
  if (driver != "v4l2 loopback") {
    *error = "not a v4l2loopback device (driver \"" + driver + "\")";
    return false;
  }
  // device_caps holds this node's own abilities but is only filled in when the flag says so;
  // otherwise the general set has to do.
  uint32_t deviceCaps =
      (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
  if ((deviceCaps & V4L2_CAP_VIDEO_OUTPUT) == 0) {
    *error = "takes no output now: another program writes to it";
    return false;
  }

  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  // V4L2 takes the time per frame, not the rate: 30 fps is 1/30 of a second.
  parm.parm.output.timeperframe.numerator = 1;
  parm.parm.output.timeperframe.denominator = wanted.fps;
  if (Ioctl(f, VIDIOC_S_PARM, &parm) < 0) {
    *error = Failed("VIDIOC_S_PARM");
    return false;
  }

  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  format.fmt.pix.width = wanted.width;
  format.fmt.pix.height = wanted.height;
  format.fmt.pix.pixelformat = wanted.FourCc();
  format.fmt.pix.field = V4L2_FIELD_NONE;
  format.fmt.pix.bytesperline = wanted.Layout().stride;
  format.fmt.pix.sizeimage = static_cast<uint32_t>(wanted.FrameBytes());
  format.fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
  if (Ioctl(f, VIDIOC_S_FMT, &format) < 0) {
    *error = Failed("VIDIOC_S_FMT");
    return false;
  }
  // What the device has, whatever S_FMT answered.
  v4l2_format got{};
  got.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  if (Ioctl(f, VIDIOC_G_FMT, &got) < 0) {
    *error = Failed("VIDIOC_G_FMT");
    return false;
  }
  v4l2_streamparm gotParm{};
  gotParm.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  uint32_t fps = wanted.fps;
  // Failing to read the rate back is not fatal, the wanted one stands in. The zero test guards the
  // division, which drops fractions: 30000/1001 gives 29, and 1/2 gives 0, which FromDevice turns
  // into 30.
  if (Ioctl(f, VIDIOC_G_PARM, &gotParm) == 0 && gotParm.parm.output.timeperframe.numerator != 0) {
    fps = gotParm.parm.output.timeperframe.denominator / gotParm.parm.output.timeperframe.numerator;
  }
  std::optional<LoopbackFormat> held = LoopbackFormat::FromDevice(
      got.fmt.pix.pixelformat, got.fmt.pix.width, got.fmt.pix.height, fps);
  if (!held) {
    *error = "holds " + std::to_string(got.fmt.pix.width) + "x" +
             std::to_string(got.fmt.pix.height) + " " + FourCcText(got.fmt.pix.pixelformat) +
             ", which this service cannot write";
    return false;
  }

  int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  if (Ioctl(f, VIDIOC_STREAMON, &type) < 0) {
    *error = Failed("VIDIOC_STREAMON");
    return false;
  }
  *actual = *held;
  fd_ = std::move(fd);
  return true;
}

bool LoopbackWriter::Write(const uint8_t* bytes, size_t size, std::string* error) {
  if (!fd_) {
    *error = "not open";
    return false;
  }
  ssize_t written;
  do {
    // An interrupted write that returned -1 took no bytes, so the whole frame can be sent again.
    written = write(fd_.get().value, bytes, size);
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    *error = Failed("write");
    return false;
  }
  // The rest of a cut frame is not sent on, since a second write() would start a new frame with
  // it; the caller gets a failure instead.
  if (static_cast<size_t>(written) != size) {
    *error = "write took " + std::to_string(written) + " of " + std::to_string(size) + " bytes";
    return false;
  }
  return true;
}

}  // namespace zelvo::devices
