#!/usr/bin/env python3
"""Draws the patch's pictures and writes them as the files the resource scripts embed.

    launcher/art/launcher.ico   the launcher's file icon: 32 x 32, 16 colours
    patch_dll/art/setup.ico     the setup window's icon: 32 x 32, 16 colours
    patch_dll/art/sidebar.bmp   the picture at the left of the intro and finish dialogs:
                                122 x 262, 24 bits, uncompressed, rows bottom-up

Everything is computed from integer geometry, so every run writes the same bytes.
The pictures are kept plain (flat fills and whole-row gradients) because the setup
library travels packed and its size is budgeted: repeated rows cost the packer almost
nothing.

    make_art.py [--root DIR]           write the three files under DIR (default: the repo)
    make_art.py [--root DIR] --check   exit 1 when a committed file differs from a fresh run
"""

import argparse
import os
import struct
import sys

# The standard 16-colour palette, as (red, green, blue).
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, MAROON, GREEN, OLIVE, NAVY, PURPLE, TEAL, SILVER = range(8)
GREY, RED, LIME, YELLOW, BLUE, FUCHSIA, AQUA, WHITE = range(8, 16)
CLEAR = None  # transparent pixel of an icon


# ---------------------------------------------------------------------------------------
# Icons: one 32 x 32 image with a 4-bit colour table and an AND mask.

def icon_file(pixels):
    """pixels: 32 rows of 32 palette indices or CLEAR, top row first."""
    size = 32
    xor = bytearray()
    mask = bytearray()
    for row in reversed(pixels):  # bottom-up, as a DIB
        for x in range(0, size, 2):
            hi = row[x] if row[x] is not None else 0
            lo = row[x + 1] if row[x + 1] is not None else 0
            xor.append(hi << 4 | lo)
        bits = 0
        for x in range(size):
            bits = bits << 1 | (1 if row[x] is None else 0)
        mask += bits.to_bytes(4, "big")
    palette = b"".join(bytes((b, g, r, 0)) for r, g, b in PALETTE)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 4, 0,
                         len(xor) + len(mask), 0, 0, 16, 0)
    image = header + palette + bytes(xor) + bytes(mask)
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", size, size, 16, 0, 1, 4, len(image), 6 + 16)
    return directory + entry + image


def blank_icon():
    return [[CLEAR] * 32 for _ in range(32)]


def fill_rect(img, x0, y0, x1, y1, colour):
    for y in range(y0, y1 + 1):
        for x in range(x0, x1 + 1):
            img[y][x] = colour


