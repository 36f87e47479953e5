// dadeze's Node.js package against iconv-lite, side by side in one run: decode and encode of
// windows-1252, Shift_JIS, EUC-JP, GBK and Big5 text at 100 bytes, 64 KiB and 16 MiB per call.
//
//   (cd node/test/iconv-lite-app && npm ci)      # iconv-lite, pinned
//   LOCPATH=build/tables node bench/node_codecs.mjs [build]
//
// Prints MB/s of encoded bytes per call size and the ratio dadeze / iconv-lite. Both are checked
// once, outside the timing, to give the same text and bytes.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.join(here, '..');
const build = path.resolve(process.argv[2] ?? path.join(root, 'build'));
const require = createRequire(import.meta.url);
const dadeze = require(process.env.DADEZE_NODE_PACKAGE ?? path.join(build, 'node', 'dadeze'));
const iconvRequire = createRequire(path.join(root, 'node', 'test', 'iconv-lite-app', 'package.json'));
const iconvModule = iconvRequire('iconv-lite');
const iconv = iconvModule.default ?? iconvModule;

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

// Calls per second over at least `seconds`, best of three rounds.
function rate(fn, seconds) {
  let best = 0;
  for (let round = 0; round < 3; ++round) {
    let calls = 0;
    const start = process.hrtime.bigint();
    let elapsed = 0;
    do {
      for (let i = 0; i < 16; ++i) fn();
      calls += 16;
      elapsed = Number(process.hrtime.bigint() - start) / 1e9;
    } while (elapsed < seconds);
    best = Math.max(best, calls / elapsed);
  }
  return best;
}

function rateBig(fn) {
  let best = Infinity;
  for (let round = 0; round < 5; ++round) {
    const start = process.hrtime.bigint();
    fn();
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9);
  }
  return 1 / best;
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
    const measure = size.bytes > 1 << 20 ? rateBig : (fn) => rate(fn, 0.25);
    for (const [direction, mine, theirs] of [
      ['decode', () => dadeze.decode(bytes, sample.dadeze), () => iconv.decode(bytes, sample.label)],
      ['encode', () => dadeze.encode(text, sample.dadeze), () => iconv.encode(text, sample.label)],
    ]) {
      const a = measure(mine) * bytes.length / 1e6;
      const b = measure(theirs) * bytes.length / 1e6;
      rows.push({ set: sample.label, size: size.name, direction, dadeze: a, iconv: b });
      console.log(`${sample.label.padEnd(13)} ${size.name.padEnd(7)} ${direction}  dadeze ${a.toFixed(1).padStart(8)} MB/s` +
                  `  iconv-lite ${b.toFixed(1).padStart(8)} MB/s  ratio ${(a / b).toFixed(2)}`);
    }
  }
}
// The Node-API call itself: a 100-byte decode and encode, ns per call.
const small = iconv.encode(textOf(samples[0], 100), 'windows-1252');
const ns = (fn) => 1e9 / rate(fn, 0.25);
console.log(`per call at 100 B (windows-1252): dadeze decode ${ns(() => dadeze.decode(small, 'windows-1252')).toFixed(0)} ns, ` +
            `iconv-lite ${ns(() => iconv.decode(small, 'windows-1252')).toFixed(0)} ns`);
const slowest = rows.filter((r) => r.size !== '100 B').reduce((a, r) => (r.dadeze / r.iconv < a.dadeze / a.iconv ? r : a));
console.log(`lowest ratio at 64 KiB and above: ${(slowest.dadeze / slowest.iconv).toFixed(2)} (${slowest.set} ${slowest.size} ${slowest.direction})`);
