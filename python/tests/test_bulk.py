"""dadeze.bulk on a Dask LocalCluster (workers on the loopback address) and on a local process
pool: a few hundred generated files of several code sets, each byte-equal to `dadeze convert`;
pieces of large files, per-file errors with their byte offsets, and no half-written outputs."""

import concurrent.futures
import errno
import multiprocessing
import os
import random
import re
import signal
import subprocess
import sys
import time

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
                                  dashboard_address="127.0.0.1:0", silence_logs=40) as cluster:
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


def test_the_client_given_need_not_be_the_latest(tool, tmp_path, client):
    # A client made later becomes Dask's default; the run still waits on the futures of the one given.
    inputs = make_files(tmp_path / "in", "CP932", 40, random.Random(17), size=(2000, 4000))
    with distributed.Client(client.scheduler.address) as later:
        assert distributed.default_client() is later
        results = bulk.convert_files(inputs, "CP932", "UTF-8", tmp_path / "out", client=client)
    check_equal(results, tool_outputs(tool, inputs, "CP932", "UTF-8"))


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


# ---- outputs never written over inputs ----

TEXT = "abc äöü 123\n".encode("cp037")


def _files(tmp_path, *names):
    paths = []
    for name in names:
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if not path.exists():
            path.write_bytes(TEXT + name.encode("cp037"))
        paths.append(str(path))
    return paths


def _output_dir_is_the_input_dir(tmp_path):
    return _files(tmp_path, "in/a.txt", "in/b.txt", "other/c.txt"), tmp_path / "in"


def _output_dir_through_a_link(tmp_path):
    inputs = _files(tmp_path, "in/a.txt", "other/c.txt")
    (tmp_path / "link").symlink_to(tmp_path / "in")
    return inputs, tmp_path / "link"


def _output_a_link_to_another_input(tmp_path):
    inputs = _files(tmp_path, "in/a.txt", "in/b.txt")
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "a.txt").symlink_to(tmp_path / "in" / "b.txt")
    return inputs, tmp_path / "out"


def _output_a_hard_link(tmp_path):
    inputs = _files(tmp_path, "in/a.txt", "in/b.txt")
    (tmp_path / "out").mkdir()
    os.link(tmp_path / "in" / "a.txt", tmp_path / "out" / "a.txt")
    return inputs, tmp_path / "out"


def _one_input_twice(tmp_path):
    a, = _files(tmp_path, "in/a.txt")
    return [a, str(tmp_path / "in" / "." / "a.txt"), *_files(tmp_path, "other/c.txt")], tmp_path / "in"


def _two_inputs_one_output(tmp_path):
    return _files(tmp_path, "x/a.txt", "y/a.txt", "z/c.txt"), tmp_path / "out"


# Per layout: the reason each input is refused (by position), None where it converts.
@pytest.mark.parametrize("layout, refused", [
    (_output_dir_is_the_input_dir, ["is this input", "is this input", None]),
    (_output_dir_through_a_link, ["is this input", None]),
    (_output_a_link_to_another_input, ["is the input", None]),
    (_output_a_hard_link, ["is this input", None]),
    (_one_input_twice, ["is this input", "is this input", None]),
    (_two_inputs_one_output, ["2 inputs would write the same output", "2 inputs would write the same output", None]),
])
def test_an_input_is_never_written_over(tmp_path, layout, refused):
    inputs, out = layout(tmp_path)
    before = {p: open(p, "rb").read() for p in inputs}

    def check(results):
        assert [p for p in before if open(p, "rb").read() != before[p]] == []
        for r, reason in zip(results, refused):
            if reason is None:
                assert r.ok, str(r)
                with open(r.output, "rb") as f:
                    assert f.read() == before[r.input].decode("cp037").encode("utf-8")
            else:
                assert not r.ok and reason in r.error and "refused" in str(r)
        assert not [n for n in os.listdir(out) if n.endswith(".dadeze-tmp")]

    check(bulk.convert_files(inputs, "CP037", "UTF-8", out, workers=2))
    done = subprocess.run([sys.executable, "-m", "dadeze.bulk", "-f", "CP037", "-t", "UTF-8", "-o", str(out),
                           *inputs], capture_output=True, text=True)
    assert done.returncode == 1
    assert done.stderr.count("refused") == sum(r is not None for r in refused)
    assert "Traceback" not in done.stderr
    check(bulk.convert_files(inputs, "CP037", "UTF-8", out, workers=2))


