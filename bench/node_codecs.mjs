// dadeze's Node.js package against iconv-lite, side by side in one run: decode and encode of
// windows-1252, Shift_JIS, EUC-JP, GBK and Big5 text at 100 bytes, 64 KiB and 16 MiB per call.
//
//   (cd node/test/iconv-lite-app && npm ci)      # iconv-lite, pinned
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DDADEZE_TESTS=OFF
//   cmake --build build-release
//   LOCPATH=build-release/tables node bench/node_codecs.mjs build-release [--floors]
//
// Prints MB/s of encoded bytes per call size and the ratio dadeze / iconv-lite, with the build
// type of the tree measured (compare Release with Release). Both are checked once, outside the
// timing, to give the same text and bytes. The rounds of the two (and of DADEZE_NODE_BASELINE, a
// second package directory such as an older build's, when set) alternate, so that a busy
// machine slows them alike; each figure is the best round. --floors adds what V8 itself costs per
// call at that size: a string made from the decoded text's UTF-16 (Buffer toString('utf16le'))
// and the UTF-16 of the text copied out of its string (Buffer.from(text, 'utf16le')).
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.join(here, '..');
const args = process.argv.slice(2);
const floors = args.includes('--floors');
const build = path.resolve(args.find((a) => !a.startsWith('--')) ?? path.join(root, 'build'));
const require = createRequire(import.meta.url);
const dadeze = require(process.env.DADEZE_NODE_PACKAGE ?? path.join(build, 'node', 'dadeze'));
const baseline = process.env.DADEZE_NODE_BASELINE ? require(path.resolve(process.env.DADEZE_NODE_BASELINE)) : null;
const iconvRequire = createRequire(path.join(root, 'node', 'test', 'iconv-lite-app', 'package.json'));
const iconvModule = iconvRequire('iconv-lite');
const iconv = iconvModule.default ?? iconvModule;

function buildType() {
  try {
    const cache = fs.readFileSync(path.join(build, 'CMakeCache.txt'), 'utf8');
    return /^CMAKE_BUILD_TYPE:\w+=(.*)$/m.exec(cache)?.[1] || 'unknown';
  } catch {
    return 'unknown';
  }
}
console.log(`build ${build} (${buildType()}), node ${process.version}, iconv-lite ${iconvRequire('iconv-lite/package.json').version}`);

// Text of each set: words of its script with ASCII between them, as in real documents.
const samples = [
  { label: 'windows-1252', dadeze: 'windows-1252', text: 'Café “déjà vu” — naïve façade, Smørrebrød at 12,50 €; Ærø, São Paulo. ' },
  { label: 'Shift_JIS', dadeze: 'Shift_JIS', text: '日本語のテキストです。漢字とかなカナ、ABC 123 を含みます。東京都渋谷区 ' },
  { label: 'EUC-JP', dadeze: 'EUC-JP', text: '日本語のテキストです。漢字とかなカナ、ABC 123 を含みます。東京都渋谷区 ' },
  { label: 'GBK', dadeze: 'GBK', text: '中文文本示例，包含汉字与标点。北京市海淀区 ABC 123 测试数据。' },
  { label: 'Big5', dadeze: 'Big5', text: '中文繁體範例，包含漢字與標點。臺北市大安區 ABC 123 測試資料。' },
];
const sizes = [{ name: '100 B', bytes: 100 }, { name: '64 KiB', bytes: 64 * 1024 }, { name: '16 MiB', bytes: 16 * 1024 * 1024 }];

// Text whose encoding is about `bytes` long.
function textOf(sample, bytes) {
  const unit = iconv.encode(sample.text, sample.label).length;
  const repeat = Math.max(1, Math.round(bytes / unit));
  let text = sample.text.repeat(Math.ceil(repeat));
  if (bytes < unit) {
    while (iconv.encode(text, sample.label).length > bytes) text = text.slice(0, -1);
  }
  return text;
}

// Calls per second of one round: at least `seconds` of calls (or one call, for long inputs).
function round(fn, seconds) {
  let calls = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  do {
    for (let i = 0; i < 16; ++i) fn();
    calls += 16;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  } while (elapsed < seconds);
  return calls / elapsed;
}

