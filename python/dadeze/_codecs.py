"""The codec search function and the codec classes built on dadeze.Converter."""

import codecs

from ._dadeze import Converter, resolve

PREFIX = "dadeze:"
# The line-end swap: U+0085 (NL, byte 0x15 of EBCDIC tables) and U+000A exchanged on the Unicode
# side. The tool spells it "CP1047,swaplfnl" as ICU does; Python folds the comma to "_", so the
# search function sees "cp1047_swaplfnl", which is also the name to type.
SWAP_SUFFIX = "_swaplfnl"
_SWAP_SPELLINGS = (",swaplfnl", "_swaplfnl", "-swaplfnl")
_SWAP_TABLE = str.maketrans("\n\x85", "\x85\n")
# Python folds a codec name before search functions see it (lower case, every run of characters
# other than letters, digits and "." made one "_"), so "dadeze:CP-930" arrives as "dadeze_cp_930".
_FOLDED_PREFIX = "dadeze_"


def swap_line_ends(text):
    """`text` with U+000A and U+0085 exchanged."""
    # Most texts hold one of the two: replace() is much faster than translate().
    if "\x85" not in text:
        return text.replace("\n", "\x85")
    if "\n" not in text:
        return text.replace("\x85", "\n")
    return text.translate(_SWAP_TABLE)


def swaps_line_ends(table):
    """Whether the table (its exact name) maps 0x15 <-> U+0085 and 0x25 <-> U+000A both ways, the
    tables the line-end swap applies to."""
    try:
        c = Converter(table, "sub=no", _resolved=True)
        return (c.decode(b"\x15", "strict", True) == "\x85" and c.decode(b"\x25", "strict", True) == "\n"
                and c.encode("\x85", "strict", True) == b"\x15" and c.encode("\n", "strict", True) == b"\x25")
    except (UnicodeError, ValueError, OSError, LookupError):
        return False


def take_swap_suffix(name):
    """(name without a line-end swap suffix, True) or (name, False). The suffix goes before any
    "@modifiers", in any case: "CP1047,swaplfnl@sub=yes"."""
    base, at, modifiers = name.partition("@")
    if base.lower().endswith(_SWAP_SPELLINGS) and len(base) > len(SWAP_SUFFIX):
        return base[:-len(SWAP_SUFFIX)] + at + modifiers, True
    return name, False


def _codec_info(table, encoding, swap=False):
    """A CodecInfo for the table `table` (its exact name); `encoding` names it in errors. `swap`:
    with the line-end swap."""

    def converter():
        if swap:
            from ._converter import Converter as LineEndConverter  # it builds on this module
            return LineEndConverter(table + SWAP_SUFFIX, encoding=encoding, _resolved=True)
        return Converter(table, encoding=encoding, _resolved=True)

    # The stateless functions take a converter from a small pool: opening one searches the path.
    pool = []

    def take():
        try:
            return pool.pop()
        except IndexError:
            return converter()

    def encode(input, errors="strict"):
        c = take()
        try:
            return c.encode(input, errors), len(input)
        finally:
            pool.append(c)

    def decode(input, errors="strict"):
        c = take()
        try:
            return c.decode(input, errors), len(input)
        finally:
            pool.append(c)

    class IncrementalEncoder(codecs.IncrementalEncoder):
        def __init__(self, errors="strict"):
            super().__init__(errors)
            self._converter = converter()

        def encode(self, input, final=False):
            return self._converter.encode(input, self.errors, final)

        def reset(self):
            self._converter.reset()

        def getstate(self):
            return self._converter.encoder_state()

        def setstate(self, state):
            self._converter.set_encoder_state(state)

    class IncrementalDecoder(codecs.IncrementalDecoder):
        def __init__(self, errors="strict"):
            super().__init__(errors)
            self._converter = converter()

        def decode(self, input, final=False):
            return self._converter.decode(input, self.errors, final)

        def reset(self):
            self._converter.reset()

        def getstate(self):
            return self._converter.decoder_state()

        def setstate(self, state):
            self._converter.set_decoder_state(state)

    class StreamWriter(codecs.StreamWriter):
        def __init__(self, stream, errors="strict"):
            super().__init__(stream, errors)
            self._converter = converter()

        def encode(self, input, errors="strict"):
            return self._converter.encode(input, errors, False), len(input)

        def reset(self):
            # Closes the shift state in the stream, as Python's stateful codecs do.
            closing = self._converter.encode("", self.errors, True)
            if closing:
                self.stream.write(closing)

    class StreamReader(codecs.StreamReader):
        def __init__(self, stream, errors="strict"):
            super().__init__(stream, errors)
            self._converter = converter()

        def decode(self, input, errors="strict"):
            return self._converter.decode(input, errors, False), len(input)

        def reset(self):
            super().reset()
            self._converter.reset()

    return codecs.CodecInfo(
        name=table + SWAP_SUFFIX if swap else table,
        encode=encode,
        decode=decode,
        incrementalencoder=IncrementalEncoder,
        incrementaldecoder=IncrementalDecoder,
        streamreader=StreamReader,
        streamwriter=StreamWriter,
    )


def lookup(name):
    """The CodecInfo of the dadeze table that `name` means, whatever Python itself knows.

    A name ending in ",swaplfnl" (or "_swaplfnl", as Python hands it on) has the line-end swap:
    NL (0x15) reads as U+000A and U+000A is written as NL, for the tables that map 0x15 <-> U+0085
    and 0x25 <-> U+000A both ways (the EBCDIC ones); other tables refuse it.

    Raises LookupError for a name that no table has, or that could mean several tables.
    """
    if "@" in name:
        raise LookupError(f"dadeze: codec names take no modifiers ('{name}'); use dadeze.Converter(name, modifiers)")
    base, swap = take_swap_suffix(name)
    r = resolve(base)
    if r["match"] in ("exact", "folded"):
        if swap and not swaps_line_ends(r["name"]):
            raise LookupError(f"dadeze: '{name}': {SWAP_SUFFIX[1:]} applies to tables that map 0x15 to U+0085 and "
                              f"0x25 to U+000A both ways, and {r['name']} does not")
        return _codec_info(r["name"], name, swap)
    if r["match"] == "ambiguous":
        raise LookupError(f"dadeze: '{name}' could mean several tables: {', '.join(r['candidates'])}")
    raise LookupError(f"dadeze: no table or alias named '{name}'")


def _search(name):
    # Python tries its own codecs before this function: only names it lacks, and every name with
    # the prefix, arrive here.
    if name.startswith(_FOLDED_PREFIX):
        return lookup(name[len(_FOLDED_PREFIX):])
    try:
        return lookup(name)
    except LookupError:
        base, swap = take_swap_suffix(name)
        if swap and resolve(base)["match"] in ("exact", "folded"):
            raise  # a swap asked of a table it does not fit: say why rather than "unknown encoding"
        return None


_registered = False


def register():
    """Adds the dadeze codecs to Python's codec registry (once; later calls do nothing)."""
    global _registered
    if not _registered:
        codecs.register(_search)
        _registered = True


def unregister():
    """Removes the dadeze codecs again (Python forgets the codecs it looked up through them)."""
    global _registered
    if _registered:
        codecs.unregister(_search)
        _registered = False
