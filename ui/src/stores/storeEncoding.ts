// The JSON text of a value written to a store file, exactly as `JSON.stringify` gives it, encoded in
// slices of main-thread time so that a write of large lists never holds the page for long. The text is
// made as its parts in order, never joined into one string: a long text is sent in pieces from them
// (a join of a folder of 20,000 files' text, and every list above it, each copied megabytes in one task).
//
// The text of every list entry (a row, a node of a row's tree, a record) is kept for the next write:
// stored records are never changed in place (a change replaces the record and the lists above it), so
// an entry seen before has the same text and is not encoded again. Only values of plain objects and
// lists are taken apart; anything else is left to `JSON.stringify`.
//
// A text can also be made against the one written before (`encodeChangeInSlices`): the lists, entries
// and members that are the same as in the value written then are copies of ranges of that text, found by
// the layout kept of it (where each entry's text begins), and only the rest is literal. A 20,000-file
// folder's lists are 5-7 MB of text; a write after some files finished is their records and a counter.
import { nextTask } from '../platform/pageTask';

/** Main-thread time an encoding takes before the page gets a turn. */
export const ENCODE_SLICE_MS = 8;
/** List entries encoded between two looks at the clock; a list shorter than this never yields. */
const ENTRIES_PER_STEP = 128;

/**
 * Where the texts of a taken-apart value's entries (a list) or members (an object: at its key) begin,
 * relative to the value's own start, and the layouts of those taken apart in turn: what a later write
 * copies from the text holding it.
 */
export interface Layout {
  /** The value whose text this is (never changed in place, so its text stays this one). */
  readonly value: object;
  readonly length: number;
  readonly starts: readonly number[];
  /** Objects: the keys of the members written, in order. */
  readonly keys?: readonly string[];
  /** By entry or member, where that one is taken apart. */
  readonly kids?: readonly (Layout | undefined)[];
}

/** Characters [from, to) of the text a write builds on. */
export interface Copy {
  from: number;
  to: number;
}

/** A text as literal parts and copies from an earlier text, in order. */
class Emitter {
  readonly ops: (string | Copy)[] = [];
  length = 0;

  push(text: string): void {
    this.ops.push(text);
    this.length += text.length;
  }

  copy(from: number, to: number): void {
    if (to <= from) return;
    const last = this.ops[this.ops.length - 1];
    if (typeof last === 'object' && last.to === from) last.to = to;
    else this.ops.push({ from, to });
    this.length += to - from;
  }

  /** `char`, which the earlier text holds at `at`: a copy when it continues the last one. */
  known(at: number, char: string): void {
    const last = this.ops[this.ops.length - 1];
    if (typeof last === 'object' && last.to === at) {
      last.to += 1;
      this.length += 1;
    } else this.push(char);
  }

  mark(): [number, number, number] {
    const last = this.ops[this.ops.length - 1];
    return [this.ops.length, this.length, typeof last === 'object' ? last.to : -1];
  }

  restore([count, length, lastTo]: [number, number, number]): void {
    this.ops.length = count;
    this.length = length;
    const last = this.ops[count - 1];
    if (typeof last === 'object') last.to = lastTo;
  }
}

interface EntryText {
  parts: string | string[];
  layout: Layout | undefined;
}

const entryTexts = new WeakMap<object, EntryText>();

const isPlainObject = (v: unknown): v is Record<string, unknown> => {
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return false;
  const proto = Object.getPrototypeOf(v) as unknown;
  return (proto === Object.prototype || proto === null) && typeof (v as { toJSON?: unknown }).toJSON !== 'function';
};

const holdsList = (v: Record<string, unknown>) => Object.keys(v).some((k) => Array.isArray(v[k]));
const isApartList = (v: unknown): v is unknown[] => Array.isArray(v) && typeof (v as { toJSON?: unknown }).toJSON !== 'function';
const isApartObject = (v: unknown): v is Record<string, unknown> => isPlainObject(v) && holdsList(v);

interface Steps {
  entries: number;
}

/** What an encoding gives: no text (`false`), a text not taken apart (`null`), or the value's layout. */
type Encoded = Layout | null | false;

/** Adds the parts of `value`'s text to `out`; false where `JSON.stringify` gives none (nothing added). */
function* encodeValue(value: unknown, steps: Steps, out: Emitter): Generator<void, Encoded> {
  if (isApartList(value)) return yield* encodeList(value, steps, out);
  if (!isApartObject(value)) {
    const text = JSON.stringify(value) as string | undefined;
    if (text === undefined) return false;
    out.push(text);
    return null;
  }
  const start = out.length;
  out.push('{');
  const keys: string[] = [];
  const starts: number[] = [];
  const kids: (Layout | undefined)[] = [];
  for (const key of Object.keys(value)) {
    const at = out.mark();
    const first = keys.length === 0;
    const memberStart = out.length - start + (first ? 0 : 1);
    out.push(`${first ? '' : ','}${JSON.stringify(key)}:`);
    const encoded = yield* encodeValue(value[key], steps, out);
    if (encoded === false) {
      out.restore(at);
      continue;
    }
    keys.push(key);
    starts.push(memberStart);
    kids.push(encoded ?? undefined);
  }
  out.push('}');
  return { value, length: out.length - start, starts, keys, kids };
}

