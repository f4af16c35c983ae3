#!/usr/bin/env python3
"""Writes the hand-made seeds of the fuzz harnesses into <name>-corpus/.

Each seed is a valid (or deliberately borderline) input, written out here
field by field so that the bytes can be read; the fuzzers start from them.
Seeds that runs found are kept beside these under their SHA-1 names, and
regression inputs of fixed faults as regression-<what>. Run it from anywhere:
    tests/fuzz/make-corpus.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def i32(v):
    return struct.pack("<i", v)


def f32(v):
    return struct.pack("<f", v)


def header(kind, length):
    """The header word: length in bits 0-23, type in bits 24-31."""
    return u32(kind << 24 | (length & 0xFFFFFF))


def message(kind, body=b""):
    return header(kind, 4 + len(body)) + body


PHONE_ID = bytes(range(0x10, 0x20))  # 16 opaque bytes


def announcement(kind=2, name=b"Pixel 7", phone_id=PHONE_ID, msg_type=1, length=280):
    """Type 0x01, 280 bytes: id at 4, kind at 20, a uint16 at 22, name (256) at 24."""
    body = phone_id + u16(kind) + u16(0) + name.ljust(256, b"\0")[:256]
    return header(msg_type, length) + body


def hello(modes, word4=1, count=None):
    """Type 0x0A: uint32 at 4, count at 8, then {width, height, fps} records."""
    body = u32(word4) + u32(len(modes) if count is None else count)
    for w, h, fps in modes:
        body += u32(w) + u32(h) + f32(fps)
    return message(0x0A, body)


OPUS_SILENCE = bytes([0xF8, 0xFF, 0xFE])  # one 20 ms CELT frame of silence


def write(name, seeds):
    folder = os.path.join(HERE, name + "-corpus")
    os.makedirs(folder, exist_ok=True)
    for seed_name, data in seeds.items():
        with open(os.path.join(folder, seed_name), "wb") as f:
            f.write(data)


# Link: 2 bytes that pick the read sizes (low 6 bits + 1 = the largest read;
# 0 = whole asks), then the bytes of one connection.
write("link", {
    "opening-exchange": b"\x00\x00"
        + announcement()                                    # the phone names itself
        + hello([(1280, 720, 30.0), (1920, 1080, 30.0)])    # its modes
        + message(0x08, f32(1.5) + bytes([0, 0, 0, 1, 0x65]))  # VideoPacket: stamp, H.264
        + message(0x07, f32(1.5) + OPUS_SILENCE)            # AudioPacket: stamp, Opus
        + message(0x10, i32(4) + i32(-7))                   # Control 4 = -7
        + message(0x02),                                    # Goodbye
    "basic-hello-in-1-byte-reads": b"\x01\x00"
        + announcement(kind=3) + message(0x03) + message(0x08, f32(2.0)),
    "ui-relays-in-3-byte-reads": b"\x02\x00"
        + message(0x13, i32(1) + i32(2) + i32(3) + i32(4))              # UiRelayA
        + message(0x14, f32(0.5) + f32(0.25) + f32(1.0) + i32(9))      # UiRelayB
        + message(0x15, f32(1.0) + f32(2.0) + f32(3.0) + f32(4.0))     # UiRelayC
        + message(0x16, i32(-1) + i32(0) + i32(1) + i32(2)),           # UiRelayD
    "short-headers": b"\x07\x00"
        + header(0x10, 0) + header(0x10, 1) + header(0x10, 3)  # lengths 0..3: 4-byte messages
        + header(0x10, 4) + message(0x10, i32(1) + i32(2)),
    "ignored-types": b"\x05\x00"
        + message(0x05, b"x") + message(0x09, f32(1.0)) + message(0x0D) + message(0x0E, b"yz")
        + message(0x7F, b"unknown"),
    "too-short-for-their-fields": b"\x00\x00"
        + message(0x10, i32(1)) + message(0x13, i32(1)) + message(0x01, PHONE_ID)
        + message(0x08) + message(0x07),
    "over-long-header-after-hello": b"\x00\x00"
        + hello([(640, 480, 30.0)]) + header(0x08, 4000001) + b"\0" * 8,
    "largest-header": b"\x00\x00" + header(0x08, 4000000) + f32(1.0) + b"\0" * 16,
})

# Hello: 1 byte (bit 7: BasicHello; bits 0-3: fixed format 0-15; bits 4-6:
# wanted format), then the message body after its header.
write("hello", {
    "two-modes-automatic": b"\x00" + hello([(1280, 720, 30.0), (640, 480, 30.0)])[4:],
    "every-size-fixed-720p": b"\x24" + hello([
        (640, 360, 30.0), (640, 480, 30.0), (960, 540, 30.0), (1280, 720, 60.0),
        (1280, 960, 30.0), (1920, 1080, 30.0), (2560, 1440, 30.0), (3840, 2160, 30.0)])[4:],
    "count-beyond-the-message": b"\x10" + hello([(1920, 1080, 30.0)], count=1000)[4:],
    "count-zero": b"\x00" + hello([], count=0)[4:],
    "only-unaccepted-sizes": b"\x30" + hello([(800, 600, 30.0), (0, 0, 0.0)])[4:],
    "basic-hello": b"\x80",
    "basic-hello-with-body": b"\x80" + u32(12) + u32(7),
})

# Announcement: one datagram.
write("announcement", {
    "android": announcement(kind=2, name=b"Pixel 7"),
    "name-without-nul": announcement(name=b"N" * 256),
    "type-2": announcement(msg_type=2),
    "length-279": announcement(length=279),
    "length-over-280": announcement(length=300) + b"\0" * 20,
    "279-bytes": announcement()[:279],
})

# adb devices: the listing's output.
write("adb-listing", {
    "two-devices-crlf": b"List of devices attached\r\nR58M12345\tdevice\r\nemulator-5554\tdevice\r\n\r\n",
    "states-lf": b"List of devices attached\nR58M12345\tunauthorized\nABC\toffline\n"
                 b"192.168.1.5:5555\tdevice\nXYZ  device\n",
    "no-final-line-feed": b"List of devices attached\nR58M12345\tdevice",
    "state-word-glued": b"R58M12345device\n\tdevice\n device\n",
})

# DNS-SD service names (narrow; the harness also reads the bytes as UTF-16).
NAME = b"0123456789abcdef0123456789ABCDEF"
write("dnssd-name", {
    "full-name": NAME + b"._zelvowebcam._tcp.local.",
    "instance-only": NAME,
    "wide-full-name": (NAME + b"._zelvowebcam._tcp.local").decode().encode("utf-16-le"),
    "not-hex": b"0g23456789abcdef0123456789ABCDEx._zelvowebcam._tcp.local.",
    "escaped-dot": NAME[:31] + b"\\.x._zelvowebcam._tcp.local.",
})

# usbmuxd: steps of an operation byte and a handle byte (see UsbmuxdFuzz.cpp).
def event(handle, kind, conn_type, product=0x12A8):
    return bytes([0, handle, kind, conn_type]) + u32(product)


def probe(handle, result, received, reply):
    return bytes([1, handle, result & 0xFF]) + u16(received) + reply


ANNOUNCE = bytes([2, 0])
write("usbmuxd", {
    "usb-phone-found": event(1, 1, 1) + probe(1, 0, 280, announcement(kind=1)) + ANNOUNCE,
    "network-phone-then-removed": event(2, 1, 2) + probe(2, 0, 280, announcement(kind=1))
        + ANNOUNCE + event(2, 2, 2) + ANNOUNCE,
    "short-and-failed-probes": event(3, 1, 1) + probe(3, 0, 279, announcement(kind=1))
        + probe(3, -110 & 0xFF, 280, announcement(kind=1)) + ANNOUNCE
        + probe(3, 0, 280, announcement(kind=0)) + ANNOUNCE,
    "remove-unknown-and-add-twice": event(5, 2, 1) + event(4, 1, 1) + event(4, 1, 2)
        + probe(4, 0, 280, announcement(kind=1)) + ANNOUNCE,
})

# Device calls: 1 byte picks the device (0-3 cameras, 4-7 microphones, 8 the
# control socket), then requests: code, input size, output capacity, input.
def call(code, data=b"", capacity=32):
    return u32(code) + u32(len(data)) + u32(capacity) + data


ATTACH, DETACH, QUERY, WRITE = 0x222000, 0x222004, 0x222008, 0x222010
SHARE_FRAMES, WRITE_SLOT = 0x22200C, 0x222020
write("device-calls", {
    "camera-0-session": b"\x00"
        + call(ATTACH, u32(100) + u32(0), 0)
        + call(QUERY, u32(100) + u32(0), 32)            # DriverStatus, 8 words
        + call(WRITE, bytes(range(24)), 28)             # one 4 x 2 RGB24 frame; WriteReply
        + call(WRITE, bytes(10), 20)                    # a frame of the wrong size, short reply
        + call(DETACH, u32(100) + u32(0), 0),
    "camera-3-earlier-code-and-bad-tag": b"\x03"
        + call(ATTACH, u32(99) + u32(3)) + call(WRITE + 12, bytes(24), 28) + call(0x1234, b"", 8),
    # No memory can come with bytes alone: the area is refused, and a slot
    # write without an area is no call of the connection.
    "camera-2-shared-frames-without-memory": b"\x02"
        + call(ATTACH, u32(100) + u32(2), 0)
        + call(SHARE_FRAMES, u32(100) + u32(2) + u32(4) + u32(4096), 0)
        + call(WRITE_SLOT + 8, u32(0) + u32(24), 32)    # {slot, size}; WriteReply + kept slots
        + call(WRITE + 8, bytes(24), 28),
    "microphone-1-session": b"\x05"
        + call(ATTACH, u32(1) + u32(1), 0) + call(QUERY, u32(0), 4)
        + call(WRITE, bytes(960), 8) + call(DETACH, b"", 0),
    "control-requests": b"\x08"
        + b'{"cmd":"status"}\n'
        + b'{"cmd":"set-format","camera":0,"format":"4x2:rgb24:30"}\n'
        + b'{"cmd":"set-control","camera":1,"value":-5,"switch":1}\n'
        + b'{"cmd":"frame","camera":0,"waitFrames":0,"timeoutMs":0}\n'
        + b'{"cmd":"sound","microphone":0,"from":0}\n'
        + b'{"cmd":"nothing"}\n{"cmd":"set-format","camera":9,"format":"x"}\n'
        + b'{"cmd":"status","payload":3}\nabc'
        + b'[1,2]\n',
})

# Capture devices: the directory's text, a NUL byte, then the device's answers
# (result, output size, output) to the engine's calls (capacities 32, 4, 28, 0, 8).
DIRECTORY = (b"Zelvo Webcam\t/run/user/1000/zelvo-webcam/devices/camera-0\n"
             b"Zelvo Webcam Audio\t/run/user/1000/zelvo-webcam/devices/microphone-0\n")
def answer(result, output=b""):
    return u32(result) + u32(len(output)) + output


write("capture-devices", {
    "directory-and-status": DIRECTORY + b"\0"
        + answer(0, u32(100) + u32(640) + u32(480) + u32(1) + u32(0) + u32(333333) + u32(0) + u32(0))
        + answer(0, u32(1)) + answer(0, bytes(28)) + answer(0) + answer(1),
    "bad-lines": b"\tpath\nname\trelative\nname\t/a\tb\nname only\n\n#4\t/x" + b"\0"
        + answer(0, bytes(33)) + answer(87, bytes(4)),
    "answer-over-capacity": DIRECTORY + b"\0" + u32(0) + u32(300) + bytes(300),
})

# Settings value: 1 byte of capacity, then the file: type (4 bytes LE), data.
write("settings-value", {
    "stored-failure": b"\xff" + u32(1) + b"we:s:187\0",
    "dword": b"\xff" + u32(4) + u32(7),
    "text-without-terminator": b"\x10" + u32(1) + b"we:so.5000000.8:196",
    "too-long-for-report": b"\xff" + u32(1) + b"x" * 300 + b"\0",
    "empty-text": b"\x01" + u32(1),
    "short-file": b"\x20" + b"\x01\x00",
})
