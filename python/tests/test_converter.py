"""dadeze.Converter with modifiers and substitution counts, dadeze.code_sets() against
`dadeze list --json`, and names that the name index resolves."""

import json
import os
import shutil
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
                                 "aliases": t["aliases"], "directory": d["directory"]})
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