/** Adds the text of list entry `entry` (kept for the next write when it is an object). */
function* encodeEntry(entry: unknown, steps: Steps, out: Emitter): Generator<void, Layout | undefined> {
  const keyed = typeof entry === 'object' && entry !== null;
  let text = keyed ? entryTexts.get(entry) : undefined;
  if (text === undefined) {
    const own = new Emitter();
    const encoded = yield* encodeValue(entry, steps, own);
    if (encoded === false) own.push('null');
    const parts = own.ops as string[];
    text = { parts: parts.length === 1 ? parts[0] : parts, layout: encoded || undefined };
    if (keyed) entryTexts.set(entry, text);
  }
  if (typeof text.parts === 'string') out.push(text.parts);
  else for (const part of text.parts) out.push(part);
  return text.layout;
}

/** Adds the parts of `list`'s text to `out`, yielding after each step of entries. */
function* encodeList(list: unknown[], steps: Steps, out: Emitter): Generator<void, Layout> {
  const start = out.length;
  out.push('[');
  const starts: number[] = [];
  let kids: (Layout | undefined)[] | undefined;
  for (let i = 0; i < list.length; i += 1) {
    if (i > 0) out.push(',');
    starts.push(out.length - start);
    const layout = yield* encodeEntry(list[i], steps, out);
    if (layout) (kids ??= [])[i] = layout;
    steps.entries += 1;
    if (steps.entries % ENTRIES_PER_STEP === 0) yield;
  }
  out.push(']');
  return { value: list, length: out.length - start, starts, kids };
}

/**
 * Adds `value`'s text to `out` as copies from the earlier text, where `old` (the layout of the value
 * written there at `base`) holds the same entries or members, and literal parts for the rest.
 */
function* encodeChange(value: unknown, old: Layout, base: number, steps: Steps, out: Emitter): Generator<void, Encoded> {
  if (value === old.value) {
    out.copy(base, base + old.length);
    return old;
  }
  if (isApartList(value) && Array.isArray(old.value)) return yield* changeList(value, old, base, steps, out);
  if (isApartObject(value) && old.keys) return yield* changeObject(value, old, base, steps, out);
  return yield* encodeValue(value, steps, out);
}

/** The end of entry or member `i` of `old`'s text (before its comma or the closing bracket). */
const endOf = (old: Layout, i: number) => (i + 1 < old.starts.length ? old.starts[i + 1] - 1 : old.length - 1);

/**
 * A list against the one written before: the entries both begin with and end with are copied, as are
 * the entries in between when both have as many there (those changed are compared in turn); the others
 * are written anew.
 */
function* changeList(list: unknown[], old: Layout, base: number, steps: Steps, out: Emitter): Generator<void, Layout> {
  const was = old.value as unknown[];
  const n = list.length;
  const m = was.length;
  let head = 0;
  while (head < n && head < m && list[head] === was[head]) head += 1;
  let tail = 0;
  while (tail < n - head && tail < m - head && list[n - 1 - tail] === was[m - 1 - tail]) tail += 1;
  const paired = n === m;
  const start = out.length;
  out.known(base, '[');
  const starts = old.starts.slice(0, head);
  const kids = old.kids?.slice(0, head) ?? [];
  if (head > 0) out.copy(base + 1, base + endOf(old, head - 1));
  for (let i = head; i < n - tail; i += 1) {
    if (i > 0 && i < m) out.known(base + old.starts[i] - 1, ',');
    else if (i > 0) out.push(',');
    starts.push(out.length - start);
    const entry = list[i];
    const oldKid = paired ? old.kids?.[i] : undefined;
    let layout: Layout | undefined;
    if (paired && entry === was[i]) {
      out.copy(base + old.starts[i], base + endOf(old, i));
      layout = oldKid;
    } else if (oldKid) layout = (yield* encodeChange(entry, oldKid, base + old.starts[i], steps, out)) || undefined;
    else layout = yield* encodeEntry(entry, steps, out);
    if (layout) kids[i] = layout;
    steps.entries += 1;
    if (steps.entries % ENTRIES_PER_STEP === 0) yield;
  }
  if (tail > 0) {
    const from = m - tail;
    if (n - tail > 0 && from > 0) out.known(base + old.starts[from] - 1, ',');
    else if (n - tail > 0) out.push(',');
    const shift = out.length - start - old.starts[from];
    for (let j = from; j < m; j += 1) {
      starts.push(old.starts[j] + shift);
      const kid = old.kids?.[j];
      if (kid) kids[j - m + n] = kid;
    }
    out.copy(base + old.starts[from], base + old.length);
  } else out.known(base + old.length - 1, ']');
  return { value: list, length: out.length - start, starts, kids };
}

