# The module in a whole interpreter's life: its start (numpy not imported
# yet) and its end (threads still reading). Each runs in a process of its
# own, a user's script, with a camera of its own from the same preload.
import subprocess
import sys
import textwrap


def run_child(script, timeout=60):
    try:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"the child hung: {e.stdout!r} {e.stderr!r}") from None


EXIT_WHILE_READING = """
    import threading, time, zelvo, zelvo_emu
    zelvo_emu.add_camera()
    cam = zelvo.Camera()
    stream = cam.stream(format="yuyv", width=320, height=240)
    reading = threading.Event()

    def read():
        for frame in stream:  # never leaves: the interpreter goes first
            reading.set()
            frame.to_rgb()

    threading.Thread(target=read, daemon=True).start()
    assert reading.wait(10)
    print("reading", flush=True)
    # Exits with the daemon thread inside the stream's wait.
"""


def test_the_interpreter_exits_while_a_daemon_thread_reads_a_stream():
    for _ in range(3):  # the thread comes back in the wait at any time of the exit
        run = run_child(EXIT_WHILE_READING)
        assert run.stdout.strip() == "reading"
        assert "terminate called" not in run.stderr, run.stderr
        assert run.returncode == 0, run.stderr


FIRST_CONVERSIONS_AT_ONCE = """
    import sys, threading, zelvo, zelvo_emu
    zelvo_emu.add_camera()
    with zelvo.Camera() as cam, cam.stream(format="yuyv", width=320, height=240) as stream:
        frames = [next(stream) for _ in range(4)]
    start = threading.Barrier(4)
    shapes = []

    def convert(frame):
        start.wait()
        shapes.append(frame.to_rgb().shape)

    threads = [threading.Thread(target=convert, args=(f,)) for f in frames]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(sorted(shapes), flush=True)
"""


def test_the_first_conversions_from_threads_at_once_before_numpy_is_imported():
    for _ in range(3):
        run = run_child("assert 'numpy' not in __import__('sys').modules\n" + textwrap.dedent(FIRST_CONVERSIONS_AT_ONCE),
                        timeout=30)
        assert run.returncode == 0, run.stderr
        assert run.stdout.strip() == str([(240, 320, 3)] * 4)
