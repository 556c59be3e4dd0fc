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
