# The suite runs under the emulated cameras: build/tools/zelvo-emu-run
# --cameras 0 -- /usr/bin/python3 -m pytest python/tests (ctest does that),
# with the module and the emulator's module on PYTHONPATH. (Sanitizer builds
# preload only umockdev; zelvo_emu starts an emulator of its own then.) Each
# test plugs in the cameras it needs and they are taken out after it.
import pytest

import zelvo
import zelvo_emu

if not zelvo_emu.available():
    pytest.exit("the emulated cameras are missing: run through ctest, or under "
                "build/tools/zelvo-emu-run --cameras 0 -- /usr/bin/python3 -m pytest python/tests",
                returncode=2)


@pytest.fixture
def plug():
    """plug(**options) adds an emulated camera for the length of the test."""
    added = []

    def add(**options):
        cam = zelvo_emu.add_camera(**options)
        added.append(cam)
        return cam

    yield add
    for cam in added:
        cam.remove()


@pytest.fixture
def emu_cam(plug):
    """One emulated camera sending the byte pattern as fast as it is taken."""
    return plug()


@pytest.fixture
def camera(emu_cam):
    with zelvo.Camera() as cam:
        yield cam
