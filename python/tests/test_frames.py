# Conversions into RGB, BGR and grey of every format a camera sends that has
# them, against the frame's own bytes.
import numpy as np
import pytest

import zelvo


def luma_of(rgb):
    """BT.601 luma, as JPEG weighs it."""
    r, g, b = (rgb[..., i].astype(np.int32) for i in range(3))
    return ((19595 * r + 38470 * g + 7471 * b + 32768) >> 16).astype(np.uint8)


# fmt; what to_bgr() and to_gray() give, from the frame's bytes and its
# to_rgb() (None: the conversion is not supported); the largest difference
# allowed from that grey.
CASES = [
    ("yuyv", lambda raw, rgb: rgb[..., ::-1], lambda raw, rgb: raw[..., 0], 0),
    ("uyvy", lambda raw, rgb: rgb[..., ::-1], lambda raw, rgb: raw[..., 1], 0),
    # libjpeg's grey is the Y plane; its RGB went through upsampled chroma and
    # clamping at the bars' edges.
    ("mjpeg", lambda raw, rgb: rgb[..., ::-1], lambda raw, rgb: luma_of(rgb), 8),
    ("bgr", lambda raw, rgb: raw, lambda raw, rgb: luma_of(raw[..., ::-1]), 0),
    ("gray8", None, lambda raw, rgb: raw, 0),
]


@pytest.mark.parametrize("fmt,bgr_of,gray_of,slack", CASES, ids=[c[0] for c in CASES])
def test_bgr_and_gray_from_every_format_that_has_them(plug, fmt, bgr_of, gray_of, slack):
    emu = plug(uncompressed=fmt if fmt in ("uyvy", "bgr", "gray8") else "yuyv")
    emu.video(picture=True)  # colour bars in YUYV, UYVY and MJPEG; the byte pattern in the others
    with zelvo.Camera() as cam, cam.stream(format=fmt, width=640, height=480) as stream:
        for f in [next(stream) for _ in range(2)]:
            assert f.format == fmt
            raw = f.to_numpy()
            rgb = f.to_rgb() if fmt in ("yuyv", "uyvy", "mjpeg") else None
            if rgb is None:
                with pytest.raises(zelvo.NotSupportedError):
                    f.to_rgb()
            else:
                assert len(np.unique(rgb.reshape(-1, 3), axis=0)) >= 8  # not a blank frame
            if bgr_of is None:
                with pytest.raises(zelvo.NotSupportedError):
                    f.to_bgr()
            else:
                bgr = f.to_bgr()
                assert bgr.shape == (480, 640, 3) and bgr.dtype == np.uint8 and bgr.flags.writeable
                assert np.array_equal(bgr, bgr_of(raw, rgb))
            gray = f.to_gray()
            assert gray.shape == (480, 640) and gray.dtype == np.uint8 and gray.flags.writeable
            diff = np.abs(gray.astype(int) - gray_of(raw, rgb).astype(int))
            assert diff.max() <= slack and diff.mean() < 1


@pytest.mark.parametrize("fmt", ["uyvy", "bgr"])
def test_a_short_frame_does_not_convert(plug, fmt):
    # Bytes lost on the way: too few for the size; nothing is read past them.
    emu = plug(uncompressed=fmt)
    emu.video(frame_size=1000)
    with zelvo.Camera() as cam, cam.stream(format=fmt, width=320, height=240) as stream:
        f = next(stream)
        assert f.size == 1000
        for convert in (f.to_rgb, f.to_bgr, f.to_gray):
            with pytest.raises(zelvo.Error):
                convert()
