"""Many files converted in parallel, on a Dask cluster or on a local process pool.

    from dadeze.bulk import convert_files
    results = convert_files(paths, "CP930", "UTF-8", "out/", client=client)
    python3 -m dadeze.bulk -f CP930 -t UTF-8 -o out/ [-s | -c | --replacement TEXT] [--quiet]
        [--suffix .utf8] [--scheduler tcp://HOST:8786] FILE...

Each file is one task, converted as a stream, so that a file of any size takes little memory. A
large file is cut into independent pieces only where both code sets allow it and the result is
the same as uncut: the input is a single-byte table (anywhere), UTF-8, or a double-byte or
multi-byte table in which a line feed byte is always read as a line feed of its own, after
whatever bytes came before it (cut after a line feed); and the output carries no state (no SO/SI
table, no UTF-16 byte-order mark). A stateful text is never cut.

Record-framed inputs (``records="fixed:80"``, ``"rdw"``, ``"bdw"``: the tool's --records, with
``trim``) are converted record by record, one line each, and cut at record boundaries whatever the
code sets, stateful ones included: every record starts from the initial state and its line is
closed. Lines written as records (``to_records``, with ``cut_long``) are cut after a line end where
the input allows it. A record or line number in an error is the file's, also in a later piece.

Inputs are never written over: an output that is one of the inputs (the same file, also through
a symbolic link, a hard link or another spelling of its path), or that two inputs would both
write, is refused for those files before anything is written; the other files still convert.

Every output is written to a temporary file beside its place (named after the file and the run)
and renamed when complete, so a file that fails leaves no output, and nothing of it under its
final name. A worker that dies in the middle of a file (a Dask worker the scheduler gives up on,
see distributed.scheduler.allowed-failures, or a process of the local pool) fails that file with
an error saying so; a broken local pool fails the files it had not finished. Whatever went wrong
with a file, a worker or the file system is that file's result, never an exception, and the
temporary files of the run are removed at its end. Running the same command again converts what
is missing.

Results tell per file what happened, with the byte offset of the input that failed and the counts
of substitutions and of dropped characters. An output gets the mode the tool gives it: that of the
regular file it replaces, else 0666 less the caller's umask. The command line's exit status is the
tool's: 0 when every file converted (with -c or -s also when something was dropped or substituted),
1 when a file failed, 2 for a usage error, a scheduler that cannot be reached included. On a
terminal it shows a progress line (files and bytes done, the rate).

The code-set names are those of ``dadeze convert``: any table or alias name, or one of the
Unicode forms UTF-8, UTF-16, UTF-16LE, UTF-16BE; ``NAME,swaplfnl`` exchanges U+0085 (the EBCDIC NL
byte 0x15) and U+000A on that side, for the tables that map both ways. The text passes through UCS-2
as in the tool: a character beyond U+FFFF in Unicode input cannot be converted. The output and the counts equal
``dadeze convert``'s, also for damaged input:

- ``substitute=True`` (``-s``): a refused input character (invalid or unmappable bytes, a byte
  that starts no character, an invalid UTF-8 byte or UTF-16 unit) becomes U+FFFD when the output
  is a Unicode form and the output table's own substitution bytes when it is a code set; a
  redundant SO or SI of a stateful table is dropped; a character the output cannot take
  (characters beyond U+FFFF included) becomes the output table's substitution, or U+FFFD in a
  Unicode form. Each counts as one substitution.
- ``discard=True`` (``-c``): all of these are dropped instead, each counted as one dropped
  character.
- ``replacement=TEXT`` (``--replacement TEXT``, implies -s): TEXT is written for each refused input
  character and each character the output cannot take; into a code set it must fit the table's
  substitution bytes (one byte for a single-byte table, one character for a double-byte or stateful
  one, at most 31 bytes for a multi-byte one). A redundant SO or SI is still dropped.
- With either, a character cut off at the very end of a file still fails that file. In a
  double-byte table a lead byte followed by a byte that can end no pair is refused alone and the
  next byte is read anew. A ``sub=`` modifier given with a code set takes precedence.
"""

import argparse
import codecs
import concurrent.futures
import dataclasses
import functools
import os
import re
import stat
import sys
import tempfile
import threading
import time
import uuid

from . import records as _records
from ._codecs import swap_line_ends, swaps_line_ends
from ._dadeze import Converter, resolve

# The Unicode forms, folded as the tool folds names, and Python's codec for each.
_UNICODE_FORMS = {"utf8": "utf-8", "utf16": "utf-16", "utf16le": "utf-16-le", "utf16be": "utf-16-be"}
# Bytes read per step. Small enough that the block, its text and the converted bytes stay below
# malloc's mmap threshold (128 KiB): a Dask worker fixes that threshold (its MALLOC_TRIM_THRESHOLD_),
# and blocks of 1 MiB then cost a fresh mapping and its page faults each, a third more time per file.
_STREAM_BLOCK = 32 << 10
_COPY_BLOCK = 1 << 20
DEFAULT_PIECE_SIZE = 64 << 20
_FINEST_PIECE = 4 << 20  # the smallest piece a run cuts on its own (see _run_piece_size)
_TEMP_SUFFIX = ".dadeze-tmp"

# What to do with input or output that cannot be converted: stop, substitute (-s), drop (-c).
_STRICT, _SUBSTITUTE, _DISCARD = "strict", "substitute", "discard"

# Characters outside UCS-2, which dadeze never converts.
_BEYOND_UCS2 = re.compile("[\U00010000-\U0010FFFF]")
# What a refused input character becomes on its way to an output table under -s: a character
# beyond U+FFFF, which the output converter always refuses and so writes its own substitution
# bytes for (and counts once).
_TO_OUTPUT_SUBSTITUTION = "\U0010FFFF"
# Python's and the extension's reasons for a character cut off by the end of the input.
_CUT_OFF = ("unexpected end of data", "truncated data", "incomplete multibyte sequence")
_SHIFT_BYTES = (0x0E, 0x0F)


def _fold(name):
    return "".join(c for c in name.lower() if c not in "-_.: ")


@dataclasses.dataclass(frozen=True)
class _Side:
    name: str      # as given
    codec: str     # Unicode form: Python's codec; table: the exact open name
    is_table: bool
    type: str = ""  # table type: sbcs, dbcs, mbcs, sosi
    swap: bool = False  # ",swaplfnl": U+000A and U+0085 exchanged on the Unicode side


def _take_swap(name):
    # The tool's spelling only: ",swaplfnl" (any case) before any "@modifiers".
    base, at, modifiers = name.partition("@")
    if base.lower().endswith(",swaplfnl"):
        return base[:-len(",swaplfnl")] + at + modifiers, True
    return name, False


def _swap_refused(name, table):
    return ValueError(f"'{name}': ,swaplfnl applies to tables that map 0x15 to U+0085 and 0x25 to U+000A both "
                      f"ways, and {table} does not")


