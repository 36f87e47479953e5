"""The dadeze Python package, built with setuptools against an installed dadeze.

    make install PREFIX=/opt/dadeze          # the module, its tables and the tool
    PKG_CONFIG_PATH=/opt/dadeze/lib/pkgconfig pip install ./python

pkg-config tells where the installed libdadeze.so.1 and the tables are; the extension loads that
library by its full path and needs no environment at run time. `make install` also installs this
package itself (built by CMake) beside the library.
"""

import glob
import os
import subprocess

from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def pkg_config(variable):
    try:
        done = subprocess.run(["pkg-config", f"--variable={variable}", "dadeze"], capture_output=True, text=True,
                              check=True)
    except (OSError, subprocess.CalledProcessError):
        raise SystemExit("dadeze: pkg-config finds no installed dadeze. Install it first (make install "
                         "PREFIX=...) and point PKG_CONFIG_PATH at <prefix>/lib/pkgconfig.")
    return os.path.normpath(done.stdout.strip())


def relative(paths):
    return sorted(os.path.relpath(p, HERE) for p in paths)


library_dir = pkg_config("libdir")
table_dir = pkg_config("tabledir")


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


# The host layer and the module's own table search, compiled in as CMake links them: the
# module's default directory is the installed one, as in the installed library.
sources = (["src/dadeze_module.cpp"] + relative(glob.glob(os.path.join(ROOT, "tools", "host", "*.cpp")))
           + relative(glob.glob(os.path.join(ROOT, "src", "tables", "*.cpp"))))

extension = Extension(
    "dadeze._dadeze",
    sources=sources,
    include_dirs=[os.path.join(ROOT, "tools"), os.path.join(ROOT, "include"), os.path.join(ROOT, "src")],
    define_macros=[
        ("DADEZE_PY_LIBRARY_DIR", quoted(library_dir)),
        ("DADEZE_DEFAULT_TABLE_DIR", quoted(table_dir + "/")),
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
    version="1.0.0",
    description="dadeze code sets as Python codecs, and bulk conversion on Dask",
    packages=["dadeze"],
    ext_modules=[extension],
    python_requires=">=3.9",
)
