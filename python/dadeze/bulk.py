"""Many files converted in parallel, on a Dask cluster or on a local process pool.

    from dadeze.bulk import convert_files
    results = convert_files(paths, "CP930", "UTF-8", "out/", client=client)
    python3 -m dadeze.bulk -f CP930 -t UTF-8 -o out/ [--scheduler tcp://HOST:8786] FILE...

Each file is one task, converted as a stream, so that a file of any size takes little memory. A
large file is cut into independent pieces only where both code sets allow it: the input is a
single-byte table, UTF-8, or a double-byte table in which a line feed is never part of a
double-byte character (cut after a line feed), and the output carries no state (no SO/SI table,
no UTF-16 byte-order mark). A stateful text is never cut. Every output is written to a temporary
file beside its place and renamed when complete; a file that fails leaves no output. Results tell
per file what happened, with the byte offset of the input that failed.

The code-set names are those of ``dadeze convert``: any table or alias name, or one of the
Unicode forms UTF-8, UTF-16, UTF-16LE, UTF-16BE. The output equals ``dadeze convert``'s, and
``substitute=True`` does what its ``-s`` does.
"""

import argparse
import codecs
import concurrent.futures
import dataclasses
import os
import sys
import tempfile

from ._dadeze import Converter, resolve

# The Unicode forms, folded as the tool folds names, and Python's codec for each.
_UNICODE_FORMS = {"utf8": "utf-8", "utf16": "utf-16", "utf16le": "utf-16-le", "utf16be": "utf-16-be"}
_STREAM_BLOCK = 1 << 20
DEFAULT_PIECE_SIZE = 64 << 20


def _fold(name):
    return "".join(c for c in name.lower() if c not in "-_.: ")


@dataclasses.dataclass(frozen=True)
class _Side:
    name: str      # as given
    codec: str     # Unicode form: Python's codec; table: the exact open name
    is_table: bool
    type: str = ""  # table type: sbcs, dbcs, mbcs, sosi


def _side(name):
    form = _UNICODE_FORMS.get(_fold(name))
    if form is not None:
        return _Side(name, form, False)
    base, at, modifiers = name.partition("@")
    r = resolve(base)
    if r["match"] not in ("exact", "folded"):
        if r["match"] == "ambiguous":
            raise LookupError(f"'{name}' could mean several tables: {', '.join(r['candidates'])}")
        raise LookupError(f"no table or alias named '{name}'")
    table = Converter(r["name"] + at + modifiers, _resolved=True)
    return _Side(name, r["name"] + at + modifiers, True, table.type)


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
    substitutions: int = 0

    def __str__(self):
        if self.ok:
            return f"{self.input}: {self.bytes_in} bytes -> {self.output}: {self.bytes_out} bytes"
        where = f" at byte offset {self.offset}" if self.offset >= 0 else ""
        return f"{self.input}: {self.error}{where}"


class _PieceError(Exception):
    def __init__(self, message, offset):
        super().__init__(message)
        self.offset = offset


# ---- the two sides of a conversion ----

def _substitute_modifiers(side, mode):
    # The caller's own sub= wins, as in the tool.
    if "@" in side.codec and "sub=" in side.codec.partition("@")[2]:
        return side.codec, None
    return side.codec, f"sub={mode}"


class _Decoder:
    def __init__(self, side, substitute):
        self.side = side
        if side.is_table:
            name, modifiers = _substitute_modifiers(side, "to-ucs" if substitute else "no")
            self.converter = Converter(name, modifiers, _resolved=True)
        else:
            self.converter = codecs.getincrementaldecoder(side.codec)("strict")

    def decode(self, data, final):
        if self.side.is_table:
            return self.converter.decode(data, "strict", final)
        return self.converter.decode(data, final)

    def getstate(self):
        return self.converter.decoder_state() if self.side.is_table else self.converter.getstate()

    def setstate(self, state):
        if self.side.is_table:
            self.converter.set_decoder_state(state)
        else:
            self.converter.setstate(state)

    @property
    def substitutions(self):
        return self.converter.substitutions if self.side.is_table else 0


class _Encoder:
    def __init__(self, side, substitute):
        self.side = side
        self.substitute = substitute
        if side.is_table:
            name, modifiers = _substitute_modifiers(side, "from-ucs" if substitute else "no")
            self.converter = Converter(name, modifiers, _resolved=True)
        else:
            self.converter = codecs.getincrementalencoder(side.codec)("strict")

    def encode(self, text, final):
        if self.side.is_table:
            return self.converter.encode(text, "strict", final)
        if self.substitute and not text.isascii() and max(text) > "\uffff":
            # As the tool: beyond U+FFFF becomes U+FFFD (everything passes through UCS-2).
            text = "".join(c if c <= "\uffff" else "\ufffd" for c in text)
        return self.converter.encode(text, final)

    @property
    def substitutions(self):
        return self.converter.substitutions if self.side.is_table else 0


