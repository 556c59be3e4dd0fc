import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import tracemalloc

import numpy as np
import pytest

import zelvo
import zelvo_emu


def take(stream, n):
    return [next(stream) for _ in range(n)]


@pytest.mark.parametrize("fmt,width,height", [("yuyv", 640, 480), ("yuyv", 320, 240), ("mjpeg", 640, 480)])
def test_frames_arrive_byte_exact(plug, fmt, width, height):
    emu = plug()
    emu.video(picture=(fmt == "mjpeg"))  # real JPEG images for MJPEG
    with zelvo.Camera() as cam:
        with cam.stream(format=fmt, width=width, height=height) as stream:
            assert (stream.format, stream.width, stream.height) == (fmt, width, height)
            frames = take(stream, 5)
        # The frames own their bytes: still whole after the stream has gone.
        seqs = [f.sequence for f in frames]
        assert seqs == sorted(set(seqs))
        for f in frames:
            want = emu.frame_bytes(f.sequence - 1)
            assert (f.format, f.width, f.height) == (fmt, width, height)
            assert f.size == len(f) == len(want)
            assert bytes(f.data) == want
            assert bytes(f) == want
            raw = f.to_numpy()
            assert raw.dtype == np.uint8 and not raw.flags.writeable
            if fmt == "yuyv":
                assert raw.shape == (height, width, 2)
                assert f.row_stride == width * 2
            else:
                assert raw.shape == (len(want),)
                assert want[:2] == b"\xff\xd8"
            assert raw.tobytes() == want


