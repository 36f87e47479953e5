"""Mainframe records: dadeze.records reads and writes fixed, RDW and BDW records as text, and bulk
conversion converts record-framed files cut at record boundaries (stateful ones too), equal to
the whole-file conversion and to dadeze convert --records / --to-records."""

import io
import random
import subprocess

import pytest

from dadeze import bulk, records
from dadeze.records import RecordError, read_records, write_records

distributed = pytest.importorskip("distributed")

MIXED = ["東京都千代田区丸の内", "ｶﾀｶﾅ ﾃｷｽﾄ", "ABC 123", "日本語のテキスト", "　", "漢字", "ascii only", "ＡＢＣ"]


def mixed_lines(rng, count, longest=12):
    return [" ".join(rng.choice(MIXED) for _ in range(rng.randint(0, longest // 3))) for _ in range(count)]


def blocked(rdw_data, per_block, long_form=False):
    """RDW records grouped into BDW blocks of `per_block` records."""
    recs, at = [], 0
    while at < len(rdw_data):
        n = int.from_bytes(rdw_data[at:at + 2], "big")
        recs.append(rdw_data[at:at + n])
        at += n
    out = bytearray()
    for k in range(0, len(recs), per_block):
        block = b"".join(recs[k:k + per_block])
        out += ((len(block) + 4) | 0x80000000).to_bytes(4, "big") if long_form else \
            (len(block) + 4).to_bytes(2, "big") + b"\0\0"
        out += block
    return bytes(out)


@pytest.mark.parametrize("encoding", ["cp930", "dadeze:CP037", "cp1047_swaplfnl"])
@pytest.mark.parametrize("fmt", ["fixed:80", "rdw"])
def test_lines_to_records_to_lines_is_the_identity(encoding, fmt):
    rng = random.Random(fmt + encoding)
    lines = mixed_lines(rng, 200, 6) if encoding == "cp930" else [f"line {i} abc" for i in range(200)]
    f = io.BytesIO()
    done = write_records(f, (line + "\n" for line in lines), encoding, fmt, cut=False)
    assert (done.records, done.cut) == (200, 0)
    data = f.getvalue()
    if fmt.startswith("fixed"):
        assert len(data) == 200 * 80
    back = list(read_records(io.BytesIO(data), encoding, fmt, trim=fmt.startswith("fixed")))
    # Fixed records are padded with spaces, which trimming takes off again.
    assert back == [line.rstrip(" \u3000") for line in lines] if fmt.startswith("fixed") else back == lines
    if fmt == "rdw":
        assert list(read_records(io.BytesIO(blocked(data, 7)), encoding, "bdw")) == lines
        assert list(read_records(io.BytesIO(blocked(data, 5, True)), encoding, "vb")) == lines


def test_records_start_in_single_byte_mode_and_are_closed():
    # Record 1 leaves double-byte mode open (a repair); record 2 starts in single-byte mode.
    data = b"\xc1\x0e\x45\x62\x40\x40" + b"\xc2\x0e\x45\x62\x0f\x40"
    reader = read_records(io.BytesIO(data), "cp930", "fixed:6")
    assert list(reader) == ["A日\u3000", "B日 "] and reader.repairs == 1
    out = io.BytesIO()
    write_records(out, ["日", "A"], "cp930", "fixed:6")
    assert out.getvalue() == b"\x0e\x45\x62\x0f\x40\x40" + b"\xc1" + b"\x40" * 5


@pytest.mark.parametrize("fmt, data, message, record, offset", [
    ("fixed:4", b"\xc1" * 10, "record 3 at file offset 8: the last record is short: 2 of 4 bytes", 3, 8),
    ("rdw", b"\x00\x05\x00\x00\xc1\x00\x09\x00\x00\xc1", "record 2 at file offset 5: its RDW length 9 reaches "
     "beyond the end of the file (5 bytes left)", 2, 5),
    ("rdw", b"\x00\x03\x00\x00", "its RDW gives a length of 3, less than 4", 1, 0),
    ("rdw", b"\x00\x05\x01\x00\xc1", "segment bytes 1 0", 1, 0),
    ("bdw", b"\x00\x0a\x00\x00\x00\x05\x00\x00\xc1\x00", "the block at file offset 0 disagrees with its "
     "records: 1 bytes left over", 2, 9),
    ("bdw", b"\x00\x09\x00\x00\x00\x06\x00\x00\xc1\xc2", "its RDW length 6 runs past its block", 1, 4),
    ("fixed:2", b"\xc1\xc2\x0e\x45", "record 2 (file offset 2): cannot convert from cp930", 2, 3),
])
def test_framing_errors_name_the_record_and_offset(fmt, data, message, record, offset):
    with pytest.raises(RecordError) as e:
        list(read_records(io.BytesIO(data), "cp930", fmt))
    assert message in str(e.value) and (e.value.record, e.value.offset) == (record, offset)


@pytest.mark.parametrize("text, error", [("fixed", "need their length"), ("fixed:0", "need their length"),
                                         ("rdw:3", "take no length"), ("vbs", "records are fixed:LRECL, rdw or bdw")])
def test_formats_are_spelled_as_the_tool(text, error):
    with pytest.raises(ValueError, match=error):
        records.parse_format(text)


def test_a_long_line_fails_or_is_cut_between_characters():
    with pytest.raises(RecordError, match="line 2 does not fit record 2: it is 12 bytes in cp930, a record holds 8"):
        write_records(io.BytesIO(), ["ok", "日本語漢字"], "cp930", "fixed:8")
    out = io.BytesIO()
    done = write_records(out, ["ok", "A日本語漢字"], "cp930", "fixed:8", cut=True)
    # A, SO, two characters, SI: the record still ends in single-byte mode, padded with spaces.
    assert done.cut == 1 and out.getvalue()[8:] == b"\xc1" + "日本".encode("cp930") + b"\x40"
    assert out.getvalue()[14] == 0x0F


# ---- bulk conversion of records, in pieces ----

@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0", silence_logs=40) as cluster:
        with distributed.Client(cluster) as c:
            yield c


@pytest.fixture(scope="module")
def extracts(tmp_path_factory):
    """A CP930 fixed-80 file of 3000 records of mixed Japanese text, the same records as RDW and
    as BDW blocks, and the lines they came from."""
    d = tmp_path_factory.mktemp("extracts")
    lines = mixed_lines(random.Random(930), 3000)
    write_records(d / "orders.fb", lines, "cp930", "fixed:80", cut=True)
    write_records(d / "orders.v", lines, "cp930", "rdw")
    (d / "orders.vb").write_bytes(blocked((d / "orders.v").read_bytes(), 9))
    return d, lines


@pytest.mark.parametrize("name, fmt, trim", [("orders.fb", "fixed:80", True), ("orders.fb", "fixed:80", False),
                                             ("orders.v", "rdw", False), ("orders.vb", "bdw", False)])
def test_record_files_in_pieces_equal_the_whole_file(tool, tmp_path, client, extracts, name, fmt, trim):
    d, lines = extracts
    path = d / name
    whole, = bulk.convert_files([path], "CP930", "UTF-8", tmp_path / "whole", records=fmt, trim=trim)
    cut, = bulk.convert_files([path], "CP930", "UTF-8", tmp_path / "cut", client=client, records=fmt, trim=trim,
                              piece_size=5000)
    assert len(bulk._cut_points(str(path), path.stat().st_size, 5000, "records",
                                bulk._How(None, None, None, records=records.parse_format(fmt)))) > 10
    assert whole.ok and cut.ok, (str(whole), str(cut))
    expected = "".join((line.rstrip(" \u3000") if trim else line) + "\n" for line in lines) if fmt != "fixed:80" \
        else None
    got = open(cut.output, "rb").read()
    assert got == open(whole.output, "rb").read()
    if expected is not None:
        assert got.decode("utf-8") == expected
    args = ["--trim"] if trim else []
    tool_out = subprocess.run([tool, "convert", "-f", "CP930", "-t", "UTF-8", "--records", fmt, *args, str(path)],
                              capture_output=True, check=True).stdout
    assert got == tool_out
    assert (whole.repairs, cut.repairs) == (0, 0)


@pytest.mark.parametrize("fmt, flags", [("fixed:80", ["--cut-long"]), ("rdw", []), ("fixed:20", ["--cut-long", "-s"])])
def test_lines_to_records_in_pieces_equal_the_tool(tool, tmp_path, client, fmt, flags):
    lines = mixed_lines(random.Random(fmt), 2000)
    path = tmp_path / "lines.txt"
    path.write_bytes("".join(line + ("\r\n" if i % 7 == 0 else "\n") for i, line in enumerate(lines)).encode())
    options = dict(to_records=fmt, cut_long="--cut-long" in flags, substitute="-s" in flags)
    r, = bulk.convert_files([path], "UTF-8", "CP930", tmp_path / "out", client=client, piece_size=4000, **options)
    tool_out = subprocess.run([tool, "convert", "-f", "UTF-8", "-t", "CP930", "--to-records", fmt, *flags, str(path)],
                              capture_output=True, check=True)
    assert r.ok, str(r)
    assert open(r.output, "rb").read() == tool_out.stdout
    if r.lines_cut:
        assert f"{r.lines_cut} lines cut" in tool_out.stderr.decode()
    if fmt == "rdw":
        assert list(read_records(r.output, "cp930", "rdw")) == lines


def test_errors_in_a_later_piece_name_the_files_record(tool, tmp_path, extracts):
    d, _ = extracts
    data = bytearray((d / "orders.fb").read_bytes())
    data[80 * 2500 + 3:80 * 2500 + 5] = b"\x0e\xff"  # record 2501 damaged
    path = tmp_path / "damaged.fb"
    path.write_bytes(bytes(data[:-7]))                # and the last record short
    r, = bulk.convert_files([path], "CP930", "UTF-8", tmp_path / "o", records="fixed:80", piece_size=4000, workers=3)
    tool_err = subprocess.run([tool, "convert", "-f", "CP930", "-t", "UTF-8", "--records", "fixed:80", str(path)],
                              capture_output=True).stderr.decode()
    assert not r.ok and "record 2501 (file offset 200000)" in r.error and "record 2501 (file offset 200000)" in tool_err
    assert r.offset == 200000 + 4
    s, = bulk.convert_files([path], "CP930", "UTF-8", tmp_path / "s", records="fixed:80", piece_size=4000,
                            workers=3, substitute=True)
    assert not s.ok and s.error.startswith("record 3000 at file offset 239920: the last record is short: 73 of 80")


@pytest.mark.parametrize("kwargs, error", [
    (dict(records="rdw", to_records="rdw"), "give one"),
    (dict(trim=True), "--trim applies to --records"),
    (dict(cut_long=True, records="rdw"), "--cut-long applies to --to-records"),
    (dict(to_records="bdw"), "written as fixed:LRECL or rdw"),
    (dict(records="fixed:x"), "need their length"),
])
def test_record_options_are_checked_as_the_tool(tmp_path, kwargs, error):
    with pytest.raises(ValueError, match=error):
        bulk.convert_files([], "UTF-8", "CP930", tmp_path, **kwargs)


@pytest.mark.parametrize("from_code, line_end", [("CP037", b"\x25"), ("CP1047,swaplfnl", b"\x15")])
def test_ebcdic_lines_are_cut_after_their_line_end(tool, tmp_path, from_code, line_end):
    lines = [f"record {i} text" for i in range(1500)]
    path = tmp_path / "lines.txt"
    path.write_bytes(b"".join(line.encode("cp037") + line_end for line in lines))
    rule = bulk._cut_rule(bulk._side(from_code), bulk._side("CP930"), bulk._How(
        bulk._side(from_code), bulk._side("CP930"), "strict", to_records=records.parse_format("rdw")))
    assert rule == line_end
    r, = bulk.convert_files([path], from_code, "CP930", tmp_path / "out", to_records="rdw", piece_size=3000,
                            workers=3)
    tool_out = subprocess.run([tool, "convert", "-f", from_code, "-t", "CP930", "--to-records", "rdw", str(path)],
                              capture_output=True, check=True).stdout
    assert r.ok and open(r.output, "rb").read() == tool_out
    assert list(read_records(r.output, "cp930", "rdw")) == lines
