"""Checks the stub zelvo/_zelvo.pyi against the compiled core with mypy's
stubtest: any name one has and the other lacks, and every difference
stubtest sees, fails. Two things every pybind11 class shows are not
differences of ours: its metaclass (pybind11's own), and the *args
__init__ of a class that Python code cannot construct.

    check_stub.py  (with the package on PYTHONPATH and MYPYPATH)
"""
import re
import subprocess
import sys

PYBIND11_ARTEFACTS = [
    re.compile(r"^zelvo\._zelvo\.\w+ is inconsistent, metaclass differs$"),
    re.compile(r'^zelvo\._zelvo\.\w+\.__init__ is inconsistent, stub does not have \*args argument "args"$'),
]

run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "zelvo._zelvo", "--concise"],
                     capture_output=True, text=True)
lines = [line for line in (run.stdout + run.stderr).splitlines() if line.strip()]
left = [line for line in lines if not any(p.match(line) for p in PYBIND11_ARTEFACTS)]
for line in left:
    print(line)
if run.returncode not in (0, 1) or left:
    print(f"the stub and the module differ (stubtest exit status {run.returncode})")
    sys.exit(1)
print(f"the stub matches the module ({len(lines)} pybind11 artefacts set aside)")
