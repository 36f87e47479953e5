'use strict';
// Long conversions: a decoded text of a megabyte or more is a string over the addon's own block
// (one byte a character when it is all Latin-1), and such blocks are reused once V8 lets them go.
const test = require('node:test');
const assert = require('node:assert/strict');
const { dadeze, tool } = require('./helpers.js');

const MIB = 1024 * 1024;

test('long decodes equal the tool, Latin-1 and wider text', () => {
  const latin = 'Caf\u00e9 na\u00efve fa\u00e7ade 0123456789 \u00c6r\u00f8\n'.repeat(MIB / 16);
  const wide = 'Caf\u00e9 \u201cd\u00e9j\u00e0 vu\u201d \u2014 12,50 \u20ac\n'.repeat(MIB / 16);
  for (const text of [latin, wide, `${latin}\u20ac`, `\u20ac${latin}`]) {
    const bytes = dadeze.encode(text, 'CP1252');
    assert.deepEqual(bytes, tool('UTF-8', 'CP1252', Buffer.from(text)));
    assert.equal(dadeze.decode(bytes, 'CP1252'), text);
  }
  const japanese = 'ASCII 漢字かな ｱｲｳ 丂\n'.repeat(MIB / 16);
  const bytes = dadeze.encode(japanese, 'EUC-JP');
  assert.equal(dadeze.decode(bytes, 'EUC-JP'), tool('EUC-JP', 'UTF-8', bytes).toString());
  assert.equal(dadeze.decode(bytes, 'EUC-JP'), japanese);
});

test('a long decoded text stays whole while later long decodes reuse blocks', () => {
  const first = 'first \u201ctext\u201d\n'.repeat(MIB / 8);
  const other = 'other \u2018text\u2019\n'.repeat(MIB / 8);
  const latin = 'latin text \u00e9\n'.repeat(MIB / 8);
  const kept = dadeze.decode(dadeze.encode(first, 'CP1252'), 'CP1252');
  const keptLatin = dadeze.decode(dadeze.encode(latin, 'CP1252'), 'CP1252');
  const otherBytes = dadeze.encode(other, 'CP1252');
  for (let i = 0; i < 40; ++i) assert.equal(dadeze.decode(otherBytes, 'CP1252').length, other.length);
  if (global.gc) global.gc();
  for (let i = 0; i < 8; ++i) dadeze.decode(otherBytes, 'CP1252');
  assert.equal(kept, first);
  assert.equal(keptLatin, latin);
  // Strings over the block behave as any other: slices, concatenation, comparison, JSON.
  assert.equal(kept.slice(6, 12), '\u201ctext\u201d'.slice(0, 6));
  assert.equal(JSON.parse(JSON.stringify(kept + keptLatin)), first + latin);
});

test('long decodes through a decoder, asynchronously and with replacements', async () => {
  const text = 'a\u20acb\u00e9'.repeat(MIB / 2);
  const bytes = dadeze.encode(text, 'CP1252');
  assert.equal(await dadeze.decodeAsync(bytes, 'CP1252'), text);
  const decoder = dadeze.getDecoder('CP1252');
  assert.equal(decoder.write(bytes) + decoder.end(), text);
  // 0x81 has no character in CP1252: each one is a U+FFFD of its own.
  const damaged = Buffer.alloc(2 * MIB, 0x81);
  const replaced = dadeze.decode(damaged, 'CP1252');
  assert.equal(replaced.length, 2 * MIB);
  assert.equal(replaced, '\ufffd'.repeat(2 * MIB));
});

test('long encodes equal the tool and their Buffers are independent', () => {
  const text = 'abc 日本語テキスト ｶﾀｶﾅ ①\n'.repeat(MIB / 8);
  const expected = tool('UTF-8', 'CP932', Buffer.from(text));
  const first = dadeze.encode(text, 'CP932');
  const second = dadeze.encode(text, 'CP932');
  assert.deepEqual(first, expected);
  second.fill(0);
  assert.deepEqual(first, expected);
  assert.deepEqual(dadeze.encode(`${text}😀`, 'CP932').subarray(0, expected.length), expected);
});

test('long single-byte encodes, written into their Buffer, with pairs, bytes and fatal errors', () => {
  const text = 'Caf\u00e9 \u201cd\u00e9j\u00e0 vu\u201d \u2014 12,50 \u20ac\n'.repeat(MIB / 16);
  assert.deepEqual(dadeze.encode(text, 'CP1252'), tool('UTF-8', 'CP1252', Buffer.from(text)));
  // A pair of surrogates is one character: the output is shorter than the text.
  const paired = `${text}\u{1F600}${text}`;
  const bytes = dadeze.encode(paired, 'CP1252');
  assert.equal(bytes.length, paired.length - 1);
  assert.deepEqual(bytes, tool('UTF-8', 'CP1252', Buffer.from(paired)));
  const foreign = `${text}\u65e5\u672c`;
  const withByte = dadeze.encode(foreign, 'CP1252', { defaultCharByte: 0x3f });
  assert.deepEqual(withByte, Buffer.concat([dadeze.encode(text, 'CP1252'), Buffer.from('??')]));
  assert.throws(() => dadeze.encode(foreign, 'CP1252', { fatal: true }),
                (error) => error.offset === text.length && error.codePoint === 0x65e5);
  assert.deepEqual(dadeze.encode(text, 'CP1252'), tool('UTF-8', 'CP1252', Buffer.from(text)));
});
