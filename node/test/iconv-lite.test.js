'use strict';
// An iconv-lite program (iconv-lite from the npm registry, pinned by the committed lock file)
// takes dadeze's tables with one call and converts as dadeze does.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { dadeze, packageDir } = require('./helpers.js');

// The program in a temporary project: the npm cache first, then the registry.
function installApp() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dadeze-iconv-lite-'));
  for (const file of ['package.json', 'package-lock.json', 'app.mjs']) {
    fs.copyFileSync(path.join(__dirname, 'iconv-lite-app', file), path.join(dir, file));
  }
  const npm = (...args) => spawnSync('npm', ['ci', '--no-audit', '--no-fund', ...args], { cwd: dir, encoding: 'utf8' });
  let done = npm('--offline');
  if (done.status !== 0) done = npm();
  if (done.error || done.status !== 0) return { dir, problem: `npm ci failed: ${done.error ?? done.stderr}` };
  fs.symlinkSync(packageDir, path.join(dir, 'node_modules', 'dadeze'), 'dir');
  return { dir };
}

test('iconv-lite converts with dadeze tables after one call', async (t) => {
  const { dir, problem } = installApp();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  if (problem) {
    if (process.env.CI) assert.fail(problem);
    return t.skip(`iconv-lite cannot be installed here (${problem.split('\n')[0]})`);
  }
  const result = JSON.parse(execFileSync(process.execPath, ['app.mjs'], { cwd: dir, encoding: 'utf8' }));
  const damaged = Buffer.from('c10e4562450fc1c2c325c4c525', 'hex');
  assert.ok(result.added > 500, `labels added: ${result.added}`);
  assert.equal(result.decoded, dadeze.decode(damaged, 'CP930'));
  assert.equal(result.decoded, 'A日\ufffdABC\nDE\n');
  assert.deepEqual(result.spellings, [result.decoded, result.decoded, result.decoded]);
  assert.equal(result.encoded, dadeze.encode('A日本B', 'CP930').toString('hex'));
  assert.equal(result.replaced, 'A日?ABC\nDE\n', 'defaultCharUnicode');
  assert.equal(result.byte, '816f82', 'defaultCharByte');
  assert.equal(result.table, dadeze.encode('a€b', 'CP037').toString('hex'), "the table's own substitution");
  assert.equal(result.handler, dadeze.encode('a1b3', 'CP037').toString('hex'), 'invalidCharHandler, code-point indexes');
  assert.match(result.fatal, /^TypeError: .*CP930 input at byte offset 4 \(byte 45\)/);
  assert.ok(result.own.every((name) => !name.startsWith('dadeze')), `iconv-lite keeps its own: ${result.own}`);
  assert.equal(result.stream, '日本語\nテスト\n');
});

test('labels: iconv-lite spelling, the name index folding, no clashes', () => {
  const { definitions, canonical } = require(path.join(packageDir, 'iconv-lite.js'));
  const defs = definitions();
  assert.equal(defs.cp930.name, 'dadeze CP930');
  assert.equal(defs.ibm930, 'cp930', 'an alias points at its table');
  assert.equal(defs.cp37, 'cp037');
  assert.equal(canonical(' ISO_646.IRV:1991 '), 'iso646irv');
  const prefixed = definitions(undefined, { prefix: 'dadeze-' });
  assert.equal(prefixed.dadezecp932.name, 'dadeze CP932');
  assert.ok(Object.keys(prefixed).every((key) => key.startsWith('dadeze')));
  // Taken labels stay out unless replaced.
  const fake = { addEncoding() {}, getEncodings() {}, encodings: { cp930: {} } };
  assert.equal(definitions(fake).cp930, undefined);
  assert.equal(definitions(fake, { replace: true }).cp930.name, 'dadeze CP930');
});
