/// <reference types="node" />
import { Transform, TransformOptions } from 'node:stream';

export type Bytes = Uint8Array | ArrayBufferView | ArrayBuffer;

export interface DecodeOptions {
  /** Throw a TypeError (with offset, bytes and reason) at the first input the table refuses. */
  fatal?: boolean;
  /** Text written for each refused character instead of U+FFFD; may be empty. */
  defaultCharUnicode?: string;
  /** Drop a U+FEFF that starts the text. */
  stripBOM?: boolean;
}

export interface EncodeOptions {
  /** Throw a TypeError (with offset and codePoint) at the first character the table cannot convert. */
  fatal?: boolean;
  /** A byte written for each such character instead of the table's own substitution. */
  defaultCharByte?: number;
}

/** The TypeError of `fatal` decoding. */
export interface DecodeError extends TypeError {
  code: 'DADEZE_INVALID_INPUT';
  /** Byte offset of the refused input, from the start of the text (or stream). */
  offset: number;
  /** The bytes refused. */
  bytes: Buffer;
  reason: 'character' | 'shift' | 'no-character' | 'incomplete';
  encoding: string;
}

/** The TypeError of `fatal` encoding. */
export interface EncodeError extends TypeError {
  code: 'DADEZE_UNMAPPABLE';
  /** UTF-16 offset of the character, from the start of the text (or stream). */
  offset: number;
  codePoint: number;
  encoding: string;
}

export interface TableInfo {
  table: string;
  modifiers: string;
  type: 'sbcs' | 'dbcs' | 'mbcs' | 'sosi';
  typeName: string;
}

export class Decoder {
  constructor(encoding: string, options?: DecodeOptions);
  readonly encoding: string;
  write(bytes?: Bytes): string;
  end(bytes?: Bytes): string;
  writeAsync(bytes: Bytes, final?: boolean): Promise<string>;
}

export class Encoder {
  constructor(encoding: string, options?: EncodeOptions);
  readonly encoding: string;
  write(text?: string): Buffer;
  end(text?: string): Buffer;
  writeAsync(text: string, final?: boolean): Promise<Buffer>;
  collectAsync(text: string, final: boolean): Promise<Buffer | undefined>;
}

export class DecodeStream extends Transform {
  readonly decoder: Decoder;
  collect(callback: (error: Error | null, text?: string) => void): this;
}

export class EncodeStream extends Transform {
  readonly encoder: Encoder;
  collect(callback: (error: Error | null, bytes?: Buffer) => void): this;
}

export function decode(bytes: Bytes, encoding: string, options?: DecodeOptions): string;
export function encode(text: string, encoding: string, options?: EncodeOptions): Buffer;
export function decodeAsync(bytes: Bytes, encoding: string, options?: DecodeOptions): Promise<string>;
export function encodeAsync(text: string, encoding: string, options?: EncodeOptions): Promise<Buffer>;
export function encodingExists(name: string): boolean;
export function lookup(name: string): TableInfo;
export function getDecoder(encoding: string, options?: DecodeOptions): Decoder;
export function getEncoder(encoding: string, options?: EncodeOptions): Encoder;
export function decodeStream(encoding: string, options?: DecodeOptions & TransformOptions): DecodeStream;
export function encodeStream(encoding: string, options?: EncodeOptions & TransformOptions): EncodeStream;

export interface ListedTable { name: string; type: TableInfo['type']; type_name: string; aliases: string[] }
export interface ListedDirectory {
  element: string;
  directory: string;
  exists: boolean;
  alias_list: boolean;
  tables: ListedTable[];
  not_tables: { name: string; problem: string }[];
  aliases_without_table: { alias: string; table: string }[];
}
/** The tables along the search path, as `dadeze list --json` gives them. */
export function codeSets(): { search_path: string[]; directories: ListedDirectory[] };
/** Which table a spelling of a name opens. */
export function resolve(name: string): {
  match: 'exact' | 'folded' | 'ambiguous' | 'unknown';
  name: string;
  path: string;
  candidates: string[];
};
export const defaultTableDirectory: string;
export const buildTreeTables: string | null;
