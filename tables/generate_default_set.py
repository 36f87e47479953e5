#!/usr/bin/python3
"""Regenerates tables/default_set.txt from the system iconv.

    tables/generate_default_set.py --dadeze BUILD/tools/dadeze [--list FILE] [--gconv-dir DIR] [--check]

Every code set that glibc's iconv configuration names (the gconv-modules files: module lines
give the sets, alias lines their other names) and the sets built into glibc itself is compiled
with `dadeze compile --from-iconv`. Each distinct table becomes one line; modules whose compiled
tables are byte-identical share the line, with all their names as aliases. A set that does not
compile, that reads some codes as several code points, or that is named in EXCLUDED below is left
out, and the run prints what was left out and why.

The lines already in the list keep their table name, type, source and comparison name, and their
aliases (those that iconv gives to another set that has a table of its own move there). Lines
whose source is icu:NAME are kept verbatim, with the comment block above the first of them, at the
end of the list. Names and aliases are unique across the list; a clash is an error.

New tables are named after glibc's module, except that IBM's sets IBMnnn are named CPnnn (with
IBMnnn and IBM-nnn as aliases) where iconv does not use CPnnn for another set.

--check writes nothing and exits 1 when the list would change.
"""

import argparse
import concurrent.futures
import glob
import hashlib
import os
import re
import subprocess
import sys
import tempfile

# glibc's gconv directory on Debian for x86-64; --gconv-dir names another.
GCONV_DIR = "/usr/lib/x86_64-linux-gnu/gconv"

# Sets that compile but do not convert as glibc does in the default-set test
# (tests/default_tables_test.cpp), with the reason, keyed by glibc's module name. With glibc 2.36
# every set that compiles and reads no code as several code points passes, so none is named.
#
# Left out without being named here, because the run finds them (glibc 2.36):
#   - sets that do not compile: GB18030 (0x81-0xFE start characters of 2 and of 4 bytes),
#     ISO-2022-CN, ISO-2022-CN-EXT, ISO-2022-JP, ISO-2022-JP-2, ISO-2022-JP-3, ISO-2022-KR
#     (escape sequences switch the character set), UTF-7, UTF-7-IMAP (base64 runs), and the
#     Unicode forms UTF-8, UTF-16, UTF-32, UCS-2, UCS-4, UNICODE, WCHAR_T and their byte orders;
#   - TSCII: 63 of its 191 codes read as several code points (see SEVERAL_CODE_POINTS_KEPT_UP_TO;
#     BIG5-HKSCS with 4 such codes, EUC-JISX0213, SHIFT_JISX0213, IBM1390 and IBM1399 with 25 each
#     are kept).
EXCLUDED = {
}

# Lines of the existing list that are dropped, with the reason.
REMOVED = {
    "ISO-8859-12": "no such code set: the part of ISO 8859 planned as 12 was never published",
}

# Sets built into glibc (no module file, so no configuration lines): their canonical name. Every
# other name that `iconv -l` lists and no configuration file gives joins the set whose table it
# compiles to, or is reported as not fitting.
BUILTIN_SETS = ["ANSI_X3.4-1968"]

SECTION_ORDER = [
    ("iso8859", "ISO 8859"),
    ("windows", "Windows"),
    ("ibm_pc", "IBM PC, DOS, OS/2 and AIX (ASCII-based IBM sets)"),
    ("ebcdic", "EBCDIC, single-byte"),
    ("mac", "Macintosh"),
    ("koi8", "KOI8 and other Cyrillic"),
    ("iso646", "ASCII and the ISO 646 national variants"),
    ("other_sbcs", "Other single-byte sets"),
    ("dbcs", "Double-byte sets"),
    ("mbcs", "Multi-byte sets"),
    ("sosi", "Stateful double-byte sets (EBCDIC with SO/SI)"),
]

TYPE_WORDS = {"single-byte": "sbcs", "double-byte": "dbcs", "multi-byte": "mbcs", "stateful (SO/SI)": "sosi"}


def natural_key(name):
    return [int(p) if p.isdigit() else p.upper() for p in re.split(r"(\d+)", name)]


