'use strict';
// decodeAsync and encodeAsync: the same as the synchronous calls, on the thread pool.
const test = require('node:test');
const assert = require('node:assert/strict');
const { dadeze, hex } = require('./helpers.js');

const text = 'A日本B ﾃｽﾄ 漢字\n'.repeat(300000);  // about 4 MiB in CP930

test('asynchronous conversions equal the synchronous ones', async () => {
  for (const table of ['CP930', 'EUC-JP', 'CP037']) {
    const bytes = dadeze.encode(text, table);
    assert.deepEqual(await dadeze.encodeAsync(text, table), bytes, table);
    assert.equal(await dadeze.decodeAsync(bytes, table), dadeze.decode(bytes, table), table);
  }
  assert.equal(await dadeze.decodeAsync(hex('61 81 0A'), 'CP932'), 'a\ufffd\n', 'a short input');
});

test('the event loop runs while a long conversion is under way', async () => {
  const bytes = dadeze.encode(text, 'CP930');
  let turns = 0;
  const timer = setInterval(() => { ++turns; }, 0);
  const [decoded, encoded] = await Promise.all([dadeze.decodeAsync(bytes, 'CP930'), dadeze.encodeAsync(text, 'CP930')]);
  clearInterval(timer);
  assert.equal(decoded, text);
  assert.deepEqual(encoded, bytes);
  assert.ok(turns > 0, 'timers ran meanwhile');
});

test('asynchronous errors reject with the stream offset', async () => {
  const bytes = Buffer.concat([dadeze.encode(text, 'CP932'), hex('81 0A')]);
  await assert.rejects(dadeze.decodeAsync(bytes, 'CP932', { fatal: true }), { name: 'TypeError', offset: bytes.length - 2 });
  const latin = 'Hello ¢ world\n'.repeat(300000);
  await assert.rejects(dadeze.encodeAsync(`${latin}€`, 'CP037', { fatal: true }), { name: 'TypeError', offset: latin.length });
  await assert.rejects(dadeze.decodeAsync(bytes, 'no-such-set'), RangeError);
});