def _side(name):
    plain, swap = _take_swap(name)
    form = _UNICODE_FORMS.get(_fold(plain))
    if form is not None:
        if swap:
            raise ValueError(f"'{name}': ,swaplfnl applies to EBCDIC code sets, not to the Unicode forms")
        return _Side(name, form, False)
    base, at, modifiers = plain.partition("@")
    r = resolve(base)
    if r["match"] not in ("exact", "folded"):
        if r["match"] == "ambiguous":
            raise LookupError(f"'{name}' could mean several tables: {', '.join(r['candidates'])}")
        raise LookupError(f"no table or alias named '{name}'")
    table = Converter(r["name"] + at + modifiers, _resolved=True)
    if swap and not swaps_line_ends(r["name"]):
        raise _swap_refused(name, base)
    return _Side(name, r["name"] + at + modifiers, True, table.type, swap)


@dataclasses.dataclass
class FileResult:
    """What happened to one input file."""

    input: str
    output: str
    ok: bool
    error: str = ""
    offset: int = -1  # byte offset in the input where the conversion failed
    bytes_in: int = 0
    bytes_out: int = 0
    substitutions: int = 0  # substitute=True
    dropped: int = 0        # discard=True
    repairs: int = 0        # records=: records that ended in double-byte mode (closed)
    lines_cut: int = 0      # to_records= with cut_long=True: lines cut to fit their record

    def __str__(self):
        if self.ok:
            return f"{self.input}: {self.bytes_in} bytes -> {self.output}: {self.bytes_out} bytes"
        where = f" at byte offset {self.offset}" if self.offset >= 0 else ""
        return f"{self.input}: {self.error}{where}"


class _PieceError(Exception):
    def __init__(self, message, offset):
        super().__init__(message)
        self.offset = offset


def _failure(error, offset=-1):
    return {"ok": False, "error": error, "offset": offset}


def _os_error_text(e):
    text = e.strerror or str(e)
    return f"{text}: {e.filename}" if e.filename else text


# ---- the two sides of a conversion ----

def _with_sub(side, mode):
    # The caller's own sub= wins, as in the tool.
    if "@" in side.codec and "sub=" in side.codec.partition("@")[2]:
        return side.codec, None
    return side.codec, f"sub={mode}"


def _check_replacement(to_side, text):
    """Raises ValueError when --replacement TEXT cannot serve as the substitute of `to_side`, with
    the tool's reasons."""
    what = f"--replacement '{text}'"
    if not text:
        raise ValueError("--replacement needs a text, for example '?'")
    if _BEYOND_UCS2.search(text) or any("\ud800" <= c <= "\udfff" for c in text):
        raise ValueError(f"{what}: not text of characters up to U+FFFF")
    if to_side.is_table:
        if "subchar=" in to_side.codec.partition("@")[2]:
            raise ValueError(f"--replacement and a subchar= modifier on '{to_side.name}' both set the substitute")
        _replacement_bytes(to_side, text)


@functools.lru_cache(maxsize=16)
def _replacement_bytes(to_side, text):
    """The bytes TEXT is in the output table, as its subchar= takes them: written without
    substitution, and for a stateful table one character without the SO and SI around it."""
    what = f"--replacement '{text}'"
    base = to_side.codec.partition("@")[0]
    try:
        data = Converter(base, "sub=no", _resolved=True).encode(text, "strict", True)
    except UnicodeEncodeError:
        raise ValueError(f"{what}: some of it has no mapping in {base}") from None
    limit, one_character = {"sbcs": 1, "mbcs": 31}.get(to_side.type, 2), True
    if to_side.type == "sosi" and len(data) == 4 and data[0] == 0x0E and data[3] == 0x0F:
        data = data[1:3]
    elif to_side.type == "sosi":
        one_character = len(data) == 1
    if not data or len(data) > limit or not one_character:
        takes = {"sbcs": "one byte", "mbcs": "at most 31 bytes", "sosi": "one character"}.get(to_side.type,
                                                                                           "at most 2 bytes")
        kind = {"sbcs": "single-byte", "dbcs": "double-byte", "mbcs": "multi-byte", "sosi": "stateful (SO/SI)"}
        raise ValueError(f"{what}: it is the bytes {data.hex(' ').upper()} in {base}, and a "
                         f"{kind.get(to_side.type, 'such a')} table takes a substitute of {takes}")
    return data


# The decoder whose decode call is running on this thread, for the error handler below.
_running = threading.local()


def _refused_input(e):
    """Error handler of the decoders under -s and -c: what a refused input character becomes."""
    decoder = getattr(_running, "decoder", None)
    if decoder is None or not isinstance(e, UnicodeDecodeError):
        raise e
    return decoder.refused(e)


codecs.register_error("dadeze.bulk", _refused_input)


class _Decoder:
    """The input side: a table through the extension, a Unicode form through Python's codec.
    Under -s and -c a refused character goes through _refused_input; `substitutions` counts what
    the last call substituted or dropped, `stand_ins` how many of those it handed on as
    _TO_OUTPUT_SUBSTITUTION for the output table to substitute (and count)."""

    def __init__(self, side, mode, to_table, replacement=None):
        self.side = side
        self.mode = mode
        self.to_table = to_table
        self.replacement = replacement
        self.records = False  # set for records: each decode call is one whole record
        self.errors = "strict" if mode == _STRICT else "dadeze.bulk"
        self.handled = 0
        self.stand_ins = 0
        if side.is_table:
            name, modifiers = _with_sub(side, "no")
            self.converter = Converter(name, modifiers, _resolved=True)
        else:
            self.converter = codecs.getincrementaldecoder(side.codec)(self.errors)

    def decode(self, data, final):
        self.handled = self.stand_ins = 0
        _running.decoder = self
        try:
            if self.side.is_table:
                text = self.converter.decode(data, self.errors, final)
                return swap_line_ends(text) if self.side.swap else text
            return self.converter.decode(data, final)
        finally:
            _running.decoder = None

    def refused(self, e):
        end = e.end
        if e.reason in _CUT_OFF and e.end >= len(e.object):
            if not self.records:
                raise e  # a character cut off at the end stops, whatever the mode
            # At a record's end it is damage of that record, as the tool has it.
        elif not self.side.is_table and self.side.codec == "utf-8":
            end = e.start + 1  # an invalid UTF-8 byte is refused alone; the next is read anew
        self.handled += 1
        if self.side.type == "sosi" and end - e.start == 1 and e.object[e.start] in _SHIFT_BYTES:
            return "", end  # a redundant SO or SI stands for no character
        if self.mode == _DISCARD:
            return "", end
        if self.replacement is not None:
            return self.replacement, end
        if self.to_table:
            self.stand_ins += 1
            return _TO_OUTPUT_SUBSTITUTION, end
        return "\ufffd", end

    def getstate(self):
        return self.converter.decoder_state() if self.side.is_table else self.converter.getstate()

    def setstate(self, state):
        if self.side.is_table:
            self.converter.set_decoder_state(state)
        else:
            self.converter.setstate(state)

    @property
    def substitutions(self):
        return self.converter.substitutions if self.side.is_table else self.handled

    def reset(self):
        self.converter.reset()

    def shift_open(self):
        """True when a stateful table's input is in double-byte mode."""
        return self.side.type == "sosi" and bool(self.converter.decoder_state()[1])


