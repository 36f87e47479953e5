"""dadeze.Converter with modifiers and substitution counts, dadeze.code_sets() against
`dadeze list --json`, and names that the name index resolves."""

import json
import os
import shutil
import subprocess
import sys
import threading

import pytest

import dadeze
from conftest import run_tool


def test_modifiers_and_substitution_counts():
    plain = dadeze.Converter("cp037")
    assert plain.type == "sbcs"
    assert plain.encode("a\u4e00b\u4e01", "replace") == b"\x81\x3f\x82\x3f"
    assert plain.substitutions == 2
    assert plain.encode("ab") == b"\x81\x82" and plain.substitutions == 0
    # The module's own substitution: subchar from the modifiers, U+001A to Unicode.
    own = dadeze.Converter("CP1252", modifiers={"sub": "yes", "subchar": "\\x2A"})
    assert own.encode("a\u4e00b") == b"a*b" and own.substitutions == 1
    assert own.decode(b"a\x81\x8db") == "a\x1a\x1ab" and own.substitutions == 2
    assert dadeze.Converter("CP1252@sub=from-ucs,subchar=#").encode("\u4e00\U0001F600") == b"##"
    with pytest.raises(ValueError):
        dadeze.Converter("CP1252", modifiers="sub=maybe")
    with pytest.raises(LookupError, match="no table or alias"):
        dadeze.Converter("no-such-set")


def test_code_sets_equal_the_tool_listing(tool):
    listing = json.loads(run_tool(tool, "list", "--json"))
    expected, seen = [], set()
    for d in listing["directories"]:
        for t in d["tables"]:
            if t["name"] not in seen:
                seen.add(t["name"])
                expected.append({"name": t["name"], "type": t["type"], "type_name": t["type_name"],
                                 "swaplfnl": t["swaplfnl"], "aliases": t["aliases"], "directory": d["directory"]})
    assert dadeze.code_sets() == expected
    assert {"CP930", "CP932", "CP037", "EUC-JP"} <= seen


def test_names_fold_and_ambiguous_names_list_their_candidates(tmp_path, monkeypatch, table_dir):
    own = tmp_path / "zoruconvTab"
    own.mkdir()
    shutil.copy(os.path.join(table_dir, "CP037"), own / "MY-SET")
    shutil.copy(os.path.join(table_dir, "CP1252"), own / "MYSET")
    monkeypatch.setenv("LOCPATH", f"{tmp_path};{os.environ.get('LOCPATH', '')}")
    assert dadeze.Converter("MY-SET").encode("a") == b"\x81"   # exact names win
    assert dadeze.Converter("MYSET").encode("a") == b"a"
    with pytest.raises(LookupError, match="MY-SET.*MYSET|MYSET.*MY-SET"):
        dadeze.Converter("my_set")
    assert dadeze.resolve("Cp-1252")["match"] == "folded"


def test_threads_convert_side_by_side():
    text = "漢字カナ abc " * 50000
    expected = text.encode("dadeze:CP930")
    results = []

    def work():
        c = dadeze.Converter("CP930")
        results.append(c.decode(c.encode(text)) == text and c.encode(text) == expected)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [True] * 4


# (table, bytes, text with errors="replace", text with sub=to-ucs or None where the module refuses
# the input in every mode): one refused span each, counted once; a redundant SO is dropped.
REFUSED_ONCE = [
    ("CP932", b"abc\x81\ndef\n", "abc\ufffd\ndef\n", "abc\x1a\ndef\n"),
    ("CP930", bytes.fromhex("C10E4562450FC1C2C325C4C525"), "A日\ufffdABC\nDE\n", "A日\x1aABC\nDE\n"),
    ("CP930", bytes.fromhex("C10E45620E45620FC1"), "A日日A", None),
    ("EUC-JP", b"\x8fA", "\ufffdA", "\x1aA"),
    ("EUC-JP", b"A\xffB", "A\ufffdB", None),
]


@pytest.mark.parametrize("table, data, replaced, substituted", REFUSED_ONCE)
def test_refused_input_with_and_without_the_modules_substitution(table, data, replaced, substituted):
    plain = dadeze.Converter(table)
    assert plain.decode(data, "replace") == replaced and plain.substitutions == 1
    own = dadeze.Converter(table, modifiers="sub=to-ucs")
    if substituted is not None:
        assert own.decode(data) == substituted and own.substitutions == 1
        return
    with pytest.raises(UnicodeDecodeError) as e:
        own.decode(data)
    assert e.value.end - e.value.start == 1
    assert own.decode(data, "replace") == replaced and own.substitutions == 1


class Items:
    """A mapping whose items() are whatever it is given."""

    def __init__(self, items):
        self._items = items

    def __getitem__(self, key):
        raise KeyError(key)

    def keys(self):
        return []

    def items(self):
        return self._items


def _sosi():
    return dadeze.Converter("CP930")


