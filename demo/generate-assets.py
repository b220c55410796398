#!/usr/bin/env python3
"""Writes the demo game's generated files: about 200 assets (PNG images, WAV sounds, JSON levels
and data) and the vault, a level of about 22 MiB, into OUT/assets (unless --skip-assets), and, with --client, a copy of the web client with
its WOFF web font into OUT/client. With --count and --size-mib the game grows to the size of a real
one: opaque files under OUT/assets/bulk/, in many folders, from 1 KiB to 64 MiB (many small, a few
large), bring it to COUNT assets and about SIZE MiB. Standard library only; the output depends on nothing but this script and the font file,
so the repository carries no binary assets."""

import argparse
import hashlib
import io
import json
import math
import operator
import random
import shutil
import struct
import sys
import wave
import zlib
from array import array
from pathlib import Path

FONT_SOURCE = Path("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
FONT_TARGET = "fonts/kelvane-sans.woff"
TILE = 32
SCENE_W, SCENE_H = 800, 480
SAMPLE_RATE = 22050


# ---------------------------------------------------------------------------------------------
# Images


def png_bytes(width, height, rows, alpha):
    """A PNG of 8-bit RGB or RGBA rows (bytes-like, one per scan line), no filtering."""

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6 if alpha else 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


class Image:
    """An RGBA raster with a few drawing primitives; colours are (r, g, b) or (r, g, b, a)."""

    def __init__(self, width, height, fill=(0, 0, 0, 0)):
        self.width, self.height = width, height
        self.px = bytearray(bytes(rgba(fill)) * (width * height))

    def blend(self, x, y, color):
        if not (0 <= x < self.width and 0 <= y < self.height):
            return
        r, g, b, a = rgba(color)
        i = (y * self.width + x) * 4
        if a >= 255:
            self.px[i : i + 4] = bytes((r, g, b, 255))
            return
        if a <= 0:
            return
        da = self.px[i + 3]
        out_a = a + da * (255 - a) // 255
        for k, c in enumerate((r, g, b)):
            self.px[i + k] = (c * a + self.px[i + k] * da * (255 - a) // 255) // max(out_a, 1)
        self.px[i + 3] = out_a

    def rect(self, x0, y0, w, h, color):
        for y in range(max(0, y0), min(self.height, y0 + h)):
            for x in range(max(0, x0), min(self.width, x0 + w)):
                self.blend(x, y, color)

    def ellipse(self, cx, cy, rx, ry, color):
        for y in range(int(cy - ry) - 1, int(cy + ry) + 2):
            for x in range(int(cx - rx) - 1, int(cx + rx) + 2):
                if ((x + 0.5 - cx) / rx) ** 2 + ((y + 0.5 - cy) / ry) ** 2 <= 1.0:
                    self.blend(x, y, color)

    def circle(self, cx, cy, r, color):
        self.ellipse(cx, cy, r, r, color)

    def polygon(self, points, color):
        ys = [p[1] for p in points]
        for y in range(int(min(ys)), int(max(ys)) + 1):
            yc = y + 0.5
            xs = []
            for (x1, y1), (x2, y2) in zip(points, points[1:] + points[:1]):
                if (y1 <= yc < y2) or (y2 <= yc < y1):
                    xs.append(x1 + (yc - y1) * (x2 - x1) / (y2 - y1))
            xs.sort()
            for a, b in zip(xs[::2], xs[1::2]):
                for x in range(int(round(a)), int(round(b))):
                    self.blend(x, y, color)

    def line(self, x0, y0, x1, y1, color, width=1):
        steps = int(max(abs(x1 - x0), abs(y1 - y0))) + 1
        for s in range(steps + 1):
            t = s / steps
            x, y = x0 + (x1 - x0) * t, y0 + (y1 - y0) * t
            self.rect(int(x - width / 2 + 0.5), int(y - width / 2 + 0.5), width, width, color)

    def outline(self, color=(20, 16, 24)):
        """A one-pixel dark outline around every opaque shape, as pixel-art sprites have."""
        w, h = self.width, self.height
        solid = [self.px[i * 4 + 3] > 0 for i in range(w * h)]
        for y in range(h):
            for x in range(w):
                if solid[y * w + x]:
                    continue
                for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
                    nx, ny = x + dx, y + dy
                    if 0 <= nx < w and 0 <= ny < h and solid[ny * w + nx]:
                        self.blend(x, y, color)
                        break

    def paste(self, other, ox, oy):
        for y in range(other.height):
            for x in range(other.width):
                i = (y * other.width + x) * 4
                self.blend(ox + x, oy + y, tuple(other.px[i : i + 4]))

    def png(self, alpha=True):
        w = self.width
        if alpha:
            rows = [self.px[y * w * 4 : (y + 1) * w * 4] for y in range(self.height)]
        else:
            rgb = bytearray(w * self.height * 3)
            rgb[0::3], rgb[1::3], rgb[2::3] = self.px[0::4], self.px[1::4], self.px[2::4]
            rows = [rgb[y * w * 3 : (y + 1) * w * 3] for y in range(self.height)]
        return png_bytes(w, self.height, rows, alpha)


def rgba(color):
    return tuple(color) if len(color) == 4 else (*color, 255)


def shade(color, factor):
    return tuple(max(0, min(255, int(c * factor))) for c in color[:3])


def mix(a, b, t):
    return tuple(int(a[k] + (b[k] - a[k]) * t) for k in range(3))


# --- Tiles: 32x32, opaque, side view (grass on top of earth, water, bricks, ...) -------------

TILE_KINDS = [
    # name, base colour, pattern
    ("grass-top", (86, 160, 64), "grass"),
    ("dirt", (122, 84, 52), "speckle"),
    ("stone", (110, 112, 122), "cobble"),
    ("sand", (212, 186, 122), "speckle"),
    ("water", (52, 104, 188), "waves"),
    ("brick", (150, 70, 56), "bricks"),
    ("planks", (150, 108, 62), "planks"),
    ("snow-top", (236, 240, 248), "snow"),
    ("lava", (226, 92, 28), "lava"),
    ("moss", (70, 118, 70), "speckle"),
    ("ice", (168, 214, 236), "ice"),
    ("roof", (128, 52, 60), "roof"),
]


def make_tile(kind, base, pattern, variant):
    rnd = random.Random(f"tile:{kind}:{variant}")
    base = shade(base, 0.92 + 0.06 * variant)
    img = Image(TILE, TILE, base)
    for _ in range(90):
        x, y = rnd.randrange(TILE), rnd.randrange(TILE)
        img.blend(x, y, (*shade(base, rnd.uniform(0.78, 1.18)), 255))
    if pattern == "grass":
        earth = (122, 84, 52)
        img.rect(0, 10, TILE, TILE - 10, earth)
        for _ in range(70):
            img.blend(rnd.randrange(TILE), rnd.randrange(12, TILE), (*shade(earth, rnd.uniform(0.7, 1.2)), 255))
        for x in range(TILE):
            top = 8 + int(3 * math.sin(x * 0.9 + variant)) + rnd.randrange(3)
            img.rect(x, 0, 1, top, base)
            img.blend(x, top, (*shade(base, 0.7), 255))
            if rnd.random() < 0.3:
                img.blend(x, rnd.randrange(2, 6), (*shade(base, 1.25), 255))
    elif pattern == "snow":
        earth = (110, 100, 96)
        img.rect(0, 9, TILE, TILE - 9, earth)
        for x in range(TILE):
            img.rect(x, 0, 1, 8 + rnd.randrange(4), base)
    elif pattern == "cobble":
        for _ in range(9):
            cx, cy = rnd.randrange(TILE), rnd.randrange(TILE)
            r = rnd.randrange(5, 9)
            img.ellipse(cx, cy, r, r * 0.8, (*shade(base, rnd.uniform(0.85, 1.2)), 255))
            img.ellipse(cx - 1, cy - 1, r * 0.5, r * 0.35, (*shade(base, 1.3), 120))
    elif pattern == "waves":
        for row in range(4, TILE, 8):
            for x in range(TILE):
                y = row + int(2 * math.sin((x + variant * 5) * 0.4))
                img.blend(x, y, (180, 220, 255, 160))
    elif pattern == "bricks":
        mortar = (196, 186, 170)
        for row in range(4):
            y = row * 8
            img.rect(0, y, TILE, 1, mortar)
            offset = 0 if row % 2 == 0 else 8
            for x in range(offset, TILE + 16, 16):
                img.rect(x % TILE, y, 1, 8, mortar)
    elif pattern == "planks":
        for y in (0, 10, 21):
            img.rect(0, y, TILE, 1, shade(base, 0.55))
        for y in range(TILE):
            if rnd.random() < 0.4:
                img.rect(rnd.randrange(TILE), y, rnd.randrange(3, 9), 1, shade(base, 0.8))
        for x, y in ((3, 4), (28, 15), (5, 26)):
            img.blend(x, y, (60, 50, 40, 255))
    elif pattern == "lava":
        for _ in range(6):
            img.circle(rnd.randrange(TILE), rnd.randrange(TILE), rnd.randrange(2, 5), (255, 210, 80, 220))
    elif pattern == "ice":
        for _ in range(4):
            x = rnd.randrange(TILE)
            img.line(x, 0, x + rnd.randrange(-10, 10), TILE - 1, (240, 250, 255, 150))
    elif pattern == "roof":
        for y in range(0, TILE, 6):
            img.rect(0, y, TILE, 1, shade(base, 0.6))
            for x in range((y // 6 % 2) * 4, TILE, 8):
                img.rect(x, y, 1, 6, shade(base, 0.6))
    return img


# --- Sprites: 32x32 with transparency -------------------------------------------------------


def sprite_character(img, rnd, body, skin=(236, 196, 160), hat=None, weapon=None):
    img.rect(11, 26, 4, 6, shade(body, 0.6))
    img.rect(17, 26, 4, 6, shade(body, 0.6))
    img.rect(9, 14, 14, 13, body)
    img.rect(9, 14, 14, 3, shade(body, 1.2))
    img.circle(16, 9, 6, skin)
    img.blend(14, 9, (30, 30, 40, 255))
    img.blend(18, 9, (30, 30, 40, 255))
    if hat == "helmet":
        img.ellipse(16, 6, 7, 5, (180, 184, 196))
        img.rect(15, 1, 2, 4, (200, 60, 60))
    elif hat == "wizard":
        img.polygon([(8, 6), (24, 6), (17, -4)], shade(body, 0.8))
    elif hat == "hood":
        img.ellipse(16, 6, 7, 5, shade(body, 0.7))
    if weapon == "sword":
        img.line(25, 8, 25, 24, (210, 214, 224), 2)
        img.rect(22, 20, 7, 2, (150, 110, 50))
    elif weapon == "staff":
        img.line(25, 4, 25, 30, (130, 90, 50), 2)
        img.circle(25, 4, 3, (120, 200, 255))
    elif weapon == "bow":
        for a in range(-60, 61, 10):
            t = math.radians(a)
            img.blend(int(24 + 5 * math.cos(t)), int(18 + 10 * math.sin(t)), (140, 100, 60, 255))
        img.line(24, 8, 24, 28, (230, 230, 230), 1)


def sprite_slime(img, rnd, color):
    img.ellipse(16, 22, 12, 9, color)
    img.rect(4, 22, 24, 8, color)
    img.ellipse(12, 18, 3, 2, (255, 255, 255, 170))
    img.rect(11, 21, 2, 3, (20, 20, 30))
    img.rect(19, 21, 2, 3, (20, 20, 30))


def sprite_bat(img, rnd, color):
    img.polygon([(2, 12), (12, 14), (16, 22), (6, 20)], color)
    img.polygon([(30, 12), (20, 14), (16, 22), (26, 20)], color)
    img.circle(16, 16, 6, shade(color, 1.2))
    img.blend(14, 15, (255, 60, 60, 255))
    img.blend(18, 15, (255, 60, 60, 255))


def sprite_tree(img, rnd, leaves, pine=False):
    img.rect(14, 20, 5, 12, (110, 74, 42))
    if pine:
        for k, y in enumerate((2, 8, 14)):
            img.polygon([(16, y), (4 + k * -1, y + 12), (28 + k, y + 12)], shade(leaves, 0.9 + 0.1 * k))
    else:
        for _ in range(7):
            img.circle(16 + rnd.randrange(-7, 8), 12 + rnd.randrange(-6, 5), rnd.randrange(5, 9), shade(leaves, rnd.uniform(0.8, 1.15)))


def sprite_rock(img, rnd, color):
    img.polygon([(4, 30), (8, 16), (16, 10), (25, 14), (29, 30)], color)
    img.polygon([(10, 17), (16, 12), (20, 14), (14, 19)], shade(color, 1.3))


def sprite_chest(img, rnd, color):
    img.rect(5, 14, 22, 16, color)
    img.rect(5, 11, 22, 6, shade(color, 1.15))
    img.rect(5, 17, 22, 2, (200, 170, 60))
    img.rect(14, 16, 4, 6, (230, 200, 80))


def sprite_barrel(img, rnd, color):
    img.ellipse(16, 18, 10, 13, color)
    for y in (10, 18, 26):
        img.rect(7, y, 18, 2, (90, 90, 100))


def sprite_potion(img, rnd, color):
    img.rect(14, 4, 4, 6, (200, 220, 230))
    img.rect(13, 3, 6, 2, (140, 100, 60))
    img.circle(16, 19, 9, (200, 220, 230, 200))
    img.ellipse(16, 21, 8, 6, color)
    img.circle(13, 16, 2, (255, 255, 255, 200))


def sprite_coin(img, rnd, color):
    img.circle(16, 16, 10, color)
    img.circle(16, 16, 7, shade(color, 1.2))
    img.rect(15, 11, 2, 10, shade(color, 0.7))


def sprite_gem(img, rnd, color):
    img.polygon([(16, 4), (27, 13), (16, 29), (5, 13)], color)
    img.polygon([(16, 4), (21, 13), (16, 29), (11, 13)], shade(color, 1.3))


def sprite_heart(img, rnd, color):
    img.circle(11, 12, 6, color)
    img.circle(21, 12, 6, color)
    img.polygon([(5, 14), (27, 14), (16, 27)], color)


def sprite_mushroom(img, rnd, color):
    img.rect(13, 16, 6, 12, (236, 226, 200))
    img.ellipse(16, 15, 12, 8, color)
    for x, y in ((11, 12), (19, 11), (16, 16)):
        img.circle(x, y, 2, (255, 255, 255))


def sprite_torch(img, rnd, color):
    img.rect(14, 14, 4, 16, (110, 74, 42))
    img.ellipse(16, 9, 5, 8, color)
    img.ellipse(16, 11, 2.5, 4, (255, 240, 160))


def sprite_sign(img, rnd, color):
    img.rect(15, 16, 3, 14, (110, 74, 42))
    img.rect(5, 6, 22, 12, color)
    for y in (9, 12, 15):
        img.rect(8, y, 16, 1, shade(color, 0.6))


SPRITES = [
    ("knight", lambda i, r: sprite_character(i, r, (70, 90, 170), hat="helmet", weapon="sword")),
    ("mage", lambda i, r: sprite_character(i, r, (120, 60, 150), hat="wizard", weapon="staff")),
    ("archer", lambda i, r: sprite_character(i, r, (60, 120, 60), hat="hood", weapon="bow")),
    ("rogue", lambda i, r: sprite_character(i, r, (60, 60, 70), hat="hood", weapon="sword")),
    ("villager", lambda i, r: sprite_character(i, r, (170, 120, 70))),
    ("guard", lambda i, r: sprite_character(i, r, (150, 50, 50), hat="helmet", weapon="sword")),
    ("slime-green", lambda i, r: sprite_slime(i, r, (90, 200, 90))),
    ("slime-blue", lambda i, r: sprite_slime(i, r, (80, 140, 230))),
    ("slime-red", lambda i, r: sprite_slime(i, r, (220, 70, 70))),
    ("bat", lambda i, r: sprite_bat(i, r, (80, 60, 100))),
    ("bat-ice", lambda i, r: sprite_bat(i, r, (110, 170, 220))),
    ("oak", lambda i, r: sprite_tree(i, r, (60, 140, 60))),
    ("oak-autumn", lambda i, r: sprite_tree(i, r, (210, 120, 40))),
    ("pine", lambda i, r: sprite_tree(i, r, (40, 110, 70), pine=True)),
    ("pine-snow", lambda i, r: sprite_tree(i, r, (200, 220, 230), pine=True)),
    ("rock", lambda i, r: sprite_rock(i, r, (120, 120, 130))),
    ("rock-mossy", lambda i, r: sprite_rock(i, r, (90, 120, 90))),
    ("chest", lambda i, r: sprite_chest(i, r, (140, 90, 50))),
    ("chest-gold", lambda i, r: sprite_chest(i, r, (200, 160, 60))),
    ("barrel", lambda i, r: sprite_barrel(i, r, (150, 100, 60))),
    ("potion-red", lambda i, r: sprite_potion(i, r, (220, 50, 60))),
    ("potion-blue", lambda i, r: sprite_potion(i, r, (60, 100, 230))),
    ("potion-green", lambda i, r: sprite_potion(i, r, (60, 200, 90))),
    ("coin", lambda i, r: sprite_coin(i, r, (230, 190, 60))),
    ("coin-silver", lambda i, r: sprite_coin(i, r, (200, 204, 214))),
    ("gem-ruby", lambda i, r: sprite_gem(i, r, (220, 40, 80))),
    ("gem-emerald", lambda i, r: sprite_gem(i, r, (40, 200, 110))),
    ("gem-sapphire", lambda i, r: sprite_gem(i, r, (50, 90, 230))),
    ("heart", lambda i, r: sprite_heart(i, r, (230, 50, 70))),
    ("mushroom", lambda i, r: sprite_mushroom(i, r, (210, 50, 50))),
    ("mushroom-blue", lambda i, r: sprite_mushroom(i, r, (70, 100, 210))),
    ("torch", lambda i, r: sprite_torch(i, r, (255, 150, 40))),
    ("torch-blue", lambda i, r: sprite_torch(i, r, (90, 160, 255))),
    ("sign", lambda i, r: sprite_sign(i, r, (170, 120, 70))),
]


def make_sprite(name, draw):
    img = Image(TILE, TILE)
    draw(img, random.Random(f"sprite:{name}"))
    img.outline()
    return img


# --- Backgrounds: sky gradient, sun or moon, stars, layered hills ---------------------------

SKIES = [
    ("meadow-day", (110, 170, 235), (205, 232, 250), (74, 140, 84), "sun"),
    ("meadow-dusk", (60, 50, 110), (245, 150, 110), (60, 70, 80), "sun"),
    ("mountain-dawn", (90, 110, 170), (250, 200, 160), (90, 90, 120), "sun"),
    ("night-forest", (10, 14, 36), (40, 50, 90), (20, 40, 40), "moon"),
    ("desert-noon", (120, 180, 240), (250, 236, 200), (200, 160, 100), "sun"),
    ("snow-peaks", (150, 180, 220), (235, 240, 250), (190, 200, 215), "sun"),
    ("volcano", (40, 16, 20), (200, 80, 40), (50, 30, 30), "moon"),
    ("coast-evening", (40, 60, 130), (250, 180, 120), (50, 80, 110), "sun"),
    ("swamp-mist", (80, 100, 90), (170, 190, 170), (50, 70, 50), "sun"),
    ("castle-night", (16, 18, 40), (70, 60, 110), (30, 30, 50), "moon"),
    ("autumn-hills", (120, 150, 200), (240, 210, 170), (150, 100, 50), "sun"),
    ("cavern", (20, 18, 24), (60, 50, 60), (40, 36, 40), "none"),
]

NOISE_LEVELS = bytes(k % 5 for k in range(256))
HEADROOM = bytes(min(k, 251) for k in range(256))


def make_background(name, top, bottom, ground, light):
    rnd = random.Random(f"background:{name}")
    w, h = SCENE_W, SCENE_H
    img = Image(w, h)
    for y in range(h):
        row = bytes((*[min(250, c) for c in mix(top, bottom, y / (h - 1))], 255)) * w
        img.px[y * w * 4 : (y + 1) * w * 4] = row
    if light == "moon" or name.startswith("night") or name.startswith("castle"):
        for _ in range(220):
            b = rnd.randrange(120, 250)
            img.blend(rnd.randrange(w), rnd.randrange(int(h * 0.7)), (b, b, min(250, b + 10), 255))
    if light == "sun":
        sx, sy = rnd.randrange(120, w - 120), rnd.randrange(60, 160)
        for r, a in ((70, 40), (52, 70), (38, 250)):
            img.circle(sx, sy, r, (255, 240, 190, a))
    elif light == "moon":
        mx, my = rnd.randrange(120, w - 120), rnd.randrange(50, 130)
        img.circle(mx, my, 26, (235, 235, 220, 250))
        img.circle(mx + 10, my - 6, 22, (*mix(top, bottom, my / h), 250))
    for layer in range(3):
        color = shade(mix(ground, bottom, 0.55 - 0.22 * layer), 1.0)
        base = h * (0.52 + 0.12 * layer)
        phases = [rnd.uniform(0, 6.3) for _ in range(3)]
        freqs = [rnd.uniform(0.004, 0.009), rnd.uniform(0.012, 0.02), rnd.uniform(0.03, 0.05)]
        amps = [40 - layer * 8, 18, 6]
        stride = w * 4
        for x in range(w):
            top_y = int(base - sum(a * math.sin(f * x + p) for a, f, p in zip(amps, freqs, phases)))
            top_y = max(0, min(h, top_y))
            # One strided assignment per channel fills the column from the hill's top down.
            for k, c in enumerate((*color, 255)):
                img.px[(top_y * w + x) * 4 + k :: stride] = bytes((c,)) * (h - top_y)
    rows = []
    for y in range(h):
        rgb = bytearray(w * 3)
        line = img.px[y * w * 4 : (y + 1) * w * 4]
        rgb[0::3], rgb[1::3], rgb[2::3] = line[0::4], line[1::4], line[2::4]
        # A light grain, as painted backgrounds have; it also keeps gradients free of bands.
        grain = rnd.randbytes(w * 3).translate(NOISE_LEVELS)
        rows.append(bytes(map(operator.add, rgb.translate(HEADROOM), grain)))
    return png_bytes(w, h, rows, alpha=False)


# --- Textures: value noise through a colour ramp, with grain; the largest images ------------


def value_noise(rnd, size, cells):
    grid = [[rnd.random() for _ in range(cells + 1)] for _ in range(cells + 1)]
    out = []
    step = size / cells
    for y in range(size):
        gy, fy = divmod(y / step, 1.0)
        gy = int(gy)
        fy = fy * fy * (3 - 2 * fy)
        row = []
        for x in range(size):
            gx, fx = divmod(x / step, 1.0)
            gx = int(gx)
            fx = fx * fx * (3 - 2 * fx)
            a = grid[gy][gx] + (grid[gy][gx + 1] - grid[gy][gx]) * fx
            b = grid[gy + 1][gx] + (grid[gy + 1][gx + 1] - grid[gy + 1][gx]) * fx
            row.append(a + (b - a) * fy)
        out.append(row)
    return out


TEXTURES = [
    ("rock", [(40, 40, 48), (110, 108, 116), (170, 168, 176)], 512, False),
    ("marble", [(200, 196, 190), (236, 234, 230), (150, 140, 150)], 512, False),
    ("wood-grain", [(90, 56, 30), (150, 100, 56), (190, 140, 80)], 512, False),
    ("lava-flow", [(60, 10, 10), (220, 80, 20), (255, 220, 90)], 512, False),
    ("moss", [(20, 50, 24), (60, 120, 50), (140, 180, 80)], 448, False),
    ("ice-sheet", [(120, 170, 220), (200, 230, 250), (250, 252, 255)], 384, True),
]

GRAIN_LEVELS = bytes(k % 23 for k in range(256))


def make_texture(name, ramp, size, alpha):
    rnd = random.Random(f"texture:{name}")
    small = size // 4
    layers = [value_noise(rnd, small, cells) for cells in (4, 8, 16)]
    channels = 4 if alpha else 3
    rows = []
    for y in range(small):
        line = bytearray()
        for x in range(small):
            v = layers[0][y][x] * 0.55 + layers[1][y][x] * 0.3 + layers[2][y][x] * 0.15
            if name in ("marble", "wood-grain"):
                v = 0.5 + 0.5 * math.sin(v * 18 + (x if name == "marble" else y) * 0.05)
            v = max(0.0, min(1.0, v))
            c = mix(ramp[0], ramp[1], v * 2) if v < 0.5 else mix(ramp[1], ramp[2], (v - 0.5) * 2)
            c = tuple(min(230, k) for k in c)
            px = bytes(c) + (bytes((120 + int(100 * v),)) if alpha else b"")
            line += px * 4
        for _ in range(4):
            grain = rnd.randbytes(len(line)).translate(GRAIN_LEVELS)
            if alpha:
                grain = bytearray(grain)
                grain[3::4] = bytes(len(grain) // 4)
            rows.append(bytes(map(operator.add, line, grain)))
    return png_bytes(size, size, rows, alpha)


# --- Sprite sheets and UI pieces: composed from the sprites and tiles -----------------------


def make_sheet(index, sprites, tiles):
    rnd = random.Random(f"sheet:{index}")
    sheet = Image(256, 256)
    names = sorted(sprites)
    for cell in range(64):
        cx, cy = (cell % 8) * 32, (cell // 8) * 32
        if index % 2 == 0:
            sprite = sprites[names[(index * 7 + cell // 4) % len(names)]]
            sheet.paste(sprite, cx + rnd.randrange(-1, 2), cy + (cell % 4) - 1)
        else:
            tile = tiles[sorted(tiles)[(index * 5 + cell) % len(tiles)]]
            sheet.paste(tile, cx, cy)
    return sheet


def make_ui(name, rnd):
    if name.startswith("panel"):
        img = Image(192, 128, (24, 20, 32, 230))
        border = (216, 180, 96) if name == "panel-gold" else (120, 110, 140)
        for k in range(2):
            img.rect(k, k, 192 - 2 * k, 1, border)
            img.rect(k, 127 - k, 192 - 2 * k, 1, border)
            img.rect(k, k, 1, 128 - 2 * k, border)
            img.rect(191 - k, k, 1, 128 - 2 * k, border)
        return img
    if name.startswith("button"):
        color = {"button": (60, 48, 80), "button-hover": (90, 70, 120), "button-pressed": (40, 32, 56)}[name]
        img = Image(128, 40)
        for y in range(40):
            img.rect(0, y, 128, 1, (*shade(color, 1.3 - y / 60), 255))
        img.rect(0, 0, 128, 1, (216, 180, 96))
        img.rect(0, 39, 128, 1, (20, 16, 24))
        return img
    img = Image(64, 64)
    if name == "icon-settings":
        img.circle(32, 32, 22, (180, 184, 196))
        for a in range(0, 360, 45):
            t = math.radians(a)
            img.circle(32 + 24 * math.cos(t), 32 + 24 * math.sin(t), 6, (180, 184, 196))
        img.circle(32, 32, 9, (0, 0, 0, 0))
        img.circle(32, 32, 9, (40, 40, 50))
    elif name == "icon-sound":
        img.polygon([(10, 24), (22, 24), (36, 10), (36, 54), (22, 40), (10, 40)], (220, 220, 230))
        for r in (14, 22):
            for a in range(-45, 46, 3):
                t = math.radians(a)
                img.rect(int(38 + r * math.cos(t)), int(32 + r * math.sin(t)), 3, 3, (220, 220, 230))
    else:
        img.circle(32, 32, 26, (216, 180, 96))
        img.circle(32, 32, 20, (40, 32, 48))
        img.rect(29, 16, 6, 22, (216, 180, 96))
        img.rect(29, 42, 6, 6, (216, 180, 96))
    img.outline()
    return img


UI_PIECES = ["panel", "panel-gold", "button", "button-hover", "button-pressed", "icon-settings", "icon-sound", "icon-info"]


# ---------------------------------------------------------------------------------------------
# Sounds


def wav_bytes(samples, channels=1):
    data = array("h", (max(-32767, min(32767, int(s * 32767))) for s in samples))
    if sys.byteorder == "big":
        data.byteswap()
    buffer = io.BytesIO()
    with wave.open(buffer, "wb") as out:
        out.setnchannels(channels)
        out.setsampwidth(2)
        out.setframerate(SAMPLE_RATE)
        out.writeframes(data.tobytes())
    return buffer.getvalue()


def envelope(t, duration, attack=0.005):
    if t < attack:
        return t / attack
    return max(0.0, 1.0 - (t - attack) / max(duration - attack, 1e-6)) ** 2


SFX_KINDS = ["coin", "jump", "hit", "explosion", "laser", "pickup", "door", "step", "splash", "magic"]


def make_sfx(kind, variant):
    rnd = random.Random(f"sfx:{kind}:{variant}")
    pitch = 1.0 + 0.12 * variant
    duration = {"coin": 0.25, "jump": 0.3, "hit": 0.2, "explosion": 0.9, "laser": 0.35,
                "pickup": 0.3, "door": 0.6, "step": 0.12, "splash": 0.5, "magic": 0.8}[kind]
    n = int(duration * SAMPLE_RATE)
    out = []
    phase = 0.0
    noise = 0.0
    for i in range(n):
        t = i / SAMPLE_RATE
        env = envelope(t, duration)
        if kind == "coin":
            f = (988 if t < 0.07 else 1319) * pitch
            phase += f / SAMPLE_RATE
            s = 0.5 if phase % 1 < 0.5 else -0.5
        elif kind in ("jump", "laser"):
            f = (300 + 900 * t / duration if kind == "jump" else 1600 - 1300 * t / duration) * pitch
            phase += f / SAMPLE_RATE
            s = 0.5 * math.sin(2 * math.pi * phase) + (0.2 if phase % 1 < 0.5 else -0.2)
        elif kind in ("hit", "explosion", "step", "splash"):
            cutoff = {"hit": 0.5, "explosion": 0.05, "step": 0.3, "splash": 0.2}[kind]
            noise += (rnd.uniform(-1, 1) - noise) * cutoff
            s = noise * (1.6 if kind == "explosion" else 1.0)
            if kind == "splash":
                s *= 0.6 + 0.4 * math.sin(2 * math.pi * 9 * t)
        elif kind == "door":
            f = 90 * pitch * (1 + 0.3 * math.sin(2 * math.pi * 3 * t))
            phase += f / SAMPLE_RATE
            s = 0.5 * ((phase % 1) * 2 - 1)
        else:
            notes = [523, 659, 784, 1047] if kind == "magic" else [660, 880]
            f = notes[min(len(notes) - 1, int(t / duration * len(notes)))] * pitch
            phase += f / SAMPLE_RATE
            s = 0.45 * math.sin(2 * math.pi * phase) + 0.15 * math.sin(6 * math.pi * phase)
        out.append(s * env * 0.8)
    return wav_bytes(out)


SCALE = [0, 2, 4, 7, 9, 12, 14, 16]


def make_music(index, seconds):
    rnd = random.Random(f"music:{index}")
    root = [220.0, 196.0, 246.94, 174.61][index % 4]
    tempo = 0.18 + 0.02 * index
    melody = [rnd.choice(SCALE) for _ in range(64)]
    bass = [rnd.choice([0, 5, 7, -5]) for _ in range(16)]
    frames = int(seconds * SAMPLE_RATE)
    out = []
    phase_m = phase_b = 0.0
    noise = 0.0
    for i in range(frames):
        t = i / SAMPLE_RATE
        step = int(t / tempo)
        in_step = t - step * tempo
        fm = root * 2 ** (melody[step % 64] / 12)
        fb = root / 2 * 2 ** (bass[(step // 4) % 16] / 12)
        phase_m += fm / SAMPLE_RATE
        phase_b += fb / SAMPLE_RATE
        lead = (0.22 if phase_m % 1 < 0.25 else -0.22) * envelope(in_step, tempo, 0.004)
        low = 0.3 * (abs((phase_b % 1) * 4 - 2) - 1)
        drum = 0.0
        if step % 2 == 0 and in_step < 0.05:
            noise += (rnd.uniform(-1, 1) - noise) * 0.4
            drum = noise * (1 - in_step / 0.05) * 0.5
        left = lead * 0.8 + low * 0.6 + drum
        right = lead * 0.5 + low * 0.6 + drum * 0.8
        out.append(left * 0.7)
        out.append(right * 0.7)
    return wav_bytes(out, channels=2)


# ---------------------------------------------------------------------------------------------
# Levels and data


LEVEL_THEMES = [
    ("Meadow Keep", "meadow-day", "grass-top", "dirt", ["oak", "oak", "pine", "rock", "sign"], ["slime-green", "bat"]),
    ("Dusk Road", "meadow-dusk", "grass-top", "dirt", ["oak-autumn", "rock", "torch"], ["slime-red", "bat"]),
    ("Frost Pass", "snow-peaks", "snow-top", "stone", ["pine-snow", "rock"], ["bat-ice", "slime-blue"]),
    ("Ember Deep", "volcano", "stone", "lava", ["torch", "rock"], ["slime-red", "bat"]),
    ("Dune Sea", "desert-noon", "sand", "sand", ["rock", "sign"], ["slime-red"]),
    ("Night Wood", "night-forest", "moss", "dirt", ["pine", "mushroom-blue", "torch-blue"], ["bat", "slime-blue"]),
]


def make_level(number, big=False):
    name, background, surface, under, props, monsters = LEVEL_THEMES[(number - 1) % len(LEVEL_THEMES)]
    rnd = random.Random(f"level:{number}")
    width = 160 if big else SCENE_W // TILE
    height = 40 if big else SCENE_H // TILE
    tileset = [f"tiles/{t}-1.png" for t in (surface, under, "stone", "water", "planks", "brick")]
    grid = [[-1] * width for _ in range(height)]
    ground = height - 5
    heights = []
    for x in range(width):
        ground = max(height - 8, min(height - 3, ground + rnd.choice([-1, 0, 0, 0, 1])))
        heights.append(ground)
    water_at = rnd.randrange(5, width - 6)
    for x in range(water_at, water_at + 3):
        heights[x] = max(heights[x], height - 3)
    for x in range(width):
        top = heights[x]
        for y in range(top, height):
            if water_at <= x < water_at + 3 and y == top:
                grid[y][x] = 3
            else:
                grid[y][x] = 0 if y == top else (1 if y < top + 2 else 2)
    platforms = []
    for _ in range(2 if not big else 14):
        px, py, length = rnd.randrange(2, width - 6), rnd.randrange(height - 12, height - 8), rnd.randrange(3, 6)
        for x in range(px, min(width, px + length)):
            grid[py][x] = 4 if rnd.random() < 0.7 else 5
        platforms.append({"x": px, "y": py, "length": length})
    sprites = []
    hero_x = 2
    sprites.append({"image": "sprites/knight.png", "x": hero_x * TILE, "y": (heights[hero_x] - 1) * TILE, "role": "player"})
    used = {hero_x, hero_x + 1}
    scenery = [*props, *(rnd.choice(props) for _ in range(max(0, 6 - len(props))))] * (1 if not big else 12)
    for image in [*scenery, "chest", *monsters * (1 if not big else 12), "coin", "coin", "gem-ruby", "heart", "mage", "archer"]:
        for _ in range(20):
            x = rnd.randrange(1, width - 1)
            if x not in used and not (water_at - 1 <= x < water_at + 4):
                used.add(x)
                flying = image.startswith(("bat", "coin", "gem", "heart"))
                y = heights[x] - 1 - (rnd.randrange(2, 4) if flying else 0)
                sprites.append({"image": f"sprites/{image}.png", "x": x * TILE, "y": y * TILE})
                break
    return {
        "format": 1,
        "number": number,
        "name": name if not big else f"{name} (world map)",
        "background": f"backgrounds/{background}.png",
        "music": f"sounds/music/theme-{(number - 1) % 4 + 1}.wav",
        "tileSize": TILE,
        "width": width,
        "height": height,
        "tileset": tileset,
        "map": grid,
        "platforms": platforms,
        "sprites": sprites,
        "spawn": {"x": hero_x, "y": heights[hero_x] - 1},
    }


def make_data(name, rnd):
    if name == "items":
        return {"items": [{"id": s, "name": s.replace("-", " ").title(), "value": rnd.randrange(1, 500),
                           "weight": round(rnd.uniform(0.1, 9.0), 2), "icon": f"sprites/{s}.png"}
                          for s, _ in SPRITES if s.startswith(("potion", "coin", "gem", "heart", "chest", "mushroom"))]}
    if name == "monsters":
        return {"monsters": [{"id": s, "hp": rnd.randrange(5, 120), "speed": round(rnd.uniform(0.5, 3), 2),
                              "sprite": f"sprites/{s}.png", "drops": rnd.sample(["coin", "gem-ruby", "heart", "potion-red"], 2)}
                             for s, _ in SPRITES if s.startswith(("slime", "bat"))]}
    if name == "strings-en":
        return {f"ui.{k}": v for k, v in [("play", "Play"), ("options", "Options"), ("quit", "Quit"), ("loading", "Loading…"),
                                            ("level", "Level"), ("score", "Score"), ("lives", "Lives"), ("paused", "Paused")]}
    if name == "dialogue":
        lines = ["The keep has stood for three hundred winters.", "Slimes in the cellar again?", "Mind the lava, traveller.",
                 "The pass is closed until the thaw.", "Have you seen my lantern?", "The stars are wrong tonight."]
        return {"dialogue": [{"speaker": rnd.choice(["villager", "guard", "mage"]), "text": rnd.choice(lines)} for _ in range(120)]}
    if name == "achievements":
        return {"achievements": [{"id": f"a{k:02d}", "title": f"Milestone {k}", "points": 5 * (k % 7 + 1)} for k in range(1, 41)]}
    return {"credits": ["Kelvane demo team", "Generated art and sound", "DejaVu Sans by the DejaVu fonts project"]}


DATA_FILES = ["items", "monsters", "strings-en", "dialogue", "achievements", "credits"]


# ---------------------------------------------------------------------------------------------
# WOFF 1.0: the sfnt tables, each zlib-compressed when that makes it smaller


def woff_from_ttf(ttf):
    flavor, num_tables = struct.unpack(">IH", ttf[:6])
    tables = []
    for k in range(num_tables):
        tag, checksum, offset, length = struct.unpack(">4sIII", ttf[12 + 16 * k : 28 + 16 * k])
        tables.append((tag, checksum, ttf[offset : offset + length]))
    tables.sort(key=lambda table: table[0])
    offset = 44 + 20 * num_tables
    directory, data = [], []
    total_sfnt = 12 + 16 * num_tables
    for tag, checksum, raw in tables:
        packed = zlib.compress(raw, 9)
        stored = packed if len(packed) < len(raw) else raw
        directory.append(struct.pack(">4sIIII", tag, offset, len(stored), len(raw), checksum))
        padded = stored + b"\0" * (-len(stored) % 4)
        data.append(padded)
        offset += len(padded)
        total_sfnt += (len(raw) + 3) & ~3
    header = struct.pack(">4sIIHHIHHIIIII", b"wOFF", flavor, offset, num_tables, 0, total_sfnt, 1, 0, 0, 0, 0, 0, 0)
    woff = header + b"".join(directory) + b"".join(data)
    check_woff(woff, tables)
    return woff


def check_woff(woff, tables):
    """Reads the font back and compares every table with the original."""
    num_tables = struct.unpack(">H", woff[12:14])[0]
    assert struct.unpack(">I", woff[8:12])[0] == len(woff)
    for k in range(num_tables):
        tag, offset, comp, orig, checksum = struct.unpack(">4sIIII", woff[44 + 20 * k : 64 + 20 * k])
        stored = woff[offset : offset + comp]
        raw = zlib.decompress(stored) if comp < orig else stored
        assert (tag, checksum, raw) == tables[k], tag


# ---------------------------------------------------------------------------------------------


def write(root, path, data):
    target = root / path
    target.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(data, (dict, list)):
        data = (json.dumps(data, sort_keys=True, ensure_ascii=False) + "\n").encode()
    target.write_bytes(data)


BULK_SMALLEST_LOG2 = 10  # 1 KiB
BULK_LARGEST_LOG2 = 26  # 64 MiB
BULK_POOL = 1 << BULK_LARGEST_LOG2


def bulk_sizes(count, total):
    """`count` sizes from 1 KiB to 64 MiB summing to about `total`: a Pareto distribution from
    1 KiB, cut at 64 MiB, whose shape is found by bisection, so that most assets are small and a
    few are large; the largest is made exactly 64 MiB."""
    rnd = random.Random("bulk-sizes")
    draws = [rnd.random() for _ in range(count)]
    smallest, largest = 1 << BULK_SMALLEST_LOG2, 1 << BULK_LARGEST_LOG2

    def sizes(shape):
        return [min(largest, int(smallest * (1.0 - u) ** (-1.0 / shape))) for u in draws]

    low, high = 0.05, 8.0
    for _ in range(50):
        middle = (low + high) / 2
        if sum(sizes(middle)) > total:
            low = middle
        else:
            high = middle
    made = sizes(high)
    if made:
        made[max(range(count), key=made.__getitem__)] = largest
    return made


def generate_bulk(root, count, total):
    """`count` opaque assets under bulk/, about `total` bytes. Each is a slice of one pool of
    pseudo-random bytes (SHAKE-256 of a fixed seed, so every run writes the same files) behind a
    header that makes it unique: fast to write, and as incompressible as real media."""
    pool = hashlib.shake_256(b"kelvane bulk assets").digest(BULK_POOL)
    rnd = random.Random("bulk-offsets")
    for index, size in enumerate(bulk_sizes(count, total)):
        folder = f"bulk/pack-{index % 48:02d}/group-{index // 48 % 6}"
        header = f"bulk asset {index}\n".encode()
        body = size - len(header)
        offset = rnd.randrange(0, BULK_POOL - body + 1)
        target = root / folder / f"asset-{index:05d}.bin"
        target.parent.mkdir(parents=True, exist_ok=True)
        with open(target, "wb") as out:
            out.write(header)
            out.write(memoryview(pool)[offset : offset + body])


# --- The vault: the level the player enters after the start --------------------------------
# Large enough (22.4 MiB) that loading it depends on where its assets come from: wide
# panorama images, long ambience loops and a terrain data file. Their bytes come from SHAKE-256
# of fixed seeds, so every run writes the same files, and are as incompressible as real media.

VAULT_IMAGES = 8  # 1024 x 512 RGB, about 1.3 MiB each once compressed
VAULT_SOUNDS = 4  # 48 s of 22.05 kHz mono 16-bit, about 2 MiB each
VAULT_TERRAIN_BYTES = 4 << 20


def vault_image(index):
    width, height = 1024, 512
    noise = hashlib.shake_256(f"vault image {index}".encode()).digest(width * height * 3)
    # A gradient under the noise's low bits, so the picture is a dim vista rather than static.
    rows = []
    for y in range(height):
        row = bytearray(noise[y * width * 3 : (y + 1) * width * 3])
        tint = (40 + y * 120 // height, 30 + index * 12, 90 - y * 60 // height)
        for k in range(3):
            row[k::3] = bytes((v & 0x3F) + tint[k] for v in row[k::3])
        rows.append(row)
    raw = b"".join(b"\x00" + bytes(row) for row in rows)

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b"")


def vault_sound(index):
    frames = 48 * SAMPLE_RATE
    noise = hashlib.shake_256(f"vault sound {index}".encode()).digest(frames * 2)
    # Quiet noise: 16-bit little-endian samples with their top bits cleared (about -30 dBFS).
    samples = bytes(b & (0x03 if k % 2 else 0xFF) for k, b in enumerate(noise))
    buffer = io.BytesIO()
    with wave.open(buffer, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(SAMPLE_RATE)
        out.writeframes(samples)
    return buffer.getvalue()


def generate_vault(root):
    files = []
    for index in range(1, VAULT_IMAGES + 1):
        path = f"vault/images/vista-{index}.png"
        write(root, path, vault_image(index))
        files.append({"kind": "image", "path": path})
    for index in range(1, VAULT_SOUNDS + 1):
        path = f"vault/sounds/ambience-{index}.wav"
        write(root, path, vault_sound(index))
        files.append({"kind": "sound", "path": path})
    path = "vault/data/terrain.bin"
    write(root, path, hashlib.shake_256(b"vault terrain").digest(VAULT_TERRAIN_BYTES))
    files.append({"kind": "data", "path": path})
    for entry in files:
        entry["size"] = (root / entry["path"]).stat().st_size
    write(root, "vault/level.json", {"format": 1, "name": "The Vault", "files": files})


def generate_assets(root):
    tiles = {}
    for kind, base, pattern in TILE_KINDS:
        for variant in range(1, 5):
            tiles[f"{kind}-{variant}"] = make_tile(kind, base, pattern, variant)
    for name, img in tiles.items():
        write(root, f"tiles/{name}.png", img.png(alpha=False))

    sprites = {name: make_sprite(name, draw) for name, draw in SPRITES}
    for name, img in sprites.items():
        write(root, f"sprites/{name}.png", img.png())

    for index in range(8):
        write(root, f"sheets/sheet-{index + 1}.png", make_sheet(index, sprites, tiles).png())
    rnd = random.Random("ui")
    for name in UI_PIECES:
        write(root, f"ui/{name}.png", make_ui(name, rnd).png())

    for name, top, bottom, ground, light in SKIES:
        write(root, f"backgrounds/{name}.png", make_background(name, top, bottom, ground, light))
    for name, ramp, size, alpha in TEXTURES:
        write(root, f"textures/{name}.png", make_texture(name, ramp, size, alpha))

    for kind in SFX_KINDS:
        for variant in range(1, 5):
            write(root, f"sounds/sfx/{kind}-{variant}.wav", make_sfx(kind, variant))
    for index in range(4):
        write(root, f"sounds/music/theme-{index + 1}.wav", make_music(index, 10.0 + index * 0.5))

    for number in range(1, 23):
        write(root, f"levels/level-{number:02d}.json", make_level(number))
    write(root, "levels/world-1.json", make_level(1, big=True))
    write(root, "levels/world-2.json", make_level(2, big=True))
    rnd = random.Random("data")
    for name in DATA_FILES:
        write(root, f"data/{name}.json", make_data(name, rnd))
    generate_vault(root)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("out", type=Path, help="output directory (gets assets/ and, with --client, client/)")
    parser.add_argument("--client", type=Path, help="the web client's source directory to copy")
    parser.add_argument("--skip-assets", action="store_true", help="leave OUT/assets alone")
    parser.add_argument("--count", type=int, help="grow the game to this many assets in all")
    parser.add_argument("--size-mib", type=int, help="with --count: the assets' total size in MiB, about")
    args = parser.parse_args()
    if (args.count is None) != (args.size_mib is None):
        sys.exit("generate-assets: --count and --size-mib go together")

    if args.client is not None:
        if not (args.client / "index.html").is_file():
            sys.exit(f"generate-assets: {args.client}/index.html not found")
        if not FONT_SOURCE.is_file():
            sys.exit(f"generate-assets: {FONT_SOURCE} not found (Debian package fonts-dejavu-core)")
        client = args.out / "client"
        if client.exists():
            shutil.rmtree(client)
        shutil.copytree(args.client, client)
        write(client, FONT_TARGET, woff_from_ttf(FONT_SOURCE.read_bytes()))

    if args.skip_assets:
        return
    assets = args.out / "assets"
    if assets.exists():
        shutil.rmtree(assets)
    generate_assets(assets)
    if args.count is not None:
        demo = [p for p in assets.rglob("*") if p.is_file()]
        rest = args.size_mib * 1048576 - sum(p.stat().st_size for p in demo)
        if args.count <= len(demo) or rest <= 0:
            sys.exit(f"generate-assets: the demo alone has {len(demo)} assets; ask for more")
        generate_bulk(assets, args.count - len(demo), rest)
    files = [p for p in assets.rglob("*") if p.is_file()]
    total = sum(p.stat().st_size for p in files)
    print(f"generate-assets: {len(files)} assets, {total / 1048576:.1f} MiB in {assets}")


if __name__ == "__main__":
    main()
