// Every place the engine records a failure in the error trail, by name. A
// site's code and number go to the phone in its error report as
// "we:<code>:<number>" (some with a detail after the code, "we:so.<error>:214"),
// and are read there: they are a wire contract. Never change, reuse or
// renumber one; a new failure gets a new number. Each code names a part of
// the engine: "mc" discovery, "ob"/"qc" the engine, "sd" video decoding,
// "s" the camera output, "so" the phone's connection.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelvo::trail {

struct Site {
  const char* code;
  int32_t number;
};

constexpr bool operator==(const Site& a, const Site& b) {
  return a.number == b.number && std::string_view(a.code) == std::string_view(b.code);
}

namespace site {

// Discovery.
inline constexpr Site kAdbNoPipe{"mc", 77};              // no pipe for adb's output
inline constexpr Site kAdbNotStarted{"mc", 94};          // adb did not start; detail: the error
inline constexpr Site kMulticastBindIpv4{"mc", 119};     // the IPv4 announcement port is taken
inline constexpr Site kMulticastBindIpv6{"mc", 181};     // the IPv6 announcement port is taken
inline constexpr Site kDnsSdNotAPhone{"mc", 483};        // a resolved service names no phone
inline constexpr Site kSystemDnsSdNotAPhone{"mc", 519};  // a system-found instance names no phone
inline constexpr Site kSystemBrowseFailed{"mc", 629};    // the system's DNS-SD browse failed
inline constexpr Site kSystemResolveRefused{"mc", 646};  // the system would not start a resolve

// The engine.
inline constexpr Site kNoPictureFrame{"ob", 16};         // no memory for a decoded picture
inline constexpr Site kAddressWatchRefused{"qc", 73};    // address changes cannot be watched
inline constexpr Site kFormatRequestNotSent{"qc", 403};  // the phone did not get a format request

// Video decoding.
inline constexpr Site kVideoRingFull{"sd", 86};           // a packet bigger than the ring's room
inline constexpr Site kDecoderSendAgain{"sd", 132};       // the decoder takes no packet now
inline constexpr Site kDecoderSendEnded{"sd", 134};       // the decoder was flushed
inline constexpr Site kDecoderSendInvalid{"sd", 136};     // the decoder is not open
inline constexpr Site kDecoderSendNoMemory{"sd", 138};    // no memory to queue the packet
inline constexpr Site kDecoderSendFailed{"sd", 142};      // any other refusal of a packet
inline constexpr Site kDecoderReceiveEnded{"sd", 157};    // no picture: the decoder was flushed
inline constexpr Site kDecoderReceiveInvalid{"sd", 159};  // no picture: the decoder is not open
inline constexpr Site kDecoderReceiveFailed{"sd", 161};   // no picture, any other error

// The camera output and the device service.
inline constexpr Site kNoMicrophone{
    "s", 187};  // no microphone device for the camera (or no such camera)
inline constexpr Site kMicrophoneSilent{"s", 197};   // the microphone did not answer its query
inline constexpr Site kNoCamera{"s", 208};           // no camera device of that number
inline constexpr Site kCameraSilent{"s", 219};       // the camera did not answer its query
inline constexpr Site kDevicesNotReady{"s", 234};    // unknown generation, or not both devices on
inline constexpr Site kPumpFrameLock{"s", 382};      // the frame pump did not get the frame lock
inline constexpr Site kProducerFrameLock{"s", 412};  // a picture found the frame lock held
inline constexpr Site kFormatFrameLock{"s", 524};    // a new format found the frame lock held

// The phone's connection.
inline constexpr Site kSocketOptions{"so", 92};  // a new socket refused no-delay or non-blocking
inline constexpr Site kSendStalled{"so", 155};   // a send moved no byte
inline constexpr Site kUsbmuxOverLong{
    "so", 177};  // over usbmuxd: a message longer than any; detail: length.type
inline constexpr Site kTcpOverLong{
    "so", 196};  // over TCP: a message longer than any; detail: length.type
inline constexpr Site kReceiveWaitFailed{"so", 214};  // waiting for bytes failed; detail: the error

}  // namespace site

// Every site above, for the test that keeps them distinct.
inline constexpr Site kAllSites[] = {
    site::kAdbNoPipe,
    site::kAdbNotStarted,
    site::kMulticastBindIpv4,
    site::kMulticastBindIpv6,
    site::kDnsSdNotAPhone,
    site::kSystemDnsSdNotAPhone,
    site::kSystemBrowseFailed,
    site::kSystemResolveRefused,
    site::kNoPictureFrame,
    site::kAddressWatchRefused,
    site::kFormatRequestNotSent,
    site::kVideoRingFull,
    site::kDecoderSendAgain,
    site::kDecoderSendEnded,
    site::kDecoderSendInvalid,
    site::kDecoderSendNoMemory,
    site::kDecoderSendFailed,
    site::kDecoderReceiveEnded,
    site::kDecoderReceiveInvalid,
    site::kDecoderReceiveFailed,
    site::kNoMicrophone,
    site::kMicrophoneSilent,
    site::kNoCamera,
    site::kCameraSilent,
    site::kDevicesNotReady,
    site::kPumpFrameLock,
    site::kProducerFrameLock,
    site::kFormatFrameLock,
    site::kSocketOptions,
    site::kSendStalled,
    site::kUsbmuxOverLong,
    site::kTcpOverLong,
    site::kReceiveWaitFailed,
};

}  // namespace zelvo::trail
