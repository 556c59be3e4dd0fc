#!/usr/bin/python3
"""List the cameras, set a control, stream a few frames and save one as PNG.

    python3 examples/capture.py [--serial S] [--format yuyv|mjpeg|any]
                                [--size 640x480] [--fps 30] [--frames 10]
                                [--output frame.png]

The PNG is written with Pillow when it is installed, else with numpy and the
standard library alone.
"""
import argparse
import struct
import sys
import zlib

import numpy as np

import zelvo


def write_png(path, rgb):
    """An 8-bit RGB PNG from an (H, W, 3) uint8 array, numpy and zlib only."""
    try:
        from PIL import Image
    except ImportError:
        pass
    else:
        Image.fromarray(rgb, "RGB").save(path)
        return
    height, width, _ = rgb.shape
    # Each row starts with its filter type, 0 (none).
    rows = np.concatenate([np.zeros((height, 1), np.uint8), rgb.reshape(height, width * 3)], axis=1)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows.tobytes(), 6)))
        f.write(chunk(b"IEND", b""))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--serial", help="the camera with this serial number (default: the first)")
    p.add_argument("--format", default="any", help="yuyv, mjpeg, ... (default: any)")
    p.add_argument("--size", help="WIDTHxHEIGHT (default: the format's default size)")
    p.add_argument("--fps", type=float, help="frame rate (default: the camera's)")
    p.add_argument("--frames", type=int, default=10, help="frames to stream (default: 10)")
    p.add_argument("--output", default="frame.png", help="where the last frame goes (default: frame.png)")
    args = p.parse_args()

    cameras = zelvo.list_cameras()
    for info in cameras:
        print(f"{info.index}: {info.vid:04x}:{info.pid:04x} bus {info.bus} address {info.address} "
              f"{info.manufacturer} / {info.product} serial {info.serial}")
    if not cameras:
        print("no camera found", file=sys.stderr)
        return 1

    width = height = None
    if args.size:
        width, height = (int(v) for v in args.size.lower().split("x"))

    try:
        with zelvo.Camera(serial=args.serial) if args.serial else zelvo.Camera() as cam:
            for fmt in cam.formats:
                print(fmt.name, ", ".join(f"{s.width}x{s.height}" for s in fmt.frames))
            if "brightness" in cam.controls:
                b = cam.controls.brightness
                b.value = (b.min + b.max) // 2
                print(f"brightness set to {b.value} (range {b.min}..{b.max}, default {b.default})")

            last = None
            with cam.stream(format=args.format, width=width, height=height, fps=args.fps) as stream:
                print(f"streaming {stream.format} {stream.width}x{stream.height} at {stream.fps:.1f} fps")
                for n, frame in enumerate(stream, 1):
                    print(f"frame {frame.sequence}: {frame.size} bytes")
                    last = frame
                    if n >= args.frames:
                        break
            write_png(args.output, last.to_rgb())
            print(f"wrote {args.output}")
    except zelvo.Error as e:
        print(f"capture: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