@pytest.mark.parametrize("damage, reason", [
    ("out_dir_is_a_file", "cannot make the output directory"),
    ("output_is_a_directory", "Is a directory"),
    ("input_missing", "cannot read"),
])
def test_file_system_failures_are_results(tmp_path, damage, reason):
    bad, good = _files(tmp_path, "in/bad.txt", "in/good.txt")
    out = tmp_path / "out"
    if damage == "out_dir_is_a_file":
        out.write_bytes(b"")
    elif damage == "output_is_a_directory":
        (out / "bad.txt").mkdir(parents=True)
    else:
        os.unlink(bad)
    results = bulk.convert_files([bad, good], "CP037", "UTF-8", out)
    assert not results[0].ok and reason in results[0].error
    assert results[1].ok == (damage != "out_dir_is_a_file")
    if out.is_dir():
        assert sorted(os.listdir(out)) == (["bad.txt", "good.txt"] if damage == "output_is_a_directory"
                                           else ["good.txt"])


# ---- damaged input under -s and -c, as dadeze convert counts it ----

def tool_damaged(tool, flag, from_code, to_code, path):
    """dadeze convert -s or -c: the output and the count it reports."""
    done = subprocess.run([tool, "convert", flag, "-f", from_code, "-t", to_code, str(path)], capture_output=True)
    counted = re.search(rb"(\d+) (?:substitutions?|characters? dropped)", done.stderr)
    assert counted, done.stderr.decode(errors="replace")
    return done.stdout, int(counted.group(1))


def utf8(text):
    return text.encode("utf-8")


# from, to, input, output with -s, output with -c, count (substitutions or dropped); None: the
# tool's output is the reference.
DAMAGED = [
    ("CP932", "UTF-8", "61 62 63 81 0A 64 65 66 0A", utf8("abc\ufffd\ndef\n"), utf8("abc\ndef\n"), 1),
    ("CP930", "UTF-8", "C1 0E 45 62 45 0F C1 C2 C3 25 C4 C5 25", utf8("A日\ufffdABC\nDE\n"), utf8("A日ABC\nDE\n"), 1),
    ("EUC-JP", "UTF-8", "41 FF 42", utf8("A\ufffdB"), utf8("AB"), 1),
    # Unicode output: an invalid UTF-8 byte each, and a character beyond U+FFFF.
    ("UTF-8", "UTF-16LE", "61 E3 81 62 F0 9F 98 80 63", "a\ufffd\ufffdb\ufffdc".encode("utf-16-le"),
     "abc".encode("utf-16-le"), 3),
    # Code-set output: refused input and a character CP037 lacks both become its substitution byte.
    ("CP932", "CP037", "61 81 0A 62 93 FA", bytes.fromhex("81 3F 25 82 3F"), bytes.fromhex("81 25 82"), 2),
    # A redundant SO and SI are dropped and counted; 日 is substituted.
    ("CP930", "CP037", "C1 0E 0E 45 62 0F 0F C1", bytes.fromhex("C1 3F C1"), bytes.fromhex("C1 C1"), 3),
    ("UTF-8", "CP930", "62 FF 63 F0 9F 98 80 64 E3 81 65", None, None, None),
]
DAMAGED_CASES = [pytest.param(f, t, bytes.fromhex(data), flag, want_s if flag == "-s" else want_c, count,
                              id=f"{f}-{t}{flag}")
                 for f, t, data, want_s, want_c, count in DAMAGED for flag in ("-s", "-c")]


