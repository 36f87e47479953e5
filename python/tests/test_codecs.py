"""The dadeze codecs: names, every mapping of a table of each type both ways, errors with their
exact positions, and the standard error-handler protocol."""

import codecs
import re
import sys
import time
import tracemalloc

import pytest

import dadeze
from conftest import TABLE_OF_TYPE, run_tool


@pytest.mark.parametrize("table, text", [
    ("CP930", "テスト"),
    ("CP930", "ＡＢＣ abc カナ 漢字\n"),
    ("CP037", "Grüße, señor!\n"),
    ("CP932", "日本語テキスト, ascii\n"),
    ("EUC-JP", "日本語テキスト, ascii\n"),
])
def test_encoding_equals_the_tool(tool, table, text):
    expected = run_tool(tool, "convert", "-f", "UTF-8", "-t", table, data=text.encode())
    assert text.encode(table.lower()) == expected
    assert expected.decode(table.lower()) == text


def test_every_spelling_reaches_the_table_and_python_keeps_its_own():
    reference = "テスト".encode("dadeze:CP930")
    for name in ("cp930", "CP-930", "Cp930", "cp_930", "dadeze:cp930", "DADEZE:Cp-930"):
        assert "テスト".encode(name) == reference, name
    # Python's own codecs keep their names; the prefix reaches ours.
    assert codecs.lookup("cp037").name == "cp037"
    assert codecs.lookup("shift_jis").name == "shift_jis"
    assert codecs.lookup("cp037").incrementalencoder.__module__ == "encodings.cp037"
    assert codecs.lookup("dadeze:cp037").incrementalencoder.__module__ == "dadeze._codecs"
    with pytest.raises(LookupError):
        codecs.lookup("dadeze:no-such-set")
    with pytest.raises(LookupError):
        codecs.lookup("no-such-set-anywhere")


def mappings(tool, table_dir, table):
    """(unit, bytes, flag) of every mapping of the table, from `dadeze dump`."""
    dump = run_tool(tool, "dump", f"{table_dir}/{table}").decode()
    found = []
    for m in re.finditer(r"^<U([0-9A-F]{4})> ((?:\\x[0-9A-F]{2})+) \|(\d)$", dump, re.M):
        found.append((chr(int(m.group(1), 16)), bytes.fromhex(m.group(2).replace("\\x", "")), int(m.group(3))))
    assert found, f"no mappings read from the dump of {table}"
    return found


def stateful_bytes(pieces):
    """The bytes of a stateful text made of single-byte and double-byte characters."""
    out, shifted = bytearray(), False
    for code in pieces:
        if (len(code) == 2) != shifted:
            out.append(0x0F if shifted else 0x0E)
            shifted = not shifted
        out += code
    if shifted:
        out.append(0x0F)
    return bytes(out)


@pytest.mark.parametrize("kind", sorted(TABLE_OF_TYPE))
def test_every_mapping_converts_both_ways(tool, table_dir, kind):
    table = TABLE_OF_TYPE[kind]
    codec = "dadeze:" + table
    rows = mappings(tool, table_dir, table)
    join = stateful_bytes if kind == "sosi" else b"".join
    both = [(u, b) for u, b, flag in rows if flag == 0]
    text = "".join(u for u, _ in both)
    assert text.encode(codec) == join([b for _, b in both])
    assert join([b for _, b in both]).decode(codec) == text
    from_ucs = [(u, b) for u, b, flag in rows if flag == 1]
    if from_ucs:
        assert "".join(u for u, _ in from_ucs).encode(codec) == join([b for _, b in from_ucs])
    to_ucs = [(u, b) for u, b, flag in rows if flag == 3]
    if to_ucs:
        assert join([b for _, b in to_ucs]).decode(codec) == "".join(u for u, _ in to_ucs)


# (codec, text, start, end): the character that cannot be encoded.
ENCODE_ERRORS = [
    ("dadeze:CP037", "ab\u4e00c", 2, 3),
    ("dadeze:CP037", "é\U0001F600é", 1, 2),         # beyond U+FFFF, in a four-byte str
    ("dadeze:CP932", "日本\U00020000語", 2, 3),
    ("dadeze:EUC-JP", "x" * 20000 + "\u0e01", 20000, 20001),  # past the first block
    ("dadeze:CP930", "カナ\u20acabc", 2, 3),
    ("dadeze:CP930", "\U0001F600", 0, 1),
]

