'use strict';
// fatal: TypeErrors that name the offset and the bytes (or the character); bad arguments.
const test = require('node:test');
const assert = require('node:assert/strict');
const { dadeze, hex } = require('./helpers.js');

const refusals = [
  { table: 'CP932', bytes: '61 62 63 81 0A', offset: 3, refused: '81', reason: 'character', says: 'invalid or unmappable CP932 input at byte offset 3 (byte 81)' },
  { table: 'CP932', bytes: '41 85 40', offset: 1, refused: '8540', reason: 'character', says: '(bytes 85 40)' },
  { table: 'CP930', bytes: 'C1 0F', offset: 1, refused: '0f', reason: 'shift', says: 'SI in single-byte mode of CP930' },
  { table: 'CP930', bytes: '0E 45 62 0E', offset: 3, refused: '0e', reason: 'shift', says: 'SO in double-byte mode' },
  { table: 'EUC-JP', bytes: '41 FF 42', offset: 1, refused: 'ff', reason: 'no-character', says: 'a byte that starts no character of EUC-JP' },
  { table: 'EUC-JP', bytes: '41 42 8F A1 42', offset: 2, refused: '8f', reason: 'character', says: 'byte offset 2' },
  { table: 'EUC-JP', bytes: '41 42 A1', offset: 2, refused: 'a1', reason: 'incomplete', says: 'cut off' },
  { table: 'CP932', bytes: '41 42 43 82', offset: 3, refused: '82', reason: 'incomplete', says: 'cut off by the end of the input' },
];

test('fatal decoding names the offset and the bytes', async (t) => {
  for (const c of refusals) {
    await t.test(`${c.table} ${c.bytes}`, () => {
      assert.throws(() => dadeze.decode(hex(c.bytes), c.table, { fatal: true }), (error) => {
        assert.equal(error.name, 'TypeError');
        assert.equal(error.offset, c.offset);
        assert.equal(error.bytes.toString('hex'), c.refused);
        assert.equal(error.reason, c.reason);
        assert.ok(error.message.includes(c.says), error.message);
        return true;
      });
    });
  }
});

test('after a fatal error the converters start afresh', () => {
  assert.throws(() => dadeze.decode(hex('0E 45 62 0E'), 'CP930', { fatal: true }), TypeError);
  assert.equal(dadeze.decode(hex('C1'), 'CP930', { fatal: true }), 'A', 'single-byte mode again');
  assert.throws(() => dadeze.encode('日€', 'CP930', { fatal: true }), TypeError);
  assert.deepEqual(dadeze.encode('A', 'CP930', { fatal: true }), hex('C1'));
});

test('fatal encoding names the character and its offset', () => {
  for (const [text, table, offset, codePoint] of [['ab€', 'CP037', 2, 0x20ac], ['a😀b', 'CP932', 1, 0x1f600],
                                                  ['日本\ud800', 'CP930', 2, 0xd800], ['x😀y€', 'CP037', 1, 0x1f600]]) {
    assert.throws(() => dadeze.encode(text, table, { fatal: true }), (error) => {
      assert.equal(error.name, 'TypeError');
      assert.equal(error.offset, offset, text);
      assert.equal(error.codePoint, codePoint, text);
      assert.ok(error.message.includes(`at character offset ${offset}`), error.message);
      return true;
    });
  }
  const encoder = dadeze.getEncoder('CP037', { fatal: true });
  encoder.write('abc\ud83d');
  assert.throws(() => encoder.end('\ude00'), { offset: 3, codePoint: 0x1f600 });
});

test('bad names and arguments', () => {
  for (const name of ['cp\u0000930', 'CP930@sub\u0000=no']) {
    assert.throws(() => dadeze.decode(hex('41'), name), TypeError, JSON.stringify(name));
    assert.throws(() => dadeze.encodingExists(name), TypeError);
  }
  assert.throws(() => dadeze.decode(hex('41'), 'CP932', { defaultCharUnicode: 'a\u0000' }), TypeError);
  assert.throws(() => dadeze.decode(hex('41'), 'no-such-set'), { name: 'RangeError', code: 'DADEZE_UNKNOWN_ENCODING' });
  assert.throws(() => dadeze.decode('41', 'CP932'), TypeError);
  assert.throws(() => dadeze.encode(Buffer.from('a'), 'CP932'), TypeError);
  assert.throws(() => dadeze.encode('a', 'CP932', { defaultCharByte: 256 }), TypeError);
  assert.throws(() => dadeze.encode('a', 'CP932@no-such=modifier'), { code: 'DADEZE_BAD_MODIFIERS' });
  assert.equal(dadeze.decode(new Uint16Array([0x4241]).buffer, 'CP932'), 'AB');
});