def _beyond_ucs2(text):
    """True when `text` holds a character beyond U+FFFF: it then takes more than one UTF-16 unit.
    For UCS-2 text that encoding is a plain copy, many times faster than finding max(text)."""
    return not text.isascii() and len(text.encode("utf-16-le", "surrogatepass")) != 2 * len(text)


class _Encoder:
    """The output side. A table under -s opens with sub=from-ucs (it substitutes what it cannot
    take, characters beyond U+FFFF included), under -c it drops them; a Unicode form takes every
    character but those beyond U+FFFF."""

    def __init__(self, side, mode, replacement=None):
        self.side = side
        self.mode = mode
        self.replacement = replacement
        self.substitutions = 0
        if side.is_table:
            name, modifiers = _with_sub(side, "from-ucs" if mode == _SUBSTITUTE else "no")
            if replacement is not None:
                subchar = "subchar=" + "".join(f"\\x{b:02X}" for b in _replacement_bytes(side, replacement))
                modifiers = subchar if modifiers is None else f"{modifiers},{subchar}"
            self.converter = Converter(name, modifiers, _resolved=True)
        else:
            self.converter = codecs.getincrementalencoder(side.codec)("strict")

    def reset(self):
        self.converter.reset()

    def encode(self, text, final):
        if self.side.is_table:
            if self.side.swap:
                text = swap_line_ends(text)
            data = self.converter.encode(text, "ignore" if self.mode == _DISCARD else "strict", final)
            self.substitutions = self.converter.substitutions
            return data
        self.substitutions = 0
        if _beyond_ucs2(text):
            # As the tool: everything passes through UCS-2.
            if self.mode == _STRICT:
                at = _BEYOND_UCS2.search(text).start()
                raise UnicodeEncodeError(self.side.codec, text, at, at + 1,
                                         "character beyond U+FFFF (dadeze converts UCS-2 only)")
            stand_in = "" if self.mode == _DISCARD else "\ufffd" if self.replacement is None else self.replacement
            text, self.substitutions = _BEYOND_UCS2.subn(stand_in, text)
        return self.converter.encode(text, final)


def _char_start(side, state, block, block_offset, index):
    """Byte offset of the first byte of character `index` of the text that `block` decodes to,
    from the decoder state `state` that the block started in (strict decoding only)."""
    decoder = _Decoder(side, _STRICT, False)
    decoder.setstate(state)
    produced = 0
    step = 4096
    pos = 0
    while pos < len(block):
        before = decoder.getstate()
        text = decoder.decode(block[pos:pos + step], False)
        if produced + len(text) <= index:
            produced += len(text)
            pos += step
            continue
        decoder.setstate(before)
        for j in range(pos, min(pos + step, len(block))):
            held = len(decoder.getstate()[0])
            produced += len(decoder.decode(block[j:j + 1], False))
            if produced > index:
                return block_offset + j - held
        break
    return block_offset + len(block)


@dataclasses.dataclass(frozen=True)
class _How:
    """How every file of a run is converted, as the tasks receive it."""
    from_side: _Side
    to_side: _Side
    mode: str
    replacement: str = None  # --replacement TEXT
    records: object = None     # --records: a records.RecordFormat of the input
    trim: bool = False
    to_records: object = None  # --to-records: a records.RecordFormat of the output
    cut_long: bool = False


def _convert_range(path, start, end, how, out):
    """Converts bytes [start, end) of `path` (end None: to the end) into the open file `out`.
    Returns (bytes read, bytes written, substitutions or dropped characters); raises _PieceError."""
    from_side, to_side, mode = how.from_side, how.to_side, how.mode
    decoder = _Decoder(from_side, mode, to_side.is_table, _handed_replacement(how))
    encoder = _Encoder(to_side, mode, how.replacement)
    read = written = counted = 0
    with open(path, "rb") as f:
        if start:
            f.seek(start)  # only pieces seek: a whole file may be a FIFO
        offset = start
        while True:
            want = _STREAM_BLOCK if end is None else min(_STREAM_BLOCK, end - offset)
            block = f.read(want) if want > 0 else b""
            final = not block
            state = decoder.getstate()
            held = len(state[0])
            try:
                text = decoder.decode(block, final)
            except UnicodeDecodeError as e:
                raise _PieceError(f"cannot convert from {from_side.name}: {e.reason}", offset - held + e.start)
            stand_ins = decoder.stand_ins
            counted += decoder.substitutions - stand_ins
            try:
                data = encoder.encode(text, final)
            except UnicodeEncodeError as e:
                ch = text[e.start]
                if mode != _STRICT:
                    # Only a sub= modifier of the output's own turns its substitution off here.
                    if ch == _TO_OUTPUT_SUBSTITUTION:
                        raise _PieceError(f"cannot write a substitution for refused input to {to_side.name} "
                                          "(its sub= modifier)", -1)
                    raise _PieceError(f"cannot convert U+{ord(ch):04X} to {to_side.name}: {e.reason}", -1)
                at = _char_start(from_side, state, block, offset, e.start)
                raise _PieceError(f"cannot convert U+{ord(ch):04X} to {to_side.name}: {e.reason}", at)
            # A stand-in is counted by the output table, which substituted it.
            counted += encoder.substitutions
            out.write(data)
            read += len(block)
            written += len(data)
            offset += len(block)
            if final:
                return read, written, counted


# A record or line number in a piece's message, made the file's number when the pieces are joined.
_NUMBER = "\0number\0"


class _RecordPieceError(_PieceError):
    def __init__(self, message, offset, number):
        super().__init__(message, offset)
        self.number = number  # of the record or line, from 1 in the piece


def _numbered(message, number):
    """The tool's message with the record (or line) number left to fill in."""
    return message.replace(f"record {number} ", f"record {_NUMBER} ", 1).replace(
        f"line {number}", f"line {_NUMBER}")


