"""Mainframe records as text, as ``dadeze convert --records`` and ``--to-records`` frame them.

    from dadeze.records import read_records, write_records
    for line in read_records("extract.fb", "cp930", "fixed:80", trim=True):
        ...
    write_records("out.v", lines, "cp930", "rdw")

Formats, spelled as the tool spells them:

- ``fixed:LRECL`` (also ``f:``, ``fb:``; RECFM=F/FB): every record LRECL bytes, no line ends.
- ``rdw`` (also ``v``; RECFM=V): each record behind a 4-byte record descriptor word, its length
  big-endian including the RDW, then two zero bytes.
- ``bdw`` (also ``vb``; RECFM=VB, read only): blocks, each behind a 4-byte block descriptor word
  holding the block length the same way (a BDW whose top bit is set holds a 31-bit length in all
  four bytes), containing RDW records.

Every record is converted on its own: a stateful record starts in single-byte mode, and a
double-byte run left open at its end is closed (counted in ``repairs``); a written record is
closed in single-byte mode, and fixed records are padded with the table's space byte. Problems
raise RecordError, which names the record (or line) number and the file offset.
"""

import codecs
import dataclasses
import os

MAX_FIXED_RECORD = 1 << 20
MAX_RDW_RECORD = 32760  # data and RDW, as z/OS allows
_TRIMMED = " \u3000"


class RecordError(ValueError):
    """A record that cannot be read, converted or written. `record` is its number from 1 (for
    writing: the line's number, which is the record's), `offset` the file offset of the failing
    byte or of the record (-1 when writing)."""

    def __init__(self, message, record, offset=-1):
        super().__init__(message)
        self.record = record
        self.offset = offset


@dataclasses.dataclass(frozen=True)
class RecordFormat:
    kind: str        # "fixed", "rdw" or "bdw"
    length: int = 0  # fixed: LRECL

    @property
    def capacity(self):
        """The most data bytes one record holds."""
        return self.length if self.kind == "fixed" else MAX_RDW_RECORD - 4

    def __str__(self):
        return f"fixed:{self.length}" if self.kind == "fixed" else self.kind


def parse_format(text):
    """A RecordFormat from the tool's spelling; ValueError with the tool's reason otherwise."""
    if isinstance(text, RecordFormat):
        return text
    kind, colon, length = text.partition(":")
    if kind in ("rdw", "v", "bdw", "vb"):
        if colon:
            raise ValueError(f"'{text}': {kind} records take no length")
        return RecordFormat("rdw" if kind in ("rdw", "v") else "bdw")
    if kind in ("fixed", "f", "fb"):
        if not length.isdigit() or not length.isascii() or not 1 <= int(length) <= MAX_FIXED_RECORD:
            raise ValueError(f"'{text}': fixed records need their length, fixed:LRECL with LRECL from 1 to "
                             f"{MAX_FIXED_RECORD}")
        return RecordFormat("fixed", int(length))
    raise ValueError(f"'{text}': records are fixed:LRECL, rdw or bdw")


class _Bytes:
    """A binary file read in large blocks, with the file offset of what comes next."""

    def __init__(self, f, offset=0, end=None):
        self.f, self.offset, self.end = f, offset, end
        self.buffer, self.at = b"", 0

    def take(self, n):
        """Up to `n` bytes (fewer only at the end)."""
        while len(self.buffer) - self.at < n:
            want = max(1 << 20, n)
            if self.end is not None:
                want = min(want, self.end - self.offset - (len(self.buffer) - self.at))
            more = self.f.read(want) if want > 0 else b""
            if not more:
                break
            self.buffer = self.buffer[self.at:] + more
            self.at = 0
        data = self.buffer[self.at:self.at + n]
        self.at += len(data)
        self.offset += len(data)
        return data


