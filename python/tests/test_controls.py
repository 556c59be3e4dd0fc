import time

import pytest

import zelvo
import zelvo_emu

CT, PU = zelvo_emu.DEFAULT_CT_ID, zelvo_emu.DEFAULT_PU_ID
GET_CUR = 0x81

# name: (entity, selector, bytes, current, min, max, step, default), as the
# emulated camera defines them.
CONTROLS = {
    "ae_mode": (CT, 0x02, 1, 8, 1, 8, 9, 8),
    "exposure_abs": (CT, 0x04, 4, 156, 3, 2047, 1, 156),
    "brightness": (PU, 0x02, 2, 128, 0, 255, 1, 128),
    "contrast": (PU, 0x03, 2, 32, 0, 95, 1, 32),
}


def test_only_the_controls_the_camera_has(camera):
    assert sorted(camera.controls) == sorted(CONTROLS)
    assert len(camera.controls) == len(CONTROLS)
    assert "zoom_abs" not in camera.controls and "brightness" in camera.controls
    assert camera.controls is camera.controls  # listed once


@pytest.mark.parametrize("name", sorted(CONTROLS))
def test_every_control_reads_sets_and_has_its_range(camera, emu_cam, name):
    entity, selector, size, cur, lo, hi, step, default = CONTROLS[name]
    by_attr = getattr(camera.controls, name)
    by_item = camera.controls[name]
    assert by_attr.name == by_item.name == name
    assert by_attr.value == cur
    assert (by_attr.min, by_attr.max, by_attr.step, by_attr.default) == (lo, hi, step, default)
    assert by_attr.readable and by_attr.writable

    new = lo if cur != lo else hi
    by_item.value = new
    # The camera holds it (little-endian, the control's width) and reads it back.
    assert emu_cam.uvc_get(entity, selector, GET_CUR) == new.to_bytes(size, "little")
    assert by_attr.value == new


def test_a_value_by_its_name(camera, emu_cam):
    ae = camera.controls.ae_mode
    assert ae.value_names["manual"] == 1
    ae.value = "manual"
    assert emu_cam.uvc_get(CT, 0x02, GET_CUR) == b"\x01"
    with pytest.raises(ValueError):
        ae.value = "no such mode"


def test_a_missing_control(camera):
    with pytest.raises(AttributeError):
        camera.controls.zoom_abs
    with pytest.raises(KeyError):
        camera.controls["zoom_abs"]
    with pytest.raises(KeyError):
        camera.controls["not a control at all"]


def test_a_refused_request_is_an_error_with_its_code(camera, emu_cam):
    emu_cam.stall(PU, 0x02, GET_CUR)
    with pytest.raises(zelvo.Error) as e:
        camera.controls.brightness.value
    assert e.value.code == -9  # the camera stalled
    emu_cam.clear_control_log()
    with pytest.raises(zelvo.Error) as e:
        camera.controls.brightness.value = 1 << 20  # beyond the control's 16 bits: nothing sent
    assert e.value.code == -2
    assert [r for r in emu_cam.control_log() if r[1] == 0x01] == []


# ---------------------------------------------------------------- checked against the camera

@pytest.fixture
def webcam(plug):
    """The emulator's webcam: brightness -64..64 by 4, pan/tilt by 3600, AE mode
    manual and aperture priority only, power line frequency without auto, the
    analog lock status get-only."""
    emu = plug(webcam=True)
    with zelvo.Camera() as cam:
        yield cam, emu


# (control, value) -> (entity, selector, bytes sent or None, read back, error class or None)
CHECKED = [
    ("brightness", 300, (PU, 0x02), (64).to_bytes(2, "little", signed=True), 64, None),
    ("brightness", -300, (PU, 0x02), (-64).to_bytes(2, "little", signed=True), -64, None),
    ("brightness", 7, (PU, 0x02), (8).to_bytes(2, "little"), 8, None),
    ("exposure_time_absolute", 99999, (CT, 0x04), (2047).to_bytes(4, "little"), 2047, None),
    ("pan_absolute", 100000, (CT, 0x0D), (100800).to_bytes(4, "little") + (7200).to_bytes(4, "little"), 100800, None),
    ("auto_exposure", "Manual", (CT, 0x02), b"\x01", 1, None),
    ("auto_exposure", "aperture-priority", (CT, 0x02), b"\x08", 3, None),
    ("ae_mode", "APERTURE_PRIORITY", (CT, 0x02), b"\x08", 8, None),
    ("auto_exposure", "shutter priority", (CT, 0x02), None, 3, zelvo.Error),
    ("ae_mode", 4, (CT, 0x02), None, 8, zelvo.Error),
    ("power_line_frequency", "auto", (PU, 0x05), None, 1, zelvo.Error),
    ("analog_video_lock_status", 1, (PU, 0x12), None, 0, zelvo.AccessDeniedError),
]


@pytest.mark.parametrize("name,value,where,sent,back,error", CHECKED)
def test_values_are_checked_against_the_camera(webcam, name, value, where, sent, back, error):
    cam, emu = webcam
    control = cam.controls[name]
    emu.clear_control_log()
    if error:
        with pytest.raises(error) as e:
            control.value = value
        assert "read-only" in str(e.value) or "is not offered by this camera; it offers" in str(e.value)
        assert [r for r in emu.control_log() if r[1] == 0x01] == []  # nothing sent
    else:
        control.value = value
        writes = [r for r in emu.control_log() if r[1] == 0x01 and not r[5]]
        assert [(r[2] >> 8, r[3] >> 8, r[4]) for r in writes] == [(where[1], where[0], sent)]
    assert control.value == back


def test_a_menu_reads_as_its_name_and_lists_what_the_camera_offers(webcam):
    cam, _ = webcam
    ae = cam.controls.ae_mode
    assert ae.value == 8 and str(ae.value) == "aperture priority" and ae.value.name == "aperture priority"
    assert isinstance(ae.value, int)
    assert ae.value_names == {"manual": 1, "aperture priority": 8}
    assert ae.aliases == ("auto_exposure",)
    v4l2 = cam.controls["Auto Exposure"]
    assert v4l2.name == "auto_exposure"
    assert v4l2.value == 3 and str(v4l2.value) == "aperture priority"
    assert v4l2.value_names == {"manual": 1, "aperture priority": 3}
    assert (v4l2.min, v4l2.max) == (1, 3)
    assert cam.controls.power_line_frequency.value_names == {"disabled": 0, "50 Hz": 1, "60 Hz": 2}
    assert "exposure_time_absolute" in cam.controls and "EXPOSURE-ABS" in cam.controls
    assert sorted(cam.controls) == sorted(set(cam.controls))  # native names, once each


def test_disabled_follows_the_automatic_mode(webcam):
    cam, _ = webcam
    exposure, focus = cam.controls.exposure_abs, cam.controls.focus_abs
    assert exposure.disabled and focus.disabled
    cam.controls.ae_mode.value = "manual"
    assert not exposure.disabled
    cam.controls.auto_exposure.value = "aperture priority"
    assert exposure.disabled
    cam.controls.focus_automatic_continuous.value = 0
    assert not focus.disabled


def test_a_status_interrupt_with_new_info_updates_disabled(webcam):
    cam, emu = webcam
    exposure = cam.controls.exposure_abs
    assert exposure.disabled
    # The camera reports exposure's GET_INFO changed to get, set (no longer disabled).
    emu.queue_status(bytes([0x01, CT, 0x00, 0x04, 0x01, 0x03]))
    deadline = time.monotonic() + 5
    while exposure.disabled and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not exposure.disabled
    assert exposure.capabilities == 0x03