def _convert_records(path, start, end, how, out):
    """--records: converts the records in bytes [start, end) of `path`, each on its own, into one
    line each. Returns (bytes read, bytes written, counted, records, repairs)."""
    from_side, to_side, mode = how.from_side, how.to_side, how.mode
    decoder = _Decoder(from_side, mode, to_side.is_table, _handed_replacement(how))
    decoder.records = True
    encoder = _Encoder(to_side, mode, how.replacement)
    written = counted = repairs = number = 0
    with open(path, "rb") as f:
        if start:
            f.seek(start)
        try:
            for number, at, data in _records.raw_records(f, how.records, start, end):
                decoder.reset()
                text, count, tail = "", 0, None
                try:
                    text = decoder.decode(data, False)
                    count += decoder.substitutions - decoder.stand_ins
                    repairs += decoder.shift_open()
                    tail = decoder.getstate()[0]
                    text += decoder.decode(b"", True)  # what is held at the record's end
                    count += decoder.substitutions - decoder.stand_ins
                except UnicodeDecodeError as e:
                    first = e.start if tail is None else len(data) - len(tail) + e.start
                    raise _RecordPieceError(f"record {_NUMBER} (file offset {at}): cannot convert from "
                                            f"{from_side.name}: {e.reason} at byte {first} of the record",
                                            at + first, number) from None
                counted += count
                if how.trim:
                    text = text.rstrip(" \u3000")
                try:
                    out_data = encoder.encode(text + "\n", True)
                except UnicodeEncodeError as e:
                    ch = (text + "\n")[e.start]
                    raise _RecordPieceError(f"record {_NUMBER} (file offset {at}): cannot convert "
                                            f"U+{ord(ch):04X} to {to_side.name}: {e.reason}", -1, number) from None
                counted += encoder.substitutions
                out.write(out_data)
                written += len(out_data)
        except _records.RecordError as e:
            raise _RecordPieceError(_numbered(str(e), e.record), e.offset, e.record) from None
        read = f.tell() - start if end is None else end - start
    return read, written, counted, number, repairs


class _RecordEncoder:
    """The output side of --to-records for records.encode_record: the substitutions of the first
    encoding of a line are its count (the cut's tries are not counted again)."""

    def __init__(self, encoder):
        self.encoder = encoder
        self.first = None

    def reset(self):
        self.encoder.reset()

    def encode(self, text, final):
        data = self.encoder.encode(text, final)
        if self.first is None:
            self.first = self.encoder.substitutions
        return data


def _convert_to_records(path, start, end, how, out):
    """--to-records: the lines of bytes [start, end) of `path` (which start at a line) as one
    record each. Returns (bytes read, bytes written, counted, lines, lines cut)."""
    from_side, to_side, mode = how.from_side, how.to_side, how.mode
    fmt = how.to_records
    decoder = _Decoder(from_side, mode, to_side.is_table, _handed_replacement(how))
    encoder = _Encoder(to_side, mode, how.replacement)
    pad = _records.space_byte(encoder, to_side.name) if fmt.kind == "fixed" else b""
    read = written = counted = lines = cut = 0
    pending = ""

    def put(line):
        nonlocal written, counted, lines, cut
        lines += 1
        if line.endswith("\r"):
            line = line[:-1]
        if to_side.swap:
            line = swap_line_ends(line)
        adapter = _RecordEncoder(encoder)
        try:
            data, was_cut = _records.encode_record(adapter, line, fmt.capacity, how.cut_long, lines, to_side.name)
        except _records.RecordError as e:
            raise _RecordPieceError(_numbered(str(e), lines), -1, lines) from None
        counted += adapter.first or 0
        cut += was_cut
        framed = _records.frame(fmt, data, pad)
        out.write(framed)
        written += len(framed)

    with open(path, "rb") as f:
        if start:
            f.seek(start)
        offset = start
        while True:
            want = _STREAM_BLOCK if end is None else min(_STREAM_BLOCK, end - offset)
            block = f.read(want) if want > 0 else b""
            final = not block
            held = len(decoder.getstate()[0])
            try:
                text = decoder.decode(block, final)
            except UnicodeDecodeError as e:
                raise _PieceError(f"cannot convert from {from_side.name}: {e.reason}", offset - held + e.start)
            counted += decoder.substitutions - decoder.stand_ins
            parts = (pending + text).split("\n")
            pending = parts.pop()
            for line in parts:
                put(line)
            read += len(block)
            offset += len(block)
            if final:
                if pending:
                    put(pending)
                return read, written, counted, lines, cut


def _handed_replacement(how):
    """TEXT as the decoder hands it on: the text between the sides is swapped once more than TEXT
    should be when only one side swaps, so TEXT is written as given."""
    if how.replacement is not None and how.from_side.swap != how.to_side.swap:
        return swap_line_ends(how.replacement)
    return how.replacement


def _output_mode(target, new_file_mode):
    """The mode the tool gives an output: that of the regular file it replaces, else the mode a
    new file of the user gets. None leaves the temporary file private (a piece)."""
    if new_file_mode is None:
        return None
    try:
        st = os.lstat(target)
    except OSError:
        return new_file_mode
    return stat.S_IMODE(st.st_mode) & 0o777 if stat.S_ISREG(st.st_mode) else new_file_mode


def _temporary_beside(path, token, new_file_mode=None):
    """A new temporary file in the directory of `path`, named after it and the run `token` so
    that the run can remove whatever it left behind; with the mode the output will have."""
    directory, name = os.path.split(path)
    fd, temp = tempfile.mkstemp(prefix=f".{name.lstrip('.')}.{token}.", suffix=_TEMP_SUFFIX, dir=directory or ".")
    try:
        mode = _output_mode(path, new_file_mode)
        if mode is not None:
            os.fchmod(fd, mode)
    except BaseException:
        os.close(fd)
        os.unlink(temp)
        raise
    return os.fdopen(fd, "wb"), temp


def _counts(mode, counted):
    return {"substitutions": counted if mode != _DISCARD else 0, "dropped": counted if mode == _DISCARD else 0}


def _convert_piece(path, start, end, how, target, token, new_file_mode=None):
    """One task: converts a file (or one piece of it) to `target`, through a temporary file that
    is renamed when complete. Returns a dict for the result; never raises for bad input, a file
    system error or a failure of the converter."""
    temp = None
    try:
        out, temp = _temporary_beside(target, token, new_file_mode)
        extra = {}
        with out:
            if how.records is not None:
                read, written, counted, extra["records"], extra["repairs"] = _convert_records(
                    path, start, end, how, out)
            elif how.to_records is not None:
                read, written, counted, extra["records"], extra["cut"] = _convert_to_records(
                    path, start, end, how, out)
            else:
                read, written, counted = _convert_range(path, start, end, how, out)
        os.replace(temp, target)
        temp = None
        return {"ok": True, "bytes_in": read, "bytes_out": written, **_counts(how.mode, counted), **extra}
    except _RecordPieceError as e:
        return {**_failure(str(e), e.offset), "number": e.number}
    except _PieceError as e:
        return _failure(str(e), e.offset)
    except OSError as e:
        return _failure(_os_error_text(e))
    except Exception as e:  # noqa: BLE001 - a failure of the converter is this file's result too
        return _failure(f"conversion failed: {type(e).__name__}: {e}")
    finally:
        if temp is not None:
            try:
                os.unlink(temp)
            except OSError:
                pass