# (case, call, exception): arguments of the wrong type or with a character the module cannot be given
# are refused before anything is opened or changed.
REFUSED_ARGUMENTS = [
    ("items-not-pairs", lambda: dadeze.Converter("CP037", modifiers=Items([42])), TypeError),
    ("items-one-element", lambda: dadeze.Converter("CP037", modifiers=Items([("sub",)])), TypeError),
    ("items-three-elements", lambda: dadeze.Converter("CP037", modifiers=Items([("sub", "yes", "x")])), TypeError),
    ("items-lists", lambda: dadeze.Converter("CP037", modifiers=Items([["sub", "yes"]])), TypeError),
    ("value-int", lambda: dadeze.Converter("CP037", modifiers={"sub": 1}), TypeError),
    ("key-bytes", lambda: dadeze.Converter("CP037", modifiers={b"sub": "yes"}), TypeError),
    ("modifiers-bytes", lambda: dadeze.Converter("CP037", modifiers=b"sub=yes"), TypeError),
    ("modifiers-list", lambda: dadeze.Converter("CP037", modifiers=["sub=yes"]), TypeError),
    ("name-bytes", lambda: dadeze.Converter(b"CP037"), TypeError),
    ("modifiers-nul", lambda: dadeze.Converter("CP1252", modifiers="sub=yes\x00,garbage"), ValueError),
    ("value-nul", lambda: dadeze.Converter("CP1252", modifiers={"sub": "yes\x00"}), ValueError),
    ("key-nul", lambda: dadeze.Converter("CP1252", modifiers={"sub\x00": "yes"}), ValueError),
    # A key or value cannot smuggle in another item.
    ("value-comma", lambda: dadeze.Converter("CP1252", modifiers={"sub": "no,subchar=#"}), ValueError),
    ("key-comma-equals", lambda: dadeze.Converter("CP1252", modifiers={"map=irv,sub": "yes"}), ValueError),
    ("name-nul", lambda: dadeze.Converter("CP037\x00x"), ValueError),
    ("name-modifiers-nul", lambda: dadeze.Converter("CP037@sub=yes\x00"), ValueError),
    ("encoding-nul", lambda: dadeze.Converter("CP037", encoding="cp\x00"), ValueError),
    ("resolve-nul", lambda: dadeze.resolve("CP037\x00x"), ValueError),
    ("resolve-bytes", lambda: dadeze.resolve(b"CP037"), TypeError),
    ("resolve-none", lambda: dadeze.resolve(None), TypeError),
    ("lookup-nul", lambda: dadeze.lookup("cp037\x00x"), ValueError),
    ("encode-bytes", lambda: _sosi().encode(b"a"), TypeError),
    ("errors-nul", lambda: _sosi().encode("a", "strict\x00"), ValueError),
    ("decode-str", lambda: _sosi().decode("a"), TypeError),
    ("encoder-state-none", lambda: _sosi().set_encoder_state(None), TypeError),
    ("encoder-state-float", lambda: _sosi().set_encoder_state(1.0), TypeError),
    ("encoder-state-2", lambda: _sosi().set_encoder_state(2), ValueError),
    ("encoder-state-negative", lambda: _sosi().set_encoder_state(-1), ValueError),
    ("encoder-state-huge", lambda: _sosi().set_encoder_state(1 << 80), ValueError),
    ("decoder-state-none", lambda: _sosi().set_decoder_state(None), TypeError),
    ("decoder-state-list", lambda: _sosi().set_decoder_state([b"", 0]), TypeError),
    ("decoder-state-short", lambda: _sosi().set_decoder_state((b"",)), TypeError),
    ("decoder-state-long", lambda: _sosi().set_decoder_state((b"", 0, 0)), TypeError),
    ("decoder-state-str", lambda: _sosi().set_decoder_state(("\x44", 0)), TypeError),
    ("decoder-state-mode-none", lambda: _sosi().set_decoder_state((b"", None)), TypeError),
    ("decoder-state-mode-2", lambda: _sosi().set_decoder_state((b"", 2)), ValueError),
]


@pytest.mark.parametrize("call, error", [case[1:] for case in REFUSED_ARGUMENTS],
                         ids=[case[0] for case in REFUSED_ARGUMENTS])
def test_arguments_are_checked(call, error):
    with pytest.raises(error):
        call()


def test_checked_arguments_still_take_what_they_took():
    own = dadeze.Converter("CP1252", modifiers={"sub": "yes", "subchar": "\\x2A"})
    assert own.modifiers == "sub=yes,subchar=\\x2A" and own.encode("\u4e00") == b"*"
    assert dadeze.Converter("CP1252", modifiers="@sub=yes").modifiers == "sub=yes"
    c = _sosi()
    c.set_encoder_state(True)
    assert c.encoder_state() == 1
    c.set_decoder_state((bytearray(b"\x44"), 1))
    assert c.decoder_state() == (b"\x44", 1)
    assert c.decode(b"\x5a\x0f") == b"\x0e\x44\x5a\x0f".decode("dadeze:CP930")
    c.set_decoder_state((memoryview(b""), 0))
    assert c.decoder_state() == (b"", 0)


# Code run in a child with its address space limited, so that a large allocation of the extension
# fails: the call raises MemoryError, and the interpreter goes on (a C++ exception that escaped
# would abort it).
OUT_OF_MEMORY = """
import resource, sys
import dadeze
size = 256 << 20
setup, call = {setup!r}, {call!r}
exec(setup)
page = resource.getpagesize()
with open("/proc/self/statm") as f:
    in_use = int(f.read().split()[0]) * page
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (in_use + (64 << 20), hard))
try:
    exec(call)
except MemoryError:
    print("MemoryError")
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
c = dadeze.Converter("CP930")
print(c.decode(c.encode("\\u6f22\\u5b57")) == "\\u6f22\\u5b57")
"""


@pytest.mark.parametrize("setup, call", [
    # The kept byte is joined to the next input in a buffer of the extension's own.
    ("c = dadeze.Converter('CP932'); c.decode(b'\\x81', final=False); data = b'a' * size", "c.decode(data)"),
    ("name = 'CP037@' + 'x' * size", "dadeze.Converter(name)"),
], ids=["decode-after-kept-byte", "long-modifiers"])
def test_an_allocation_that_fails_is_a_memory_error(setup, call):
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer ends the process on a failed allocation instead of throwing")
    done = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY.format(setup=setup, call=call)],
                          capture_output=True, text=True, timeout=120, check=False)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["MemoryError", "True"], done.stdout + done.stderr[-2000:]
