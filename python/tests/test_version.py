"""dadeze.__version__ against the tool of the same build, and setup.py's version (the one pip
installs) against both: all three come from project(dadeze VERSION ...) in CMakeLists.txt."""

import importlib.util
import os
import subprocess
import sys

import pytest

import dadeze
from conftest import run_tool

SETUP_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="module")
def tool_version(tool):
    first = run_tool(tool, "--version").decode().splitlines()[0]
    name, version = first.split(" ")
    assert name == "dadeze"
    return version


def test_module_version_is_the_tools(tool_version):
    assert dadeze.__version__ == tool_version
    assert dadeze.__version__.split(".")[0].isdigit()


@pytest.mark.skipif(importlib.util.find_spec("setuptools") is None, reason="setuptools is not importable")
def test_setup_py_version_is_the_tools(tool_version):
    # `setup.py --version` needs no installed dadeze: pkg-config is asked only to compile.
    env = {k: v for k, v in os.environ.items() if k != "PKG_CONFIG_PATH"}
    env["PKG_CONFIG_LIBDIR"] = "/nonexistent"
    done = subprocess.run([sys.executable, "setup.py", "--version"], cwd=SETUP_DIR, env=env,
                          capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == tool_version
