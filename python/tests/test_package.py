# The package as a user's tools see it: its layout, its version and its metadata.
import importlib.metadata
import os
import re

import zelvo
import zelvo._zelvo as core


def test_the_package_re_exports_its_core_and_has_its_types_and_metadata():
    package = os.path.dirname(zelvo.__file__)
    assert os.path.basename(zelvo.__file__) == "__init__.py"
    assert os.path.dirname(core.__file__) == package
    for name in ("_zelvo.pyi", "py.typed"):
        assert os.path.isfile(os.path.join(package, name)), name
    public = [n for n in dir(core) if not n.startswith("_")]
    assert public and all(getattr(zelvo, n) is getattr(core, n) for n in public)
    assert re.fullmatch(r"\d+\.\d+\.\d+", zelvo.__version__), zelvo.__version__
    assert importlib.metadata.version("zelvo") == zelvo.__version__
    files = importlib.metadata.distribution("zelvo").locate_file("")
    assert os.path.samefile(files, os.path.dirname(package))
