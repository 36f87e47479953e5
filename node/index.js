'use strict';
// dadeze for Node.js: every table along the search path as an encoding. Names go through the
// host layer's name index ('cp930', 'IBM-930' and 'Cp930' open one table); a name is resolved
// once and its converters are kept, so a small call costs one addon call.
const { Transform } = require('node:stream');
const { markAsUntransferable } = require('node:worker_threads');
const native = require('./binding.js');

const FATAL = 1;
// Bytes or UTF-16 units that a stream converts at once before it lets the event loop run.
const STREAM_CHUNK = 64 * 1024;
// Bytes or UTF-16 units per thread-pool job of decodeAsync and encodeAsync; shorter input is
// converted at once.
const ASYNC_CHUNK = 1024 * 1024;
const MAX_CACHED_NAMES = 1024;
// Texts up to this length are encoded into one kept Buffer and copied into a pooled one.
const SHORT_TEXT = 16 * 1024;
const scratch = Buffer.allocUnsafeSlow(4 * SHORT_TEXT);
// Texts up to this length are encoded straight into a pool of our own, and the result is a view
// of it, as Buffer.allocUnsafe() gives views of Node's pool: a Buffer made by the addon costs
// more than converting a short text, and copying into one costs nearly as much.
const POOLED_TEXT = 1024;
const POOL_SIZE = 8 * 1024;
let pool = null;
let poolOffset = 0;

function newPool() {
  pool = Buffer.allocUnsafeSlow(POOL_SIZE);
  markAsUntransferable(pool.buffer);  // a detached pool would take the Buffers over it along
  poolOffset = 0;
}

// mode: bit 0 fatal, bits 8 and up the substitute byte + 1 (0: the table's own substitution).
function modeOf(flags, byte) {
  return flags | (byte === undefined ? 0 : (byte + 1) << 8);
}

function shortEncode(codec, text, mode) {
  if (text.length <= POOLED_TEXT) {
    if (pool === null || POOL_SIZE - poolOffset < 3 * text.length + 8) newPool();
    const length = native.encodeInto(codec, text, mode, pool, poolOffset);
    if (length >= 0) {
      const bytes = pool.subarray(poolOffset, poolOffset + length);
      poolOffset = (poolOffset + length + 7) & ~7;
      return bytes;
    }
  }
  const length = native.encodeInto(codec, text, mode, scratch, 0);
  if (length < 0) return native.encode(codec, text, mode & 1, mode >> 8 ? (mode >> 8) - 1 : undefined);
  const bytes = Buffer.allocUnsafe(length);
  scratch.copy(bytes, 0, 0, length);
  return bytes;
}

const byName = new Map();   // the name as given -> codec
const byTable = new Map();  // 'TABLE@modifiers' -> codec, so that spellings share converters

function codecFor(name) {
  const known = byName.get(name);
  if (known !== undefined) return known;
  if (typeof name !== 'string') throw new TypeError('dadeze: an encoding name must be a string');
  let codec = native.open(name);
  const info = native.info(codec);
  const key = `${info.table}@${info.modifiers}`;
  const same = byTable.get(key);
  if (same !== undefined) codec = same;
  else byTable.set(key, codec);
  if (byName.size >= MAX_CACHED_NAMES) byName.clear();
  byName.set(name, codec);
  return codec;
}

// The line-end swap, ICU's "CP1047,swaplfnl": U+000A and U+0085 exchanged on the text side, so
// that the NL byte 0x15 that ends z/OS UNIX lines reads as "\n" and "\n" is written as 0x15. It
// applies to the tables that map 0x15 to U+0085 and 0x25 to U+000A both ways.
const SWAP_SUFFIX = /,swaplfnl(?=@|$)/i;
const swapApplies = new Map();  // table -> whether it maps both line ends

function swapLineEnds(text) {
  return text.replace(/[\n\x85]/g, (c) => (c === '\n' ? '\x85' : '\n'));
}

// The name without its ",swaplfnl", or null when it has none; a table the swap does not apply to
// is a RangeError.
function withoutSwap(encoding) {
  if (typeof encoding !== 'string' || !SWAP_SUFFIX.test(encoding)) return null;
  const base = encoding.replace(SWAP_SUFFIX, '');
  const codec = codecFor(base);
  const table = native.info(codec).table;
  let applies = swapApplies.get(table);
  if (applies === undefined) {
    const reads = (byte, text) => native.decode(codec, Buffer.from([byte]), FATAL) === text;
    const writes = (text, byte) => { const b = native.encode(codec, text, FATAL); return b.length === 1 && b[0] === byte; };
    try {
      applies = reads(0x15, '\x85') && reads(0x25, '\n') && writes('\x85', 0x15) && writes('\n', 0x25);
    } catch {
      applies = false;
    }
    swapApplies.set(table, applies);
  }
  if (!applies) {
    throw new RangeError(`dadeze: '${encoding}': ,swaplfnl applies to tables that map 0x15 to U+0085 and 0x25 to ` +
                         `U+000A both ways, and ${table} does not`);
  }
  return base;
}