def _assemble(target, part_paths, part_results, token, new_file_mode=None):
    """Joins the pieces of one file in order into `target` (temporary file, then rename), or
    reports the first failed piece. Removes the pieces."""
    temp = None
    try:
        failed = [k for k, r in enumerate(part_results) if not r["ok"]]
        if failed:
            # The first piece that failed (pieces before it converted); a record or line number
            # counts on from theirs.
            k = failed[0]
            return _with_number(part_results[k], sum(r.get("records", 0) for r in part_results[:k]))
        out, temp = _temporary_beside(target, token, new_file_mode)
        with out:
            buffer = bytearray(_COPY_BLOCK)  # one buffer for every piece: no allocation per chunk
            view = memoryview(buffer)
            for part in part_paths:
                with open(part, "rb") as f:
                    while n := f.readinto(buffer):
                        out.write(view[:n])
        os.replace(temp, target)
        temp = None
        return {"ok": True, "bytes_in": sum(r["bytes_in"] for r in part_results),
                "bytes_out": sum(r["bytes_out"] for r in part_results),
                "substitutions": sum(r["substitutions"] for r in part_results),
                "dropped": sum(r["dropped"] for r in part_results),
                **{key: sum(r.get(key, 0) for r in part_results) for key in ("records", "repairs", "cut")}}
    except OSError as e:
        return _failure(_os_error_text(e))
    except Exception as e:  # noqa: BLE001
        return _failure(f"joining the pieces failed: {type(e).__name__}: {e}")
    finally:
        for leftover in ([temp] if temp is not None else []) + list(part_paths):
            try:
                os.unlink(leftover)
            except OSError:
                pass


def _with_number(result, base):
    """A piece's result with its record or line number made the file's."""
    if "number" in result:
        result = dict(result, error=result["error"].replace(_NUMBER, str(base + result["number"])))
    return result


def _remove_leftovers(directory, token):
    """Removes the temporary files of run `token` in `directory`: those of a worker that died,
    and pieces that were never joined."""
    try:
        names = os.listdir(directory)
    except OSError:
        return
    for name in names:
        if name.endswith(_TEMP_SUFFIX) and f".{token}." in name:
            try:
                os.unlink(os.path.join(directory, name))
            except OSError:
                pass


# ---- where a file may be cut ----

_MOST_PROBES = 100_000


@functools.lru_cache(maxsize=64)
def _line_feed_always_alone(side):
    """True when a line feed byte of the stateless table `side` is always read as a line feed of
    its own, whatever bytes come before it: no character, valid or refused, takes it in, and no
    decision waits for the bytes after it. Then cutting after a line feed changes nothing, in any
    mode. Tried after every byte sequence that leaves a character open; False when there are too
    many to try."""
    converter = Converter(side.codec, "sub=no", _resolved=True)
    if converter.decode(b"\n", "replace") != "\n":
        return False
    probes = 0
    open_prefixes = [b""]
    for _ in range(8):
        longer = []
        for prefix in open_prefixes:
            for byte in range(256):
                probes += 1
                if probes > _MOST_PROBES:
                    return False
                converter.reset()
                tail = bytes([byte])
                try:
                    text = converter.decode(prefix + tail, "replace", False)
                except UnicodeDecodeError:
                    return False
                pending = converter.decoder_state()[0]
                if byte == 0x0A:
                    if pending or not text.endswith("\n"):
                        return False
                elif pending == prefix + tail:
                    longer.append(prefix + tail)
        if not longer:
            converter.reset()
            return True
        open_prefixes = longer
    return False


def _record_options(records, trim, to_records, cut_long, to_side):
    """The record formats, checked as the tool checks them."""
    if records is not None and to_records is not None:
        raise ValueError("--records and --to-records: give one")
    if trim and records is None:
        raise ValueError("--trim applies to --records")
    if cut_long and to_records is None:
        raise ValueError("--cut-long applies to --to-records")
    records = None if records is None else _records.parse_format(records)
    if to_records is not None:
        to_records = _records.parse_format(to_records)
        if to_records.kind == "bdw":
            raise ValueError(f"'{to_records}': records are written as fixed:LRECL or rdw")
        if not to_side.is_table:
            raise ValueError(f"--to-records writes records of a code set, not of {to_side.name}")
    return records, to_records


def _line_end_byte(side):
    """The one byte that ends a line of the single-byte table `side` (after its line-end swap)."""
    data = Converter(side.codec, "sub=no", _resolved=True).encode("\x85" if side.swap else "\n", "strict", True)
    return data if len(data) == 1 else None


def _cut_rule(from_side, to_side, how=None):
    """None when files are never cut; "any" for any byte position; "line" for after a line feed;
    "records" for record boundaries; a bytes object for after that line-end byte. The same for
    every mode: pieces give the output and counts of the uncut file."""
    if how is not None and how.records is not None:
        # Every record starts from the initial state and its line is closed: any record boundary.
        return None if not to_side.is_table and to_side.codec == "utf-16" else "records"
    if how is not None and how.to_records is not None:
        # Every line's record is closed, whatever the output: a cut after a line end.
        if not from_side.is_table:
            return "line" if from_side.codec == "utf-8" else None
        if from_side.type == "sbcs":
            return _line_end_byte(from_side)
        if from_side.type in ("dbcs", "mbcs") and not from_side.swap and _line_feed_always_alone(from_side):
            return "line"
        return None
    if to_side.is_table and to_side.type == "sosi":
        return None
    if not to_side.is_table and to_side.codec == "utf-16":
        return None
    if not from_side.is_table:
        # A line feed byte is never inside UTF-8 and an invalid byte is refused alone.
        return "line" if from_side.codec == "utf-8" else None
    if from_side.type == "sbcs":
        return "any"
    if from_side.type in ("dbcs", "mbcs") and _line_feed_always_alone(from_side):
        return "line"
    return None


def _slots(client, workers):
    """How many tasks the run converts at once: the cluster's threads, or the pool's processes."""
    if client is None:
        return workers or os.cpu_count() or 1
    try:
        return sum(client.nthreads().values()) or 1
    except Exception:  # noqa: BLE001 - a scheduler that cannot answer: its failure comes with the tasks
        return 1


