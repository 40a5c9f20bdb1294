// The JSON text of a value written to a store file, exactly as `JSON.stringify` gives it, encoded in
// slices of main-thread time so that a write of large lists never holds the page for long.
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

const entryTexts = new WeakMap<object, string>();

const isPlainObject = (v: unknown): v is Record<string, unknown> => {
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return false;
  const proto = Object.getPrototypeOf(v) as unknown;
  return (proto === Object.prototype || proto === null) && typeof (v as { toJSON?: unknown }).toJSON !== 'function';
};

const holdsList = (v: Record<string, unknown>) => Object.keys(v).some((k) => Array.isArray(v[k]));

interface Steps {
  entries: number;
}

/** The text of `value` (undefined where `JSON.stringify` gives none); yields after each step of entries. */
function* encodeValue(value: unknown, steps: Steps): Generator<void, string | undefined> {
  if (Array.isArray(value)) return yield* encodeList(value, steps);
  if (!isPlainObject(value) || !holdsList(value)) return JSON.stringify(value);
  const fields: string[] = [];
  for (const key of Object.keys(value)) {
    const text = yield* encodeValue(value[key], steps);
    if (text !== undefined) fields.push(`${JSON.stringify(key)}:${text}`);
  }
  return `{${fields.join(',')}}`;
}

function* encodeList(list: unknown[], steps: Steps): Generator<void, string> {
  if (typeof (list as { toJSON?: unknown }).toJSON === 'function') return JSON.stringify(list);
  const texts = new Array<string>(list.length);
  for (let i = 0; i < list.length; i += 1) {
    const entry = list[i];
    const keyed = typeof entry === 'object' && entry !== null;
    let text = keyed ? entryTexts.get(entry) : undefined;
    if (text === undefined) {
      text = (yield* encodeValue(entry, steps)) ?? 'null';
      if (keyed) entryTexts.set(entry, text);
    }
    texts[i] = text;
    steps.entries += 1;
    if (steps.entries % ENTRIES_PER_STEP === 0) yield;
  }
  return `[${texts.join(',')}]`;
}

/** The text at once (the page is being left: no later task may be waited for). */
export function encodeNow(value: unknown): string | undefined {
  const run = encodeValue(value, { entries: 0 });
  for (;;) {
    const step = run.next();
    if (step.done) return step.value;
  }
}

/** The text, the page getting a turn (`turn`) after each `sliceMs` of encoding. */
export async function encodeInSlices(value: unknown, sliceMs = ENCODE_SLICE_MS, turn: () => Promise<void> = nextTask): Promise<string | undefined> {
  const run = encodeValue(value, { entries: 0 });
  let start = performance.now();
  for (;;) {
    const step = run.next();
    if (step.done) return step.value;
    if (performance.now() - start >= sliceMs) {
      await turn();
      start = performance.now();
    }
  }
}