def _char_start(side, state, block, block_offset, index):
    """Byte offset of the first byte of character `index` of the text that `block` decodes to,
    from the decoder state `state` that the block started in."""
    decoder = _Decoder(side, False)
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


def _convert_range(path, start, end, from_side, to_side, substitute, out):
    """Converts bytes [start, end) of `path` (end None: to the end) into the open file `out`.
    Returns (bytes read, bytes written, substitutions); raises _PieceError."""
    decoder = _Decoder(from_side, substitute)
    encoder = _Encoder(to_side, substitute)
    read = written = substitutions = 0
    with open(path, "rb") as f:
        f.seek(start)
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
            try:
                data = encoder.encode(text, final)
            except UnicodeEncodeError as e:
                ch = text[e.start]
                at = _char_start(from_side, state, block, offset, e.start)
                raise _PieceError(f"cannot convert U+{ord(ch):04X} to {to_side.name}: {e.reason}", at)
            substitutions += decoder.substitutions + encoder.substitutions
            out.write(data)
            read += len(block)
            written += len(data)
            offset += len(block)
            if final:
                return read, written, substitutions


def _temporary_beside(path):
    directory, name = os.path.split(path)
    fd, temp = tempfile.mkstemp(prefix=f".{name}.", suffix=".dadeze-tmp", dir=directory or ".")
    return os.fdopen(fd, "wb"), temp


def _convert_piece(path, start, end, from_side, to_side, substitute, target):
    """One task: converts a file (or one piece of it) to `target`, through a temporary file that
    is renamed when complete. Returns a dict for the result; never raises for bad input."""
    out, temp = _temporary_beside(target)
    try:
        with out:
            read, written, substitutions = _convert_range(path, start, end, from_side, to_side, substitute, out)
        os.replace(temp, target)
        return {"ok": True, "bytes_in": read, "bytes_out": written, "substitutions": substitutions}
    except _PieceError as e:
        return {"ok": False, "error": str(e), "offset": e.offset}
    except OSError as e:
        return {"ok": False, "error": f"{e.strerror or e}", "offset": -1}
    finally:
        if os.path.exists(temp):
            os.unlink(temp)


def _assemble(target, part_paths, part_results):
    """Joins the pieces of one file in order into `target` (temporary file, then rename), or
    reports the first failed piece. Removes the pieces."""
    try:
        failed = [r for r in part_results if not r["ok"]]
        if failed:
            return min(failed, key=lambda r: (r["offset"] < 0, r["offset"]))
        out, temp = _temporary_beside(target)
        try:
            with out:
                for part in part_paths:
                    with open(part, "rb") as f:
                        while chunk := f.read(_STREAM_BLOCK):
                            out.write(chunk)
            os.replace(temp, target)
        finally:
            if os.path.exists(temp):
                os.unlink(temp)
        return {"ok": True, "bytes_in": sum(r["bytes_in"] for r in part_results),
                "bytes_out": sum(r["bytes_out"] for r in part_results),
                "substitutions": sum(r["substitutions"] for r in part_results)}
    except OSError as e:
        return {"ok": False, "error": f"{e.strerror or e}", "offset": -1}
    finally:
        for part in part_paths:
            if os.path.exists(part):
                os.unlink(part)


# ---- where a file may be cut ----

def _line_feed_never_inside(side):
    """True when a line feed byte is always a character of its own in valid text: no mapped
    double-byte character has it as its second byte."""
    converter = Converter(side.codec, "sub=no", _resolved=True)
    if converter.decode(b"\n") != "\n":
        return False
    for lead in range(256):
        try:
            if len(converter.decode(bytes([lead, 0x0A]))) == 1:
                return False
        except UnicodeDecodeError:
            pass
    return True


def _cut_rule(from_side, to_side, substitute):
    """None when files are never cut; "any" for any byte position; "line" for after a line feed."""
    if to_side.is_table and to_side.type == "sosi":
        return None
    if not to_side.is_table and to_side.codec == "utf-16":
        return None
    if not from_side.is_table:
        return "line" if from_side.codec == "utf-8" else None
    if from_side.type == "sbcs":
        return "any"
    if from_side.type == "dbcs" and not substitute and _line_feed_never_inside(from_side):
        return "line"
    return None


def _cut_points(path, size, piece_size, rule):
    """Offsets where the pieces of a file start (always 0 first)."""
    if rule is None or size <= piece_size:
        return [0]
    if rule == "any":
        return list(range(0, size, piece_size))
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
                found = window.find(b"\n")
                if found >= 0:
                    cut = base + found + 1
                base += len(window)
            if cut < 0 or cut >= size:
                break
            points.append(cut)
            at = cut + piece_size
    return points


# ---- running the tasks ----

def _output_paths(inputs, out_dir):
    names = {}
    for path in inputs:
        name = os.path.basename(path)
        if name in names:
            raise ValueError(f"two inputs would write the same output {name}: {names[name]} and {path}")
        names[name] = path
    return [os.path.join(out_dir, os.path.basename(p)) for p in inputs]


