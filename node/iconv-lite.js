'use strict';
// dadeze's tables as iconv-lite encodings, through iconv-lite's addEncoding():
//
//   const iconv = require('iconv-lite').default;
//   require('dadeze/iconv-lite').register(iconv);          // or:
//   iconv.addEncoding(require('dadeze/iconv-lite').definitions(iconv));
//   iconv.decode(bytes, 'cp930');
//
// Every table name and alias becomes a label in iconv-lite's spelling (lower case, letters and
// digits only), and in the name index's spelling too ('cp37' for CP037). A label that iconv-lite
// already has stays iconv-lite's unless `replace: true`; `prefix: 'dadeze-'` gives every label a
// prefix of its own instead. A label that would mean two tables is left out.
const dadeze = require('./index.js');

// iconv-lite's label rule: ASCII whitespace trimmed, lower case, letters and digits only, and a
// trailing ":yyyy" year dropped.
function canonical(label) {
  return String(label).trim().toLowerCase().replace(/:\d{4}$|[^0-9a-z]/g, '');
}

// The name index's further folding: no leading zeros in a number after a letter.
function withoutLeadingZeros(key) {
  return key.replace(/([a-z])0+(?=\d)/g, '$1');
}

// decode() and encode() are iconv-lite's whole-input paths: they take the package's kept
// converters, so a small call costs what dadeze.decode() costs. write() opens a decoder of its own.
class IconvDecoder {
  #table;
  #options;
  #decoder = null;
  constructor(table, options) {
    this.#table = table;
    const fatal = !!options?.fatal;
    const text = options?.defaultCharUnicode;
    this.#options = fatal || text !== undefined ? { fatal, defaultCharUnicode: text } : undefined;
  }
  decode(bytes) {
    return dadeze.decode(bytes, this.#table, this.#options);
  }
  write(bytes) {
    this.#decoder ??= dadeze.getDecoder(this.#table, this.#options);
    return this.#decoder.write(bytes);
  }
  end() {
    return this.#decoder === null ? '' : this.#decoder.end();
  }
}

class IconvEncoder {
  #encoder = null;
  #table;
  #options;
  #pending = '';  // a high surrogate held for the next write (with invalidCharHandler)
  constructor(table, options) {
    this.#table = table;
    const byte = options?.defaultCharByte;
    this.#options = byte !== undefined ? { defaultCharByte: byte } : undefined;
    if (byte !== undefined) dadeze.encode('', table, this.#options);  // a bad byte fails here, as in iconv-lite
    this.handler = typeof options?.invalidCharHandler === 'function' ? options.invalidCharHandler : null;
  }
  encode(text) {
    return this.handler ? this.#withHandler(text) : dadeze.encode(text, this.#table, this.#options);
  }
  write(text) {
    if (!this.handler) {
      this.#encoder ??= dadeze.getEncoder(this.#table, this.#options);
      return this.#encoder.write(text);
    }
    text = this.#pending + text;
    this.#pending = '';
    const last = text.charCodeAt(text.length - 1);
    if (last >= 0xd800 && last <= 0xdbff) {
      this.#pending = text.slice(-1);
      text = text.slice(0, -1);
    }
    return this.#withHandler(text);
  }
  end() {
    if (!this.handler) return this.#encoder === null ? undefined : this.#encoder.end();
    const rest = this.#pending;
    this.#pending = '';
    return rest ? this.#withHandler(rest) : undefined;
  }
  // Each character the table cannot convert goes to the handler: its string is encoded instead,
  // true cancels the write (null), anything else is the table's substitution.
  #withHandler(text) {
    const out = [];
    let index = 0;  // code points before `start`
    for (let start = 0; start < text.length;) {
      let stop;
      try {
        out.push(dadeze.encode(text.slice(start), this.#table, { fatal: true }));
        break;
      } catch (error) {
        if (!(error instanceof TypeError) || error.offset === undefined) throw error;
        stop = start + error.offset;
      }
      const before = text.slice(start, stop);
      out.push(dadeze.encode(before, this.#table, { fatal: true }));
      index += [...before].length;
      const char = String.fromCodePoint(text.codePointAt(stop));
      const answer = this.handler(char, index);
      if (answer === true) return null;
      out.push(typeof answer === 'string' ? dadeze.encode(answer, this.#table, this.#options)
                                          : dadeze.encode(char, this.#table, this.#options));
      index += 1;
      start = stop + char.length;
    }
    return Buffer.concat(out);
  }
}

// One codec class per table, so that definitions made twice are equal and iconv-lite's
// addEncoding() takes them again without complaint.
const classes = new Map();

function codecClass(table) {
  let Codec = classes.get(table);
  if (Codec !== undefined) return Codec;
  Codec = class {
    constructor(codecOptions) {
      this.encodingName = codecOptions?.encodingName;
      this.table = table;
      // A table that maps U+FEFF both ways takes iconv-lite's stripBOM and addBOM, as its Unicode
      // forms do; for the others a byte-order mark means nothing.
      this.bomAware = mapsByteOrderMark(table);
    }
    createDecoder(options) {
      return new IconvDecoder(table, options);
    }
    createEncoder(options) {
      return new IconvEncoder(table, options);
    }
  };
  Object.defineProperty(Codec, 'name', { value: `dadeze ${table}` });
  classes.set(table, Codec);
  return Codec;
}

function mapsByteOrderMark(table) {
  try {
    return dadeze.decode(dadeze.encode('\ufeff', table, { fatal: true }), table, { fatal: true }) === '\ufeff';
  } catch {
    return false;
  }
}

// The labels iconv-lite already has.
function takenLabels(iconv) {
  if (!iconv) return Object.create(null);
  if (typeof iconv.addEncoding !== 'function') {
    throw new TypeError('dadeze: this iconv-lite has no addEncoding() (iconv-lite 1.0 or later has it)');
  }
  iconv.getEncodings();  // loads its registry
  return iconv.encodings ?? Object.create(null);
}

// Definitions for iconv.addEncoding(): each table under its own label with its aliases pointing
// at it. `iconv` (optional) tells which labels are taken.
function definitions(iconv, options = {}) {
  const replace = !!options.replace;
  const prefix = options.prefix ?? '';
  if (typeof prefix !== 'string' || prefix.includes('\u0000')) throw new TypeError('dadeze: prefix must be a string');
  const taken = replace ? Object.create(null) : takenLabels(iconv);
  // Every label each table would get, first along the search path winning a table name.
  const claims = new Map();  // key -> table
  const ambiguous = new Set();
  const order = [];
  const seen = new Set();
  for (const directory of dadeze.codeSets().directories) {
    for (const table of directory.tables) {
      if (seen.has(table.name)) continue;
      seen.add(table.name);
      const keys = [];
      for (const name of [table.name, ...table.aliases]) {
        const key = canonical(prefix + name);
        for (const k of new Set([key, withoutLeadingZeros(key)])) {
          if (!/^[a-z0-9]+$/.test(k) || keys.includes(k)) continue;
          keys.push(k);
          const other = claims.get(k);
          if (other === undefined) claims.set(k, table.name);
          else if (other !== table.name) ambiguous.add(k);
        }
      }
      order.push({ table: table.name, keys });
    }
  }
  const result = {};
  for (const { table, keys } of order) {
    const usable = keys.filter((k) => !ambiguous.has(k) && !Object.hasOwn(taken, k) && claims.get(k) === table);
    if (usable.length === 0) continue;
    const [home, ...aliases] = usable;
    result[home] = codecClass(table);
    for (const alias of aliases) result[alias] = home;
  }
  return result;
}

// One call: adds the definitions to this iconv-lite.
function register(iconv, options = {}) {
  const defs = definitions(iconv, options);
  iconv.addEncoding(defs, { replace: !!options.replace });
  return Object.keys(defs).length;
}

module.exports = { definitions, register, canonical };