def shield(img, outline, fill):
    """A heater shield: straight sides down to row 16, then a curve to a point at row 30."""
    for y in range(2, 31):
        if y <= 16:
            half = 13
        else:
            t = y - 16  # 1..14
            half = max(0, 13 - (t * t) // 15)
        for x in range(16 - half - 1, 16 + half + 1):
            edge = y == 2 or x in (16 - half - 1, 16 + half) or y == 30 or \
                (y > 16 and half <= 1)
            img[y][x] = outline if edge else fill


def launcher_icon():
    """A parcel tied with a band and a green arrow pointing into it: a patch to unpack."""
    img = blank_icon()
    # The parcel, in two-tone olive with a black outline.
    fill_rect(img, 4, 14, 27, 29, BLACK)
    fill_rect(img, 5, 15, 26, 28, OLIVE)
    fill_rect(img, 5, 15, 26, 17, YELLOW)  # the lid's lighter edge
    fill_rect(img, 14, 15, 17, 28, MAROON)  # the band
    # The arrow: shaft, then a head that narrows down to the lid.
    fill_rect(img, 13, 1, 18, 7, BLACK)
    fill_rect(img, 14, 1, 17, 7, LIME)
    for i in range(6):
        y = 8 + i
        x0, x1 = 9 + i, 22 - i
        img[y][x0] = BLACK
        img[y][x1] = BLACK
        for x in range(x0 + 1, x1):
            img[y][x] = GREEN if x > 15 else LIME
    img[13][15] = BLACK
    img[13][16] = BLACK
    return img


def setup_icon():
    """A blue shield with a white chevron and a silver rim: the game's crest for the setup."""
    img = blank_icon()
    shield(img, BLACK, NAVY)
    # Inner rim.
    for y in range(3, 30):
        row = img[y]
        xs = [x for x in range(32) if row[x] == NAVY]
        if xs:
            row[xs[0]] = SILVER
            row[xs[-1]] = SILVER
    for x in range(4, 28):
        if img[3][x] == NAVY:
            img[3][x] = SILVER
    # A chevron pointing up, in white with a blue core.
    for i in range(9):
        y = 10 + i
        for dx in range(3):
            for x in (15 - i - dx + 1, 16 + i + dx - 1):
                if 0 <= x < 32 and img[y][x] == NAVY:
                    img[y][x] = WHITE
    # A gold boss above the chevron.
    fill_rect(img, 14, 5, 17, 7, YELLOW)
    img[5][14] = img[5][17] = img[7][14] = img[7][17] = NAVY
    return img


# ---------------------------------------------------------------------------------------
# The sidebar: a night landscape with a tower, drawn row by row.

SIDEBAR_WIDTH = 122
SIDEBAR_HEIGHT = 262


def lerp(a, b, t_num, t_den):
    return tuple(a[i] + (b[i] - a[i]) * t_num // t_den for i in range(3))


def sidebar():
    w, h = SIDEBAR_WIDTH, SIDEBAR_HEIGHT
    top, horizon = (10, 16, 48), (92, 112, 160)
    sky_end = 180
    rows = []
    for y in range(h):
        colour = lerp(top, horizon, min(y, sky_end), sky_end)
        rows.append([colour] * w)

    def put(x, y, colour):
        if 0 <= x < w and 0 <= y < h:
            rows[y][x] = colour

    # The moon, a pale disc with a slightly darker rim.
    cx, cy, r = 84, 46, 15
    for y in range(cy - r, cy + r + 1):
        for x in range(cx - r, cx + r + 1):
            d2 = (x - cx) ** 2 + (y - cy) ** 2
            if d2 <= r * r:
                put(x, y, (236, 232, 204) if d2 < (r - 2) ** 2 else (206, 204, 184))
    # A few stars, placed by a fixed linear congruential sequence.
    seed = 12345
    for _ in range(22):
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        x = seed % w
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        y = 4 + seed % 120
        if (x - cx) ** 2 + (y - cy) ** 2 > (r + 4) ** 2:
            put(x, y, (220, 224, 240))

    def ridge(base, peaks):
        """Height of a ridge line at each column: straight slopes between (x, y) peaks."""
        line = []
        for x in range(w):
            y = base
            for px, py, slope in peaks:
                y = min(y, py + abs(x - px) * slope // 4)
            line.append(y)
        return line

    far = ridge(200, [(18, 150, 3), (70, 166, 2), (118, 142, 3)])
    near = ridge(236, [(44, 176, 4), (104, 196, 3)])
    for x in range(w):
        for y in range(far[x], h):
            rows[y][x] = (52, 62, 98)
        for y in range(near[x], h):
            rows[y][x] = (24, 30, 54)

    # A watch tower on the near peak, with a lit window.
    tower = (14, 18, 34)
    for y in range(132, 180):
        for x in range(38, 51):
            rows[y][x] = tower
    for x in range(35, 54):  # battlements
        for y in range(126, 133):
            if y >= 130 or (x - 35) % 4 < 2:
                rows[y][x] = tower
    for y in range(140, 147):
        for x in range(43, 46):
            rows[y][x] = (240, 200, 96)

    # Ground: a dark band at the bottom for the buttons' side of the dialog.
    for y in range(244, h):
        rows[y] = [(16, 20, 36)] * w

    # A one-pixel frame matching the dialog face's shadow.
    for x in range(w):
        rows[0][x] = rows[h - 1][x] = (64, 64, 64)
    for y in range(h):
        rows[y][0] = rows[y][w - 1] = (64, 64, 64)

    stride = (w * 3 + 3) & ~3
    bits = bytearray()
    for row in reversed(rows):
        line = bytearray()
        for r_, g, b in row:
            line += bytes((b, g, r_))
        line += bytes(stride - len(line))
        bits += line
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(bits), 2835, 2835, 0, 0)
    offset = 14 + len(info)
    header = b"BM" + struct.pack("<IHHI", offset + len(bits), 0, 0, offset)
    return header + info + bytes(bits)


OUTPUTS = [
    ("launcher/art/launcher.ico", lambda: icon_file(launcher_icon())),
    ("patch_dll/art/setup.ico", lambda: icon_file(setup_icon())),
    ("patch_dll/art/sidebar.bmp", sidebar),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    default_root = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
    parser.add_argument("--root", default=default_root, help="the repository's root")
    parser.add_argument("--check", action="store_true",
                        help="compare the files with a fresh drawing instead of writing them")
    args = parser.parse_args()

    stale = []
    for relative, draw in OUTPUTS:
        path = os.path.join(args.root, relative)
        data = draw()
        if args.check:
            try:
                with open(path, "rb") as f:
                    if f.read() != data:
                        stale.append(relative)
            except OSError:
                stale.append(relative)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
    if stale:
        print("make_art: out of date (run tools/art/make_art.py): " + ", ".join(stale),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
