// File and folder names made safe for the local file system, and the final names of one batch.

const RESERVED = /[<>:"|?*\\/\u0000-\u001f\u007f]/g;
const DEVICE = /^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$/;
export const MAX_NAME_UNITS = 200;
/** Most Linux file systems cap one name at 255 bytes. */
export const MAX_NAME_BYTES = 255;
/** A file's name leaves room for the engine's control file "<name>.aria2" beside it. */
export const MAX_FILE_NAME_BYTES = MAX_NAME_BYTES - '.aria2'.length;

const encoder = new TextEncoder();
export const byteLength = (text: string) => encoder.encode(text).length;

/** The longest start of `text` within `limit` UTF-8 bytes, never splitting a character. */
export function cutToBytes(text: string, limit: number): string {
  let bytes = 0;
  let out = '';
  for (const ch of text) {
    const n = byteLength(ch);
    if (bytes + n > limit) break;
    bytes += n;
    out += ch;
  }
  return out;
}

/** The first `units` UTF-16 units of `text`, without leaving half a surrogate pair. */
function cutToUnits(text: string, units: number): string {
  let out = text.slice(0, units);
  if (/[\ud800-\udbff]$/.test(out)) out = out.slice(0, -1);
  return out;
}

/** `stem` + `suffix` within `limit` bytes, cutting the stem first and the suffix only when it alone is too long. */
function fit(stem: string, suffix: string, limit: number): string {
  if (byteLength(stem + suffix) <= limit) return stem + suffix;
  const room = limit - byteLength(suffix);
  return room > 0 ? cutToBytes(stem, room) + suffix : cutToBytes(stem + suffix, limit);
}

export const replaceReserved = (text: string) => text.replace(RESERVED, '_');

export function sanitizeFileName(name: unknown): string {
  if (typeof name !== 'string' || name === '') return 'untitled';
  let s = replaceReserved(name).replace(/\s+/g, ' ');
  s = s.replace(/^[ .]+|[ .]+$/g, '');
  if (s === '') return 'untitled';
  if (DEVICE.test(s.split('.')[0].toUpperCase())) s = '_' + s;
  if (s.length > MAX_NAME_UNITS) {
    const dot = s.lastIndexOf('.');
    s = dot > 0 ? cutToUnits(s.slice(0, dot), MAX_NAME_UNITS - (s.length - dot)) + s.slice(dot) : cutToUnits(s, MAX_NAME_UNITS);
  }
  if (s.startsWith('.')) s = '_' + s;
  const dot = s.lastIndexOf('.');
  return dot > 0 ? fit(s.slice(0, dot), s.slice(dot), MAX_NAME_BYTES) : cutToBytes(s, MAX_NAME_BYTES);
}

/** "name(k).ext" (k = 0 gives "name.ext"), within the byte limit of a downloaded file. */
export function numberedName(name: string, extension: string, k: number): string {
  const suffix = (k > 0 ? `(${k})` : '') + (extension ? '.' + extension : '');
  return fit(name, suffix, MAX_FILE_NAME_BYTES);
}

export interface NamedItem {
  name: string;
  extension?: string;
}

/**
 * Final names of one batch in item order: repeats get "(1)", "(2)", ...; a candidate is skipped when
 * `taken` says a file of that name is on disk that is not this download's own partial file.
 */
export async function finalNames(items: NamedItem[], taken: (name: string) => Promise<boolean>): Promise<string[]> {
  const counters = new Map<string, number>();
  const used = new Set<string>();
  const out: string[] = [];
  for (const item of items) {
    const extension = item.extension ? replaceReserved(item.extension) : '';
    const base = numberedName(item.name, extension, 0);
    let k = counters.get(base) ?? 0;
    let candidate = numberedName(item.name, extension, k);
    while (used.has(candidate) || (await taken(candidate))) {
      k += 1;
      candidate = numberedName(item.name, extension, k);
    }
    counters.set(base, k + 1);
    used.add(candidate);
    out.push(candidate);
  }
  return out;
}
