#!/usr/bin/env python3
"""Bulk conversion (dadeze.bulk) on 1, 2, 4 and 8 local workers, side by side in one run:

    python3 bench/bulk_scaling.py BUILD [--gib 4] [--files 1000] [--record-gib 0.5]
        [--records fixed:80] [--workers 1,2,4,8] [--runs 3] [--backends dask,pool]
        [--cpus 0-9] [--dir DIR] [--only files|records] [--keep]

BUILD is a build tree with the Python package (BUILD/python), the tables and the tool. Two data
sets, each generated, measured and removed in turn, so that at most one is on disk at a time:

- files: --files files of about --gib GiB in all (sizes from half to one and a half times the
  mean), half CP932 and half CP037 text (40% ASCII and 60% the set's other round-trip
  characters, in lines of 80), each half converted to UTF-8 by one convert_files call.
- records: one file of about --record-gib GiB of CP930 records (--records, fixed:80 or rdw),
  converted to UTF-8 with --records and --trim: cut into pieces at record boundaries.

Two backends: a Dask LocalCluster of N one-thread worker processes (one cluster alive at a time),
and the local process pool of N processes. Every round runs each backend in turn, and in it each
worker count on each case; in the first round each backend first converts every case with the
most workers and checks each output against `dadeze convert --jobs 1` of the same file. Reported, as medians of --runs rounds:
seconds, GiB/s of input, the speed-up over one worker and whether it reaches 0.7 x N; the CPU
seconds of the run (to tell work that grows from waiting) and how many of the cores it may use
other work kept busy meanwhile. The data go to --dir, else $BULK_SCALING_DIR, else BUILD/bulk-scaling;
a tmpfs (/dev/shm) keeps the disk out of the figures. --cpus pins this process and so every
worker it starts (a shared machine: name the cores that are free).
"""

import argparse
import concurrent.futures
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

# 40% ASCII and 60% the set's other characters, as the other benchmarks draw their text.
ASCII_SHARE = 0.4
LINE = 80
SEED = 20261231
# The generated text is this much, repeated (from a different line each file).
BLOCK = 16 << 20
GOAL = 0.7


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("build")
    p.add_argument("--gib", type=float, default=4.0, help="size of all the files together (default 4)")
    p.add_argument("--files", type=int, default=1000, help="how many files (default 1000)")
    p.add_argument("--record-gib", type=float, default=0.5, help="size of the record file (default 0.5)")
    p.add_argument("--records", default="fixed:80", help="framing of the record file: fixed:LRECL or rdw")
    p.add_argument("--workers", default="1,2,4,8", help="worker counts (default 1,2,4,8)")
    p.add_argument("--runs", type=int, default=3, help="rounds; the median is shown (default 3)")
    p.add_argument("--backends", default="dask,pool", help="dask, pool or both (default)")
    p.add_argument("--only", choices=("files", "records"), help="one data set only")
    p.add_argument("--cpus", help="pin to these cores (taskset's list: 0-9 or 0,2,4)")
    p.add_argument("--dir", default=os.environ.get("BULK_SCALING_DIR"), help="where the data go")
    p.add_argument("--keep", action="store_true", help="keep the generated inputs")
    args = p.parse_args(argv)
    args.workers = [int(w) for w in args.workers.split(",")]
    args.backends = args.backends.split(",")
    if min(args.workers) < 1 or args.runs < 1 or args.files < 2 or not set(args.backends) <= {"dask", "pool"}:
        p.error("--workers, --runs need numbers of at least 1, --files at least 2, --backends dask and/or pool")
    return args


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def set_up(args):
    """The build's package on the path of this process and of every worker it starts."""
    build = os.path.abspath(args.build)
    package = os.path.join(build, "python")
    if not os.path.isdir(os.path.join(package, "dadeze")):
        sys.exit(f"bulk_scaling: no Python package in {package} (build {build} with python3-dev first)")
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [package, os.environ.get("PYTHONPATH")]))
    os.environ["LOCPATH"] = os.path.join(build, "tables")
    sys.path.insert(0, package)
    if args.cpus:
        os.sched_setaffinity(0, cpu_list(args.cpus))
    tool = os.path.join(build, "tools", "dadeze")
    if not os.access(tool, os.X_OK):
        sys.exit(f"bulk_scaling: no tool at {tool} to check the outputs against")
    return build, tool