def read_gconv_config(gconv_dir):
    """modules: canonical name -> module file; aliases: ALIAS (upper case) -> canonical name;
    alias_names: canonical name -> aliases as the files spell them."""
    files = [os.path.join(gconv_dir, "gconv-modules")] + sorted(
        glob.glob(os.path.join(gconv_dir, "gconv-modules.d", "*.conf")))
    modules, aliases, alias_names = {}, {}, {}
    for path in files:
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8") as f:
            for line in f:
                words = line.split()
                if len(words) >= 3 and words[0] == "alias":
                    alias, target = words[1].rstrip("/"), words[2].rstrip("/")
                    aliases[alias.upper()] = target
                    alias_names.setdefault(target, []).append(alias)
                elif len(words) >= 4 and words[0] == "module":
                    source, target = words[1].rstrip("/"), words[2].rstrip("/")
                    # Only conversions to and from the internal form are code sets; the others
                    # (GBBIG5, IBM1008_420) convert between two sets.
                    if target == "INTERNAL":
                        modules[source] = words[3]
    return modules, aliases, alias_names


def iconv_names():
    out = subprocess.run(["iconv", "-l"], capture_output=True, text=True, check=True).stdout
    return [w.strip().rstrip("/") for w in out.split("\n") if w.strip()]


