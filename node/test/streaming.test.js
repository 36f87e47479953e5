'use strict';
// Decoders, encoders and streams: any chunking gives the whole conversion, shift state and
// incomplete characters carried between chunks.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Readable } = require('node:stream');
const { pipeline } = require('node:stream/promises');
const { dadeze, random, pieces, hex } = require('./helpers.js');

// Text for each table type with damage in it, so that refusals fall on chunk edges too.
const inputs = [
  { table: 'CP037', bytes: Buffer.concat([dadeze.encode('Hello ¢ world\n', 'CP037'), hex('FF'), dadeze.encode('end', 'CP037')]) },
  { table: 'CP932', bytes: Buffer.concat([dadeze.encode('日本語 abc ｶﾅ\n', 'CP932'), hex('81 0A 85 40 A0'), dadeze.encode('続き', 'CP932')]) },
  { table: 'EUC-JP', bytes: Buffer.concat([dadeze.encode('漢字 ｱｲ 丂 x', 'EUC-JP'), hex('FF 8F A1 A1 41')]) },
  { table: 'CP930', bytes: hex('C1 0E 45 62 45 0F C1 C2 C3 25 C4 0F 0E 45 62 0E 45 66 0F C5 25') },
];

test('decoders: random chunks give the whole conversion', async (t) => {
  for (const { table, bytes } of inputs) {
    await t.test(table, () => {
      const whole = dadeze.decode(bytes, table);
      for (let seed = 1; seed <= 40; ++seed) {
        const decoder = dadeze.getDecoder(table);
        const next = random(seed);
        let text = '';
        for (const piece of pieces(bytes, next, 5)) text += decoder.write(piece);
        text += decoder.end();
        assert.equal(text, whole, `seed ${seed}`);
      }
    });
  }
});

test('encoders: random chunks give the whole conversion, a surrogate pair split included', async (t) => {
  const texts = { CP037: 'ab😀c€d', CP932: '日本😀語€x', 'EUC-JP': 'かな😀漢字', CP930: 'A日本😀BC漢\nD' };
  for (const [table, text] of Object.entries(texts)) {
    await t.test(table, () => {
      const whole = dadeze.encode(text, table);
      for (let seed = 1; seed <= 40; ++seed) {
        const encoder = dadeze.getEncoder(table);
        const out = pieces(text, random(seed), 3).map((piece) => encoder.write(piece));
        out.push(encoder.end());
        assert.deepEqual(Buffer.concat(out), whole, `seed ${seed}`);
      }
    });
  }
});

test('a stateful encoder stays in double-byte mode between writes', () => {
  const encoder = dadeze.getEncoder('CP930');
  assert.deepEqual(encoder.write('日'), hex('0E 45 62'));
  assert.deepEqual(encoder.write('本'), hex('45 66'));
  assert.deepEqual(encoder.end(), hex('0F'));
  assert.deepEqual(encoder.end('A'), hex('C1'), 'a new text after end() starts in single-byte mode');
});

test('decodeStream and encodeStream equal the whole conversion', async (t) => {
  for (const { table, bytes } of inputs) {
    await t.test(table, async () => {
      const next = random(7);
      let text = '';
      await pipeline(Readable.from(pieces(bytes, next, 4)), dadeze.decodeStream(table), async (source) => {
        for await (const piece of source) text += piece;
      });
      assert.equal(text, dadeze.decode(bytes, table));
      const out = [];
      await pipeline(Readable.from(pieces(text, next, 4)), dadeze.encodeStream(table), async (source) => {
        for await (const piece of source) out.push(piece);
      });
      assert.deepEqual(Buffer.concat(out), dadeze.encode(text, table));
    });
  }
});

test('a long chunk is converted in pieces, letting the event loop run', async () => {
  const text = 'A日本B漢字\n'.repeat(200000);
  const bytes = dadeze.encode(text, 'CP930');
  const stream = dadeze.decodeStream('CP930');
  let turns = 0;
  const timer = setInterval(() => { ++turns; }, 0);
  const decoded = await new Promise((resolve, reject) => {
    stream.collect((error, all) => (error ? reject(error) : resolve(all)));
    stream.end(bytes);
  });
  clearInterval(timer);
  assert.equal(decoded, text);
  assert.ok(turns > 0, 'timers ran while the stream converted');
});

test('fatal streams fail with the byte offset in the stream', async () => {
  const decoder = dadeze.getDecoder('CP932', { fatal: true });
  assert.equal(decoder.write(hex('41 42')), 'AB');
  assert.throws(() => decoder.write(hex('43 81 0A')), { name: 'TypeError', offset: 3 });
  const stream = dadeze.decodeStream('CP932', { fatal: true });
  const failure = new Promise((resolve) => stream.on('error', resolve));
  stream.resume();
  stream.write(hex('41'));
  stream.end(hex('82'));
  const error = await failure;
  assert.equal(error.name, 'TypeError');
  assert.equal(error.reason, 'incomplete');
  assert.equal(error.offset, 1);
});