def yuyv_to_rgb_reference(yuyv):
    """The integer formula, pair by pair, in numpy."""
    h, w, _ = yuyv.shape
    p = yuyv.reshape(h, w // 2, 4).astype(np.int32)
    y0, u, y1, v = p[..., 0], p[..., 1] - 128, p[..., 2], p[..., 3] - 128
    dr = (22987 * v) >> 14
    dg = (-11698 * v - 5636 * u) >> 14
    db = (29049 * u) >> 14
    out = np.empty((h, w // 2, 2, 3), np.int32)
    for k, y in enumerate((y0, y1)):
        out[:, :, k, 0], out[:, :, k, 1], out[:, :, k, 2] = y + dr, y + dg, y + db
    return np.clip(out, 0, 255).astype(np.uint8).reshape(h, w, 3)


@pytest.mark.parametrize("fmt", ["yuyv", "mjpeg"])
def test_to_rgb_equals_the_c_conversion(plug, fmt):
    emu = plug()
    emu.video(picture=True)  # colour bars and a moving box: every chroma value matters
    code = zelvo_emu.FORMAT_YUYV if fmt == "yuyv" else zelvo_emu.FORMAT_MJPEG
    with zelvo.Camera() as cam, cam.stream(format=fmt, width=640, height=480) as stream:
        for f in take(stream, 3):
            rgb = f.to_rgb()
            assert rgb.shape == (480, 640, 3) and rgb.dtype == np.uint8 and rgb.flags.writeable
            c = np.frombuffer(zelvo_emu.c_any2rgb(bytes(f.data), 640, 480, code), np.uint8).reshape(480, 640, 3)
            assert np.array_equal(rgb, c)
            if fmt == "yuyv":
                assert np.array_equal(rgb, yuyv_to_rgb_reference(f.to_numpy()))
            assert np.array_equal(f.to_bgr(), rgb[..., ::-1])


BARS = [(191, 191, 191), (191, 191, 0), (0, 191, 191), (0, 191, 0), (191, 0, 191), (191, 0, 0), (0, 0, 191), (0, 0, 0)]


@pytest.mark.parametrize("full_range", [False, True])
def test_limited_range_bars_come_out_as_painted(plug, full_range):
    # The emulator sends limited-range YUYV, as cameras do, unless asked for full range.
    emu = plug(full_range=full_range)
    emu.video(picture=True)
    with zelvo.Camera() as cam:
        with cam.stream(format="yuyv", width=640, height=480) as stream:
            f = next(stream)
            rgb = f.to_rgb(range="full" if full_range else "limited")
            bgr = f.to_bgr(range="full" if full_range else "limited", matrix="bt601")
            with pytest.raises(ValueError):
                f.to_rgb(range="tv")
            with pytest.raises(ValueError):
                f.to_rgb(range="limited", matrix="bt2020")
    got = [tuple(int(c) for c in rgb[100, bar * 80 + 40]) for bar in range(8)]
    assert all(abs(g - w) <= 2 for gs, ws in zip(got, BARS) for g, w in zip(gs, ws)), got
    assert np.array_equal(bgr, rgb[:, :, ::-1])
    if full_range:
        assert np.array_equal(rgb, f.to_rgb())  # the default is the full-range formula


def test_a_slow_reader_gets_the_newest_frames_and_never_holds_the_camera(emu_cam):
    depth = 3
    with zelvo.Camera() as cam, cam.stream(format="yuyv", width=320, height=240, depth=depth) as stream:
        first = next(stream)
        sent_before = emu_cam.frames_sent
        time.sleep(0.5)  # the reader is busy; the camera keeps sending
        sent_during = emu_cam.frames_sent - sent_before
        queued = take(stream, depth)
        assert sent_during > 4 * depth  # not held back by the full queue
        assert stream.dropped > 0
        # Drop-oldest: what waited are frames from the end of the pause, not
        # the ones right after `first`.
        assert queued[0].sequence - first.sequence > depth
        seqs = [f.sequence for f in queued]
        assert seqs == sorted(set(seqs))
        # And the stream goes on.
        assert next(stream).sequence > seqs[-1]
    for f in [first] + queued:
        assert bytes(f.data) == emu_cam.frame_bytes(f.sequence - 1)


def test_unplug_mid_stream_ends_the_loop_with_no_device(emu_cam):
    emu_cam.video(unplug_after=5)
    got = []
    with zelvo.Camera() as cam, cam.stream(format="yuyv", width=320, height=240, depth=8) as stream:
        with pytest.raises(zelvo.NoDeviceError) as e:
            for f in stream:
                got.append(f.sequence)
        assert e.value.code == -4
        with pytest.raises(zelvo.NoDeviceError):  # it stays ended
            next(stream)
    assert 1 <= len(got) <= 5 and all(s <= 5 for s in got)


@pytest.mark.parametrize("request_,error", [
    (dict(format="yuyv", width=800, height=600), zelvo.InvalidModeError),
    (dict(format="mjpeg", width=640, height=480, fps=60), zelvo.InvalidModeError),
    (dict(format="h264"), zelvo.InvalidModeError),
    (dict(format="bogus"), ValueError),
    (dict(format="yuyv", width=640), ValueError),
    (dict(format="yuyv", depth=0), ValueError),
], ids=["size", "rate", "format", "unknown-name", "width-alone", "depth"])
def test_an_unknown_mode(camera, request_, error):
    with pytest.raises(error) as e:
        camera.stream(**request_)
    if error is zelvo.InvalidModeError:
        assert e.value.code == -51
        assert isinstance(e.value, ValueError)
        assert "yuyv 640x480 (30, 15, 10 fps)" in str(e.value)  # what the camera offers
    # Nothing was left open: a good request still streams.
    with camera.stream(format="yuyv", width=320, height=240) as s:
        next(s)


def test_a_second_stream_on_the_same_interface_is_busy(camera):
    with camera.stream(format="yuyv", width=320, height=240) as s:
        with pytest.raises(zelvo.BusyError) as e:
            camera.stream(format="mjpeg")
        assert e.value.code == -6
        next(s)


def test_no_frame_in_time(camera, emu_cam):
    emu_cam.video(frames=0)
    with camera.stream(format="yuyv", width=320, height=240, timeout=0.3) as s:
        with pytest.raises(zelvo.TimeoutError) as e:
            next(s)
        assert isinstance(e.value, TimeoutError) and e.value.code == -7


def test_waiting_for_a_frame_leaves_the_gil_to_other_threads(camera, emu_cam):
    emu_cam.video(frames=0)
    ticks = []
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    worker = threading.Thread(target=count)
    with camera.stream(format="yuyv", width=320, height=240) as s:
        worker.start()
        try:
            start = time.monotonic()
            with pytest.raises(zelvo.TimeoutError):
                s.read(timeout=0.5)
        finally:
            done.set()
            worker.join()
    during = [t for t in ticks if t >= start]
    # The other thread ran all along (the wait re-takes the GIL only to look for signals).
    assert len(during) > 50
    assert max(np.diff(during)) < 0.2


def test_sigint_interrupts_a_blocked_wait_and_the_stream_stops(camera, emu_cam):
    emu_cam.video(frames=0)  # nothing comes: the loop sits in the wait
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    stream = camera.stream(format="yuyv", width=320, height=240, timeout=None)
    with pytest.raises(KeyboardInterrupt):
        with stream:
            timer.start()
            for _ in stream:
                pass
    timer.join()
    assert stream.closed
    emu_cam.video(frames=-1)
    with camera.stream(format="yuyv", width=320, height=240) as again:
        next(again)


CTRL_C_CHILD = textwrap.dedent("""
    import sys, zelvo, zelvo_emu
    zelvo_emu.add_camera()
    seen = 0
    try:
        with zelvo.Camera() as cam, cam.stream(format="yuyv", width=320, height=240) as stream:
            for frame in stream:
                frame.to_rgb()
                seen += 1
                if seen == 3:
                    print("streaming", flush=True)
    except KeyboardInterrupt:
        closed = stream.closed and cam.closed
        # Nothing is left running or claimed: the camera streams again.
        with zelvo.Camera() as cam, cam.stream(format="yuyv", width=320, height=240) as stream:
            next(stream)
        print("stopped cleanly" if closed else "still open", flush=True)
        sys.exit(0)
    print("the loop ended without the interrupt", flush=True)
    sys.exit(1)
""")


def test_ctrl_c_in_a_stream_loop_stops_the_stream_cleanly():
    # A process of its own, as a user's script: its emulator comes from the
    # same preload, with a camera of its own.
    child = subprocess.Popen([sys.executable, "-c", CTRL_C_CHILD], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "streaming"
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert out.strip() == "stopped cleanly"
    assert child.returncode == 0


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_a_thousand_frames_leave_memory_where_it_was(emu_cam):
    with zelvo.Camera() as cam, cam.stream(format="yuyv", width=320, height=240, depth=4) as stream:
        def run(n):
            for _ in range(n):
                f = next(stream)
                f.to_rgb()
                f.to_numpy()
                bytes(f.data)

        run(100)  # buffers, pools and caches settle
        tracemalloc.start()
        before_rss = rss_bytes()
        before_py = tracemalloc.get_traced_memory()[0]
        run(1000)
        grown_py = tracemalloc.get_traced_memory()[0] - before_py
        grown_rss = rss_bytes() - before_rss
        tracemalloc.stop()
    # One frame kept per frame would be 150 KB each (150 MB in all).
    assert grown_rss < 8 << 20, grown_rss
    assert grown_py < 64 << 10, grown_py


@pytest.mark.parametrize("running", [True, False], ids=["with-a-stream", "alone"])
def test_capture_still(camera, emu_cam, running):
    if running:
        with camera.stream(format="yuyv", width=640, height=480) as s:
            next(s)
            still = camera.capture_still(width=320, height=240)
            assert next(s).size == 640 * 480 * 2  # the video goes on
    else:
        still = camera.capture_still(format="yuyv", width=320, height=240)
    assert (still.width, still.height, still.size) == (320, 240, 320 * 240 * 2)
    assert still.to_numpy().shape == (240, 320, 2)
    assert emu_cam.stills_sent == 1


def test_capture_still_of_a_size_the_camera_lacks(camera):
    with pytest.raises(zelvo.InvalidModeError):
        camera.capture_still(format="yuyv", width=100, height=100)