def convert_files(inputs, from_code, to_code, out_dir, client=None, *, substitute=False,
                  piece_size=DEFAULT_PIECE_SIZE, workers=None):
    """Converts every file of `inputs` from `from_code` to `to_code` into `out_dir` (same base
    name), in parallel: on the dask.distributed `client` when given (its workers need this
    package and the tables, and must see the same paths), else on a local process pool of
    `workers` processes. Returns one FileResult per input, in the order of `inputs`."""
    inputs = [os.fspath(p) for p in inputs]
    from_side = _side(from_code)
    to_side = _side(to_code)
    os.makedirs(out_dir, exist_ok=True)
    targets = _output_paths(inputs, out_dir)
    rule = _cut_rule(from_side, to_side, substitute)

    plans = []  # per file: (target, [(start, end, piece target)])
    for path, target in zip(inputs, targets):
        try:
            size = os.path.getsize(path)
        except OSError as e:
            plans.append((target, None, e.strerror or str(e)))
            continue
        points = _cut_points(path, size, piece_size, rule)
        if len(points) == 1:
            plans.append((target, [(0, None, target)], None))
        else:
            ends = points[1:] + [None]
            pieces = [(s, e, f"{target}.part{i}") for i, (s, e) in enumerate(zip(points, ends))]
            plans.append((target, pieces, None))

    if client is not None:
        outcomes = _run_on_dask(client, inputs, plans, from_side, to_side, substitute)
    else:
        outcomes = _run_on_pool(workers, inputs, plans, from_side, to_side, substitute)

    results = []
    for path, (target, _, problem), outcome in zip(inputs, plans, outcomes):
        if problem is not None:
            results.append(FileResult(path, target, False, error=f"cannot read: {problem}"))
            continue
        results.append(FileResult(path, target, outcome["ok"], error=outcome.get("error", ""),
                                  offset=outcome.get("offset", -1), bytes_in=outcome.get("bytes_in", 0),
                                  bytes_out=outcome.get("bytes_out", 0),
                                  substitutions=outcome.get("substitutions", 0)))
    return results


def _run_on_dask(client, inputs, plans, from_side, to_side, substitute):
    futures = []
    for path, (target, pieces, problem) in zip(inputs, plans):
        if problem is not None:
            futures.append(None)
            continue
        parts = [client.submit(_convert_piece, path, s, e, from_side, to_side, substitute, t, pure=False)
                 for s, e, t in pieces]
        if len(parts) == 1:
            futures.append(parts[0])
        else:
            futures.append(client.submit(_assemble, target, [t for _, _, t in pieces], parts, pure=False))
    done = client.gather([f for f in futures if f is not None])
    it = iter(done)
    return [next(it) if f is not None else None for f in futures]


def _run_on_pool(workers, inputs, plans, from_side, to_side, substitute):
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
        submitted = []
        for path, (target, pieces, problem) in zip(inputs, plans):
            if problem is not None:
                submitted.append(None)
                continue
            submitted.append([pool.submit(_convert_piece, path, s, e, from_side, to_side, substitute, t)
                              for s, e, t in pieces])
        outcomes = []
        for (target, pieces, _), parts in zip(plans, submitted):
            if parts is None:
                outcomes.append(None)
            elif len(parts) == 1:
                outcomes.append(parts[0].result())
            else:
                outcomes.append(_assemble(target, [t for _, _, t in pieces], [p.result() for p in parts]))
        return outcomes


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m dadeze.bulk",
        description="Converts many files in parallel on a Dask cluster or a local process pool.")
    parser.add_argument("-f", "--from", dest="from_code", required=True, help="the inputs' code set")
    parser.add_argument("-t", "--to", dest="to_code", required=True, help="the outputs' code set")
    parser.add_argument("-o", "--output-dir", required=True, help="directory for the outputs (same base names)")
    parser.add_argument("-s", "--substitute", action="store_true", help="substitute what cannot be converted")
    parser.add_argument("--scheduler", help="address of a dask.distributed scheduler (else a local process pool)")
    parser.add_argument("--workers", type=int, help="processes of the local pool (default: one per CPU)")
    parser.add_argument("--piece-size", type=int, default=DEFAULT_PIECE_SIZE,
                        help="bytes per piece of a large file, where the code sets allow cutting")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args(argv)
    client = None
    if args.scheduler:
        from distributed import Client
        client = Client(args.scheduler)
    try:
        results = convert_files(args.files, args.from_code, args.to_code, args.output_dir, client,
                                substitute=args.substitute, piece_size=args.piece_size, workers=args.workers)
    except (LookupError, ValueError) as e:
        print(f"dadeze.bulk: {e}", file=sys.stderr)
        return 2
    finally:
        if client is not None:
            client.close()
    failed = [r for r in results if not r.ok]
    for r in failed:
        print(f"dadeze.bulk: {r}", file=sys.stderr)
    print(f"dadeze.bulk: {len(results) - len(failed)} of {len(results)} files converted", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
