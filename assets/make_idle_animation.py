#!/usr/bin/env python3
"""Writes idle-animation.gif next to this script: a phone outline with signal
arcs on both sides that light up one after another, moving outwards, in a
loop of 17 frames of 80 ms.

The file is a GIF89a with a 16-colour global palette (oranges and browns on
black, index 0 black), a NETSCAPE looping extension, a full first frame and
partial updates after it: each later frame covers only the rectangle that
changed, with the unchanged pixels in the transparent colour and disposal
method 1 (leave the picture in place). Standard library only; the output is
the same bytes on every run.
"""

import math
import os
import struct

WIDTH, HEIGHT = 132, 86
FRAMES = 17
DELAY = 8  # hundredths of a second: 80 ms
MIN_CODE_SIZE = 4  # 16 colours
TRANSPARENT = 15  # never drawn; marks "unchanged" in the partial frames

# Index 0 black, 1..14 a ramp from dark brown to pale orange, 15 the
# transparent colour (a brown, should a viewer ever show it).
_KEYS = [(44, 22, 8), (110, 55, 18), (190, 95, 25), (245, 140, 35), (255, 205, 135)]


def _ramp(steps):
    colours = []
    for i in range(steps):
        position = i * (len(_KEYS) - 1) / (steps - 1)
        k = min(int(position), len(_KEYS) - 2)
        f = position - k
        colours.append(tuple(round(a + (b - a) * f) for a, b in zip(_KEYS[k], _KEYS[k + 1])))
    return colours


PALETTE = [(0, 0, 0)] + _ramp(14) + [(72, 36, 12)]
assert len(PALETTE) == 16

CENTRE_X, CENTRE_Y = WIDTH / 2, HEIGHT / 2
ARC_RADII = (22.0, 31.0, 40.0)
ARC_HALF_ANGLE = math.radians(34)
ARC_FADE = math.radians(6)


def _clamp(v):
    return 0.0 if v < 0.0 else 1.0 if v > 1.0 else v


def _rounded_rect_distance(px, py, left, top, right, bottom, radius):
    """Signed distance from a point to the outline of a rounded rectangle."""
    cx, cy = (left + right) / 2, (top + bottom) / 2
    hx, hy = (right - left) / 2 - radius, (bottom - top) / 2 - radius
    qx, qy = abs(px - cx) - hx, abs(py - cy) - hy
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - radius


def _phone(px, py):
    """Brightness 0..1 of the phone at a pixel centre."""
    d = _rounded_rect_distance(px, py, 52.5, 16.5, 79.5, 69.5, 6.0)
    level = 0.0
    if d < 0.0:
        level = 0.08  # the body, barely lit
    level = max(level, 0.78 * _clamp(1.6 - abs(d + 0.9)))  # the outline
    # Screen: a darker pane inside the body.
    s = _rounded_rect_distance(px, py, 56.5, 24.5, 75.5, 59.5, 1.5)
    if s < 0.0:
        level = 0.0 if s < -0.7 else min(level, 0.2)
    # Earpiece slot and the button below the screen.
    if abs(py - 20.5) < 1.0 and abs(px - CENTRE_X) < 4.0:
        level = max(level, 0.55)
    b = math.hypot(px - CENTRE_X, py - 64.5)
    level = max(level, 0.6 * _clamp(1.3 - abs(b - 2.2)))
    return level


def _pulse(u):
    """A smooth bump once per loop, highest at u = 0."""
    return (0.5 + 0.5 * math.cos(2 * math.pi * u)) ** 3


def _arcs(px, py, phase):
    dx, dy = abs(px - CENTRE_X), py - CENTRE_Y
    angle = math.atan2(abs(dy), dx)
    spread = _clamp((ARC_HALF_ANGLE + ARC_FADE - angle) / ARC_FADE)
    if spread <= 0.0:
        return 0.0
    d = math.hypot(dx, dy)
    level = 0.0
    for k, radius in enumerate(ARC_RADII):
        cover = _clamp(1.5 - abs(d - radius))
        if cover > 0.0:
            glow = 0.2 + 0.8 * _pulse(phase - k * 0.2)
            level = max(level, cover * glow * spread)
    return level


