#!/usr/bin/env python3
"""Checks what a reader of the virtual devices saved during the end-to-end run.

Pictures (camera-*.png, in name order): all 1280 x 720 as asked, more than one
distinct picture, the first the dark idle animation, the last the camera's bright one.
Microphone (WAV, 16-bit stereo 48 kHz): from the first sound on, the tone has
no gap (no run of silence longer than 10 ms) and no discontinuity (no second
difference far above what the tone itself has).
"""
import argparse
import glob
import hashlib
import os
import struct
import sys
import wave
import zlib


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise ValueError(f"{path}: not a PNG")
    return struct.unpack(">II", head[16:24])


def png_mean_luma(path):
    """Mean of (R+G+B)/3 over an 8-bit RGB or RGBA PNG, unfiltered by hand."""
    data = open(path, "rb").read()
    pos, idat, width, height, channels = 8, b"", 0, 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos : pos + 8])
        body = data[pos + 8 : pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            if depth != 8 or colour not in (2, 6):
                raise ValueError(f"{path}: PNG depth {depth} colour type {colour} not handled")
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    prev = bytearray(stride)
    total = 0
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1 : (y + 1) * (stride + 1)])
        if f == 1:
            for i in range(channels, stride):
                line[i] = (line[i] + line[i - channels]) & 0xFF
        elif f == 2:
            for i in range(stride):
                line[i] = (line[i] + prev[i]) & 0xFF
        elif f == 3:
            for i in range(stride):
                left = line[i - channels] if i >= channels else 0
                line[i] = (line[i] + ((left + prev[i]) >> 1)) & 0xFF
        elif f == 4:
            for i in range(stride):
                a = line[i - channels] if i >= channels else 0
                b = prev[i]
                c = prev[i - channels] if i >= channels else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        if channels == 4:
            total += sum(line) - sum(line[3::4])
        else:
            total += sum(line)
        prev = line
    return total / (width * height * 3)


def check_pictures(folder):
    files = sorted(glob.glob(os.path.join(folder, "camera-*.png")))
    if len(files) < 2:
        return f"only {len(files)} pictures"
    sizes = {png_size(f) for f in files}
    if sizes != {(1280, 720)}:
        return f"picture sizes {sorted(sizes)}, expected 1280x720 only"
    digests = [hashlib.sha256(open(f, "rb").read()).hexdigest() for f in files]
    if len(set(digests)) < 2:
        return "every picture is the same"
    if digests[0] == digests[-1]:
        return "the last picture is still the first one"
    # The idle animation is a dark picture; the simulated camera's is bright
    # and busy.
    first, last = png_mean_luma(files[0]), png_mean_luma(files[-1])
    if first > 40:
        return f"the first picture (mean {first:.0f}) does not look like the idle animation"
    if last < 60:
        return f"the last picture (mean {last:.0f}) does not look like the camera's picture"
    return None


def check_tone(path):
    with wave.open(path, "rb") as w:
        if w.getnchannels() != 2 or w.getsampwidth() != 2 or w.getframerate() != 48000:
            return f"unexpected WAV format {w.getnchannels()}ch {w.getsampwidth() * 8}bit {w.getframerate()}Hz"
        raw = w.readframes(w.getnframes())
    left = struct.unpack(f"<{len(raw) // 2}h", raw)[0::2]
    start = next((i for i, s in enumerate(left) if abs(s) > 64), None)
    if start is None:
        return "no sound at all"
    body = left[start : max(start, len(left) - 9600)]  # the last 0.2 s may be cut short
    if len(body) < 48000:
        return f"only {len(body) / 48000:.2f} s of sound"
    run = longest = 0
    for s in body:
        run = run + 1 if abs(s) <= 64 else 0
        longest = max(longest, run)
    if longest > 480:
        return f"a gap of {longest / 48:.1f} ms in the tone"
    second = sorted(abs(body[i + 1] - 2 * body[i] + body[i - 1]) for i in range(1, len(body) - 1))
    typical = second[int(len(second) * 0.99)]
    worst = second[-1]
    if worst > 8 * max(typical, 16):
        return f"a discontinuity: second difference {worst} against {typical} typical"
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pictures", required=True)
    ap.add_argument("--wav", required=True)
    args = ap.parse_args()
    problems = [p for p in (check_pictures(args.pictures), check_tone(args.wav)) if p]
    for p in problems:
        print(f"check_media: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