// The codec of a name, and whether it asks for the line-end swap.
function opened(encoding) {
  const base = withoutSwap(encoding);
  return { codec: codecFor(base ?? encoding), swap: base !== null };
}

function checkOptions(options) {
  if (options !== null && typeof options !== 'object') throw new TypeError('dadeze: options must be an object');
}

function replacementOf(options) {
  const text = options.defaultCharUnicode;
  if (text !== undefined && typeof text !== 'string') {
    throw new TypeError('dadeze: defaultCharUnicode must be a string');
  }
  return text;
}

function byteOf(options) {
  const byte = options.defaultCharByte;
  if (byte === undefined) return undefined;
  if (!Number.isInteger(byte) || byte < 0 || byte > 0xff) {
    throw new TypeError('dadeze: defaultCharByte must be an integer between 0 and 255');
  }
  return byte;
}

function stripLeadingBOM(text) {
  return text.charCodeAt(0) === 0xfeff ? text.slice(1) : text;
}

function decode(bytes, encoding, options) {
  const base = withoutSwap(encoding);
  if (base !== null) return swapLineEnds(decode(bytes, base, options));
  const codec = codecFor(encoding);
  if (options == null) return native.decode(codec, bytes);
  checkOptions(options);
  const text = native.decode(codec, bytes, options.fatal ? FATAL : 0, replacementOf(options));
  return options.stripBOM ? stripLeadingBOM(text) : text;
}

function encode(text, encoding, options) {
  const base = withoutSwap(encoding);
  if (base !== null) {
    if (typeof text !== 'string') throw new TypeError('dadeze: encoding takes a string');
    return encode(swapLineEnds(text), base, options);
  }
  const codec = codecFor(encoding);
  const short = typeof text === 'string' && text.length <= SHORT_TEXT;
  if (options == null) return short ? shortEncode(codec, text, 0) : native.encode(codec, text, 0);
  checkOptions(options);
  const flags = options.fatal ? FATAL : 0;
  const byte = byteOf(options);
  return short ? shortEncode(codec, text, modeOf(flags, byte)) : native.encode(codec, text, flags, byte);
}

function encodingExists(name) {
  if (typeof name !== 'string') return false;
  try {
    if (withoutSwap(name) === null) codecFor(name);
    return true;
  } catch (error) {
    if (error instanceof RangeError) return false;
    throw error;
  }
}

// Which table an encoding name opens, without converting anything.
function lookup(name) {
  const { codec, swap } = opened(name);
  const info = native.info(codec);
  return swap ? { ...info, swaplfnl: true } : info;
}

