"""dadeze.bulk on a Dask LocalCluster (workers on the loopback address) and on a local process
pool: a few hundred generated files of several code sets, each byte-equal to `dadeze convert`;
pieces of large files, per-file errors with their byte offsets, and no half-written outputs."""

import concurrent.futures
import os
import random
import subprocess
import sys

import pytest

from dadeze import bulk
from conftest import run_tool

distributed = pytest.importorskip("distributed")

ALPHABETS = {
    "CP037": "abcdefghijklmnopqrstuvwxyz ABC äöüß 0123456789\n",
    "CP932": "日本語テキスト ｶﾀｶﾅ ascii 123\n",
    "EUC-JP": "日本語テキスト ｶﾀｶﾅ ascii 丂\n",
    "CP930": "ＥＢＣＤＩＣ漢字 カナ text 123\n",
}


def make_files(directory, table, count, rng, size=(50, 400)):
    directory.mkdir(parents=True, exist_ok=True)
    paths = []
    for i in range(count):
        text = "".join(rng.choice(ALPHABETS[table]) for _ in range(rng.randint(*size)))
        path = directory / f"{table}-{i:03d}.txt"
        path.write_bytes(text.encode("dadeze:" + table))
        paths.append(str(path))
    return paths


def tool_outputs(tool, paths, from_code, to_code):
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        return list(pool.map(lambda p: run_tool(tool, "convert", "-f", from_code, "-t", to_code, p), paths))


def check_equal(results, expected):
    for r, want in zip(results, expected):
        assert r.ok, str(r)
        with open(r.output, "rb") as f:
            assert f.read() == want, r.input
    leftovers = [n for r in results for n in os.listdir(os.path.dirname(r.output)) if n.endswith(".dadeze-tmp")]
    assert not leftovers


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
                                  dashboard_address=None, silence_logs=40) as cluster:
        with distributed.Client(cluster) as c:
            yield c


def test_many_files_on_a_local_cluster(tool, tmp_path, client):
    rng = random.Random(15)
    for table in ALPHABETS:
        inputs = make_files(tmp_path / "in" / table, table, 60, rng)
        results = bulk.convert_files(inputs, table, "UTF-8", tmp_path / "out" / table, client=client)
        check_equal(results, tool_outputs(tool, inputs, table, "UTF-8"))
    # And back: UTF-8 to the stateful set.
    utf8 = [r for r in sorted(os.listdir(tmp_path / "out" / "CP930"))]
    inputs = [str(tmp_path / "out" / "CP930" / n) for n in utf8[:30]]
    results = bulk.convert_files(inputs, "UTF-8", "CP930", tmp_path / "back", client=client)
    check_equal(results, tool_outputs(tool, inputs, "UTF-8", "CP930"))


def test_pieces_errors_and_the_process_pool(tool, tmp_path, client):
    rng = random.Random(16)
    # A single-byte file in pieces, and a stateful one that is never cut.
    big = make_files(tmp_path / "big", "CP037", 1, rng, size=(20000, 20000))
    sosi = make_files(tmp_path / "big", "CP930", 1, rng, size=(20000, 20000))
    results = bulk.convert_files(big, "CP037", "UTF-8", tmp_path / "o1", client=client, piece_size=3000)
    check_equal(results, tool_outputs(tool, big, "CP037", "UTF-8"))
    results = bulk.convert_files(sosi, "CP930", "UTF-8", tmp_path / "o2", client=client, piece_size=3000)
    check_equal(results, tool_outputs(tool, sosi, "CP930", "UTF-8"))
    assert bulk._cut_points(big[0], os.path.getsize(big[0]), 3000, "any")[1] == 3000

    # Errors name the file and the byte offset, also in a later piece; nothing is left behind.
    bad = tmp_path / "bad"
    bad.mkdir()
    (bad / "late.txt").write_bytes(b"a" * 7000 + b"\x81" + b"b" * 100)
    (bad / "sjis.txt").write_bytes("日本".encode("dadeze:CP932") + b"\x81")
    (bad / "unmappable.txt").write_bytes("日本\u20ac".encode("utf-8"))
    (bad / "good.txt").write_bytes(b"fine\n")
    out = tmp_path / "o3"
    late, = bulk.convert_files([bad / "late.txt"], "CP1252", "UTF-8", out, client=client, piece_size=2000)
    assert (late.ok, late.offset) == (False, 7000) and "late.txt" in str(late)
    sjis, = bulk.convert_files([bad / "sjis.txt"], "CP932", "UTF-8", out)  # process pool
    assert (sjis.ok, sjis.offset) == (False, 4)
    results = bulk.convert_files([bad / "unmappable.txt", bad / "good.txt"], "UTF-8", "CP930", out, workers=2)
    assert (results[0].ok, results[0].offset) == (False, 6)
    assert results[1].ok
    assert sorted(os.listdir(out)) == ["good.txt"]

    # The command line, on the process pool.
    done = subprocess.run([sys.executable, "-m", "dadeze.bulk", "-f", "CP1252", "-t", "UTF-8", "-o", str(out),
                           str(bad / "late.txt")], capture_output=True, text=True)
    assert done.returncode == 1 and "late.txt" in done.stderr and "byte offset 7000" in done.stderr