def render(frame):
    """Palette indexes of one whole frame, top row first."""
    phase = frame / FRAMES
    pixels = []
    for y in range(HEIGHT):
        for x in range(WIDTH):
            px, py = x + 0.5, y + 0.5
            # Rounded to 6 places so the last bits of the maths library
            # cannot move a pixel across a step of the palette.
            v = round(max(_phone(px, py), _arcs(px, py, phase)), 6)
            pixels.append(0 if v < 0.04 else 1 + min(13, int(v * 13 + 0.5)))
    return pixels


def lzw_encode(indexes, min_code_size):
    """GIF LZW: variable-width codes packed least significant bit first,
    starting with a clear code and sending another whenever the table of
    4096 codes is full. Returns the bytes before sub-block framing."""
    clear = 1 << min_code_size
    end = clear + 1
    out = bytearray()
    bits = 0
    bit_count = 0

    def put(code, width):
        nonlocal bits, bit_count
        bits |= code << bit_count
        bit_count += width
        while bit_count >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            bit_count -= 8

    width = min_code_size + 1
    next_code = end + 1
    table = {}
    put(clear, width)

    def put_data(code):
        # The decoder adds its entry one code later than we do, so the width
        # grows once the code about to be assigned no longer fits.
        nonlocal width
        put(code, width)
        if next_code == (1 << width) and width < 12:
            width += 1

    prefix = indexes[0]
    for index in indexes[1:]:
        key = (prefix, index)
        if key in table:
            prefix = table[key]
            continue
        put_data(prefix)
        if next_code < 4096:
            table[key] = next_code
            next_code += 1
        else:
            put(clear, width)
            table.clear()
            next_code = end + 1
            width = min_code_size + 1
        prefix = index
    put_data(prefix)
    put(end, width)
    if bit_count:
        out.append(bits & 0xFF)
    return bytes(out)


def sub_blocks(data):
    out = bytearray()
    for i in range(0, len(data), 255):
        chunk = data[i : i + 255]
        out.append(len(chunk))
        out += chunk
    out.append(0)
    return bytes(out)


def image_block(left, top, width, height, indexes, transparent):
    packed = (1 << 2) | (1 if transparent else 0)  # disposal 1
    control = b"\x21\xf9\x04" + struct.pack("<BHB", packed, DELAY, TRANSPARENT if transparent else 0)
    control += b"\x00"
    descriptor = b"\x2c" + struct.pack("<HHHHB", left, top, width, height, 0)
    data = bytes([MIN_CODE_SIZE]) + sub_blocks(lzw_encode(indexes, MIN_CODE_SIZE))
    return control + descriptor + data


def changed_rectangle(before, after):
    """Smallest rectangle holding every changed pixel; one pixel when none changed."""
    xs, ys = [], []
    for i, (a, b) in enumerate(zip(before, after)):
        if a != b:
            ys.append(i // WIDTH)
            xs.append(i % WIDTH)
    if not xs:
        return 0, 0, 1, 1
    return min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1


def build():
    frames = [render(i) for i in range(FRAMES)]
    out = bytearray(b"GIF89a")
    # Global colour table of 16 entries (size field 3), 4 bits of colour resolution.
    out += struct.pack("<HHBBB", WIDTH, HEIGHT, 0x80 | (3 << 4) | 3, 0, 0)
    for colour in PALETTE:
        out += bytes(colour)
    # Loop forever.
    out += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
    out += image_block(0, 0, WIDTH, HEIGHT, frames[0], transparent=False)
    for previous, current in zip(frames, frames[1:]):
        left, top, width, height = changed_rectangle(previous, current)
        patch = []
        for y in range(top, top + height):
            for x in range(left, left + width):
                i = y * WIDTH + x
                patch.append(TRANSPARENT if current[i] == previous[i] else current[i])
        out += image_block(left, top, width, height, patch, transparent=True)
    out += b"\x3b"
    return bytes(out)


def main():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "idle-animation.gif")
    data = build()
    with open(path, "wb") as f:
        f.write(data)
    print(f"{path}: {len(data)} bytes, {FRAMES} frames of {DELAY * 10} ms")


if __name__ == "__main__":
    main()
