'use strict';
// Whole conversions of each table type against `dadeze convert`, names through the name index,
// and damaged input recovered as the tool recovers it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { dadeze, tool, hex } = require('./helpers.js');

// One table of each type, with text it holds whole and text it does not.
const tables = [
  { name: 'CP037', type: 'sbcs', text: 'Hello, world! ¢¬ 0123 {[]}\n', foreign: 'A日€😀B' },
  { name: 'CP932', type: 'dbcs', text: 'abc 日本語テキスト ｶﾀｶﾅ ①\n', foreign: 'x한😀y' },
  { name: 'EUC-JP', type: 'mbcs', text: 'ASCII 漢字かな ｱｲｳ 丂\n', foreign: 'x한😀y' },
  { name: 'CP930', type: 'sosi', text: 'A日本B ﾃｽﾄ\nC漢字D\n', foreign: '日€😀x' },
];

test('round trips equal the tool, for every table type', async (t) => {
  for (const table of tables) {
    await t.test(table.name, () => {
      assert.equal(dadeze.lookup(table.name).type, table.type);
      for (const text of [table.text, table.foreign, '']) {
        const bytes = dadeze.encode(text, table.name);
        assert.deepEqual(bytes, tool('UTF-8', table.name, Buffer.from(text)), `encode ${JSON.stringify(text)}`);
        assert.equal(dadeze.decode(bytes, table.name), tool(table.name, 'UTF-8', bytes).toString(),
                     `decode of ${bytes.toString('hex')}`);
      }
      assert.equal(dadeze.decode(dadeze.encode(table.text, table.name), table.name), table.text);
    });
  }
});

test('spellings of a name open one table', () => {
  const bytes = dadeze.encode('A日本B', 'CP930');
  for (const name of ['cp930', 'IBM-930', 'Cp930', 'ibm930', 'CP-930']) {
    assert.deepEqual(dadeze.encode('A日本B', name), bytes, name);
    assert.equal(dadeze.encodingExists(name), true, name);
  }
  assert.equal(dadeze.lookup('cp37').table, 'CP037');
  assert.equal(dadeze.encodingExists('no-such-set'), false);
  assert.equal(dadeze.encodingExists(930), false);
});

// Damaged input: each case as `dadeze convert -s` reads it.
const damaged = [
  { table: 'CP932', bytes: '61 62 63 81 0A 64 65 66 0A', text: 'abc\ufffd\ndef\n', why: 'a stray lead byte keeps the line feed' },
  { table: 'CP930', bytes: 'C1 0E 45 62 45 0F C1 C2 C3 25 C4 C5 25', text: 'A日\ufffdABC\nDE\n', why: 'an odd double-byte run still ends at SI' },
  { table: 'EUC-JP', bytes: '41 FF 42', text: 'A\ufffdB', why: 'a byte that starts no character' },
  { table: 'CP930', bytes: 'C1 0F C2 0E 45 62 0E 45 62 0F', text: 'AB日日', why: 'a redundant SI and SO are dropped' },
  { table: 'CP932', bytes: '41 85 40 42', text: 'A\ufffdB', why: 'a pair that maps to nothing is one character' },
  { table: 'CP932', bytes: '41 A0 40', text: 'A\ufffd@', why: 'a byte that starts no character, the next read anew' },
  { table: 'CP037', bytes: 'C1 FF C2', text: null, why: 'a single-byte table' },
];

test('damaged input is recovered as the tool recovers it', async (t) => {
  for (const c of damaged) {
    await t.test(`${c.table}: ${c.why}`, () => {
      const bytes = hex(c.bytes);
      const expected = tool(c.table, 'UTF-8', bytes).toString();
      if (c.text !== null) assert.equal(expected, c.text, 'the tool itself');
      assert.equal(dadeze.decode(bytes, c.table), expected);
    });
  }
});

// The tool stops before a character cut off at the end; the package replaces it, once.
test('a character cut off at the very end becomes one U+FFFD', () => {
  for (const [table, bytes] of [['CP932', '41 81'], ['EUC-JP', '41 8F A1'], ['EUC-JP', '41 A1'], ['CP930', 'C1 0E 45']]) {
    let before;
    assert.throws(() => tool(table, 'UTF-8', hex(bytes)), (error) => { before = error.stdout.toString(); return true; });
    assert.equal(dadeze.decode(hex(bytes), table), `${before}\ufffd`, `${table} ${bytes}`);
  }
});

test('characters beyond U+FFFF are unconvertible at their own position', () => {
  const sub = dadeze.encode('\u00a4', 'CP932');  // a character CP932 lacks: its substitution
  assert.deepEqual(dadeze.encode('a😀b', 'CP932'), Buffer.concat([Buffer.from('a'), sub, Buffer.from('b')]));
  assert.deepEqual(dadeze.encode('😀😀', 'CP037'), dadeze.encode('\u20ac\u20ac', 'CP037'));
  // A lone surrogate is one unconvertible unit too.
  assert.deepEqual(dadeze.encode('a\ud800b', 'CP037'), dadeze.encode('a\u20acb', 'CP037'));
});

test('iconv-lite options: replacement text and byte', () => {
  assert.equal(dadeze.decode(hex('61 81 0A'), 'CP932', { defaultCharUnicode: '<?>' }), 'a<?>\n');
  assert.equal(dadeze.decode(hex('61 81 0A'), 'CP932', { defaultCharUnicode: '' }), 'a\n');
  assert.deepEqual(dadeze.encode('a€b', 'CP037', { defaultCharByte: 0x6f }), hex('81 6F 82'));
  // In a stateful table the byte is written in single-byte mode.
  assert.deepEqual(dadeze.encode('日€', 'CP930', { defaultCharByte: 0x6f }), hex('0E 45 62 0F 6F'));
});

test('codeSets() gives what dadeze list --json gives', () => {
  const listed = JSON.parse(require('node:child_process').execFileSync(process.env.DADEZE_TOOL, ['list', '--json']));
  delete listed.unicode_forms;  // converted by the tool itself, not by tables
  assert.deepEqual(dadeze.codeSets(), listed);
});

test('NAME,swaplfnl exchanges NL and LF as the tool does', () => {
  const ebcdic = Buffer.from([0xc1, 0x15, 0xc2, 0x15]);
  assert.equal(dadeze.decode(ebcdic, 'CP1047,swaplfnl'), 'A\nB\n');
  assert.deepEqual(dadeze.encode('A\nB\n', 'cp1047,SWAPLFNL'), ebcdic);
  assert.deepEqual(dadeze.encode('A\nB\n', 'CP1047,swaplfnl'), tool('UTF-8', 'CP1047,swaplfnl', Buffer.from('A\nB\n')));
  assert.equal(dadeze.decode(ebcdic, 'CP1047'), 'A\x85B\x85');
  // Streaming decoders and encoders carry it too.
  const decoder = dadeze.getDecoder('CP1047,swaplfnl');
  assert.equal(decoder.write(ebcdic.subarray(0, 3)) + decoder.end(ebcdic.subarray(3)), 'A\nB\n');
  const encoder = dadeze.getEncoder('CP1047,swaplfnl');
  assert.deepEqual(Buffer.concat([encoder.write('A\n'), encoder.end('B\n')]), ebcdic);
  assert.equal(dadeze.encodingExists('CP1047,swaplfnl'), true);
  assert.equal(dadeze.lookup('CP1047,swaplfnl').swaplfnl, true);
  assert.throws(() => dadeze.decode(ebcdic, 'CP932,swaplfnl'), /swaplfnl applies to tables/);
  assert.equal(dadeze.encodingExists('CP932,swaplfnl'), false);
});