# ---- the data ----

def repertoire(table, low=0xA0):
    """The round-trip characters of `table` from U+00A0 up (through the package's codec)."""
    codec = "dadeze:" + table
    chars = []
    for cp in range(low, 0x10000):
        if 0xD800 <= cp <= 0xDFFF or 0xE000 <= cp <= 0xF8FF:
            continue
        ch = chr(cp)
        try:
            if ch.encode(codec).decode(codec) == ch:
                chars.append(ch)
        except (UnicodeError, ValueError):
            pass
    return chars


def text_lines(rng, others, count, length=LINE):
    ascii_chars = [chr(c) for c in range(0x20, 0x7F)]
    return ["".join(rng.choice(ascii_chars) if rng.random() < ASCII_SHARE else rng.choice(others)
                    for _ in range(length)) for _ in range(count)]


def text_block(table, rng):
    """About BLOCK bytes of text in `table`, and the offsets where its lines start."""
    lines = [(line + "\n").encode("dadeze:" + table) for line in text_lines(rng, repertoire(table), 4096)]
    block, starts = bytearray(), []
    while len(block) < BLOCK:
        for line in lines if not starts else rng.sample(lines, len(lines)):
            starts.append(len(block))
            block += line
    return bytes(block), starts


def make_files(directory, args, rng):
    """The first data set, half the files per code set: [(case, code set, paths, options)]."""
    os.makedirs(directory, exist_ok=True)
    mean = args.gib * (1 << 30) / args.files
    cases = []
    for table, count in (("CP932", args.files // 2), ("CP037", args.files - args.files // 2)):
        block, starts = text_block(table, rng)
        line_end = "\n".encode("dadeze:" + table)  # 0x25 in CP037
        paths = []
        for i in range(count):
            path = os.path.join(directory, f"{table.lower()}-{i:04d}.txt")
            write_lines(path, block, starts, rng, int(mean * rng.uniform(0.5, 1.5)), line_end)
            paths.append(path)
        cases.append((f"{count} files, {table} to UTF-8", table, paths, {}))
    return cases


def write_lines(path, block, starts, rng, size, line_end):
    """A file of whole lines of `block`, about `size` bytes, from a line drawn at random and
    wrapping around the block."""
    at = starts[rng.randrange(len(starts))]
    with open(path, "wb") as f:
        left = size
        while left > 0:
            if len(block) - at <= left:
                f.write(memoryview(block)[at:])
                left -= len(block) - at
                at = 0
                continue
            end = block.find(line_end, at + left - 1)  # the block ends with a line end
            f.write(memoryview(block)[at:end + 1])
            break


def make_record_file(directory, args, rng):
    """The second data set: one file of CP930 records (double-byte runs between SO and SI,
    single-byte text, space padding that --trim drops), distinct records repeated."""
    from dadeze import records
    import io

    os.makedirs(directory, exist_ok=True)
    others = [c for c in repertoire("CP930") if c >= "\u3000" or "\uff61" <= c <= "\uff9f"]
    lines = ["".join(words) for words in zip(text_lines(rng, others, 20000, 12),
                                             (" " * rng.randint(0, 3) for _ in range(20000)),
                                             text_lines(rng, others, 20000, 16))]
    lines = [line[:rng.randint(8, len(line))] for line in lines]
    framed = io.BytesIO()
    records.write_records(framed, lines, "dadeze:CP930", args.records, cut=True)
    block = framed.getvalue()
    path = os.path.join(directory, "cp930-records.dat")
    size = int(args.record_gib * (1 << 30))
    with open(path, "wb") as f:
        for _ in range(max(1, size // len(block))):
            f.write(block)
    fmt = records.parse_format(args.records)
    return [(f"1 file, CP930 {fmt} records to UTF-8", "CP930", [path], {"records": str(fmt), "trim": True})]


# ---- running ----

class Backend:
    """Where convert_files runs on `n` workers: a Dask LocalCluster of its own (the only one
    alive, as a user would have it), or the local process pool."""

    def __init__(self, kind, n):
        self.kind, self.n = kind, n
        self.cluster = self.client = None
        if kind == "dask":
            import distributed

            self.cluster = distributed.LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                                    host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                                    silence_logs=50)  # a worker's last heartbeat at close
            self.client = distributed.Client(self.cluster)
            self.client.wait_for_workers(n)

    def convert(self, paths, table, out_dir, options):
        from dadeze import bulk

        return bulk.convert_files(paths, table, "UTF-8", out_dir, client=self.client,
                                  workers=None if self.client else self.n, **options)

    def cpu_seconds(self):
        """User and system time of this process, of its children that ended and, on Dask, of the
        cluster's workers."""
        own = os.times()
        total = own.user + own.system + own.children_user + own.children_system
        if self.client is not None:
            total += sum(self.client.run(_cpu_of_worker).values())
        return total

    def close(self):
        if self.client is not None:
            self.client.close()
            self.cluster.close()


def _cpu_of_worker():
    t = os.times()
    return t.user + t.system


def busy_seconds(cpus):
    """Time the cores `cpus` spent busy (not idle, not waiting for I/O) since boot, in seconds."""
    busy = 0
    with open("/proc/stat") as f:
        for line in f:
            name, *ticks = line.split()
            if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in cpus:
                ticks = [int(t) for t in ticks]
                busy += sum(ticks[:8]) - ticks[3] - ticks[4]
    return busy / os.sysconf("SC_CLK_TCK")


def tool_output_equals(tool, path, table, options, output):
    command = [tool, "convert", "--jobs", "1", "-f", table, "-t", "UTF-8"]
    if "records" in options:
        command += ["--records", options["records"]] + (["--trim"] if options.get("trim") else [])
    with subprocess.Popen(command + [path], stdout=subprocess.PIPE) as serial, open(output, "rb") as ours:
        while True:
            want = serial.stdout.read(1 << 20)
            if ours.read(len(want) or 1) != want:
                serial.kill()
                return False
            if not want:
                return serial.wait() == 0


def check(tool, backend, case, out_dir):
    name, table, paths, options = case
    results = backend.convert(paths, table, out_dir, options)
    failed = [str(r) for r in results if not r.ok]
    if failed:
        sys.exit(f"bulk_scaling: {backend.kind}, {backend.n} workers, {name}: {failed[0]}")
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        same = list(pool.map(lambda r: tool_output_equals(tool, r.input, table, options, r.output), results))
    if not all(same):
        sys.exit(f"bulk_scaling: {backend.kind}, {backend.n} workers, {name}: {same.count(False)} outputs differ "
                 f"from dadeze convert --jobs 1, first {results[same.index(False)].input}")
    shutil.rmtree(out_dir)


def timed(backend, case, out_dir):
    """Seconds of one conversion, the CPU seconds it took (the workers and this process), and
    the cores that other work kept busy in the meantime (of the cores this process may use)."""
    name, table, paths, options = case
    cpus = os.sched_getaffinity(0)
    cpu, busy = backend.cpu_seconds(), busy_seconds(cpus)
    start = time.perf_counter()
    results = backend.convert(paths, table, out_dir, options)
    seconds = time.perf_counter() - start
    busy = busy_seconds(cpus) - busy
    cpu = backend.cpu_seconds() - cpu
    if not all(r.ok for r in results):
        sys.exit(f"bulk_scaling: {backend.kind}, {backend.n} workers, {name}: "
                 f"{next(r for r in results if not r.ok)}")
    shutil.rmtree(out_dir)
    return seconds, cpu, max(0.0, busy - cpu) / seconds


def load():
    """The load average of the last minute."""
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def measure(args, tool, cases, root, report):
    """Every round runs each backend in turn, and in it each worker count (a Dask cluster of
    that many, started for it and closed after it) on each case; the first round checks every
    output of the most workers first."""
    out_dir = os.path.join(root, "out")
    runs = {(kind, case[0], n): [] for kind in args.backends for case in cases for n in args.workers}
    loads = [load()]
    counts = sorted(args.workers, reverse=True)  # the check first
    for round_number in range(args.runs):
        for kind in args.backends:
            for n in counts:
                backend = Backend(kind, n)
                try:
                    if round_number == 0 and n == counts[0]:
                        for case in cases:
                            check(tool, backend, case, out_dir)
                    for case in cases:
                        seconds, cpu, others = timed(backend, case, out_dir)
                        runs[kind, case[0], n].append((seconds, cpu, others))
                        print(f"  {kind}, {case[0]}, {n} workers: {seconds:.2f} s, {cpu:.2f} CPU s, "
                              f"others kept {others:.1f} of our cores busy, load {load():.1f}",
                              file=sys.stderr, flush=True)
                finally:
                    backend.close()
        loads.append(load())
    for kind in args.backends:
        for case in cases:
            size = sum(os.path.getsize(p) for p in case[2])
            report(kind, case[0], size,
                   {n: [statistics.median(m[i] for m in runs[kind, case[0], n]) for i in range(3)]
                    for n in args.workers}, loads)


def main(argv=None):
    args = parse_args(argv)
    build, tool = set_up(args)
    import dadeze

    dadeze.register()
    root = os.path.abspath(args.dir or os.path.join(build, "bulk-scaling"))
    cpus = sorted(os.sched_getaffinity(0))
    print(f"bulk_scaling: {os.cpu_count()} cores, running on {len(cpus)} ({args.cpus or 'all'}); data in {root}; "
          f"load {load():.1f}; {args.runs} rounds, medians; outputs checked against dadeze convert --jobs 1",
          flush=True)
    rows = []

    def report(kind, name, size, medians, loads):
        fewest, most = min(medians), max(medians)
        base = medians[fewest][0] * fewest
        cells = []
        for n, (seconds, _, _) in medians.items():
            speed_up = base / seconds
            cells.append(f"{seconds:.2f} | {size / seconds / (1 << 30):.2f} | {speed_up:.2f}"
                         + ("" if speed_up >= GOAL * n else " (miss)"))
        rows.append(f"| {kind} | {name} ({size / (1 << 30):.2f} GiB) | " + " | ".join(cells)
                    + f" | {medians[fewest][1]:.1f} / {medians[most][1]:.1f} | {medians[most][2]:.1f}"
                    + f" | {min(loads):.1f} to {max(loads):.1f} |")

    rng = random.Random(SEED)
    sets = [("files", make_files), ("records", make_record_file)]
    for label, make in sets:
        if args.only and args.only != label:
            continue
        directory = os.path.join(root, label)
        try:
            started = time.perf_counter()
            cases = make(directory, args, rng)
            print(f"bulk_scaling: {label}: generated in {time.perf_counter() - started:.1f} s", flush=True)
            measure(args, tool, cases, root, report)
        finally:
            if not args.keep:
                shutil.rmtree(directory, ignore_errors=True)
        shutil.rmtree(os.path.join(root, "out"), ignore_errors=True)

    fewest, most = min(args.workers), max(args.workers)
    head = " | ".join(f"{n} worker{'s' if n > 1 else ''}: s | GiB/s | speed-up" for n in args.workers)
    print(f"\nMedians of {args.runs} rounds. Speed-up over {fewest} worker{'s' if fewest > 1 else ''} (x {fewest}); "
          f"(miss): below {GOAL} x N. CPU s: the workers' and this process's, with {fewest} and {most} workers. "
          f"Others: cores of the {len(cpus)} this run may use that other work kept busy, with {most} workers. "
          f"Load: the 1-minute load average before and after each round.\n")
    print(f"| backend | case | {head} | CPU s | others | load |")
    print("|" + "---|" * (5 + 3 * len(args.workers)))
    for row in rows:
        print(row)
    if not args.keep:
        try:
            os.rmdir(root)
        except OSError:
            pass


if __name__ == "__main__":
    main()