def raw_records(f, format, offset=0, end=None, first=1):
    """Yields (record number, file offset of its data, its bytes) of the binary file `f`, from
    `offset` (a record or block boundary) to `end` (None: the end of the file); records are
    numbered from `first`. Raises RecordError for a short last record or a bad RDW or BDW."""
    fmt = parse_format(format)
    src = _Bytes(f, offset, end)
    number = first - 1

    def fail(what, at):
        raise RecordError(f"record {number + 1} at file offset {at}: {what}", number + 1, at)

    def rdw_record(block_left=None, block_at=0):
        at = src.offset
        rdw = src.take(4)
        if not rdw and block_left is None:
            return None
        if len(rdw) < 4:
            fail(f"the file ends inside its RDW ({len(rdw)} of 4 bytes)", at)
        length = rdw[0] << 8 | rdw[1]
        if length < 4:
            fail(f"its RDW gives a length of {length}, less than 4", at)
        if rdw[2] or rdw[3]:
            fail(f"its RDW has the segment bytes {rdw[2]} {rdw[3]} (spanned records are not read; they must be 0 0)",
                 at)
        if block_left is not None and length > block_left:
            fail(f"its RDW length {length} runs past its block (the BDW at file offset {block_at} leaves "
                 f"{block_left} bytes)", at)
        data = src.take(length - 4)
        if len(data) < length - 4:
            fail(f"its RDW length {length} reaches beyond the end of the file ({len(data) + 4} bytes left)", at)
        return at + 4, data, length

    while True:
        if fmt.kind == "fixed":
            at = src.offset
            data = src.take(fmt.length)
            if not data:
                return
            if len(data) < fmt.length:
                fail(f"the last record is short: {len(data)} of {fmt.length} bytes", at)
            number += 1
            yield number, at, data
        elif fmt.kind == "rdw":
            got = rdw_record()
            if got is None:
                return
            number += 1
            yield number, got[0], got[1]
        else:
            block_at = src.offset
            bdw = src.take(4)
            if not bdw:
                return
            if len(bdw) < 4:
                fail(f"the file ends inside a BDW ({len(bdw)} of 4 bytes)", block_at)
            if bdw[0] & 0x80:
                length = int.from_bytes(bdw, "big") & 0x7FFFFFFF
            else:
                length = bdw[0] << 8 | bdw[1]
                if bdw[2] or bdw[3]:
                    fail("its BDW has non-zero bytes 3 and 4", block_at)
            if length < 4:
                fail(f"its BDW gives a block length of {length}, less than 4", block_at)
            left = length - 4
            while left > 0:
                if left < 4:
                    fail(f"the block at file offset {block_at} disagrees with its records: {left} bytes left over",
                         src.offset)
                at, data, size = rdw_record(left, block_at)
                left -= size
                number += 1
                yield number, at, data