def bulk_damaged(tmp_path, from_code, to_code, data, flag, **options):
    path = tmp_path / "in" / "damaged.dat"
    path.parent.mkdir(exist_ok=True)
    path.write_bytes(data)
    r, = bulk.convert_files([path], from_code, to_code, tmp_path / "out", substitute=flag == "-s",
                            discard=flag == "-c", **options)
    assert r.ok, str(r)
    assert (r.dropped if flag == "-s" else r.substitutions) == 0
    with open(r.output, "rb") as f:
        return path, f.read(), r.substitutions + r.dropped


@pytest.mark.parametrize("from_code, to_code, data, flag, want, count", DAMAGED_CASES)
def test_damaged_input_follows_the_rule(tmp_path, from_code, to_code, data, flag, want, count):
    if want is None:
        pytest.skip("the tool's output is the reference")
    _, output, counted = bulk_damaged(tmp_path, from_code, to_code, data, flag)
    assert (output, counted) == (want, count)


@pytest.mark.parametrize("from_code, to_code, data, flag, want, count", DAMAGED_CASES)
def test_damaged_input_as_the_tool(tool, tmp_path, from_code, to_code, data, flag, want, count):
    path, output, counted = bulk_damaged(tmp_path, from_code, to_code, data, flag)
    assert (output, counted) == tool_damaged(tool, flag, from_code, to_code, path)


@pytest.mark.parametrize("flag, status, counted", [("-s", 0, "2 substitutions"),
                                                  ("-c", 0, "2 characters dropped that could not be converted")])
def test_the_command_line_counts_like_the_tool(tmp_path, flag, status, counted):
    inputs = []
    for name in ("a.dat", "b.dat"):
        inputs.append(tmp_path / name)
        inputs[-1].write_bytes(bytes.fromhex("61 62 63 81 0A 64 65 66 0A"))
    done = subprocess.run([sys.executable, "-m", "dadeze.bulk", flag, "-f", "CP932", "-t", "UTF-8",
                           "-o", str(tmp_path / "out"), *map(str, inputs)], capture_output=True, text=True)
    assert (done.returncode, done.stderr.splitlines()[-1]) == (status, f"dadeze.bulk: {counted}")
    assert "2 of 2 files converted" in done.stderr
    both = subprocess.run([sys.executable, "-m", "dadeze.bulk", "-s", "-c", "-f", "CP932", "-t", "UTF-8",
                           "-o", str(tmp_path / "out"), str(inputs[0])], capture_output=True, text=True)
    assert both.returncode == 2


@pytest.mark.parametrize("from_code, to_code, data, offset", [
    ("CP932", "UTF-8", "61 62 81", 2),            # a lead byte at the end
    ("UTF-8", "CP037", "61 FF 62 E3 81", 3),      # a cut-off sequence after an invalid byte
    ("CP930", "UTF-8", "C1 0E 45 62 45", 4),      # half a pair at the end
])
@pytest.mark.parametrize("flag", ["-s", "-c"])
def test_a_character_cut_off_at_the_end_still_fails(tmp_path, from_code, to_code, data, offset, flag):
    path = tmp_path / "cut.dat"
    path.write_bytes(bytes.fromhex(data))
    r, = bulk.convert_files([path], from_code, to_code, tmp_path / "out", substitute=flag == "-s",
                            discard=flag == "-c")
    assert (r.ok, r.offset) == (False, offset)
    assert os.listdir(tmp_path / "out") == []


def test_beyond_ucs2_is_refused_without_s_or_c(tmp_path):
    path = tmp_path / "emoji.txt"
    path.write_bytes("ab\U0001F600c".encode("utf-8"))
    for to_code in ("UTF-16LE", "CP037"):
        r, = bulk.convert_files([path], "UTF-8", to_code, tmp_path / to_code)
        assert (r.ok, r.offset) == (False, 2) and "U+1F600" in r.error


