#!/usr/bin/python3
"""Frames per second and CPU per frame of a stream loop from Python (iterate,
to_rgb()) against the same loop in C (bench/python_peer.c), in one run.

Run under the emulator, with a camera sending as fast as it is taken:
    build/tools/zelvo-emu-run --cameras 1 --fps 0 -- /usr/bin/python3 \\
        bench/python_stream_bench.py --peer build/bench/python_peer
(PYTHONPATH holding the module). Each loop runs in a fresh process of its
own, which gets a fresh emulated camera from the same preload; the two
alternate `--rounds` times per case and the median of each is kept. With the
launcher's --fps 0 the camera sends as fast as frames are taken (throughput);
with a fixed rate both loops see the same frames (CPU per frame).
"""
import argparse
import statistics
import subprocess
import sys
import time

import zelvo


def python_loop(fmt, width, height, frames):
    with zelvo.Camera() as cam, cam.stream(format=fmt, width=width, height=height) as stream:
        for _ in range(10):  # warm up, as the C loop
            next(stream).to_rgb()
        wall, cpu = time.monotonic(), time.process_time()
        for _ in range(frames):
            next(stream).to_rgb()
        return frames, time.monotonic() - wall, time.process_time() - cpu


def run(command):
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout.split()
    return int(out[1]), float(out[3]), float(out[5])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--peer", required=True, help="the python_peer program")
    p.add_argument("--frames", type=int, default=300)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--child", nargs=4, metavar=("FORMAT", "WIDTH", "HEIGHT", "FRAMES"),
                   help="run the Python loop once and print its figures (as the C program does)")
    args = p.parse_args()
    if args.child:
        n, wall, cpu = python_loop(args.child[0], int(args.child[1]), int(args.child[2]), int(args.child[3]))
        print(f"frames {n} wall {wall:.6f} cpu {cpu:.6f}")
        return

    cases = [("yuyv", 640, 480), ("mjpeg", 640, 480), ("mjpeg", 1280, 720)]
    print(f"{'case':<18}{'C fps':>9}{'Py fps':>9}{'C cpu/frame':>13}{'Py cpu/frame':>14}{'Py/C cpu':>10}{'C/Py fps':>10}")
    for fmt, width, height in cases:
        runs = {"c": [], "py": []}
        for _ in range(args.rounds):
            size = [fmt, str(width), str(height), str(args.frames)]
            runs["c"].append(run([args.peer] + size))
            runs["py"].append(run([sys.executable, __file__, "--peer", args.peer, "--child"] + size))
        fps = {k: statistics.median(n / wall for n, wall, _ in v) for k, v in runs.items()}
        cpu = {k: statistics.median(c / n for n, _, c in v) for k, v in runs.items()}
        print(f"{fmt + f' {width}x{height}':<18}{fps['c']:>9.1f}{fps['py']:>9.1f}{cpu['c'] * 1e3:>11.3f}ms"
              f"{cpu['py'] * 1e3:>12.3f}ms{cpu['py'] / cpu['c']:>9.3f}x{fps['c'] / fps['py']:>9.3f}x")


if __name__ == "__main__":
    main()