class Decoder {
  #native;
  #stripBOM;
  #swap;
  constructor(encoding, options) {
    const { codec, swap } = opened(encoding);
    this.#swap = swap;
    options = options ?? {};
    checkOptions(options);
    this.#native = native.newDecoder(codec, options.fatal ? FATAL : 0, replacementOf(options));
    this.#stripBOM = !!options.stripBOM;
    this.encoding = native.info(codec).table;
  }
  #first(text) {
    if (this.#swap) text = swapLineEnds(text);
    if (this.#stripBOM && text.length > 0) {
      this.#stripBOM = false;
      return stripLeadingBOM(text);
    }
    return text;
  }
  // Text of the bytes so far; an incomplete character at the end waits for the next write.
  write(bytes) {
    return this.#first(native.decoderWrite(this.#native, bytes, false));
  }
  // The rest: a character cut off at the end becomes the replacement (or, fatal, a TypeError).
  end(bytes) {
    return this.#first(native.decoderWrite(this.#native, bytes, true));
  }
  // The same on the thread pool; the bytes must not change until the promise settles.
  writeAsync(bytes, final = false) {
    return native.decoderWriteAsync(this.#native, bytes, final).then((text) => this.#first(text));
  }
}

class Encoder {
  #native;
  #swap;
  constructor(encoding, options) {
    const { codec, swap } = opened(encoding);
    this.#swap = swap;
    options = options ?? {};
    checkOptions(options);
    this.#native = native.newEncoder(codec, options.fatal ? FATAL : 0, byteOf(options));
    this.encoding = native.info(codec).table;
  }
  // Bytes of the text so far; a stateful table stays in its shift mode for the next write.
  write(text) {
    return native.encoderWrite(this.#native, this.#text(text), false);
  }
  // The rest, and the SI that returns a stateful table to single-byte mode.
  end(text) {
    return native.encoderWrite(this.#native, this.#text(text), true);
  }
  writeAsync(text, final = false) {
    return native.encoderWriteAsync(this.#native, this.#text(text), final, false);
  }
  // Collects the output in the addon until the final write, which gives it all as one Buffer.
  collectAsync(text, final) {
    return native.encoderWriteAsync(this.#native, this.#text(text), final, true);
  }
  #text(text) {
    return this.#swap && typeof text === 'string' ? swapLineEnds(text) : text;
  }
}

function getDecoder(encoding, options) {
  return new Decoder(encoding, options);
}

function getEncoder(encoding, options) {
  return new Encoder(encoding, options);
}

function toBytes(input) {
  if (input instanceof Uint8Array) return input;
  if (ArrayBuffer.isView(input)) return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
  if (input instanceof ArrayBuffer || input instanceof SharedArrayBuffer) return new Uint8Array(input);
  throw new TypeError('dadeze: decoding takes a Buffer, a typed array, a DataView or an ArrayBuffer');
}

// Converts a long input in pieces, one piece per turn of the event loop.
function inPieces(input, convert, push, done) {
  if (input.length <= STREAM_CHUNK) {
    try {
      push(convert(input));
    } catch (error) {
      return done(error);
    }
    return done();
  }
  let pos = 0;
  const step = () => {
    try {
      const end = Math.min(pos + STREAM_CHUNK, input.length);
      push(convert(input instanceof Uint8Array ? input.subarray(pos, end) : input.slice(pos, end)));
      pos = end;
    } catch (error) {
      return done(error);
    }
    if (pos < input.length) setImmediate(step);
    else done();
  };
  step();
}

class DecodeStream extends Transform {
  constructor(encoding, options) {
    super({ ...options, encoding: 'utf8' });
    this.decoder = new Decoder(encoding, options);
  }
  _transform(chunk, _encoding, done) {
    if (!(chunk instanceof Uint8Array)) return done(new TypeError('dadeze: a decoding stream takes Buffers'));
    inPieces(chunk, (piece) => this.decoder.write(piece), (text) => text && this.push(text, 'utf8'), done);
  }
  _flush(done) {
    try {
      const text = this.decoder.end();
      if (text) this.push(text, 'utf8');
    } catch (error) {
      return done(error);
    }
    done();
  }
  // Calls back with the whole text, as iconv-lite's streams do.
  collect(callback) {
    let text = '';
    this.on('error', callback);
    this.on('data', (piece) => { text += piece; });
    this.on('end', () => callback(null, text));
    return this;
  }
}

class EncodeStream extends Transform {
  constructor(encoding, options) {
    super({ ...options, decodeStrings: false });
    this.encoder = new Encoder(encoding, options);
  }
  _transform(chunk, encoding, done) {
    if (typeof chunk !== 'string') {
      if (!(chunk instanceof Uint8Array)) return done(new TypeError('dadeze: an encoding stream takes strings'));
      chunk = Buffer.from(chunk.buffer, chunk.byteOffset, chunk.byteLength).toString(encoding === 'buffer' ? 'utf8' : encoding);
    }
    inPieces(chunk, (piece) => this.encoder.write(piece), (bytes) => bytes.length && this.push(bytes), done);
  }
  _flush(done) {
    try {
      const bytes = this.encoder.end();
      if (bytes.length) this.push(bytes);
    } catch (error) {
      return done(error);
    }
    done();
  }
  collect(callback) {
    const pieces = [];
    this.on('error', callback);
    this.on('data', (piece) => pieces.push(piece));
    this.on('end', () => callback(null, Buffer.concat(pieces)));
    return this;
  }
}

function decodeStream(encoding, options) {
  return new DecodeStream(encoding, options);
}

function encodeStream(encoding, options) {
  return new EncodeStream(encoding, options);
}

// Whole conversions on the thread pool, a chunk per job: the event loop never waits for more
// than one chunk's string or Buffer to be made.
async function decodeAsync(input, encoding, options) {
  const bytes = toBytes(input);
  if (bytes.length <= STREAM_CHUNK) return decode(bytes, encoding, options);
  const decoder = new Decoder(encoding, options);
  let text = '';
  for (let pos = 0; pos < bytes.length;) {
    const end = Math.min(pos + ASYNC_CHUNK, bytes.length);
    text += await decoder.writeAsync(bytes.subarray(pos, end), end === bytes.length);
    pos = end;
  }
  return text;
}

async function encodeAsync(text, encoding, options) {
  if (typeof text !== 'string') throw new TypeError('dadeze: encoding takes a string');
  if (text.length <= STREAM_CHUNK) return encode(text, encoding, options);
  const encoder = new Encoder(encoding, options);
  for (let pos = 0; ;) {
    const end = Math.min(pos + ASYNC_CHUNK, text.length);
    const bytes = await encoder.collectAsync(text.slice(pos, end), end === text.length);
    if (end === text.length) return bytes;
    pos = end;
  }
}

// The tables along the search path, as `dadeze list --json` gives them (without the Unicode
// forms that only the tool converts).
function codeSets() {
  return native.codeSets();
}

module.exports = {
  decode,
  encode,
  encodingExists,
  lookup,
  getDecoder,
  getEncoder,
  decodeStream,
  encodeStream,
  decodeAsync,
  encodeAsync,
  codeSets,
  resolve: native.resolve,
  Decoder,
  Encoder,
  DecodeStream,
  EncodeStream,
  defaultTableDirectory: native.defaultTableDirectory,
  buildTreeTables: native.buildTreeTables,
};
