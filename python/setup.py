"""The dadeze Python package, built with setuptools against an installed dadeze.

    make install PREFIX=/opt/dadeze          # the module, its tables and the tool
    PKG_CONFIG_PATH=/opt/dadeze/lib/pkgconfig pip install --no-build-isolation ./python

(--no-build-isolation: the build uses the setuptools and wheel at hand, Debian's python3-setuptools
and python3-wheel seen through a venv made with --system-site-packages, where pip would otherwise
download them.)

pkg-config tells where the installed libdadeze.so.1 and the tables are; the extension loads that
library by its full path and needs no environment at run time. `make install` also installs this
package itself (built by CMake) beside the library.

The version is the project's, read from project(dadeze VERSION ...) in the top CMakeLists.txt, the
line the tool's `dadeze --version` comes from; the build writes it into dadeze/_version.py.
"""

import glob
import importlib.util
import os
import re
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def pkg_config(question):
    try:
        done = subprocess.run(["pkg-config", question, "dadeze"], capture_output=True, text=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        raise SystemExit("dadeze: pkg-config finds no installed dadeze. Install it first (make install "
                         "PREFIX=...) and point PKG_CONFIG_PATH at <prefix>/lib/pkgconfig.")
    return done.stdout.strip()


def project_version():
    path = os.path.join(ROOT, "CMakeLists.txt")
    try:
        with open(path, encoding="utf-8") as f:
            found = re.search(r"^\s*project\(\s*dadeze\s+VERSION\s+([0-9]+(?:\.[0-9]+)*)", f.read(), re.M)
    except OSError as e:
        raise SystemExit(f"dadeze: the version comes from the source tree's CMakeLists.txt: {e}")
    if not found:
        raise SystemExit(f"dadeze: no 'project(dadeze VERSION ...)' line in {path}")
    return found.group(1)


VERSION = project_version()


def relative(paths):
    return sorted(os.path.relpath(p, HERE) for p in paths)


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class BuildPy(build_py):
    """Writes dadeze/_version.py beside the package's files in the build, never into the source."""

    def run(self):
        super().run()
        target = os.path.join(self.build_lib, "dadeze", "_version.py")
        self.mkpath(os.path.dirname(target))
        with open(target, "w", encoding="utf-8") as f:
            f.write("# Written by setup.py from project(dadeze VERSION ...) in CMakeLists.txt.\n"
                    f'__version__ = "{VERSION}"\n')


class BuildExt(build_ext):
    """Asks pkg-config only when the extension is compiled, so that `setup.py --version` and the
    other questions about the package need no installed dadeze."""

    def build_extensions(self):
        installed = pkg_config("--modversion")
        if installed != VERSION:
            raise SystemExit(f"dadeze: this source tree is version {VERSION}, the dadeze that pkg-config finds "
                             f"is {installed}: install this tree's dadeze first (make install PREFIX=...).")
        library_dir = os.path.normpath(pkg_config("--variable=libdir"))
        table_dir = os.path.normpath(pkg_config("--variable=tabledir"))
        for extension in self.extensions:
            extension.define_macros += [("DADEZE_PY_LIBRARY_DIR", quoted(library_dir)),
                                        ("DADEZE_DEFAULT_TABLE_DIR", quoted(table_dir + "/"))]
        super().build_extensions()


# setuptools before 70.1 builds wheels, and a wheel's metadata, through the wheel package. Without
# build isolation pip does not install it, and setuptools would only say "invalid command
# 'bdist_wheel'".
if ({"bdist_wheel", "dist_info", "editable_wheel"} & set(sys.argv) and importlib.util.find_spec("wheel") is None
        and importlib.util.find_spec("setuptools.command.bdist_wheel") is None):
    raise SystemExit("dadeze: building a wheel needs the wheel package next to setuptools (Debian: python3-wheel; "
                     "in a venv made with --system-site-packages, pip install --no-build-isolation sees it).")


def host_parts():
    """The host layer's sources and include directories by part, from the list that
    tools/CMakeLists.txt builds its libraries from (tools/host/host_sources.txt)."""
    path = os.path.join(ROOT, "tools", "host", "host_sources.txt")
    parts = {}
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                fields = line.split()
                if len(fields) == 2 and not line.startswith("#"):
                    parts.setdefault(fields[0], []).append(os.path.join(ROOT, fields[1]))
    except OSError as e:
        raise SystemExit(f"dadeze: the host layer's sources are listed in the source tree's {path}: {e}")
    return parts


def extension_sources():
    """The extension's own sources, from the list that CMakeLists.txt builds it from
    (src/extension_sources.txt), relative to this directory."""
    path = os.path.join(HERE, "src", "extension_sources.txt")
    try:
        with open(path, encoding="utf-8") as f:
            return [line.strip() for line in f if line.strip() and not line.startswith("#")]
    except OSError as e:
        raise SystemExit(f"dadeze: the extension's sources are listed in {path}: {e}")


# The host layer as CMake links it into the extension: no table store or alias cache, only the
# module's search rules, with the installed table directory as the default one (BuildExt).
HOST = host_parts()
sources = extension_sources() + relative(HOST["common"] + HOST["checks"] + HOST["loader"] + HOST["search"])

extension = Extension(
    "dadeze._dadeze",
    sources=sources,
    include_dirs=HOST["include"],
    # The installed library's directory and table directory are added by BuildExt.
    define_macros=[
        # Not a CMake build: no build tree, and the tool's relative locations do not apply.
        ("DADEZE_HOST_BUILD_DIR", '""'),
        ("DADEZE_HOST_BUILD_LIBRARY", '""'),
        ("DADEZE_HOST_BUILD_TABLES", '""'),
        ("DADEZE_HOST_INSTALL_LIB_REL", '"."'),
        ("DADEZE_HOST_INSTALL_TABLES_REL", '"."'),
    ],
    extra_compile_args=["-std=c++20", "-fvisibility=hidden", "-fvisibility-inlines-hidden"],
    language="c++",
)

setup(
    name="dadeze",
    version=VERSION,
    description="dadeze code sets as Python codecs, and bulk conversion on Dask",
    packages=["dadeze"],
    ext_modules=[extension],
    python_requires=">=3.9",
    cmdclass={"build_py": BuildPy, "build_ext": BuildExt},
)
