#!/usr/bin/env python3
"""Speed of the dadeze codecs against Python's own C codecs for the same code sets.

Each case converts the same text, 40% ASCII and 60% other characters that both codecs convert
alike (or, for CP930, that CP930 and Python's cp932 both hold), drawn at random and repeated to
the size asked for. Both codecs run side by side in one run, alternately, several times; the
table shows the median MB/s (of code-set bytes) and dadeze's speed as a multiple of Python's.

    PYTHONPATH=build/python LOCPATH=build/tables python3 bench/python_codecs.py [--mb 100]
"""

import argparse
import random
import statistics
import sys
import time

import dadeze

# (label, Python's codec, dadeze table, text drawn from the characters both hold)
CASES = [
    ("cp037 (single-byte EBCDIC)", "cp037", "CP037"),
    ("cp1252 (single-byte)", "cp1252", "CP1252"),
    ("cp932 (double-byte)", "cp932", "CP932"),
    ("shift_jis (double-byte)", "shift_jis", "CP932"),
    ("euc_jp (multi-byte)", "euc_jp", "EUC-JP"),
    ("CP930 (stateful) vs cp932", "cp932", "CP930"),
]


def shared_characters(python_codec, table):
    """Non-ASCII BMP characters that convert alike both ways through both codecs, or (for a
    different code set, as CP930 against cp932) that both convert and read back."""
    same_set = python_codec != "cp932" or table == "CP932"
    ours = "dadeze:" + table
    found = []
    for cp in range(0x80, 0x10000):
        if 0xD800 <= cp < 0xE000:
            continue
        c = chr(cp)
        try:
            theirs_bytes = c.encode(python_codec)
            our_bytes = c.encode(ours)
        except UnicodeEncodeError:
            continue
        if theirs_bytes.decode(python_codec) != c or our_bytes.decode(ours) != c:
            continue
        if same_set and theirs_bytes != our_bytes:
            continue
        found.append(c)
    return found


def make_text(python_codec, table, megabytes, rng):
    ours = "dadeze:" + table
    ascii_chars = [c for c in map(chr, [0x0A] + list(range(0x20, 0x7F)))
                   if c.encode(ours).decode(ours) == c and c.encode(python_codec).decode(python_codec) == c]
    others = shared_characters(python_codec, table)
    block = "".join(rng.choice(ascii_chars) if rng.random() < 0.4 else rng.choice(others) for _ in range(1 << 18))
    per_block = len(block.encode(python_codec))
    repeats = max(1, round(megabytes * 1e6 / per_block))
    return block * repeats


def timed(function, argument):
    start = time.perf_counter()
    result = function(argument)
    return time.perf_counter() - start, result


def run_case(label, python_codec, table, megabytes, repeats, rng):
    text = make_text(python_codec, table, megabytes, rng)
    ours = "dadeze:" + table
    theirs_bytes = text.encode(python_codec)
    our_bytes = text.encode(ours)
    if python_codec == "cp932" and table != "CP932":
        assert our_bytes.decode(ours) == text and theirs_bytes.decode(python_codec) == text
    else:
        assert our_bytes == theirs_bytes, f"{label}: the codecs disagree on the text"
    times = {key: [] for key in ("enc_py", "enc_dz", "dec_py", "dec_dz")}
    for _ in range(repeats):
        times["enc_py"].append(timed(lambda t: t.encode(python_codec), text)[0])
        times["enc_dz"].append(timed(lambda t: t.encode(ours), text)[0])
        times["dec_py"].append(timed(lambda b: b.decode(python_codec), theirs_bytes)[0])
        times["dec_dz"].append(timed(lambda b: b.decode(ours), our_bytes)[0])
    mb_py = len(theirs_bytes) / 1e6
    mb_dz = len(our_bytes) / 1e6
    speed = {
        "enc_py": mb_py / statistics.median(times["enc_py"]),
        "enc_dz": mb_dz / statistics.median(times["enc_dz"]),
        "dec_py": mb_py / statistics.median(times["dec_py"]),
        "dec_dz": mb_dz / statistics.median(times["dec_dz"]),
    }
    return len(text), mb_dz, speed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mb", type=float, default=100, help="size of each case's code-set text in MB (default 100)")
    parser.add_argument("--repeats", type=int, default=5, help="conversions per codec and direction (default 5)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    dadeze.register()
    rng = random.Random(args.seed)
    print(f"# Python {sys.version.split()[0]}, {args.mb:g} MB per case, median of {args.repeats}")
    print("| case | encode: Python MB/s | dadeze MB/s | ratio | decode: Python MB/s | dadeze MB/s | ratio |")
    print("|---|---|---|---|---|---|---|")
    for label, python_codec, table in CASES:
        _, _, s = run_case(label, python_codec, table, args.mb, args.repeats, rng)
        print(f"| {label} | {s['enc_py']:.0f} | {s['enc_dz']:.0f} | {s['enc_dz'] / s['enc_py']:.2f} "
              f"| {s['dec_py']:.0f} | {s['dec_dz']:.0f} | {s['dec_dz'] / s['dec_py']:.2f} |", flush=True)


if __name__ == "__main__":
    main()
