"""The codec search function and the codec classes built on dadeze.Converter."""

import codecs

from ._dadeze import Converter, resolve

PREFIX = "dadeze:"
# Python folds a codec name before search functions see it (lower case, every run of characters
# other than letters, digits and "." made one "_"), so "dadeze:CP-930" arrives as "dadeze_cp_930".
_FOLDED_PREFIX = "dadeze_"


def _codec_info(table, encoding):
    """A CodecInfo for the table `table` (its exact name); `encoding` names it in errors."""

    def converter():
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
        name=table,
        encode=encode,
        decode=decode,
        incrementalencoder=IncrementalEncoder,
        incrementaldecoder=IncrementalDecoder,
        streamreader=StreamReader,
        streamwriter=StreamWriter,
    )


def lookup(name):
    """The CodecInfo of the dadeze table that `name` means, whatever Python itself knows.

    Raises LookupError for a name that no table has, or that could mean several tables.
    """
    if "@" in name:
        raise LookupError(f"dadeze: codec names take no modifiers ('{name}'); use dadeze.Converter(name, modifiers)")
    r = resolve(name)
    if r["match"] in ("exact", "folded"):
        return _codec_info(r["name"], name)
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
