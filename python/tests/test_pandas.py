"""pandas and Dask DataFrames read and write code sets that Python lacks through the registered
dadeze codecs (conftest registers them): files written by `dadeze convert`, bytes compared with it."""

import pytest

from conftest import run_tool

pd = pytest.importorskip("pandas", reason="pandas is not importable (Debian: python3-pandas)")

HEADER = "名前,都市,番号,メモ"


def rows(count):
    # Kanji, kana and digits in every field: each line goes in and out of the double-byte mode of
    # CP930 and CP939 several times, so pandas' reads of the text cut through shifted runs.
    return [f"山田{i}郎,東京都{'ABC'[i % 3]},{i},カタカナ・ひらがな{i % 7}" for i in range(count)]


def csv_text(count):
    return "\n".join([HEADER] + rows(count)) + "\n"


def expected_frame(count):
    return pd.DataFrame([line.split(",") for line in rows(count)], columns=HEADER.split(",")).astype({"番号": "int64"})


def write_with_tool(tool, path, text, table):
    path.write_bytes(run_tool(tool, "convert", "-f", "UTF-8", "-t", table, data=text.encode()))
    return path


def test_pandas_reads_cp930_and_writes_cp939_as_the_tool_does(tool, tmp_path):
    # 3000 rows, about 150 KB: well beyond the buffers pandas and TextIOWrapper read with.
    source = write_with_tool(tool, tmp_path / "in.csv", csv_text(3000), "CP930")
    frame = pd.read_csv(source, encoding="cp930")
    pd.testing.assert_frame_equal(frame, expected_frame(3000))
    # read_table is read_csv with another separator; read_fwf reads through pandas' Python parser.
    tabbed = write_with_tool(tool, tmp_path / "in.tsv", csv_text(5).replace(",", "\t"), "CP930")
    pd.testing.assert_frame_equal(pd.read_table(tabbed, encoding="cp930"), expected_frame(5))
    fixed = write_with_tool(tool, tmp_path / "in.txt", "".join(f"{i:<4}東京{i:>3}\n" for i in range(4)), "CP930")
    assert pd.read_fwf(fixed, widths=[4, 2, 3], header=None, encoding="cp930").values.tolist() == [
        [i, "東京", i] for i in range(4)]

    target = tmp_path / "out.csv"
    frame.to_csv(target, encoding="cp939", index=False)
    assert target.read_bytes() == run_tool(tool, "convert", "-f", "UTF-8", "-t", "CP939",
                                           data=csv_text(3000).encode())
    pd.testing.assert_frame_equal(pd.read_csv(target, encoding="CP-939"), frame)


def test_dask_read_csv(tool, tmp_path):
    dd = pytest.importorskip("dask.dataframe", reason="dask.dataframe is not importable (Debian: python3-dask)")
    count = 3000
    # An ASCII-based set (line feed 0x0A, no character holds that byte): dask cuts the file into
    # blocks at line feeds and each block decodes alone.
    blocked = dd.read_csv(write_with_tool(tool, tmp_path / "943.csv", csv_text(count), "CP943"),
                          encoding="cp943", blocksize="32kB")
    assert blocked.npartitions > 1
    pd.testing.assert_frame_equal(blocked.compute(scheduler="sync").reset_index(drop=True), expected_frame(count))
    # An EBCDIC set writes the line feed as 0x25, where dask looks for 0x0A: one pandas read per file.
    ebcdic = write_with_tool(tool, tmp_path / "930.csv", csv_text(count), "CP930")
    whole = dd.from_map(pd.read_csv, [ebcdic, ebcdic], encoding="cp930")
    pd.testing.assert_frame_equal(whole.compute(scheduler="sync").reset_index(drop=True),
                                  pd.concat([expected_frame(count)] * 2, ignore_index=True))
