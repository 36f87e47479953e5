export interface DefinitionOptions {
  /** Take labels that iconv-lite already has, too. */
  replace?: boolean;
  /** A prefix for every label, such as 'dadeze-' ('dadezecp932'). */
  prefix?: string;
}

/** Anything with iconv-lite's addEncoding(), getEncodings() and encodings registry. */
export interface IconvLike {
  addEncoding(definitions: Record<string, unknown>, options?: { replace?: boolean }): void;
  getEncodings(): string[];
  encodings: Record<string, unknown> | null;
}

/** Definitions for iconv.addEncoding(): one codec per table, its aliases pointing at it. */
export function definitions(iconv?: IconvLike, options?: DefinitionOptions): Record<string, string | (new (...args: any[]) => object)>;
/** Adds the definitions to iconv-lite; returns how many labels were added. */
export function register(iconv: IconvLike, options?: DefinitionOptions): number;
/** iconv-lite's spelling of a label. */
export function canonical(label: string): string;
