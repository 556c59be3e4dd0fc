# Frames lent by the stream without a copy: valid while held, given back by
# release() or the end of a `with` block (numpy views keep their bytes), and
# MJPEG streams decoded by the library's threads.
import numpy as np
import pytest

import zelvo


def test_lent_frames_stay_whole_while_held_and_go_back_on_release(plug):
    emu = plug()
    with zelvo.Camera() as cam:
        with cam.stream(format="yuyv", width=320, height=240, depth=2) as stream:
            held = [next(stream) for _ in range(3)]
            wants = [emu.frame_bytes(f.sequence - 1) for f in held]
            for _ in range(30):  # many frames later
                f = next(stream)
                assert bytes(f.to_numpy()) == emu.frame_bytes(f.sequence - 1)
                f.release()
            for f, want in zip(held, wants):
                assert bytes(f.to_numpy()) == want
            view = held[0].to_numpy()
            held[0].release()
            assert held[0].released
            with pytest.raises(ValueError, match="released"):
                held[0].to_numpy()
            with pytest.raises(ValueError, match="released"):
                held[0].sequence
            # The view made before the release keeps its bytes.
            assert view.tobytes() == wants[0]
            with held[1] as f:
                assert f.size == len(wants[1])
            assert held[1].released
            # A memoryview taken through the buffer protocol: the release
            # waits for the frame object to go.
            mv = memoryview(held[2])
            held[2].release()
            assert bytes(mv) == wants[2]
            mv.release()


def test_frames_outlive_their_stream_and_camera(plug):
    emu = plug()
    with zelvo.Camera() as cam:
        with cam.stream(format="yuyv", width=320, height=240) as stream:
            frames = [next(stream) for _ in range(3)]
    for f in frames:
        assert bytes(f) == emu.frame_bytes(f.sequence - 1)
        f.release()


def test_a_reader_that_keeps_every_frame_still_gets_them_all_whole(plug):
    # More frames held than the stream lends: the rest come as copies.
    emu = plug()
    with zelvo.Camera() as cam:
        with cam.stream(format="yuyv", width=320, height=240, depth=2) as stream:
            frames = [next(stream) for _ in range(40)]
            for f in frames:
                assert bytes(f) == emu.frame_bytes(f.sequence - 1)


@pytest.mark.parametrize("decode,shape", [("rgb", (480, 640, 3)), ("bgr", (480, 640, 3)), ("gray", (480, 640))])
def test_decoded_streams_deliver_images_in_camera_order(plug, decode, shape):
    emu = plug()
    emu.video(picture=True, fps=30)
    with zelvo.Camera() as cam:
        with cam.stream(format="mjpeg", width=640, height=480, decode=decode, threads=4, depth=16) as stream:
            frames = [next(stream) for _ in range(8)]
    seqs = [f.sequence for f in frames]
    assert seqs == list(range(seqs[0], seqs[0] + 8)), "every frame, in order"
    for f in frames:
        img = f.to_numpy()
        assert img.shape == shape
        assert f.format == decode.replace("gray", "gray8")
        # The first colour bar of the test picture: 75 % white.
        assert np.all(np.abs(img[100, 40].astype(int) - 191) <= 8)
    # Decoded as the frame alone decodes: the same JPEG taken from a plain
    # MJPEG stream (the picture repeats every 30 frames) and converted.
    if decode == "rgb":
        first_jpeg = emu.frame_bytes(frames[0].sequence - 1)
        with zelvo.Camera() as cam:
            with cam.stream(format="mjpeg", width=640, height=480) as stream:
                for _ in range(40):
                    jpeg = next(stream)
                    if bytes(jpeg) == first_jpeg:
                        break
                assert bytes(jpeg) == first_jpeg, "the picture's cycle came round"
                alone = jpeg.to_rgb()
        assert np.array_equal(frames[0].to_numpy(), alone)


@pytest.mark.parametrize("kwargs,message", [
    ({"decode": "cmyk"}, "decode must be"),
    ({"decode": "rgb", "threads": 0}, "threads must be from 1 to 64"),
    ({"decode": "rgb", "threads": 65}, "threads must be from 1 to 64"),
])
def test_decode_arguments_are_checked(camera, kwargs, message):
    with pytest.raises(ValueError, match=message):
        camera.stream(format="mjpeg", **kwargs)


def test_decoding_a_stream_that_is_not_mjpeg_is_refused(camera):
    with pytest.raises(zelvo.NotSupportedError):
        camera.stream(format="yuyv", decode="rgb")


def test_copied_frames_are_the_same_bytes(plug):
    emu = plug()
    with zelvo.Camera() as cam:
        with cam.stream(format="yuyv", width=320, height=240, copy=True) as stream:
            for _ in range(5):
                f = next(stream)
                assert bytes(f) == emu.frame_bytes(f.sequence - 1)
                f.release()
                assert f.released
