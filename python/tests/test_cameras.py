import os
import subprocess
import sys

import pytest

import zelvo


def ids(info):
    return (info.vid, info.pid, info.serial, info.manufacturer, info.product, info.bus, info.address)


def test_list_cameras_reports_each_camera(plug):
    a = plug(serial="CAM-A", pid=0x0102, manufacturer="Acme", product="Eye")
    b = plug(serial="CAM-B", pid=0x0103, manufacturer="Bolt", product="Lens")
    infos = zelvo.list_cameras()
    assert [i.index for i in infos] == list(range(len(infos)))
    assert sorted(ids(i) for i in infos) == sorted([
        (0x1d6b, 0x0102, "CAM-A", "Acme", "Eye", a.busnum, a.devnum),
        (0x1d6b, 0x0103, "CAM-B", "Bolt", "Lens", b.busnum, b.devnum),
    ])


def test_no_camera_at_all():
    assert zelvo.list_cameras() == []
    with pytest.raises(zelvo.NoDeviceError) as e:
        zelvo.Camera()
    assert e.value.code == -4
    assert isinstance(e.value, zelvo.Error)
    assert e.value.message == "No such device"
    assert "No such device (-4)" in str(e.value)


@pytest.mark.parametrize("key", [
    {"serial": "nope"},
    {"vid": 0x1234, "pid": 0x5678},
    {"index": 2},
], ids=["serial", "ids", "index"])
def test_no_camera_matching(plug, key):
    plug(serial="CAM-A")
    plug(serial="CAM-B", pid=0x0103)
    with pytest.raises(zelvo.NoDeviceError):
        zelvo.Camera(**key)


@pytest.mark.parametrize("key,serial", [
    ({}, None),
    ({"serial": "CAM-B"}, "CAM-B"),
    ({"vid": 0x1d6b, "pid": 0x0103}, "CAM-B"),
    ({"pid": 0x0102}, "CAM-A"),
    ({"vid": 0x1d6b, "pid": 0x0103, "serial": "CAM-B"}, "CAM-B"),
], ids=["first", "serial", "vid-pid", "pid", "vid-pid-serial"])
def test_open_by_each_key(plug, key, serial):
    plug(serial="CAM-A")
    plug(serial="CAM-B", pid=0x0103)
    with zelvo.Camera(**key) as cam:
        if serial is None:  # the first of the listing
            serial = zelvo.list_cameras()[0].serial
        assert cam.info.serial == serial
        assert not cam.closed


def test_open_by_index_follows_the_listing(plug):
    plug(serial="CAM-A")
    plug(serial="CAM-B", pid=0x0103)
    for info in zelvo.list_cameras():
        with zelvo.Camera(index=info.index) as cam:
            assert ids(cam.info) == ids(info)
            assert cam.info.index == info.index


def test_bad_keys_are_refused_before_anything_opens(emu_cam):
    for key in ({"index": 0, "serial": "x"}, {"index": -1}, {"vid": 0x10000}):
        with pytest.raises(ValueError):
            zelvo.Camera(**key)


def test_formats_frame_sizes_rates_and_stills(camera):
    got = {f.name: [(s.width, s.height, [round(x) for x in s.fps]) for s in f.frames] for f in camera.formats}
    assert got == {
        "yuyv": [(640, 480, [30, 15, 10]), (320, 240, [30, 15])],
        "mjpeg": [(640, 480, [30, 15]), (1280, 720, [30, 15])],
    }
    yuyv, mjpeg = camera.formats
    assert yuyv.stills == [(640, 480), (320, 240)]
    assert mjpeg.stills == [(1280, 720)]
    assert yuyv.bits_per_pixel == 16
    assert yuyv.frames[0].intervals == [333333, 666666, 1000000]
    assert not yuyv.frames[0].continuous
    assert (yuyv.default_frame.width, yuyv.default_frame.height) == (640, 480)


def test_close_releases_the_camera(emu_cam):
    cam = zelvo.Camera()
    stream = cam.stream(format="yuyv", width=320, height=240)
    next(stream)
    cam.close()  # stops the stream first
    assert cam.closed and stream.closed
    with pytest.raises(StopIteration):
        next(stream)
    with pytest.raises(ValueError):
        cam.formats
    cam.close()  # twice is harmless
    # Nothing was left claimed: the camera opens and streams again.
    with zelvo.Camera() as again, again.stream(format="yuyv", width=320, height=240) as s:
        assert next(s).size == 320 * 240 * 2


DENIED_CHILD = """
import zelvo, zelvo_emu
zelvo_emu.add_camera(serial="CAM-A")
assert [i.serial for i in zelvo.list_cameras()] in (["CAM-A"], [""])  # listing needs no open
try:
    zelvo.Camera()
except zelvo.AccessDeniedError as e:
    print(e.code, isinstance(e, PermissionError), e)
"""


@pytest.mark.skipif("ZELVO_DENY_USB_OPEN" not in os.environ, reason="the no-permission shim is not built")
def test_a_camera_without_permission_is_access_denied():
    # In a process of its own, where the shim refuses every open of a USB device node.
    # It goes before umockdev's preload (which would see the path first), after a sanitizer runtime.
    preload = os.environ.get("LD_PRELOAD", "").split(":")
    at = next((i for i, p in enumerate(preload) if "umockdev" in p), 0)
    preload.insert(at, os.environ["ZELVO_DENY_USB_OPEN"])
    env = dict(os.environ, LD_PRELOAD=":".join(p for p in preload if p))
    run = subprocess.run([sys.executable, "-c", DENIED_CHILD], env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    code, is_permission_error, text = run.stdout.strip().split(" ", 2)
    assert (code, is_permission_error) == ("-3", "True")
    assert text == "zelvo_open: Access denied (-3)"
