# Conversions of every format to_rgb() takes into BGR and grey.
import numpy as np
import pytest

import zelvo
import zelvo_emu


def luma_of(rgb):
    """BT.601 luma, as JPEG weighs it."""
    r, g, b = (rgb[..., i].astype(np.int32) for i in range(3))
    return ((19595 * r + 38470 * g + 7471 * b + 32768) >> 16).astype(np.uint8)


# fmt, luma of the frame's own bytes (None: decoded, compared with the RGB's
# luma), the largest difference allowed there.
CASES = [
    ("yuyv", lambda raw: raw[..., 0], 0),
    ("uyvy", lambda raw: raw[..., 1], 0),
    # libjpeg's grey is the Y plane; its RGB went through upsampled chroma and
    # clamping at the bars' edges.
    ("mjpeg", None, 8),
]


@pytest.mark.parametrize("fmt,luma,slack", CASES, ids=[c[0] for c in CASES])
def test_bgr_and_gray_from_every_format_to_rgb_takes(plug, fmt, luma, slack):
    emu = plug(uyvy=(fmt == "uyvy"))
    emu.video(picture=True)  # colour bars: every channel differs
    with zelvo.Camera() as cam, cam.stream(format=fmt, width=640, height=480) as stream:
        for f in [next(stream) for _ in range(2)]:
            assert f.format == fmt
            rgb, bgr, gray = f.to_rgb(), f.to_bgr(), f.to_gray()
            assert bgr.shape == (480, 640, 3) and gray.shape == (480, 640)
            assert bgr.dtype == gray.dtype == np.uint8 and bgr.flags.writeable and gray.flags.writeable
            assert np.array_equal(bgr, rgb[..., ::-1])
            assert len(np.unique(rgb.reshape(-1, 3), axis=0)) >= 8  # not a blank frame
            if luma is not None:
                assert np.array_equal(gray, luma(f.to_numpy()))
            else:
                diff = np.abs(gray.astype(int) - luma_of(rgb).astype(int))
                assert diff.max() <= slack and diff.mean() < 1


def test_a_short_frame_does_not_convert(plug):
    # Bytes lost on the way: too few for the size; nothing is read past them.
    emu = plug(uyvy=True)
    emu.video(frame_size=1000)
    with zelvo.Camera() as cam, cam.stream(format="uyvy", width=320, height=240) as stream:
        f = next(stream)
        assert f.size < 320 * 240 * 2
        for convert in (f.to_rgb, f.to_bgr, f.to_gray):
            with pytest.raises(zelvo.Error):
                convert()
