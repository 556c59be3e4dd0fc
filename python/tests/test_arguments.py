# Wrong arguments raise TypeError or ValueError with a message about the
# argument, in the words of Python, never a message of pybind11's casts.
import pytest

import zelvo

PYBIND11_WORDS = ("incompatible", "argument types are supported", "Unable to cast", "C++ type", "not iterable",
                  "cannot be interpreted")


def stream(**kw):
    return lambda cam: cam.stream(**kw)


def set_control(name, value):
    def run(cam):
        cam.controls[name].value = value
    return run


def set_timeout(value):
    def run(cam):
        with cam.stream(format="yuyv", width=320, height=240) as s:
            s.timeout = value
    return run


# What is called, the exception, a word the message must have.
MISTAKES = [
    ("width str", stream(format="yuyv", width="640", height=480), TypeError, "width"),
    ("width float", stream(format="yuyv", width=640.0, height=480), TypeError, "width"),
    ("height None alone", stream(format="yuyv", width=640), ValueError, "together"),
    ("width huge", stream(format="yuyv", width=1 << 80, height=480), ValueError, "width"),
    ("width bool", stream(format="yuyv", width=True, height=480), TypeError, "width"),
    ("format int", stream(format=7), TypeError, "format"),
    ("fps str", stream(format="yuyv", fps="30"), TypeError, "fps"),
    ("fps negative", stream(format="yuyv", fps=-1.0), ValueError, "fps"),
    ("fps nan", stream(format="yuyv", fps=float("nan")), ValueError, "fps"),
    ("depth float", stream(format="yuyv", depth=2.5), TypeError, "depth"),
    ("depth negative", stream(format="yuyv", depth=-1), ValueError, "depth"),
    ("timeout str", stream(format="yuyv", timeout="5"), TypeError, "timeout"),
    ("timeout negative", stream(format="yuyv", timeout=-1), ValueError, "timeout"),
    ("stream timeout str", set_timeout("x"), TypeError, "timeout"),
    ("control float", set_control("brightness", 3.5), TypeError, "brightness"),
    ("control dict", set_control("brightness", {}), TypeError, "brightness"),
    ("control None", set_control("brightness", None), TypeError, "brightness"),
    ("control list of floats", set_control("brightness", [1.5]), TypeError, "brightness"),
    ("control name int", lambda cam: cam.controls[3], TypeError, "control name"),
    ("still width str", lambda cam: cam.capture_still(width="1", height=1), TypeError, "width"),
    ("still format int", lambda cam: cam.capture_still(format=1), TypeError, "format"),
    ("read timeout str", lambda cam: cam.stream(format="yuyv", width=320, height=240).read("1"), TypeError,
     "timeout"),
]


@pytest.mark.parametrize("call,error,word", [m[1:] for m in MISTAKES], ids=[m[0] for m in MISTAKES])
def test_a_wrong_argument(camera, call, error, word):
    with pytest.raises(error) as e:
        call(camera)
    assert type(e.value) in (TypeError, ValueError, zelvo.InvalidModeError)
    text = str(e.value)
    assert word in text, text
    assert not any(w in text for w in PYBIND11_WORDS), text


CAMERA_MISTAKES = [
    ("index str", dict(index="0"), TypeError, "index"),
    ("index float", dict(index=0.0), TypeError, "index"),
    ("vid str", dict(vid="0x1d6b"), TypeError, "vid"),
    ("vid too large", dict(vid=0x10000), ValueError, "16-bit"),
    ("serial int", dict(serial=1), TypeError, "serial"),
]


@pytest.mark.parametrize("kw,error,word", [m[1:] for m in CAMERA_MISTAKES], ids=[m[0] for m in CAMERA_MISTAKES])
def test_a_wrong_camera_key(emu_cam, kw, error, word):
    with pytest.raises(error) as e:
        zelvo.Camera(**kw)
    assert type(e.value) is error and word in str(e.value), str(e.value)
    assert not any(w in str(e.value) for w in PYBIND11_WORDS)


@pytest.mark.parametrize("fps,nominal", [(30.0, 30.0), (30, 30.0), (29.97, 30.0), (15.2, 15.0), (10, 10.0)])
def test_a_float_rate_picks_the_nearest_rate_the_camera_offers(camera, fps, nominal):
    with camera.stream(format="yuyv", width=640, height=480, fps=fps) as s:
        assert s.fps == nominal and isinstance(s.fps, float)
        assert abs(1e7 / s.interval - nominal) < 0.01  # the camera's own interval
        next(s)


def test_a_rate_far_from_any_offered_is_an_invalid_mode(camera):
    with pytest.raises(zelvo.InvalidModeError) as e:
        camera.stream(format="yuyv", width=640, height=480, fps=20.0)
    assert "at 20 fps" in str(e.value) and "(30, 15, 10 fps)" in str(e.value)
