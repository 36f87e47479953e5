"""The line-end swap (",swaplfnl"): z/OS UNIX text ends lines with NL (0x15, U+0085 in the
tables); the swap exchanges U+0085 and U+000A on the Unicode side, in the codecs and in bulk
conversion, for the tables that map both ways, as dadeze convert does."""

import codecs
import io
import json
import subprocess
import sys

import pytest

import dadeze
from dadeze import bulk


@pytest.mark.parametrize("name", ["cp1047_swaplfnl", "CP1047,swaplfnl", "dadeze:cp1047-swaplfnl",
                                  "dadeze:CP1047,swaplfnl", "IBM-1047,SWAPLFNL"])
def test_codec_spellings_swap_both_ways(name):
    assert b"\xc1\x15".decode(name) == "A\n"
    assert "A\n".encode(name) == b"\xc1\x15"
    # The other line end is swapped too: LF reads as U+0085 and U+0085 is written as LF.
    assert b"\x25\xc2\x15\x15".decode(name) == "\x85B\n\n"
    assert "\x85B\n".encode(name) == b"\x25\xc2\x15"
    assert b"\xc1\x15".decode("cp1047") == "A\x85"  # without the suffix, no swap


def test_stateful_incremental_and_files(tmp_path):
    text = "日本\nｶﾅ A\n\x85end"
    data = text.encode("cp930_swaplfnl")
    assert data == text.translate({0x0A: 0x85, 0x85: 0x0A}).encode("dadeze:CP930")
    assert data.count(b"\x15") == 2 and data.count(b"\x25") == 1
    decoder = codecs.getincrementaldecoder("cp930_swaplfnl")()
    assert "".join(decoder.decode(data[i:i + 1]) for i in range(len(data))) + decoder.decode(b"", True) == text
    encoder = codecs.getincrementalencoder("cp930_swaplfnl")()
    assert b"".join(encoder.encode(c) for c in text) + encoder.encode("", True) == data
    path = tmp_path / "f.txt"
    with open(path, "w", encoding="cp1047_swaplfnl", newline="") as f:
        f.write("one\ntwo\n")
    assert path.read_bytes() == "one\x85two\x85".encode("dadeze:CP1047")
    with open(path, encoding="cp1047_swaplfnl", newline="") as f:
        assert f.readlines() == ["one\n", "two\n"]


def test_errors_keep_the_callers_text():
    with pytest.raises(UnicodeEncodeError) as e:
        "A\n\u20ac\x85".encode("cp1047_swaplfnl")
    assert (e.value.object, e.value.start, e.value.end) == ("A\n\u20ac\x85", 2, 3)
    assert "A\n\u20ac".encode("cp1047_swaplfnl", "replace") == b"\xc1\x15\x3f"
    with pytest.raises(UnicodeDecodeError) as d:
        b"\x15\x0e\x45\x62\x45".decode("cp930_swaplfnl")
    assert (d.value.start, d.value.end) == (4, 5)
    assert b"\x15\x0e\x45\x62\x45".decode("cp930_swaplfnl", "replace") == "\n日\ufffd"


@pytest.mark.parametrize("name", ["cp932_swaplfnl", "euc_jp_swaplfnl", "dadeze:ISO-8859-1,swaplfnl"])
def test_a_table_without_both_line_ends_refuses_the_swap(name):
    with pytest.raises(LookupError, match="applies to tables that map 0x15 to U\\+0085 and 0x25 to U\\+000A"):
        codecs.lookup(name)


def test_the_tables_that_swap_are_those_the_tool_marks(tool):
    listed = json.loads(subprocess.run([tool, "list", "--json"], capture_output=True, check=True).stdout)
    marks = {t["name"]: t.get("swaplfnl") for d in listed["directories"] for t in d["tables"]}
    if None in marks.values():
        pytest.skip("this dadeze list does not mark the tables of ,swaplfnl")
    assert {n: dadeze._codecs.swaps_line_ends(n) for n in marks} == marks
    assert marks["CP1047"] and marks["CP930"] and not marks["CP932"]


def tool_convert(tool, *args, data):
    return subprocess.run([tool, "convert", *args], input=data, capture_output=True)


@pytest.mark.parametrize("from_code, to_code, text", [
    ("CP1047,swaplfnl", "UTF-8", "line one\nline two\x85\n" * 400),
    ("UTF-8", "CP1047,swaplfnl", "line one\nline two\x85\n" * 400),
    ("CP930,swaplfnl", "UTF-16LE", "日本語\nｶﾅ\n" * 300),
    ("CP1047,swaplfnl", "CP037", "a\nb\x85c\n" * 500),        # swapped in, not out: NL becomes LF
    ("CP1047,swaplfnl", "CP930,swaplfnl", "a\nb\x85c\n" * 500),  # both: the bytes keep their line ends
])
def test_bulk_takes_the_tools_spelling(tool, tmp_path, from_code, to_code, text):
    plain_from, _, _ = from_code.partition(",")
    data = text.encode("utf-8") if plain_from == "UTF-8" else text.encode(
        f"dadeze:{plain_from}_swaplfnl" if "swaplfnl" in from_code else f"dadeze:{plain_from}")
    path = tmp_path / "in.txt"
    path.write_bytes(data)
    expected = tool_convert(tool, "-f", from_code, "-t", to_code, data=data)
    if expected.returncode != 0:
        pytest.skip("this dadeze convert has no ,swaplfnl")
    whole, = bulk.convert_files([path], from_code, to_code, tmp_path / "whole")
    cut, = bulk.convert_files([path], from_code, to_code, tmp_path / "cut", piece_size=700, workers=2)
    assert whole.ok and cut.ok, (str(whole), str(cut))
    assert open(whole.output, "rb").read() == open(cut.output, "rb").read() == expected.stdout


@pytest.mark.parametrize("from_code, to_code", [("CP932,swaplfnl", "UTF-8"), ("UTF-8", "UTF-8,swaplfnl"),
                                                ("UTF-8", "ISO-8859-1,swaplfnl")])
def test_bulk_refuses_a_swap_that_does_not_fit(tool, tmp_path, from_code, to_code):
    path = tmp_path / "in.txt"
    path.write_bytes(b"a\n")
    done = subprocess.run([sys.executable, "-m", "dadeze.bulk", "-f", from_code, "-t", to_code, "-o",
                           str(tmp_path / "out"), str(path)], capture_output=True, text=True)
    assert done.returncode == 2 and ",swaplfnl applies to" in done.stderr, done.stderr
    assert len(done.stderr.splitlines()) == 1
    tool_says = tool_convert(tool, "-f", from_code, "-t", to_code, data=b"a\n")
    assert tool_says.returncode == 2
    if b"swaplfnl" in tool_says.stderr:
        said = tool_says.stderr.decode().splitlines()[0]
        assert done.stderr.rstrip("\n").partition(": ")[2] == said.partition(": ")[2]


def test_the_converter_takes_the_tools_spelling():
    c = dadeze.Converter("CP1047,swaplfnl")
    assert c.swaps_line_ends and c.table == "CP1047"
    assert c.decode(b"\xc1\x15\xc2\x15") == "A\nB\n"
    assert c.encode("A\nB\n") == b"\xc1\x15\xc2\x15"
    assert dadeze.Converter("cp1047").decode(b"\x15") == "\x85"
    with pytest.raises(ValueError, match="swaplfnl applies to tables"):
        dadeze.Converter("CP932,swaplfnl")
