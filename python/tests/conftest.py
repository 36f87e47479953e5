"""Fixtures of the Python package's tests: the dadeze tool of the same build (DADEZE_TOOL), for
comparing bytes, and the table directory that LOCPATH names."""

import os
import subprocess

import pytest

import dadeze

dadeze.register()


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("DADEZE_TOOL")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("DADEZE_TOOL does not name the dadeze tool of this build")
    return path


def run_tool(tool, *args, data=b""):
    done = subprocess.run([tool, *args], input=data, capture_output=True, check=False)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    return done.stdout


@pytest.fixture(scope="session")
def table_dir():
    for entry in dadeze.code_sets():
        return entry["directory"]
    pytest.skip("no tables along the search path")


# One table of each type, as the tests use them.
TABLE_OF_TYPE = {"sbcs": "CP037", "dbcs": "CP932", "mbcs": "EUC-JP", "sosi": "CP930"}
