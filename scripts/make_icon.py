#!/usr/bin/env python3
"""Draws vornell-app/ui/icon.png: 256 x 256 RGBA, a rounded dark tile with a
cyan "V" whose right stroke is a dotted route ending in a waypoint.
Usage: python3 scripts/make_icon.py [output.png]"""
import math
import struct
import sys
import zlib

SIZE = 256
SS = 4  # samples per pixel side, for smooth edges


def rounded_rect(x, y, inset, radius):
    lo, hi = inset, SIZE - inset
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2 and lo <= x <= hi and lo <= y <= hi


def seg_dist(px, py, ax, ay, bx, by):
    vx, vy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)))
    return math.hypot(px - (ax + t * vx), py - (ay + t * vy))


LEFT = (70, 72, 128, 190)    # solid stroke of the V
RIGHT = (128, 190, 186, 72)  # dotted route
DOTS = [(128 + (186 - 128) * t, 190 + (72 - 190) * t) for t in (0.2, 0.4, 0.6, 0.8)]


def sample(x, y):
    """Colour (r, g, b, a) at a point in pixel units, or None outside the tile."""
    if not rounded_rect(x, y, 8, 52):
        return None
    # Background: a soft radial light from the top, like the splash page.
    d = math.hypot(x - 128, y - 64) / 200
    t = min(1.0, d)
    bg = (int(0x1b + (0x0d - 0x1b) * t), int(0x27 + (0x11 - 0x27) * t), int(0x38 + (0x17 - 0x38) * t))
    colour = bg
    # Thin inner border.
    if not rounded_rect(x, y, 12, 48):
        colour = (0x26, 0x31, 0x41)
    accent = (0x4c, 0xc9, 0xf0)
    if seg_dist(x, y, *LEFT) <= 15:
        colour = accent
    for dx, dy in DOTS:
        if math.hypot(x - dx, y - dy) <= 9:
            colour = accent
    # Waypoint at the route's end: a ring with a green core.
    r = math.hypot(x - 186, y - 72)
    if r <= 22:
        colour = accent
    if r <= 12:
        colour = (0x56, 0xc9, 0x87)
    return colour + (255,)


def render():
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # filter type: none
        for px in range(SIZE):
            acc = [0, 0, 0, 0]
            for sy in range(SS):
                for sx in range(SS):
                    c = sample(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
                    if c:
                        for i in range(3):
                            acc[i] += c[i] * c[3]
                        acc[3] += c[3]
            n = SS * SS
            a = acc[3] / n
            if acc[3]:
                row += bytes([round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(a)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "vornell-app/ui/icon.png"
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(render(), 9)) + chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