# (codec, bytes, start, end, reason fragment, text with errors="replace"): the first input that
# cannot be decoded, and the whole input read with every refused span replaced. A character ends
# before a byte that cannot continue it; a pair of bytes that can both continue one but maps to
# nothing is one character; a redundant SO or SI is dropped.
DECODE_ERRORS = [
    ("dadeze:CP1252", b"a\x81b", 1, 2, "undefined", "a\ufffdb"),
    ("dadeze:CP1252", b"a" * 20000 + b"\x81", 20000, 20001, "undefined", "a" * 20000 + "\ufffd"),  # past a block
    ("dadeze:CP932", b"abc\x81\ndef\n", 3, 4, "illegal", "abc\ufffd\ndef\n"),
    ("dadeze:CP932", b"a\x81\x20b", 1, 2, "illegal", "a\ufffd b"),
    ("dadeze:CP932", b"a\x85\x40b", 1, 3, "illegal", "a\ufffdb"),  # well formed, unmapped
    ("dadeze:CP932", b"ab\x81", 2, 3, "incomplete", "ab\ufffd"),
    ("dadeze:EUC-JP", b"A\xffB", 1, 2, "invalid start byte", "A\ufffdB"),
    ("dadeze:EUC-JP", b"\x8fA", 0, 1, "illegal", "\ufffdA"),
    ("dadeze:EUC-JP", b"a\x8f\xa2\xa1b", 1, 3, "illegal", "a\ufffd\ufffdb"),
    ("dadeze:EUC-JP", b"a\x8f\xb0", 1, 3, "incomplete", "a\ufffd"),
    ("dadeze:CP930", bytes.fromhex("C10E4562450FC1C2C325C4C525"), 4, 5, "illegal", "A日\ufffdABC\nDE\n"),
    ("dadeze:CP930", bytes.fromhex("C10E42410FC2"), 2, 4, "illegal", "A\ufffdB"),  # well formed, unmapped
    ("dadeze:CP930", bytes.fromhex("0E4562FFFF0F"), 3, 4, "illegal", "日\ufffd\ufffd"),
    ("dadeze:CP930", bytes.fromhex("C10FC2"), 1, 2, "shift-in", "AB"),
    ("dadeze:CP930", bytes.fromhex("C10E45620E45620FC1"), 4, 5, "shift-out", "A日日A"),
    ("dadeze:CP930", bytes.fromhex("C10E45"), 2, 3, "incomplete", "A\ufffd"),
]


@pytest.mark.parametrize("codec, text, start, end", ENCODE_ERRORS)
def test_encode_errors_have_exact_positions(codec, text, start, end):
    with pytest.raises(UnicodeEncodeError) as e:
        text.encode(codec)
    assert (e.value.start, e.value.end, e.value.object) == (start, end, text)
    # ignore drops just that character; a callback sees the same positions.
    assert text.encode(codec, "ignore") == (text[:start] + text[end:]).encode(codec)
    seen = []

    def record(exc):
        seen.append((exc.start, exc.end))
        return ("?", exc.end)

    codecs.register_error("dadeze-test-record", record)
    assert text.encode(codec, "dadeze-test-record") == (text[:start] + "?" + text[end:]).encode(codec)
    assert seen == [(start, end)]


@pytest.mark.parametrize("codec, data, start, end, reason, replaced", DECODE_ERRORS)
def test_decode_errors_have_exact_spans(codec, data, start, end, reason, replaced):
    with pytest.raises(UnicodeDecodeError) as e:
        data.decode(codec)
    assert (e.value.start, e.value.end, e.value.object) == (start, end, data)
    assert reason in e.value.reason
    assert data.decode(codec, "replace") == replaced
    assert data.decode(codec, "ignore") == replaced.replace("\ufffd", "")
    # Any other handler is called with the same span, and goes on where it says.
    seen = []

    def record(exc):
        seen.append((exc.start, exc.end))
        return ("<%s>" % exc.object[exc.start:exc.end].hex(), exc.end)

    codecs.register_error("dadeze-test-record-decode", record)
    recorded = data.decode(codec, "dadeze-test-record-decode")
    assert seen[0] == (start, end)
    assert recorded.startswith(data[:start].decode(codec) + "<%s>" % data[start:end].hex())