def damaged_text(rng, table, size):
    """Lines of the table's text with refused bytes among them (lead bytes before a line feed,
    bytes that start no character, unmappable characters)."""
    damage = {"CP932": [b"\x81\n", b"\xa0", b"\x81", b"\x85\x40"], "EUC-JP": [b"\xff", b"\x8f\n", b"\xa1\n", b"\x8e"],
              "CP1252": [b"\x81", b"\x8d", b"\x90"], "UTF-8": [b"\xe3\x81", b"\xff", b"\xf0\x9f\x98\x80", b"\x80\n"]}
    alphabet = {"CP1252": "abc äöü 123\n"}.get(table, ALPHABETS.get(table, "日本 abc\n"))
    out = bytearray()
    while len(out) < size:
        out += "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 40))).encode(
            "dadeze:" + table if table in ALPHABETS else table)
        out += rng.choice(damage[table])
    return bytes(out) + b"\n"


@pytest.mark.parametrize("piece_size, sizes, slots, want", [
    (64 << 20, [512 << 20], 1, 64 << 20),         # four pieces per worker already
    (64 << 20, [512 << 20], 8, 16 << 20),         # one large file on eight workers: cut finer
    (64 << 20, [4 << 30], 8, 64 << 20),           # enough bytes for every worker
    (64 << 20, [40 << 20] * 2, 8, 4 << 20),       # never below 4 MiB
    (3000, [20000], 8, 3000),                     # a piece size below that is the caller's
])
def test_a_few_large_files_are_cut_for_every_worker(piece_size, sizes, slots, want):
    assert bulk._run_piece_size(piece_size, sizes, slots) == want


@pytest.mark.parametrize("from_code, to_code", [("CP932", "UTF-8"), ("EUC-JP", "UTF-16LE"), ("CP1252", "UTF-8"),
                                                ("UTF-8", "CP037")])
@pytest.mark.parametrize("flag", ["-s", "-c"])
def test_pieces_of_damaged_input_equal_the_uncut_file(tmp_path, from_code, to_code, flag):
    data = damaged_text(random.Random(f"{from_code}{flag}"), from_code, 30000)
    path = tmp_path / "in" / "damaged.dat"
    path.parent.mkdir()
    path.write_bytes(data)
    rule = bulk._cut_rule(bulk._side(from_code), bulk._side(to_code))
    assert len(bulk._cut_points(str(path), len(data), 1000, rule)) > 10
    options = dict(substitute=flag == "-s", discard=flag == "-c", workers=4)
    whole, = bulk.convert_files([path], from_code, to_code, tmp_path / "whole", **options)
    cut, = bulk.convert_files([path], from_code, to_code, tmp_path / "cut", piece_size=1000, **options)
    assert whole.ok and cut.ok and (whole.substitutions, whole.dropped) == (cut.substitutions, cut.dropped)
    assert whole.substitutions + whole.dropped > 50
    assert open(whole.output, "rb").read() == open(cut.output, "rb").read()
    assert os.listdir(tmp_path / "cut") == ["damaged.dat"]


# ---- workers that die in the middle of a file ----
# The file is a FIFO that the test feeds: the worker has converted its first block (the
# temporary output has bytes) and waits for more when it is killed.

def open_writer(fifo, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO or time.monotonic() > deadline:
                raise
            time.sleep(0.01)
            continue
        os.set_blocking(fd, True)
        return fd


def feed(fifo, data):
    fd = open_writer(fifo)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)


