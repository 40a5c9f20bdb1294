// The JSON text of a value written to a store file, exactly as `JSON.stringify` gives it, encoded in
// slices of main-thread time so that a write of large lists never holds the page for long. The text is
// made as its parts in order, never joined into one string: a long text is sent in pieces from them
// (a join of a folder of 20,000 files' text, and every list above it, each copied megabytes in one task).
//
// The text of every list entry (a row, a node of a row's tree, a record) is kept for the next write:
// stored records are never changed in place (a change replaces the record and the lists above it), so
// an entry seen before has the same text and is not encoded again. Only values of plain objects and
// lists are taken apart; anything else is left to `JSON.stringify`.
import { nextTask } from '../platform/pageTask';

/** Main-thread time an encoding takes before the page gets a turn. */
export const ENCODE_SLICE_MS = 8;
/** List entries encoded between two looks at the clock; a list shorter than this never yields. */
const ENTRIES_PER_STEP = 128;

const entryTexts = new WeakMap<object, string | string[]>();

const isPlainObject = (v: unknown): v is Record<string, unknown> => {
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return false;
  const proto = Object.getPrototypeOf(v) as unknown;
  return (proto === Object.prototype || proto === null) && typeof (v as { toJSON?: unknown }).toJSON !== 'function';
};

const holdsList = (v: Record<string, unknown>) => Object.keys(v).some((k) => Array.isArray(v[k]));

interface Steps {
  entries: number;
}

/** Adds the parts of `value`'s text to `out`; false where `JSON.stringify` gives none (nothing added). */
function* encodeValue(value: unknown, steps: Steps, out: string[]): Generator<void, boolean> {
  if (Array.isArray(value)) return yield* encodeList(value, steps, out);
  if (!isPlainObject(value) || !holdsList(value)) {
    const text = JSON.stringify(value) as string | undefined;
    if (text === undefined) return false;
    out.push(text);
    return true;
  }
  out.push('{');
  let first = true;
  for (const key of Object.keys(value)) {
    const at = out.length;
    out.push(`${first ? '' : ','}${JSON.stringify(key)}:`);
    if (yield* encodeValue(value[key], steps, out)) first = false;
    else out.length = at;
  }
  out.push('}');
  return true;
}

/** Adds the parts of `list`'s text to `out`, yielding after each step of entries. */
function* encodeList(list: unknown[], steps: Steps, out: string[]): Generator<void, boolean> {
  if (typeof (list as { toJSON?: unknown }).toJSON === 'function') {
    const text = JSON.stringify(list) as string | undefined;
    if (text === undefined) return false;
    out.push(text);
    return true;
  }
  out.push('[');
  for (let i = 0; i < list.length; i += 1) {
    if (i > 0) out.push(',');
    const entry = list[i];
    const keyed = typeof entry === 'object' && entry !== null;
    let text = keyed ? entryTexts.get(entry) : undefined;
    if (text === undefined) {
      const own: string[] = [];
      if (!(yield* encodeValue(entry, steps, own))) own.push('null');
      text = own.length === 1 ? own[0] : own;
      if (keyed) entryTexts.set(entry, text);
    }
    if (typeof text === 'string') out.push(text);
    else for (const part of text) out.push(part);
    steps.entries += 1;
    if (steps.entries % ENTRIES_PER_STEP === 0) yield;
  }
  out.push(']');
  return true;
}

function partsNow(value: unknown): string[] | undefined {
  const out: string[] = [];
  const run = encodeValue(value, { entries: 0 }, out);
  for (;;) {
    const step = run.next();
    if (step.done) return step.value ? out : undefined;
  }
}

/** The text at once (the page is being left: no later task may be waited for). */
export function encodeNow(value: unknown): string | undefined {
  return partsNow(value)?.join('');
}

/** The parts of the text in order, the page getting a turn (`turn`) after each `sliceMs` of encoding. */
export async function encodePartsInSlices(value: unknown, sliceMs = ENCODE_SLICE_MS, turn: () => Promise<void> = nextTask): Promise<string[] | undefined> {
  const out: string[] = [];
  const run = encodeValue(value, { entries: 0 }, out);
  let start = performance.now();
  for (;;) {
    const step = run.next();
    if (step.done) return step.value ? out : undefined;
    if (performance.now() - start >= sliceMs) {
      await turn();
      start = performance.now();
    }
  }
}

/** The text, the page getting a turn (`turn`) after each `sliceMs` of encoding. */
export async function encodeInSlices(value: unknown, sliceMs = ENCODE_SLICE_MS, turn: () => Promise<void> = nextTask): Promise<string | undefined> {
  return (await encodePartsInSlices(value, sliceMs, turn))?.join('');
}