def compile_set(dadeze, name, directory):
    """(ok, type word, image digest, report text)"""
    path = os.path.join(directory, re.sub(r"[^A-Za-z0-9_.-]", "_", name) + "." +
                        hashlib.sha1(name.encode()).hexdigest()[:8])
    r = subprocess.run([dadeze, "compile", "--from-iconv", name, "-o", path], capture_output=True, text=True)
    if r.returncode != 0:
        message = r.stderr.strip().splitlines()[-1] if r.stderr.strip() else "exit %d" % r.returncode
        message = message.replace("dadeze compile: ", "").replace("iconv:%s: %s: " % (name, name), "")
        return False, None, None, message
    m = re.search(r": (single-byte|double-byte|multi-byte|stateful \(SO/SI\)) table", r.stdout)
    with open(path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    return True, TYPE_WORDS[m.group(1)], digest, (r.stderr.strip().replace("dadeze compile: iconv:%s: " % name, "") +
                                                  "\n" + r.stdout)


def several_code_points(report):
    m = re.search(r"(\d+) of several code points", report or "")
    return int(m.group(1)) if m else 0


def mapping_count(report):
    m = re.search(r"to UCS: +(\d+) mappings", report or "")
    return int(m.group(1)) if m else 0


# A set some of whose codes read as several code points (a letter and a combining mark) is kept
# when those codes are a small part of it: the table holds every other code exactly, and the
# default-set test accepts that these few read as nothing. A set where they are more (TSCII, whose
# upper half is largely ligatures of several code points) would mislead and is left out.
SEVERAL_CODE_POINTS_KEPT_UP_TO = 0.01


def reads_as(name, data):
    r = subprocess.run(["iconv", "-f", name, "-t", "UTF-8"], input=data, capture_output=True)
    return r.stdout if r.returncode == 0 else None


def read_list(path):
    """(header lines, table lines as dicts in order, ICU block lines)"""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    header = []
    i = 0
    while i < len(lines) and lines[i].startswith("#"):
        header.append(lines[i])
        i += 1
    entries, icu = [], []
    first_icu = None
    for k in range(i, len(lines)):
        words = lines[k].split()
        if len(words) >= 3 and not words[0].startswith("#") and words[2].startswith("icu:"):
            first_icu = k
            break
    if first_icu is not None:
        # The ICU section starts with the comments (and blank lines) above its first line.
        start = first_icu
        while start > i and (lines[start - 1].startswith("#") or not lines[start - 1].strip()):
            start -= 1
        while not lines[start].strip():
            start += 1
        icu = lines[start:]
        body = lines[i:start]
    else:
        body = lines[i:]
    for line in body:
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        if len(words) < 4:
            sys.exit("%s: cannot read the line '%s'" % (path, line))
        entries.append({"name": words[0], "type": words[1], "source": words[2], "peer": words[3],
                        "aliases": words[4:]})
    for line in icu:
        words = line.split()
        if words and not words[0].startswith("#") and (len(words) < 4 or not words[2].startswith("icu:")):
            sys.exit("%s: the ICU section holds a line that is not from ICU: '%s'" % (path, line))
    return header, entries, icu


def section_of(table, module_files, ebcdic):
    name, peer, kind = table["name"], table["peer"], table["type"]
    if kind != "sbcs":
        return kind
    if name.startswith("ISO-8859-"):
        return "iso8859"
    if re.fullmatch(r"CP12\d\d", name) or peer in ("IBM874", "WIN-SAMI-2"):
        return "windows"
    if module_files.get(table["module"]) == "ISO646" or table["module"] in BUILTIN_SETS:
        return "iso646"
    if ebcdic:
        return "ebcdic"
    if name.startswith("MAC") or peer in ("CP10007",):
        return "mac"
    if name.startswith("KOI") or peer in ("CP1125", "MIK", "ECMA-CYRILLIC"):
        return "koi8"
    if re.fullmatch(r"(CP|IBM)\d+\w*", name):
        return "ibm_pc"
    return "other_sbcs"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--dadeze", required=True, help="the dadeze tool of a build tree")
    parser.add_argument("--list", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                       "default_set.txt"))
    parser.add_argument("--gconv-dir", default=GCONV_DIR, help="glibc's gconv directory")
    parser.add_argument("--check", action="store_true", help="exit 1 when the list would change")
    args = parser.parse_args()

    module_files, aliases, alias_names = read_gconv_config(args.gconv_dir)
    if not module_files:
        sys.exit("no gconv-modules configuration in " + args.gconv_dir)
    canonical = {m.upper(): m for m in module_files}
    for b in BUILTIN_SETS:
        canonical[b.upper()] = b

    def module_of(name):
        u = name.upper()
        if u in canonical:
            return canonical[u]
        return aliases.get(u)

    # Names that iconv knows without a configuration line: built into glibc.
    configured = set(canonical) | set(aliases)
    builtin_names = [n for n in iconv_names() if n.upper() not in configured]

    header, entries, icu_block = read_list(args.list)
    entries = [e for e in entries if e["name"] not in REMOVED]

    with tempfile.TemporaryDirectory() as work:
        candidates = sorted(set(module_files) | set(BUILTIN_SETS) | set(builtin_names))
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 4) as pool:
            results = dict(zip(candidates, pool.map(lambda n: compile_set(args.dadeze, n, work), candidates)))

    # Each built-in name joins the built-in set it compiles the same as, else it does not fit.
    builtin_alias = {}
    for n in builtin_names:
        ok, _, digest, _ = results[n]
        for b in BUILTIN_SETS:
            if ok and results[b][0] and digest == results[b][2] and n != b:
                builtin_alias.setdefault(b, []).append(n)
                break

    not_fitting, several, excluded = {}, {}, {}
    groups = {}  # image digest -> modules
    for m in sorted(set(module_files) | set(BUILTIN_SETS), key=natural_key):
        ok, kind, digest, report = results[m]
        if not ok:
            not_fitting[m] = report
        elif several_code_points(report) > SEVERAL_CODE_POINTS_KEPT_UP_TO * mapping_count(report):
            several[m] = report.splitlines()[0]
        elif m in EXCLUDED:
            excluded[m] = EXCLUDED[m]
        else:
            groups.setdefault(digest, []).append(m)
    for n in builtin_names:
        if not any(n in v for v in builtin_alias.values()) and not results[n][0]:
            not_fitting[n] = results[n][3]

    # Tables: the existing lines first, each with the group of its comparison set.
    tables = []
    module_table = {}
    for e in entries:
        m = module_of(e["peer"])
        if m is None:
            sys.exit("default_set.txt: %s: iconv does not know its comparison set %s" % (e["name"], e["peer"]))
        group = groups.get(results[m][2], [m]) if results[m][0] else [m]
        t = dict(e, module=m, group=group, new=False)
        tables.append(t)
        for g in group:
            if g in module_table:
                sys.exit("default_set.txt: %s and %s are the same set (%s)" % (module_table[g]["name"], e["name"], g))
            module_table[g] = t
    taken_names = {t["name"] for t in tables}

    def cp_name(module):
        m = re.fullmatch(r"IBM(\d+\w*)", module)
        if not m:
            return None
        cp = "CP" + m.group(1)
        owner = module_of(cp)
        return cp if owner in (None, module) else None

    for digest, group in groups.items():
        if any(g in module_table for g in group):
            continue
        group = sorted(group, key=lambda g: (g not in BUILTIN_SETS, bool(re.fullmatch(r"IBM\d+", g)),
                                              natural_key(g)))
        m = group[0]
        name = cp_name(m) or m
        if name in taken_names:
            name = m
        t = {"name": name, "type": results[m][1], "source": "iconv:" + m, "peer": m, "aliases": [],
             "module": m, "group": group, "new": True}
        tables.append(t)
        taken_names.add(name)
        for g in group:
            module_table[g] = t

    # Aliases: what iconv calls each set of the group, then the list's own.
    by_name = {t["name"]: t for t in tables}
    for t in tables:
        own = []
        for g in t["group"]:
            own.append(g)
            own.extend(alias_names.get(g, []))
            own.extend(builtin_alias.get(g, []))
            m = re.fullmatch(r"IBM(\d+)", g)
            if m:
                own.append("IBM-" + m.group(1))
                if cp_name(g):
                    own.append(cp_name(g))
        t["iconv_aliases"] = own
    moved = []
    for t in tables:
        kept = []
        for a in t["aliases"]:
            m = module_of(a)
            if m is not None and m not in t["group"]:
                owner = module_table.get(m)
                if owner is None:
                    moved.append("%s: alias %s dropped: iconv gives it to %s, which has no table" %
                                 (t["name"], a, m))
                    continue
                owner["iconv_aliases"].append(a)
                moved.append("%s: alias %s moved to %s (iconv's %s)" % (t["name"], a, owner["name"], m))
                continue
            kept.append(a)
        t["kept_aliases"] = kept
    icu_names = set()
    for line in icu_block:
        words = line.split()
        if words and not words[0].startswith("#"):
            icu_names.update([words[0]] + words[4:])
    owner_of = {}
    for t in tables:
        seen, result = set(), []
        for a in t["kept_aliases"] + t["iconv_aliases"]:
            if a == t["name"] or a in seen:
                continue
            seen.add(a)
            if a in by_name and by_name[a] is not t:
                sys.exit("alias %s of %s is the name of another table" % (a, t["name"]))
            if a in owner_of:
                sys.exit("alias %s names both %s and %s" % (a, owner_of[a], t["name"]))
            if a in icu_names:
                sys.exit("alias %s of %s is also a name in the ICU section" % (a, t["name"]))
            owner_of[a] = t["name"]
            result.append(a)
        if t["name"] in icu_names:
            sys.exit("table %s is also a name in the ICU section" % t["name"])
        t["aliases"] = result

    # Sections, each sorted by name.
    for t in tables:
        ebcdic = t["type"] == "sbcs" and reads_as(t["peer"], b"\xc1") == b"A"
        t["section"] = section_of(t, module_files, ebcdic)
    out = list(header) + [""]
    for key, title in SECTION_ORDER:
        rows = sorted((t for t in tables if t["section"] == key), key=lambda t: natural_key(t["name"]))
        if not rows:
            continue
        w = [max(len(t[c]) for t in rows) for c in ("name", "type", "source", "peer")]
        out.append("# " + title)
        for t in rows:
            fields = [t["name"].ljust(w[0]), t["type"].ljust(w[1]), t["source"].ljust(w[2]), t["peer"].ljust(w[3])]
            out.append((" ".join(fields) + " " + " ".join(t["aliases"])).rstrip())
        out.append("")
    if icu_block:
        out.extend(icu_block)
    while out and out[-1] == "":
        out.pop()
    text = "\n".join(out) + "\n"

    print("%d tables (%d new), %d aliases" % (len(tables), sum(t["new"] for t in tables),
                                               sum(len(t["aliases"]) for t in tables)))
    for line in moved:
        print("  " + line)
    merged = [t for t in tables if len(t["group"]) > 1]
    if merged:
        print("One table for byte-identical sets:")
        for t in merged:
            print("  %s: %s" % (t["name"], ", ".join(t["group"])))
    print("Left out, the table format cannot hold them (compile fails):")
    for m, why in sorted(not_fitting.items(), key=lambda kv: natural_key(kv[0])):
        print("  %s: %s" % (m, why))
    print("Left out, too many codes read as several code points:")
    for m, why in sorted(several.items(), key=lambda kv: natural_key(kv[0])):
        print("  %s: %s" % (m, why))
    print("Left out, they do not convert as iconv does (EXCLUDED):")
    for m, why in excluded.items():
        print("  %s: %s" % (m, why))

    with open(args.list, encoding="utf-8") as f:
        current = f.read()
    if args.check:
        if current != text:
            print("%s would change; run %s" % (args.list, sys.argv[0]))
            return 1
        return 0
    if current != text:
        with open(args.list, "w", encoding="utf-8") as f:
            f.write(text)
        print("wrote " + args.list)
    return 0


if __name__ == "__main__":
    sys.exit(main())