def kill_in_the_middle(fifo, out, data, pids):
    """Feeds one and a half blocks, waits until the worker wrote output, kills `pids()`."""
    fd = open_writer(fifo)
    head = memoryview(data)[:bulk._STREAM_BLOCK * 3 // 2]
    while head:
        head = head[os.write(fd, head):]
    deadline = time.monotonic() + 30
    while not any(n.endswith(".dadeze-tmp") and os.path.getsize(out / n) > 0 for n in os.listdir(out)):
        assert time.monotonic() < deadline, "the worker wrote nothing"
        time.sleep(0.01)
    assert not (out / os.path.basename(fifo)).exists()
    for pid in pids():
        os.kill(pid, signal.SIGKILL)
        # Until it has exited, its end of the FIFO is open and a new writer would meet it.
        while gone_in(pid) is False:
            assert time.monotonic() < deadline, f"process {pid} did not exit"
            time.sleep(0.01)
    os.close(fd)


def gone_in(pid):
    """True when the process has exited (a zombie's files are closed), else False."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] in "ZX"
    except FileNotFoundError:
        return True


@pytest.fixture
def fifo_input(tool, tmp_path):
    """A FIFO input of three blocks of CP037 text, a small regular input, and both expected outputs."""
    inputs = tmp_path / "in"
    inputs.mkdir()
    fifo = inputs / "stream.txt"
    os.mkfifo(fifo)
    data = (TEXT * (3 * bulk._STREAM_BLOCK // len(TEXT) + 1))
    regular = inputs / "small.txt"
    regular.write_bytes(TEXT)
    copy = tmp_path / "copy.txt"
    copy.write_bytes(data)
    expected = [run_tool(tool, "convert", "-f", "CP037", "-t", "UTF-8", str(p)) for p in (copy, regular)]
    return [str(fifo), str(regular)], data, expected


def check_outputs(out, results, expected):
    for r, want in zip(results, expected):
        assert r.ok, str(r)
        assert open(r.output, "rb").read() == want
    assert sorted(os.listdir(out)) == sorted(os.path.basename(r.output) for r in results)


def in_background(function, *args, **kwargs):
    """Runs convert_files on a thread of its own; the thread is left to end by itself, so that a
    failed check does not wait for it."""
    runner = concurrent.futures.ThreadPoolExecutor(1)
    job = runner.submit(function, *args, **kwargs)
    runner.shutdown(wait=False)
    return job


@pytest.fixture
def one_worker_client():
    """One worker process under a nanny; the scheduler gives a task up when its worker dies."""
    dask = pytest.importorskip("dask")
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}):
        with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1",
                                      dashboard_address="127.0.0.1:0", silence_logs=50) as cluster, \
                distributed.Client(cluster) as client:
            yield client


def test_a_worker_killed_in_the_middle_of_a_file(tmp_path, fifo_input, one_worker_client):
    client = one_worker_client
    inputs, data, expected = fifo_input
    out = tmp_path / "out"
    out.mkdir()
    job = in_background(bulk.convert_files, inputs, "CP037", "UTF-8", out, client=client)
    kill_in_the_middle(inputs[0], out, data, lambda: client.run(os.getpid).values())
    results = job.result(timeout=60)
    # Every file the worker held fails with it; none leaves anything behind.
    for r in results:
        assert r.ok or ("worker" in r.error and "died" in r.error), str(r)
    assert not results[0].ok
    assert os.listdir(out) in ([], ["small.txt"])
    # The same command again converts what is missing.
    client.wait_for_workers(1, timeout=30)
    job = in_background(bulk.convert_files, inputs, "CP037", "UTF-8", out, client=client)
    feed(inputs[0], data)
    check_outputs(out, job.result(timeout=60), expected)


def test_a_pool_worker_killed_in_the_middle_of_a_file(tmp_path, fifo_input):
    inputs, data, expected = fifo_input
    out = tmp_path / "out"
    out.mkdir()
    before = {p.pid for p in multiprocessing.active_children()}
    job = in_background(bulk.convert_files, inputs, "CP037", "UTF-8", out, workers=1)
    kill_in_the_middle(inputs[0], out, data,
                       lambda: [p.pid for p in multiprocessing.active_children() if p.pid not in before])
    results = job.result(timeout=60)
    assert not results[0].ok and "process pool broke" in results[0].error
    assert results[1].ok or "process pool broke" in results[1].error
    assert os.listdir(out) in ([], ["small.txt"])
    job = in_background(bulk.convert_files, inputs, "CP037", "UTF-8", out, workers=1)
    feed(inputs[0], data)
    check_outputs(out, job.result(timeout=60), expected)


# ---- the command line tells the truth: statuses, counts, names, modes, progress ----

def bulk_command(*args, env=None, **kwargs):
    return subprocess.run([sys.executable, "-m", "dadeze.bulk", *map(str, args)], capture_output=True, text=True,
                          env=env, **kwargs)


def test_a_cluster_that_cannot_be_used_is_one_line_and_status_2(tmp_path):
    src = tmp_path / "a.txt"
    src.write_bytes(TEXT)
    no_package = subprocess.run(
        [sys.executable, "-c", "import sys; sys.modules['distributed'] = None; from dadeze.bulk import main; "
         f"sys.exit(main(['-f', 'CP037', '-t', 'UTF-8', '-o', {str(tmp_path / 'o')!r}, '--scheduler', "
         f"'tcp://127.0.0.1:9', {str(src)!r}]))"], capture_output=True, text=True)
    # A port nobody listens on; Dask's own setting bounds how long it tries.
    env = dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="1s")
    unreachable = bulk_command("-f", "CP037", "-t", "UTF-8", "-o", tmp_path / "o", "--scheduler",
                               "tcp://127.0.0.1:9", src, env=env, timeout=60)
    for done, says in ((no_package, "needs the Python package 'distributed'"),
                       (unreachable, "cannot reach the scheduler at tcp://127.0.0.1:9")):
        assert done.returncode == 2 and says in done.stderr, done.stderr
        assert len(done.stderr.splitlines()) == 1 and "Traceback" not in done.stderr
    assert not (tmp_path / "o").exists()


def tool_replacement(tool, text, from_code, to_code, path):
    done = subprocess.run([tool, "convert", "--replacement", text, "-f", from_code, "-t", to_code, str(path)],
                          capture_output=True)
    return done.returncode, done.stdout, done.stderr.decode()


@pytest.mark.parametrize("text, from_code, to_code, data", [
    ("?", "UTF-8", "CP037", "41 FF 0A E3 81 82 F0 9F 98 80 42"),      # refused, unmappable, beyond U+FFFF
    ("〓", "UTF-8", "CP930", "41 FF 0A E3 81 82 F0 9F 98 80 E2 82 AC"),  # a double-byte substitute
    ("?", "CP930", "CP037", "C1 0E 0E 45 62 0F 0F C1 0E 45"),          # redundant SO/SI, 日, a cut-off pair
    ("<>", "CP932", "UTF-16LE", "61 81 0A 62 A0 63"),                 # any text into a Unicode form
    ("ab", "UTF-8", "CP037", "41 FF"),                                # too long for a single-byte table
    ("日本", "UTF-8", "CP930", "41 FF"),                               # two characters for a stateful one
    ("€", "UTF-8", "CP037", "41 FF"),                                 # no mapping
])
def test_replacement_as_the_tool(tool, tmp_path, text, from_code, to_code, data):
    path = tmp_path / "in.dat"
    path.write_bytes(bytes.fromhex(data))
    status, output, message = tool_replacement(tool, text, from_code, to_code, path)
    done = bulk_command("--replacement", text, "-f", from_code, "-t", to_code, "-o", tmp_path / "out", path)
    assert done.returncode == status, (done.stderr, message)
    if status == 2:
        assert done.stderr.partition(": ")[2] == message.partition(": ")[2]
        return
    counted = re.search(r"\d+ substitutions?", message)
    if status == 0:
        assert (tmp_path / "out" / "in.dat").read_bytes() == output
        assert done.stderr.splitlines()[-1] == f"dadeze.bulk: {counted.group(0)}"
    else:  # a character cut off at the end still fails the file
        assert "byte offset" in done.stderr and not (tmp_path / "out" / "in.dat").exists()


def test_quiet_suffix_and_the_status_of_c(tmp_path):
    inputs = [tmp_path / "a.txt", tmp_path / "b.txt"]
    for p in inputs:
        p.write_bytes(bytes.fromhex("61 81 0A 62"))
    out = tmp_path / "out"
    loud = bulk_command("-c", "--suffix", ".utf8", "-f", "CP932", "-t", "UTF-8", "-o", out, *inputs)
    quiet = bulk_command("-c", "--quiet", "--suffix", ".utf8", "-f", "CP932", "-t", "UTF-8", "-o", out, *inputs)
    assert (loud.returncode, quiet.returncode, quiet.stderr) == (0, 0, "")
    assert "2 characters dropped" in loud.stderr
    assert sorted(os.listdir(out)) == ["a.txt.utf8", "b.txt.utf8"]
    assert (out / "a.txt.utf8").read_bytes() == b"a\nb"
    # --quiet keeps what failed; a suffix never leads out of the output directory.
    (tmp_path / "bad.txt").write_bytes(b"\x81")
    failed = bulk_command("--quiet", "-f", "CP932", "-t", "UTF-8", "-o", out, tmp_path / "bad.txt")
    assert failed.returncode == 1 and failed.stderr.count("\n") == 1 and "bad.txt" in failed.stderr
    for suffix in ("/../x", "/y"):
        bad = bulk_command("--suffix", suffix, "-f", "CP932", "-t", "UTF-8", "-o", out, inputs[0])
        assert bad.returncode == 2 and "may not hold '/'" in bad.stderr
    # With a suffix, an output name that meets an input is still refused.
    same = bulk_command("--suffix", ".txt", "-f", "CP932", "-t", "UTF-8", "-o", tmp_path, tmp_path / "a")
    assert same.returncode == 1
    (tmp_path / "a").write_bytes(b"x")
    assert "same file" in bulk_command("--suffix", ".txt", "-f", "CP932", "-t", "UTF-8", "-o", tmp_path,
                                       tmp_path / "a", tmp_path / "a.txt").stderr


@pytest.mark.parametrize("piece_size", [bulk.DEFAULT_PIECE_SIZE, 100])  # whole, and joined from pieces
def test_outputs_get_the_mode_the_tool_gives(tmp_path, piece_size):
    src = _files(tmp_path, "in/new.txt", "in/private.txt", "in/open.txt")
    out = tmp_path / "out"
    out.mkdir()
    for name, mode in (("private.txt", 0o600), ("open.txt", 0o755)):
        (out / name).write_bytes(b"old")
        os.chmod(out / name, mode)
    old = os.umask(0o027)
    try:
        results = bulk.convert_files(src, "CP037", "UTF-8", out, workers=2,
                                     piece_size=piece_size)
    finally:
        os.umask(old)
    assert all(r.ok for r in results)
    modes = {n: os.stat(out / n).st_mode & 0o7777 for n in os.listdir(out)}
    assert modes == {"new.txt": 0o640, "private.txt": 0o600, "open.txt": 0o755}


def test_a_progress_line_on_a_terminal_only(tmp_path):
    import pty
    inputs = _files(tmp_path, *[f"in/{i}.txt" for i in range(5)])
    args = [sys.executable, "-m", "dadeze.bulk", "-f", "CP037", "-t", "UTF-8", "-o", str(tmp_path / "out"), *inputs]
    leader, follower = pty.openpty()
    try:
        done = subprocess.run(args, stderr=follower, stdout=subprocess.DEVNULL, timeout=60)
        os.close(follower)
        follower = None
        seen = b""
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # EIO: the terminal's other side is closed
                break
            if not chunk:
                break
            seen += chunk
    finally:
        os.close(leader)
        if follower is not None:
            os.close(follower)
    assert done.returncode == 0
    text = seen.decode()
    assert re.search(r"\rdadeze\.bulk: 5 of 5 files, \d+ B of \d+ B, [\d.]+ [KMG]?B/s", text), text
    assert text.rstrip().endswith("5 of 5 files converted")
    piped = subprocess.run(args, capture_output=True, text=True, timeout=60)
    assert piped.stderr == "dadeze.bulk: 5 of 5 files converted\n"
