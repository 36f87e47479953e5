// An existing iconv-lite program: one call adds dadeze's tables, then iconv-lite's own API.
// Prints what it converted as JSON for the test to check.
import iconv from 'iconv-lite';
import { createRequire } from 'node:module';
import { Readable } from 'node:stream';

const require = createRequire(import.meta.url);
const added = require('dadeze/iconv-lite').register(iconv);

const damaged = Buffer.from('c10e4562450fc1c2c325c4c525', 'hex');
const result = { added };
result.decoded = iconv.decode(damaged, 'cp930');
result.spellings = ['IBM-930', 'Cp930', 'ibm930'].map((name) => iconv.decode(damaged, name));
result.encoded = iconv.encode('A日本B', 'cp930').toString('hex');
result.replaced = iconv.decode(damaged, 'cp930', { defaultCharUnicode: '?' });
result.byte = iconv.encode('a€b', 'cp037', { defaultCharByte: 0x6f }).toString('hex');
result.table = iconv.encode('a€b', 'cp037').toString('hex');
result.handler = iconv.encode('a€b😀', 'cp037', { invalidCharHandler: (char, index) => `${index}` }).toString('hex');
try {
  iconv.decode(damaged, 'cp930', { fatal: true });
} catch (error) {
  result.fatal = `${error.name}: ${error.message}`;
}
result.own = ['shiftjis', 'cp932', 'windows1252', 'eucjp'].map((name) => iconv.getCodec(name).constructor.name);
const stream = Readable.from([...iconv.encode('日本語\nテスト\n', 'cp939')].map((byte) => Buffer.from([byte])));
result.stream = await new Promise((resolve, reject) => {
  stream.pipe(iconv.decodeStream('cp939')).collect((error, text) => (error ? reject(error) : resolve(text)));
});
console.log(JSON.stringify(result));