@pytest.mark.parametrize("table, wide", [("CP932", "日本"), ("EUC-JP", "丂日"), ("CP930", "日本")])
def test_characters_across_the_conversion_blocks(table, wide):
    # The extension converts long inputs in blocks of 16384 units or bytes.
    for offset in (16382, 16383, 16384):
        text = "a" * offset + wide + "ｶ" * 3 + "z"
        assert text.encode("dadeze:" + table).decode("dadeze:" + table) == text


def test_replace_writes_the_tables_substitution_bytes(tool):
    text = "a\u4e00b\U0001F600c"
    for table in ("CP037", "CP932", "CP930"):
        # The tool with -s substitutes the same way (beyond U+FFFF through U+FFFD).
        expected = run_tool(tool, "convert", "-s", "-f", "UTF-8", "-t", table, data=text.encode())
        assert text.encode("dadeze:" + table, "replace") == expected, table


def test_other_handlers_through_the_protocol():
    assert "x\u20acy".encode("dadeze:CP930", "xmlcharrefreplace") == "x&#8364;y".encode("dadeze:CP930")
    assert "x\u20acy".encode("dadeze:CP037", "backslashreplace") == "x\\u20acy".encode("dadeze:CP037")
    # surrogateescape keeps exactly the refused bytes, so they come back.
    for codec, raw, escaped in [("dadeze:CP1252", b"a\x81b", "a\udc81b"),
                                ("dadeze:CP932", b"abc\x81\ndef\n", "abc\udc81\ndef\n"),
                                ("dadeze:EUC-JP", b"\x8fA\xff", "\udc8fA\udcff")]:
        assert raw.decode(codec, "surrogateescape") == escaped
        assert escaped.encode(codec, "surrogateescape") == raw

    # Bytes from a handler go out in single-byte mode, after the shift state is closed.
    codecs.register_error("dadeze-test-bytes", lambda exc: (b"?", exc.end))
    assert "カ\u20acナ".encode("dadeze:CP930", "dadeze-test-bytes") == (
        "カ".encode("dadeze:CP930") + b"?" + "ナ".encode("dadeze:CP930"))

    # newpos may go back or past the failing input, and may be negative.
    codecs.register_error("dadeze-test-skip", lambda exc: ("<>", len(exc.object) - 1))
    assert "ab\u4e00cde".encode("dadeze:CP037", "dadeze-test-skip") == "ab<>e".encode("dadeze:CP037")
    codecs.register_error("dadeze-test-bad", lambda exc: ("", 99))
    with pytest.raises(IndexError):
        b"a\x81b".decode("dadeze:CP1252", "dadeze-test-bad")


def test_files_and_iterators(tmp_path):
    text = "行1 line\nカナ\n" * 300
    path = tmp_path / "t.txt"
    with open(path, "w", encoding="cp930") as f:
        for line in text.splitlines(keepends=True):
            f.write(line)
    assert path.read_bytes() == text.encode("cp930")
    with open(path, encoding="cp930") as f:
        assert f.read() == text
    with open(path, encoding="cp930") as f:
        assert f.readline() == "行1 line\n"
        mark = f.tell()
        rest = f.read()
        f.seek(mark)
        assert f.read() == rest
    pieces = [text.encode("cp930")[i:i + 7] for i in range(0, len(text.encode("cp930")), 7)]
    assert "".join(codecs.iterdecode(pieces, "cp930")) == text
    assert b"".join(codecs.iterencode(text.splitlines(True), "cp930")) == text.encode("cp930")



# (replacement, bytes decoded around it): handler replacements of every str kind, in output of
# every kind; the result is the str Python itself would build, down to its form (ASCII, Latin-1,
# two or four bytes per character).
DECODE_REPLACEMENTS = ["", "?", "\xe9", "\u6f22", "\U0001F600", "a\U0001F600\xe9"]
DECODED_AROUND = [("dadeze:CP932", b"ab"), ("dadeze:CP1252", b"\xe9a"), ("dadeze:CP932", "日本".encode("cp932"))]