function once(fn) {
  const start = process.hrtime.bigint();
  fn();
  return 1e9 / Number(process.hrtime.bigint() - start);
}

// Best rate of each function over rounds that take turns.
function rates(fns, big) {
  const best = fns.map(() => 0);
  const rounds = big ? 7 : 5;
  for (let r = 0; r < rounds; ++r) {
    fns.forEach((fn, i) => {
      best[i] = Math.max(best[i], big ? once(fn) : round(fn, 0.15));
    });
  }
  return best;
}

const rows = [];
for (const sample of samples) {
  for (const size of sizes) {
    const text = textOf(sample, size.bytes);
    const bytes = iconv.encode(text, sample.label);
    const ours = dadeze.encode(text, sample.dadeze);
    if (!ours.equals(bytes) || dadeze.decode(bytes, sample.dadeze) !== iconv.decode(bytes, sample.label)) {
      throw new Error(`${sample.label}: dadeze and iconv-lite differ on the sample text`);
    }
    const big = size.bytes > 1 << 20;
    const units = Buffer.from(text, 'utf16le');
    for (const [direction, mine, theirs, before, floor] of [
      ['decode', () => dadeze.decode(bytes, sample.dadeze), () => iconv.decode(bytes, sample.label),
        baseline && (() => baseline.decode(bytes, sample.dadeze)), () => units.toString('utf16le')],
      ['encode', () => dadeze.encode(text, sample.dadeze), () => iconv.encode(text, sample.label),
        baseline && (() => baseline.encode(text, sample.dadeze)), () => Buffer.from(text, 'utf16le')],
    ]) {
      const fns = [mine, theirs];
      if (before) fns.push(before);
      if (floors) fns.push(floor);
      const measured = rates(fns, big).map((calls) => calls * bytes.length / 1e6);
      const [a, b] = measured;
      const row = { set: sample.label, size: size.name, direction, dadeze: a, iconv: b };
      let line = `${sample.label.padEnd(13)} ${size.name.padEnd(7)} ${direction}  dadeze ${a.toFixed(1).padStart(8)} MB/s` +
                 `  iconv-lite ${b.toFixed(1).padStart(8)} MB/s  ratio ${(a / b).toFixed(2)}`;
      if (before) {
        row.baseline = measured[2];
        line += `  baseline ${row.baseline.toFixed(1).padStart(8)} MB/s (${(a / row.baseline).toFixed(2)}x)`;
      }
      if (floors) {
        row.floor = measured[measured.length - 1];
        line += `  V8 alone ${(bytes.length / row.floor).toFixed(1)} us of ${(bytes.length / a).toFixed(1)}`;
      }
      rows.push(row);
      console.log(line);
    }
  }
}
// The Node-API call itself: a 100-byte decode and encode, ns per call.
const small = iconv.encode(textOf(samples[0], 100), 'windows-1252');
const smallText = textOf(samples[0], 100);
const ns = (fns) => rates(fns, false).map((calls) => (1e9 / calls).toFixed(0));
const [dd, di] = ns([() => dadeze.decode(small, 'windows-1252'), () => iconv.decode(small, 'windows-1252')]);
const [ed, ei] = ns([() => dadeze.encode(smallText, 'windows-1252'), () => iconv.encode(smallText, 'windows-1252')]);
console.log(`per call at 100 B (windows-1252): decode dadeze ${dd} ns, iconv-lite ${di} ns; encode dadeze ${ed} ns, iconv-lite ${ei} ns`);
const slowest = rows.filter((r) => r.size !== '100 B').reduce((a, r) => (r.dadeze / r.iconv < a.dadeze / a.iconv ? r : a));
console.log(`lowest ratio at 64 KiB and above: ${(slowest.dadeze / slowest.iconv).toFixed(2)} (${slowest.set} ${slowest.size} ${slowest.direction})`);
const shortest = rows.filter((r) => r.size === '100 B').reduce((a, r) => (r.dadeze / r.iconv < a.dadeze / a.iconv ? r : a));
console.log(`lowest ratio at 100 B: ${(shortest.dadeze / shortest.iconv).toFixed(2)} (${shortest.set} ${shortest.direction})`);
