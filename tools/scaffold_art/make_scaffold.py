#!/usr/bin/env python3
"""Draws the project scaffold artwork into assets/scaffold/ (our own simple pictures).

Run from anywhere: python3 tools/scaffold_art/make_scaffold.py
The output is committed; the build embeds it and never runs this script.
"""
import math
import os
import struct
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "assets", "scaffold")


def png(width, height, pixel):
    """pixel(x, y) -> (r, g, b, a); returns the bytes of an RGBA PNG."""
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            raw.extend(pixel(x, y))

    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")


def lzw_gif_data(indices, min_code_size):
    """GIF LZW compression of palette indices, packed into sub-blocks."""
    clear, end = 1 << min_code_size, (1 << min_code_size) + 1
    table = {bytes([i]): i for i in range(clear)}
    next_code, size = end + 1, min_code_size + 1
    out, bits, nbits = bytearray(), 0, 0

    def emit(code):
        nonlocal bits, nbits
        bits |= code << nbits
        nbits += size
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8

    emit(clear)
    w = b""
    for i in indices:
        wc = w + bytes([i])
        if wc in table:
            w = wc
            continue
        emit(table[w])
        if next_code < 4096:
            table[wc] = next_code
            next_code += 1
            if next_code > (1 << size) and size < 12:
                size += 1
        else:
            emit(clear)
            table = {bytes([k]): k for k in range(clear)}
            next_code, size = end + 1, min_code_size + 1
        w = bytes([i])
    if w:
        emit(table[w])
    emit(end)
    if nbits:
        out.append(bits & 0xFF)
    blocks = bytearray([min_code_size])
    for i in range(0, len(out), 255):
        part = out[i:i + 255]
        blocks.append(len(part))
        blocks.extend(part)
    blocks.append(0)
    return bytes(blocks)


def rainbow_gif(width=48, height=24, frames=6):
    colours = [(0, 0, 0), (255, 0, 0), (255, 154, 0), (255, 240, 0), (51, 255, 0), (0, 153, 255), (102, 51, 255), (255, 255, 255)]
    palette = b"".join(bytes(c) for c in colours)
    out = bytearray(b"GIF89a" + struct.pack("<HHBBB", width, height, 0xF2, 0, 0) + palette)
    out += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"  # loop forever
    for f in range(frames):
        idx = []
        for y in range(height):
            for x in range(width):
                wave = int(2 * math.sin((x + f * 4) / 6.0))
                band = (y - 3 + wave) // 3
                idx.append(1 + band if 0 <= band < 6 else (7 if (x * 7 + y * 3 + f) % 23 == 0 else 0))
        out += b"\x21\xf9\x04\x04\x0a\x00\x00\x00"  # 100 ms per frame
        out += b"\x2c" + struct.pack("<HHHHB", 0, 0, width, height, 0)
        out += lzw_gif_data(idx, 3)
    out += b"\x3b"
    return bytes(out)


def icon(base, selected, shape):
    def pixel(x, y):
        cx, cy = x - 15.5, y - 15.5
        r = math.hypot(cx, cy)
        inside = shape(cx, cy, r)
        if selected and 14 <= r <= 16:
            return (255, 255, 255, 255)
        if inside:
            return base + (255,)
        return (0, 0, 0, 0)
    return png(32, 32, pixel)


def sprite(selected):
    colours = [(53, 132, 228), (58, 148, 74), (237, 91, 0), (145, 65, 172)]
    def pixel(x, y):
        c = colours[x // 32]
        cx, cy = x % 32 - 15.5, y - 15.5
        on = abs(cx) + abs(cy) < 13
        if selected:
            c = tuple(min(255, v + 70) for v in c)
        return c + (255,) if on else (0, 0, 0, 0)
    return png(128, 32, pixel)


SHAPES = {
    "VYRIcons2.png": ((53, 132, 228), lambda cx, cy, r: r < 12),
    "VYRIcons3.png": ((58, 148, 74), lambda cx, cy, r: abs(cx) < 11 and abs(cy) < 11),
    "audio.png": ((200, 136, 0), lambda cx, cy, r: (abs(cx + 4) < 5 and abs(cy) < 5) or (cx > 0 and abs(cy) < cx * 0.9 + 3 and cx < 10)),
}

SVG_NAMES = ["appliances-01", "arrows-17", "buttons-06", "buttons-12", "generic-04", "generic-31", "generic-41",
             "hvac-01", "hvac-03", "hvac-05", "hvac-06", "hvac-10", "hvac-12", "hvac-13", "hvac-15", "hvac-16",
             "hvac-17", "hvac-23", "hvac-27", "irrigation-03", "lighting-02", "lighting-03", "lighting-66",
             "multimedia-02", "multimedia-03", "openings-27", "security-01", "security-08", "security-15",
             "shading-17"]

GLYPHS = {
    "appliances": '<rect x="18" y="12" width="28" height="40" rx="4"/><circle cx="32" cy="36" r="8" fill="none" stroke="#fff" stroke-width="3"/>',
    "arrows": '<path d="M14 32h30M34 20l12 12-12 12" fill="none" stroke="currentColor" stroke-width="5" stroke-linecap="round" stroke-linejoin="round"/>',
    "buttons": '<rect x="12" y="20" width="40" height="24" rx="12"/><circle cx="{k}" cy="32" r="8" fill="#fff"/>',
    "generic": '<circle cx="32" cy="32" r="{k}"/>',
    "hvac": '<circle cx="32" cy="32" r="20" fill="none" stroke="currentColor" stroke-width="4"/><path d="M32 32 L32 14 A18 18 0 0 1 {k} 26 Z"/>',
    "irrigation": '<path d="M32 10 C22 26 18 34 18 40 a14 14 0 0 0 28 0 c0-6-4-14-14-30z"/>',
    "lighting": '<circle cx="32" cy="26" r="14"/><rect x="25" y="42" width="14" height="10" rx="2"/>',
    "multimedia": '<path d="M22 16 L48 32 L22 48 Z"/>',
    "openings": '<rect x="16" y="10" width="32" height="44" fill="none" stroke="currentColor" stroke-width="4"/><circle cx="40" cy="34" r="3"/>',
    "security": '<path d="M32 8 L52 16 V30 C52 44 42 52 32 56 C22 52 12 44 12 30 V16 Z"/>',
    "shading": '<rect x="12" y="12" width="40" height="6"/><path d="M14 24h36M14 32h36M14 40h36" stroke="currentColor" stroke-width="4"/>',
}


def svg(name):
    family, number = name.rsplit("-", 1)
    k = 14 + int(number) % 20
    body = GLYPHS[family].replace("{k}", str(k))
    return ('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64" width="64" height="64" '
            'fill="currentColor" color="#3d4a5c">' + body + "</svg>\n").encode()


def write(rel, data):
    path = os.path.join(ROOT, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    for name, (colour, shape) in SHAPES.items():
        write("icons/" + name, icon(colour, False, shape))
        write("icons/selected_" + name, icon(colour, True, shape))
    write("icons/vyr-icons.png", sprite(False))
    write("icons/selected_vyr-icons.png", sprite(True))
    write("icons/nyan-cat-rainbow.gif", rainbow_gif())
    for name in SVG_NAMES:
        write("fenk-icons/" + name, svg(name))


if __name__ == "__main__":
    main()
