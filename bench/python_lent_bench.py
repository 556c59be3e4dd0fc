#!/usr/bin/python3
"""CPU per frame of a 4K YUYV stream through the Python iterator: frames lent
by the stream (no copy) against frames copied into records of the module's
own (copy=True, the path every frame took before frames were lent), in one
run. Each loop takes the frame's numpy view and reads one byte of it.

Run under the emulator's 4K profile, the camera sending as fast as taken:
    build/tools/zelvo-emu-run --profile 4k --cameras 1 --fps 0 -- /usr/bin/python3 \\
        bench/python_lent_bench.py
(PYTHONPATH holding the module). Each loop runs in a fresh process with a
fresh emulated camera; the two alternate `--rounds` times and the median of
each is kept. Exits non-zero when a loop fails.
"""
import argparse
import statistics
import subprocess
import sys
import time

import zelvo


def loop(copy, frames):
    with zelvo.Camera() as cam, cam.stream(format="yuyv", width=3840, height=2160, copy=copy, timeout=30) as stream:
        for _ in range(5):  # warm up
            next(stream)
        cpu = time.process_time()
        for _ in range(frames):
            with next(stream) as f:
                f.to_numpy()[0, 0, 0]
        return time.process_time() - cpu


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--frames", type=int, default=60)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--child", choices=["lent", "copied"])
    args = p.parse_args()
    if args.child:
        print(loop(args.child == "copied", args.frames) / args.frames)
        return
    runs = {"lent": [], "copied": []}
    for _ in range(args.rounds):
        for kind in runs:
            out = subprocess.run([sys.executable, __file__, "--child", kind, "--frames", str(args.frames)],
                                 check=True, capture_output=True, text=True).stdout
            runs[kind].append(float(out))
    lent, copied = statistics.median(runs["lent"]), statistics.median(runs["copied"])
    print(f"{'case':<26}{'lent cpu/frame':>16}{'copied cpu/frame':>18}{'lent/copied':>13}")
    print(f"{'yuyv 3840x2160 iterator':<26}{lent * 1e3:>14.2f}ms{copied * 1e3:>16.2f}ms{lent / copied:>12.2f}x")


if __name__ == "__main__":
    main()