def test_decoding_writes_handler_replacements_into_the_output():
    # Each replacement goes into the output as it comes: the peak is a few times the output
    # (its growth, the copy into its final form) and the input, and does not grow with a
    # record kept per replacement (about 80 bytes each).
    data = b"\x81a" * 100000
    data.decode("dadeze:CP1252", "backslashreplace")
    tracemalloc.start()
    try:
        decoded = data.decode("dadeze:CP1252", "backslashreplace")
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert decoded == data.decode("cp1252", "backslashreplace")
    assert peak < 5 * len(decoded) + 2 * len(data), peak

    for replacement in DECODE_REPLACEMENTS:
        codecs.register_error("dadeze-test-kind", lambda exc: (replacement, exc.end))
        for codec, around in DECODED_AROUND:
            data = around + b"\x81\x20" + around * 3 + b"\x81\x20" + around
            for data in (data, data * 3000):  # also through the blocks of a long input
                decoded = data.decode(codec, "dadeze-test-kind")
                expected = data.decode(codec, "replace").replace("\ufffd", replacement)
                assert decoded == expected, (ascii(replacement), codec, len(data))
                assert sys.getsizeof(decoded) == sys.getsizeof(expected), (ascii(replacement), codec, len(data))


def least_time(run, repeats=7):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def errorful(kind, errors):
    """A str of the kind (1, 2 or 4 bytes a character) with `errors` characters that CP1252
    cannot encode, every third character."""
    bad = {1: "\x81", 2: "\u4e00", 4: "\U0001F600"}[kind]
    return (bad + "ab") * errors


def upcall(exc):
    return ("?", exc.end)


codecs.register_error("dadeze-test-upcall", upcall)

# Encoding and decoding with errors: (direction, str kind, handler).
ERROR_COSTS = [(d, k, e) for d in ("encode", "decode") for k in (1, 2, 4)
               for e in ("ignore", "replace", "backslashreplace", "dadeze-test-upcall")
               if d == "encode" or k == 1]


@pytest.mark.parametrize("direction, kind, errors", ERROR_COSTS)
def test_errors_cost_linear_time(direction, kind, errors):
    # Four times the errors in four times the text take about four times as long; work per
    # error that grew with the text (a block or the rest of the text read again) makes it 16.
    # The texts stay within one conversion block, where reading the block again is quadratic.
    def run(n):
        text = errorful(kind, n)
        if direction == "encode":
            return least_time(lambda: [text.encode("dadeze:CP1252", errors) for _ in range(8)])
        data = text.encode("latin-1")
        return least_time(lambda: [data.decode("dadeze:CP1252", errors) for _ in range(8)])

    run(100)  # the codec and its converter opened
    # Measured again when a busy machine spoils a round: a cost that grows with the text fails
    # every round.
    for _ in range(3):
        small, large = run(1000), run(4000)
        if large < 8 * small:
            break
    assert large < 8 * small, (small, large)


@pytest.mark.parametrize("kind", [1, 4])
def test_encoding_errors_in_every_str_kind(kind):
    # A str of kind 2 is converted where it lies; kinds 1 and 4 go through a block of units, in
    # which encoding goes on after an error. Reading the block again for each error made them a
    # hundred times slower.
    wide, other = errorful(2, 20000), errorful(kind, 20000)
    for errors in ("ignore", "backslashreplace"):
        wide.encode("dadeze:CP1252", errors)
        for _ in range(3):  # measured again when a busy machine spoils a round
            reference = least_time(lambda: wide.encode("dadeze:CP1252", errors))
            took = least_time(lambda: other.encode("dadeze:CP1252", errors))
            if took < 4 * reference + 0.002:
                break
        assert took < 4 * reference + 0.002, errors

    # A handler's new position may leave the block forwards or backwards. Python's cp1252 refuses
    # the same characters (it reports a run of them as one error: none are next to each other).
    went_back = set()

    def jump(exc):
        if exc.start == 20000 and exc.start not in went_back:
            went_back.add(exc.start)
            return ("<back>", 100)
        if exc.start % 7 == 0:
            return ("<skip>", min(exc.end + 5000, len(exc.object)))
        return ("<%d>" % exc.start, exc.end)

    codecs.register_error("dadeze-test-jump", jump)
    bad = errorful(kind, 1)[0]
    text = "".join(bad if i in (16383, 16385, 20000, 32767, 40000) or i % 3001 == 0 else "ab"[i % 2]
                   for i in range(40001))
    expected = text.encode("cp1252", "dadeze-test-jump")
    went_back.clear()
    assert text.encode("dadeze:CP1252", "dadeze-test-jump") == expected
    for errors in ("ignore", "backslashreplace", "xmlcharrefreplace"):
        assert text.encode("dadeze:CP1252", errors) == text.encode("cp1252", errors), errors