/** An object against the one written before: members at the same place under the same key are copied or compared. */
function* changeObject(value: Record<string, unknown>, old: Layout, base: number, steps: Steps, out: Emitter): Generator<void, Layout> {
  const was = old.value as Record<string, unknown>;
  const oldKeys = old.keys ?? [];
  const start = out.length;
  out.known(base, '{');
  const keys: string[] = [];
  const starts: number[] = [];
  const kids: (Layout | undefined)[] = [];
  for (const key of Object.keys(value)) {
    const i = keys.length;
    const member = value[key];
    const at = out.mark();
    let encoded: Encoded;
    if (i < oldKeys.length && oldKeys[i] === key) {
      const memberStart = base + old.starts[i];
      if (i > 0) out.known(memberStart - 1, ',');
      starts.push(out.length - start);
      if (Object.is(member, was[key])) {
        out.copy(memberStart, base + endOf(old, i));
        encoded = old.kids?.[i] ?? null;
      } else {
        const valueStart = memberStart + JSON.stringify(key).length + 1;
        out.copy(memberStart, valueStart);
        const oldKid = old.kids?.[i];
        encoded = oldKid ? yield* encodeChange(member, oldKid, valueStart, steps, out) : yield* encodeValue(member, steps, out);
      }
    } else {
      starts.push(out.length - start + (i > 0 ? 1 : 0));
      out.push(`${i > 0 ? ',' : ''}${JSON.stringify(key)}:`);
      encoded = yield* encodeValue(member, steps, out);
    }
    if (encoded === false) {
      out.restore(at);
      starts.length = i;
      continue;
    }
    keys.push(key);
    kids.push(encoded ?? undefined);
  }
  out.known(base + old.length - 1, '}');
  return { value, length: out.length - start, starts, keys, kids };
}

function partsNow(value: unknown): string[] | undefined {
  const out = new Emitter();
  const run = encodeValue(value, { entries: 0 }, out);
  for (;;) {
    const step = run.next();
    if (step.done) return step.value === false ? undefined : (out.ops as string[]);
  }
}

/** The text at once (the page is being left: no later task may be waited for). */
export function encodeNow(value: unknown): string | undefined {
  return partsNow(value)?.join('');
}

/** Runs `steps`, the page getting a turn (`turn`) after each `sliceMs` of them. */
async function inSlices<T>(steps: Generator<void, T>, sliceMs: number, turn: () => Promise<void>): Promise<T> {
  let start = performance.now();
  for (;;) {
    const step = steps.next();
    if (step.done) return step.value;
    if (performance.now() - start >= sliceMs) {
      await turn();
      start = performance.now();
    }
  }
}

/** The parts of the text in order, the page getting a turn (`turn`) after each `sliceMs` of encoding. */
export async function encodePartsInSlices(value: unknown, sliceMs = ENCODE_SLICE_MS, turn: () => Promise<void> = nextTask): Promise<string[] | undefined> {
  const out = new Emitter();
  const encoded = await inSlices(encodeValue(value, { entries: 0 }, out), sliceMs, turn);
  return encoded === false ? undefined : (out.ops as string[]);
}

/** The text, the page getting a turn (`turn`) after each `sliceMs` of encoding. */
export async function encodeInSlices(value: unknown, sliceMs = ENCODE_SLICE_MS, turn: () => Promise<void> = nextTask): Promise<string | undefined> {
  return (await encodePartsInSlices(value, sliceMs, turn))?.join('');
}

/**
 * A value's text as literal parts and copies from an earlier text (where `earlier`, the layout of the value
 * that text is of, holds the same entries), and the layout of this one for the next write.
 */
export interface TextChange {
  ops: (string | Copy)[];
  length: number;
  layout: Layout | undefined;
}

/**
 * The text of `value` against the earlier text whose value's layout is `earlier` (none: every part
 * literal), the page getting a turn after each `sliceMs`. Undefined where `JSON.stringify` gives no text.
 */
export async function encodeChangeInSlices(
  value: unknown,
  earlier: Layout | undefined,
  sliceMs = ENCODE_SLICE_MS,
  turn: () => Promise<void> = nextTask,
): Promise<TextChange | undefined> {
  const out = new Emitter();
  const steps = { entries: 0 };
  const encoded = await inSlices(earlier ? encodeChange(value, earlier, 0, steps, out) : encodeValue(value, steps, out), sliceMs, turn);
  if (encoded === false) return undefined;
  return { ops: out.ops, length: out.length, layout: encoded ?? undefined };
}