def boundaries(f, format, size, every):
    """File offsets (after 0) where a piece of about `every` bytes may start: record boundaries
    (block boundaries for bdw), found from the headers. Stops at a header it cannot read: the
    reader of the last piece reports it."""
    fmt = parse_format(format)
    if fmt.kind == "fixed":
        step = max(1, every // fmt.length) * fmt.length
        return list(range(step, size, step))
    points, at, last = [], 0, 0
    while True:
        f.seek(at)
        head = f.read(4)
        if len(head) < 4:
            return points
        if fmt.kind == "bdw" and head[0] & 0x80:
            length = int.from_bytes(head, "big") & 0x7FFFFFFF
        else:
            length = head[0] << 8 | head[1]
            if head[2] or head[3]:
                return points
        if length < 4 or at + length > size:
            return points
        at += length
        if at - last >= every and at < size:
            points.append(at)
            last = at


def frame(format, data, pad=b"\x40"):
    """`data` as one record of the format: fixed records padded with `pad`. ValueError when it
    does not fit."""
    fmt = parse_format(format)
    if len(data) > fmt.capacity:
        raise ValueError(f"{len(data)} bytes do not fit a {fmt} record of {fmt.capacity}")
    if fmt.kind == "fixed":
        return data + pad * (fmt.length - len(data))
    if fmt.kind == "bdw":
        raise ValueError("records are written as fixed:LRECL or rdw")
    return (len(data) + 4).to_bytes(2, "big") + b"\0\0" + data


def _open(path_or_file, mode):
    if hasattr(path_or_file, "read" if "r" in mode else "write"):
        return path_or_file, False
    return open(os.fspath(path_or_file), mode), True


def _shift_open(decoder):
    # Only dadeze's stateful tables have a double-byte mode to close.
    converter = getattr(decoder, "_converter", None)
    return getattr(converter, "type", None) == "sosi" and decoder.getstate()[1] != 0


class read_records:
    """Iterates over the records of a binary file (a path, or a file open for binary reading)
    as str, one per record, each decoded on its own from the initial state with Python's codec
    `encoding` (a dadeze name after dadeze.register(), or any codec) and `errors`. `trim` drops
    the spaces (U+0020, U+3000) at a record's end. `repairs` counts the records that ended in
    double-byte mode (closed). Raises RecordError with the record number and file offset."""

    def __init__(self, path_or_file, encoding, format, trim=False, errors="strict"):
        self.format = parse_format(format)
        self.encoding, self.trim, self.errors = encoding, trim, errors
        self.repairs = 0
        self._source = path_or_file

    def __iter__(self):
        f, owned = _open(self._source, "rb")
        decoder = codecs.getincrementaldecoder(self.encoding)(self.errors)
        try:
            for number, at, data in raw_records(f, self.format):
                decoder.reset()
                tail = None
                try:
                    text = decoder.decode(data, False)
                    self.repairs += _shift_open(decoder)
                    tail = decoder.getstate()[0]
                    text += decoder.decode(b"", True)  # what is held at the record's end
                except UnicodeDecodeError as e:
                    first = e.start if tail is None else len(data) - len(tail) + e.start
                    raise RecordError(f"record {number} (file offset {at}): cannot convert from {self.encoding}: "
                                      f"{e.reason} at byte {first} of the record", number, at + first) from None
                yield text.rstrip(_TRIMMED) if self.trim else text
        finally:
            if owned:
                f.close()


def encode_record(encoder, line, capacity, cut, number, encoding):
    """The bytes of one record for `line`, from the initial state and closed; with `cut` the
    longest start of it that fits (and whether it was cut). Raises RecordError when it does not fit
    and `cut` is false."""
    def encoded(text):
        encoder.reset()
        try:
            return encoder.encode(text, True)
        except UnicodeEncodeError as e:
            raise RecordError(f"line {number}: cannot convert U+{ord(text[e.start]):04X} to {encoding}",
                              number) from None
    data = encoded(line)
    if len(data) <= capacity:
        return data, False
    if not cut:
        raise RecordError(f"line {number} does not fit record {number}: it is {len(data)} bytes in {encoding}, "
                          f"a record holds {capacity} (--cut-long cuts it)", number)
    fits, over = 0, len(line) + 1
    if len(line) > 4 * capacity + 64:  # past that no start of it can fit
        over = 4 * capacity + 65
    while over - fits > 1:
        middle = (fits + over) // 2
        (fits, over) = (middle, over) if len(encoded(line[:middle])) <= capacity else (fits, middle)
    return encoded(line[:fits]), True


def space_byte(encoder, encoding):
    """The one byte the table writes U+0020 as, which pads fixed records."""
    encoder.reset()
    pad = encoder.encode(" ", True)
    encoder.reset()
    if len(pad) != 1:
        raise ValueError(f"{encoding} has no one-byte space to pad fixed records with")
    return pad


@dataclasses.dataclass
class Written:
    records: int = 0
    cut: int = 0  # lines cut to fit their record


def write_records(path_or_file, lines, encoding, format, cut=False, errors="strict"):
    """Writes each str of `lines` (a trailing line end, LF or CR LF, dropped) as one record of
    `format` ("fixed:LRECL" or "rdw") to a path or a file open for binary writing, encoded with
    `encoding` from the initial state and closed in single-byte mode. A line that does not fit is
    a RecordError naming it, or with `cut` is cut between characters. Returns Written."""
    fmt = parse_format(format)
    if fmt.kind == "bdw":
        raise ValueError("records are written as fixed:LRECL or rdw")
    encoder = codecs.getincrementalencoder(encoding)(errors)
    pad = space_byte(encoder, encoding) if fmt.kind == "fixed" else b""
    f, owned = _open(path_or_file, "wb")
    done = Written()
    try:
        for line in lines:
            if line.endswith("\n"):
                line = line[:-2] if line.endswith("\r\n") else line[:-1]
            data, was_cut = encode_record(encoder, line, fmt.capacity, cut, done.records + 1, encoding)
            f.write(frame(fmt, data, pad))
            done.records += 1
            done.cut += was_cut
    finally:
        if owned:
            f.close()
    return done
