"""Incremental conversion: text written or read in pieces of any size equals the text converted
whole, for a table of each type; the shift state and incomplete characters carry across calls, and
refused input is the same wherever the pieces are cut."""

import codecs
import random

import pytest

from conftest import TABLE_OF_TYPE
from test_codecs import DECODE_ERRORS

SAMPLES = {
    "sbcs": "Grüße aus Zürich, ¿qué tal? 123\n",
    "dbcs": "日本語のテキスト、ｶﾀｶﾅ and ASCII ～\n",
    "mbcs": "日本語のテキスト、ｶﾀｶﾅ and ASCII 丂\n",
    "sosi": "ＥＢＣＤＩＣ漢字 mixed カナ text 123\n",
}


def random_cuts(rng, length):
    cuts = sorted(rng.sample(range(1, length), min(length - 1, rng.randint(1, 12)))) if length > 1 else []
    return list(zip([0] + cuts, cuts + [length]))


@pytest.mark.parametrize("kind", sorted(TABLE_OF_TYPE))
def test_split_anywhere_equals_whole(kind):
    codec = "dadeze:" + TABLE_OF_TYPE[kind]
    rng = random.Random(kind)
    base = SAMPLES[kind]
    for trial in range(150):
        text = "".join(rng.choice(base) for _ in range(rng.randint(1, 60)))
        whole = text.encode(codec)
        assert whole.decode(codec) == text
        encoder = codecs.getincrementalencoder(codec)()
        pieces = [encoder.encode(text[a:b]) for a, b in random_cuts(rng, len(text))]
        pieces.append(encoder.encode("", final=True))
        assert b"".join(pieces) == whole, (trial, text)

        decoder = codecs.getincrementaldecoder(codec)()
        out = []
        for a, b in random_cuts(rng, len(whole)):
            out.append(decoder.decode(whole[a:b]))
            if rng.random() < 0.3:
                # A state taken and restored on a new decoder goes on the same way.
                state = decoder.getstate()
                decoder = codecs.getincrementaldecoder(codec)()
                decoder.setstate(state)
        out.append(decoder.decode(b"", final=True))
        assert "".join(out) == text, (trial, whole)


def test_final_closes_the_shift_state():
    encoder = codecs.getincrementalencoder("dadeze:CP930")()
    opened = encoder.encode("漢")
    assert opened[:1] == b"\x0e" and len(opened) == 3
    assert encoder.getstate() == 1
    assert encoder.encode("字") == "字".encode("dadeze:CP930")[1:3]  # no second SO
    assert encoder.encode("", final=True) == b"\x0f"
    assert encoder.getstate() == 0
    assert encoder.encode("", final=True) == b""
    encoder.encode("漢")
    encoder.reset()
    assert encoder.encode("a", final=True) == "a".encode("dadeze:CP930")


def test_decoder_keeps_incomplete_input_until_final():
    decoder = codecs.getincrementaldecoder("dadeze:CP930")()
    assert decoder.decode(b"\x0e\x44") == ""
    assert decoder.getstate() == (b"\x44", 1)
    assert decoder.decode(b"\x5a\x0f") == b"\x0e\x44\x5a\x0f".decode("dadeze:CP930")
    decoder = codecs.getincrementaldecoder("dadeze:CP932")()
    assert decoder.decode(b"a\x93") == "a"
    with pytest.raises(UnicodeDecodeError) as e:
        decoder.decode(b"", final=True)
    assert (e.value.start, e.value.end) == (0, 1)
    # After a failed final call the decoder starts afresh.
    assert decoder.decode(b"b", final=True) == "b"


# The refused inputs of the codec tests that are short enough to cut at every position.
SHORT_ERRORS = [case for case in DECODE_ERRORS if len(case[1]) < 64]


@pytest.mark.parametrize("errors", ["replace", "ignore"])
@pytest.mark.parametrize("codec, data, start, end, reason, replaced", SHORT_ERRORS)
def test_refused_input_split_anywhere_equals_whole(codec, data, start, end, reason, replaced, errors):
    whole = data.decode(codec, errors)
    for cut in range(len(data) + 1):
        decoder = codecs.getincrementaldecoder(codec)(errors)
        assert decoder.decode(data[:cut]) + decoder.decode(data[cut:], final=True) == whole, cut
    decoder = codecs.getincrementaldecoder(codec)(errors)
    pieces = [decoder.decode(data[i:i + 1]) for i in range(len(data))]
    assert "".join(pieces) + decoder.decode(b"", final=True) == whole


@pytest.mark.parametrize("codec, data, start, end, reason, replaced", SHORT_ERRORS)
def test_strict_split_anywhere_refuses_the_same_bytes(codec, data, start, end, reason, replaced):
    for cut in range(len(data) + 1):
        decoder = codecs.getincrementaldecoder(codec)()
        try:
            decoder.decode(data[:cut])
        except UnicodeDecodeError as first:
            offset, error = 0, first
        else:
            # The second call's input starts with what the decoder kept.
            offset = cut - len(decoder.getstate()[0])
            with pytest.raises(UnicodeDecodeError) as second:
                decoder.decode(data[cut:], final=True)
            error = second.value
        assert (offset + error.start, offset + error.end) == (start, end), cut
        assert reason in error.reason
