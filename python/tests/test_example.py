import os
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest

EXAMPLE = os.path.join(os.environ.get("ZELVO_EXAMPLES_DIR", ""), "capture.py")


def read_png(path):
    """The RGB pixels of an 8-bit PNG without filters, checking every chunk's CRC."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, chunks = 8, {}
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert crc == zlib.crc32(kind + body) & 0xFFFFFFFF, kind
        chunks[kind] = chunks.get(kind, b"") + body
        pos += 12 + length
    width, height, depth, colour = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
    assert (depth, colour) == (8, 2)
    rows = np.frombuffer(zlib.decompress(chunks[b"IDAT"]), np.uint8).reshape(height, 1 + width * 3)
    assert not rows[:, 0].any()  # filter type 0 on every row
    return rows[:, 1:].reshape(height, width, 3)


@pytest.mark.skipif(not os.path.exists(EXAMPLE), reason="examples/capture.py not found")
def test_the_example_lists_sets_streams_and_writes_a_png(tmp_path):
    out = tmp_path / "frame.png"
    # The example as a user runs it, in a process with one emulated camera
    # showing the test picture.
    args = ["--format", "yuyv", "--size", "320x240", "--frames", "3", "--output", str(out)]
    script = ("import runpy, sys, zelvo_emu; zelvo_emu.add_camera().video(picture=True); "
              f"sys.argv = {[EXAMPLE] + args!r}; runpy.run_path(sys.argv[0], run_name='__main__')")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert "serial ZELVO0001" in run.stdout
    assert "brightness set to 127" in run.stdout
    assert run.stdout.count("frame ") == 3
    pixels = read_png(out)
    assert pixels.shape == (240, 320, 3)
    # Colour bars: far more than a blank frame's one colour.
    assert len(np.unique(pixels.reshape(-1, 3), axis=0)) >= 8
