"""dadeze code sets for Python.

``dadeze.register()`` makes every dadeze table and alias a Python codec::

    import dadeze
    dadeze.register()
    "テスト".encode("cp930")             # a set Python lacks: served by dadeze
    data.decode("dadeze:CP037")           # the prefix always reaches dadeze
    open(path, encoding="cp930", errors="replace")

Python's own codecs keep their names: a name that Python knows ("cp037", "shift_jis") stays
Python's, and ``dadeze:NAME`` reaches the dadeze table of that name. Names are matched as people
type them (case, "-", "_", ".", ":" and spaces ignored, "CP37" for "CP037").
A name ending in "_swaplfnl" ("cp1047_swaplfnl"; the tool's "CP1047,swaplfnl" folds to it) reads
the EBCDIC NL byte 0x15 as "\\n" and writes "\\n" as 0x15.

``dadeze.Converter(name, modifiers=...)`` converts directly, with the table's modifiers and the
substitution count of the last call (``Converter("CP1047,swaplfnl")`` exchanges NL and LF); ``dadeze.code_sets()`` lists the tables, their types and
aliases; ``dadeze.bulk`` converts many files in parallel on a Dask cluster or a process pool;
``dadeze.records`` reads and writes mainframe records (fixed, RDW, BDW).
``dadeze.__version__`` is the version that ``dadeze --version`` prints.
"""

from ._dadeze import code_sets, resolve, search_path
from ._codecs import PREFIX, lookup, register, unregister
from ._converter import Converter
# Written by the build (CMake or setup.py) from the project's version: there is no copy to keep.
from ._version import __version__

__all__ = ["Converter", "PREFIX", "code_sets", "lookup", "register", "resolve", "search_path", "unregister"]