def _run_piece_size(piece_size, sizes, slots):
    """The piece size of a run: `piece_size`, or smaller when the run's bytes make fewer than
    four pieces per worker, so that a few large files keep every worker busy to the end (a worker
    that is slower than the others then holds up the run by a small piece only). Never below
    _FINEST_PIECE, nor above the size given."""
    enough = 4 * slots
    total = sum(sizes)
    if piece_size <= _FINEST_PIECE or total // piece_size >= enough:
        return piece_size
    return max(_FINEST_PIECE, -(-total // enough))


def _cut_points(path, size, piece_size, rule, how=None):
    """Offsets where the pieces of a file start (always 0 first)."""
    if rule is None or size <= piece_size:
        return [0]
    if rule == "any":
        return list(range(0, size, piece_size))
    if rule == "records":
        with open(path, "rb") as f:
            return [0] + _records.boundaries(f, how.records, size, piece_size)
    line_end = rule if isinstance(rule, bytes) else b"\n"
    points = [0]
    with open(path, "rb") as f:
        at = piece_size
        while at < size:
            # The first line feed at or after at - 1: the piece starts just after it.
            f.seek(at - 1)
            base = at - 1
            cut = -1
            while cut < 0:
                window = f.read(1 << 16)
                if not window:
                    break
                found = window.find(line_end)
                if found >= 0:
                    cut = base + found + 1
                base += len(window)
            if cut < 0 or cut >= size:
                break
            points.append(cut)
            at = cut + piece_size
    return points


# ---- which outputs may be written ----

def _identity(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_dev, st.st_ino


def _refusals(inputs, targets):
    """Per input: why its output may not be written (None when it may). An output that is an
    input (same device and inode: the same file through any link or spelling) would destroy
    that input; an output that two inputs would write would keep only one of them."""
    inputs_by_identity = {}
    for path in inputs:
        identity = _identity(path)
        if identity is not None:
            inputs_by_identity.setdefault(identity, path)
    writers = {}
    for path, target in zip(inputs, targets):
        writers.setdefault(os.path.normpath(target), []).append(path)
    reasons = []
    for path, target in zip(inputs, targets):
        written_over = inputs_by_identity.get(_identity(target))
        others = writers[os.path.normpath(target)]
        if written_over is not None:
            which = "this input" if _identity(path) == _identity(target) else f"the input {written_over}"
            reasons.append(f"refused: the output {target} is {which} (same file); an input is never written over")
        elif len(others) > 1:
            reasons.append(f"refused: {len(others)} inputs would write the same output {target}: "
                           + ", ".join(others))
        else:
            reasons.append(None)
    return reasons


# ---- running the tasks ----

def _new_file_mode():
    """0666 without the umask of this process: the mode the tool gives a new output."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return 0o666 & ~int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o22)  # no reader of the umask without setting it: set it back at once
    os.umask(mask)
    return 0o666 & ~mask


class _Progress:
    """Files and bytes done, handed to the caller's progress function as tasks finish (from
    whatever thread finished them)."""

    def __init__(self, report, files, size, files_done):
        self.report = report
        self.files, self.size = files, size
        self.files_done, self.bytes_done = files_done, 0
        self.finished = False
        self.lock = threading.Lock()
        self._call()

    def _call(self):
        # A callback of the cluster may come after the end: the final figures stay.
        if self.report is not None and not self.finished:
            self.report(self.files_done, self.files, self.bytes_done, self.size)

    def piece_done(self, size):
        with self.lock:
            self.bytes_done += size
            self._call()

    def file_done(self):
        with self.lock:
            self.files_done += 1
            self._call()

    def finish(self):
        with self.lock:
            self.files_done, self.bytes_done = self.files, max(self.bytes_done, self.size)
            self._call()
            self.finished = True


def _check_suffix(suffix):
    # The suffix is part of a file name: it may not lead the output elsewhere.
    if "/" in suffix or "\0" in suffix or suffix in (".", ".."):
        raise ValueError(f"--suffix '{suffix}': a suffix is added to the file name and may not hold '/' or NUL")


def convert_files(inputs, from_code, to_code, out_dir, client=None, *, substitute=False, discard=False,
                  replacement=None, suffix="", records=None, trim=False, to_records=None, cut_long=False,
                  piece_size=DEFAULT_PIECE_SIZE, workers=None, progress=None):
    """Converts every file of `inputs` from `from_code` to `to_code` into `out_dir` (same base
    name, plus `suffix`), in parallel: on the dask.distributed `client` when given (its workers
    need this package and the tables, and must see the same paths), else on a local process pool
    of `workers` processes. `substitute` is the tool's -s, `discard` its -c, `replacement` its
    --replacement TEXT (implies `substitute`). `records` ("fixed:LRECL", "rdw", "bdw") reads the
    inputs as records, one line each (`trim` drops their trailing spaces); `to_records`
    ("fixed:LRECL", "rdw") writes each line as a record (`cut_long` cuts a line that does not
    fit), as the tool's --records, --trim, --to-records and --cut-long; such files are cut at
    record (or line) boundaries, stateful ones too. `progress(files_done, files, bytes_done, bytes)`
    is called as tasks finish, possibly from another thread. Returns one FileResult per input,
    in the order of `inputs`; raises only for unknown code sets or bad arguments (ValueError,
    LookupError)."""
    if replacement is not None:
        substitute = True
    if substitute and discard:
        raise ValueError("-c drops what -s or --replacement would substitute; give one")
    _check_suffix(suffix)
    mode = _SUBSTITUTE if substitute else _DISCARD if discard else _STRICT
    inputs = [os.fspath(p) for p in inputs]
    out_dir = os.fspath(out_dir)
    from_side = _side(from_code)
    to_side = _side(to_code)
    if replacement is not None:
        _check_replacement(to_side, replacement)
    records, to_records = _record_options(records, trim, to_records, cut_long, to_side)
    how = _How(from_side, to_side, mode, replacement, records, trim, to_records, cut_long)
    # Both sides open here as the tasks open them, so that a side that cannot (no usable
    # substitution bytes for -s, say) is an error of the call, not of every file.
    _Decoder(from_side, mode, to_side.is_table, replacement)
    encoder = _Encoder(to_side, mode, replacement)
    if to_records is not None and to_records.kind == "fixed":
        _records.space_byte(encoder, to_side.name)
    rule = _cut_rule(from_side, to_side, how)
    targets = [os.path.join(out_dir, os.path.basename(p) + suffix) for p in inputs]
    token = uuid.uuid4().hex[:16]
    new_file_mode = _new_file_mode()

    problems = [None] * len(inputs)
    try:
        os.makedirs(out_dir, exist_ok=True)
    except OSError as e:
        problems = [f"cannot make the output directory: {_os_error_text(e)}"] * len(inputs)
    else:
        problems = _refusals(inputs, targets)

    sizes = [None] * len(inputs)
    for i, path in enumerate(inputs):
        if problems[i] is None:
            try:
                sizes[i] = os.path.getsize(path)
            except OSError as e:
                problems[i] = f"cannot read: {_os_error_text(e)}"
    if rule is not None:
        piece_size = _run_piece_size(piece_size, [n for n in sizes if n is not None], _slots(client, workers))
    plans = []  # per file: [(start, end, piece target, piece size)], or None when it does not run
    for i, (path, target) in enumerate(zip(inputs, targets)):
        if problems[i] is not None:
            plans.append(None)
            continue
        try:
            size = sizes[i]
            points = _cut_points(path, size, piece_size, rule, how)
        except OSError as e:
            problems[i] = f"cannot read: {_os_error_text(e)}"
            plans.append(None)
            continue
        if len(points) == 1:
            plans.append([(0, None, target, size)])
        else:
            ends = points[1:] + [None]
            name = os.path.basename(target).lstrip(".")
            plans.append([(s, e, os.path.join(out_dir, f".{name}.{token}.part{k}{_TEMP_SUFFIX}"),
                           (size if e is None else e) - s)
                          for k, (s, e) in enumerate(zip(points, ends))])

    jobs = [(path, target, pieces) for path, target, pieces in zip(inputs, targets, plans) if pieces is not None]
    tracker = _Progress(progress, len(inputs), sum(p[3] for _, _, pieces in jobs for p in pieces),
                        len(inputs) - len(jobs))
    try:
        if client is not None:
            done = _run_on_dask(client, jobs, how, token, new_file_mode, tracker)
        else:
            done = _run_on_pool(workers, jobs, how, token, new_file_mode, tracker)
    finally:
        _remove_leftovers(out_dir, token)
    tracker.finish()

    outcomes = iter(done)
    results = []
    for path, target, problem in zip(inputs, targets, problems):
        if problem is not None:
            results.append(FileResult(path, target, False, error=problem))
            continue
        outcome = _with_number(next(outcomes), 0)
        results.append(FileResult(path, target, outcome["ok"], error=outcome.get("error", ""),
                                  offset=outcome.get("offset", -1), bytes_in=outcome.get("bytes_in", 0),
                                  bytes_out=outcome.get("bytes_out", 0),
                                  substitutions=outcome.get("substitutions", 0), dropped=outcome.get("dropped", 0),
                                  repairs=outcome.get("repairs", 0), lines_cut=outcome.get("cut", 0)))
    return results


def _dask_failure(future, lost):
    """The result of a file whose task did not finish on the cluster."""
    if future.status == "error":
        try:
            exception = future.exception()
        except Exception as e:  # noqa: BLE001
            exception = e
        first_line = str(exception).strip().splitlines()[0] if str(exception).strip() else ""
        if type(exception).__name__ == "KilledWorker":
            return _failure(f"not converted: the worker converting it died or was lost ({first_line}); "
                            "no output written")
        return _failure(f"not converted: the task failed on the worker: {type(exception).__name__}: {first_line}")
    return _failure(f"not converted: the cluster lost the task ({lost or future.status}); no output written")


def _track(future, tracker, piece_size=None, whole=False):
    """Reports a piece's bytes and a file's end to the tracker when the future is done."""
    def done(_):
        if piece_size is not None:
            tracker.piece_done(piece_size)
        if whole:
            tracker.file_done()
    future.add_done_callback(done)


def _run_on_dask(client, jobs, how, token, new_file_mode, tracker):
    from distributed import wait

    # Every piece of every file in one map: a submit each costs the scheduler a graph update each,
    # which held eight workers to half their rate on files of a few MiB.
    calls = [(path, s, e, how, t, token, new_file_mode if len(pieces) == 1 else None)
             for path, _, pieces in jobs for s, e, t, _ in pieces]
    futures = iter(client.map(_convert_piece, *zip(*calls), pure=False) if calls else ())
    tasks = []  # per file: (piece futures, the future of the file's result)
    for path, target, pieces in jobs:
        single = len(pieces) == 1
        parts = [next(futures) for _ in pieces]
        whole = parts[0] if single else client.submit(
            _assemble, target, [t for _, _, t, _ in pieces], parts, token, new_file_mode, pure=False)
        if tracker.report is not None:
            for part, piece in zip(parts, pieces):
                _track(part, tracker, piece[3], whole=single)
            if not single:
                _track(whole, tracker, whole=True)
        tasks.append((parts, whole))
    lost = ""
    try:
        # wait() serves the current client, else the latest one made: make it the caller's.
        with client.as_current():
            wait([f for parts, whole in tasks for f in parts + [whole]])
    except Exception as e:  # noqa: BLE001 - the connection to the scheduler failed
        lost = f"{type(e).__name__}: {e}"
    finished = [whole for parts, whole in tasks if all(f.status == "finished" for f in parts + [whole])]
    gathered = {}
    if finished and not lost:
        try:
            # One gather for all: a result() each is a round trip to the client's thread each.
            gathered = dict(zip((f.key for f in finished), client.gather(finished)))
        except Exception:  # noqa: BLE001 - a result lost since: asked for one by one below
            gathered = {}
    outcomes = []
    for parts, whole in tasks:
        unfinished = [f for f in parts + [whole] if f.status != "finished"]
        if unfinished:
            outcomes.append(_dask_failure(unfinished[0], lost))
            continue
        try:
            outcomes.append(gathered[whole.key] if whole.key in gathered else whole.result())
        except Exception as e:  # noqa: BLE001
            outcomes.append(_failure(f"not converted: the result was lost: {type(e).__name__}: {e}"))
    return outcomes


def _pool_outcome(future):
    try:
        return future.result()
    except concurrent.futures.process.BrokenProcessPool:
        return _failure("not converted: the local process pool broke (a worker process died) before this file "
                        "was done; no output written")
    except Exception as e:  # noqa: BLE001
        return _failure(f"not converted: the task failed in the process pool: {type(e).__name__}: {e}")


def _submit(pool, *args):
    try:
        return pool.submit(*args)
    except Exception as e:  # noqa: BLE001 - a pool that broke while the tasks were handed out
        future = concurrent.futures.Future()
        future.set_exception(e)
        return future


def _run_on_pool(workers, jobs, how, token, new_file_mode, tracker):
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
        submitted = []
        for path, target, pieces in jobs:
            single = len(pieces) == 1
            parts = [_submit(pool, _convert_piece, path, s, e, how, t, token, new_file_mode if single else None)
                     for s, e, t, _ in pieces]
            for part, piece in zip(parts, pieces):
                _track(part, tracker, piece[3], whole=single)
            submitted.append(parts)
        outcomes = []
        for (path, target, pieces), parts in zip(jobs, submitted):
            results = [_pool_outcome(p) for p in parts]
            if len(parts) == 1:
                outcomes.append(results[0])
            else:
                outcomes.append(_assemble(target, [t for _, _, t, _ in pieces], results, token, new_file_mode))
                tracker.file_done()
        return outcomes


class _ProgressLine:
    """The progress line on a terminal: files and bytes done, and the rate so far. Drawn at most
    ten times a second, and cleared at the end."""

    def __init__(self, stream):
        self.stream = stream
        self.start = time.monotonic()
        self.drawn = 0.0

    def __call__(self, files_done, files, bytes_done, size):
        now = time.monotonic()
        if now - self.drawn < 0.1 and files_done < files:
            return
        self.drawn = now
        elapsed = max(now - self.start, 1e-6)
        self.stream.write(f"\rdadeze.bulk: {files_done} of {files} files, {_size_text(bytes_done)} of "
                          f"{_size_text(size)}, {_size_text(bytes_done / elapsed)}/s\x1b[K")
        self.stream.flush()

    def clear(self):
        self.stream.write("\r\x1b[K")
        self.stream.flush()


def _size_text(n):
    for unit in ("B", "KB", "MB", "GB"):
        if n < 1000 or unit == "GB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1000
    return f"{n:.1f} TB"


def _cluster_client(address):
    """A client of the scheduler at `address`, or (None, the one-line reason)."""
    try:
        from distributed import Client
    except ImportError as e:
        return None, (f"--scheduler needs the Python package 'distributed' (Debian: python3-distributed), "
                      f"which cannot be imported: {e}")
    try:
        return Client(address), None
    except Exception as e:  # noqa: BLE001 - every failure to connect is the same answer
        reason = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
        return None, f"cannot reach the scheduler at {address}: {reason}"


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m dadeze.bulk",
        description="Converts many files in parallel on a Dask cluster or a local process pool. An output "
                    "that is one of the inputs, or that two inputs would write, is refused for those files; "
                    "a file that fails (bad input, a worker that died, a file-system error) leaves no output. "
                    "A new output gets the mode 0666 less the umask, an output written over keeps its mode. "
                    "Exit status: 0 success (with -c, -s or --replacement also when something was dropped "
                    "or substituted), 1 when a file failed, 2 usage error (also a scheduler that cannot be "
                    "reached).")
    parser.add_argument("-f", "--from", dest="from_code", required=True, help="the inputs' code set")
    parser.add_argument("-t", "--to", dest="to_code", required=True, help="the outputs' code set")
    parser.add_argument("-o", "--output-dir", required=True, help="directory for the outputs (same base names)")
    parser.add_argument("--suffix", default="",
                        help="added to each output's name (for example .utf8); it may not hold '/'")
    damaged = parser.add_mutually_exclusive_group()
    damaged.add_argument("-s", "--substitute", action="store_true",
                         help="substitute what cannot be converted instead of failing the file, as dadeze "
                              "convert -s: refused input becomes U+FFFD in a Unicode form and the output "
                              "table's substitution bytes in a code set, a redundant SO or SI is dropped, a "
                              "character the output cannot take (beyond U+FFFF too) is substituted; each "
                              "counts as one substitution, reported on standard error. A character cut off "
                              "at the end of a file still fails it")
    damaged.add_argument("-c", "--discard", action="store_true",
                         help="drop what cannot be converted, input and output alike, as dadeze convert -c; "
                              "the number dropped is reported on standard error and the exit status stays 0 "
                              "(as iconv -c and uconv -c). A character cut off at the end of a file still "
                              "fails it")
    damaged.add_argument("--replacement", metavar="TEXT",
                         help="as -s, but TEXT (for example '?') is written for each refused input character "
                              "and each character the output cannot take; TEXT must fit the output table's "
                              "substitution bytes (one byte for a single-byte table, one character for a "
                              "double-byte or stateful one)")
    parser.add_argument("--records", metavar="FORMAT",
                        help="read the inputs as mainframe records, one line (ending in U+000A) each: "
                             "fixed:LRECL (RECFM=F/FB), rdw (RECFM=V) or bdw (RECFM=VB), as dadeze convert "
                             "--records; every record is converted on its own, and files are cut into pieces "
                             "at record boundaries, stateful ones too")
    parser.add_argument("--trim", action="store_true",
                        help="with --records: drop the spaces (U+0020, U+3000) at a record's end")
    parser.add_argument("--to-records", metavar="FORMAT",
                        help="write one record per line (fixed:LRECL or rdw), each closed in single-byte mode; "
                             "fixed records are padded with the output table's space; a line that does not "
                             "fit fails its file")
    parser.add_argument("--cut-long", action="store_true",
                        help="with --to-records: cut a line that does not fit (between characters)")
    parser.add_argument("--quiet", action="store_true",
                        help="no counts on standard error (failures are still reported)")
    parser.add_argument("--scheduler", help="address of a dask.distributed scheduler (else a local process pool)")
    parser.add_argument("--workers", type=int, help="processes of the local pool (default: one per CPU)")
    parser.add_argument("--piece-size", type=int, default=DEFAULT_PIECE_SIZE,
                        help="bytes per piece of a large file, where the code sets allow cutting (at most: a "
                             "run of a few large files is cut finer, down to 4 MiB, to give every worker pieces)")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args(argv)
    if args.piece_size < 1 or (args.workers is not None and args.workers < 1):
        parser.error("--piece-size and --workers need a number of at least 1")
    client = None
    if args.scheduler:
        client, problem = _cluster_client(args.scheduler)
        if client is None:
            print(f"dadeze.bulk: {problem}", file=sys.stderr)
            return 2
    line = _ProgressLine(sys.stderr) if sys.stderr.isatty() else None
    try:
        results = convert_files(args.files, args.from_code, args.to_code, args.output_dir, client,
                                substitute=args.substitute, discard=args.discard, replacement=args.replacement,
                                suffix=args.suffix, records=args.records, trim=args.trim,
                                to_records=args.to_records, cut_long=args.cut_long, piece_size=args.piece_size,
                                workers=args.workers, progress=line)
    except (LookupError, ValueError) as e:
        print(f"dadeze.bulk: {e}", file=sys.stderr)
        return 2
    except OSError as e:
        print(f"dadeze.bulk: {_os_error_text(e)}", file=sys.stderr)
        return 1
    finally:
        if line is not None:
            line.clear()
        if client is not None:
            client.close()
    failed = [r for r in results if not r.ok]
    for r in failed:
        print(f"dadeze.bulk: {r}", file=sys.stderr)
    if not args.quiet:
        print(f"dadeze.bulk: {len(results) - len(failed)} of {len(results)} files converted", file=sys.stderr)
        if args.substitute or args.replacement is not None:
            n = sum(r.substitutions for r in results)
            print(f"dadeze.bulk: {n} substitution{'' if n == 1 else 's'}", file=sys.stderr)
        if args.discard:
            n = sum(r.dropped for r in results)
            print(f"dadeze.bulk: {n} character{'' if n == 1 else 's'} dropped that could not be converted",
                  file=sys.stderr)
    # As the tool, these are said whatever --quiet says: they change the text.
    repairs = sum(r.repairs for r in results)
    if repairs:
        print(f"dadeze.bulk: {repairs} record{'' if repairs == 1 else 's'} ended in double-byte mode; closed",
              file=sys.stderr)
    cut = sum(r.lines_cut for r in results)
    if cut:
        print(f"dadeze.bulk: {cut} line{'' if cut == 1 else 's'} cut to fit {'its' if cut == 1 else 'their'} record",
              file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
