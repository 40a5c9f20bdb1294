import { describe, expect, it } from 'vitest';
import { encodeChangeInSlices, encodeInSlices, encodeNow, type TextChange } from './storeEncoding';

const node = (i: number, extra: Record<string, unknown> = {}) => ({ id: `n${i}`, type: 'file', name: `f${i}`, path: `/p/f${i}.bin`, size: i, extension: 'bin', ...extra });
const tree = (depth: number, width: number): Record<string, unknown> =>
  depth === 0 ? node(width) : { id: `d${depth}`, type: 'folder', children: Array.from({ length: width }, (_, i) => (i % 2 ? node(i) : tree(depth - 1, width))) };

const nullProto = Object.assign(Object.create(null) as Record<string, unknown>, { list: [1, 2], name: 'bare' });

describe('store value encoding', () => {
  it.each([
    ['the lists of the store file', { uploadTasks: [node(1), tree(3, 4)], uploadError: [{ id: 'n1', message: 'boom' }], totalUploadTasks: 3, lastDownloadFolderPath: '' }],
    ['fields without a value are left out, list entries without one are null', { a: undefined, b: [undefined, () => 1, Symbol('s'), null], c: () => 2, d: [1] }],
    ['texts that need escapes', { list: ['数据 "q" \\ \n\t\u0001 \ud800', { 'k"ey': '\u2028' }], 'ünï': ['x'] }],
    ['numbers JSON has no form for', { list: [-0, NaN, Infinity, 1e21, 0.1 + 0.2] }],
    ['values of their own encoding', { list: [new Date(0), { toJSON: () => 'own' }, new Map([[1, 2]])], when: new Date(5) }],
    ['objects without a prototype', { list: [nullProto], top: nullProto }],
    ['lists inside lists and empty ones', { list: [[], [[1], []], {}], empty: [] }],
    ['a list crossing many steps', { rows: Array.from({ length: 1000 }, (_, i) => node(i)) }],
    ['values that are no object', [1, 'two', null]],
    ['a text', 'plain'],
    ['nothing', undefined],
  ])('%s: the text JSON.stringify gives', async (_name, value) => {
    expect(encodeNow(value)).toBe(JSON.stringify(value));
    expect(await encodeInSlices(value, 0)).toBe(JSON.stringify(value));
  });

  it('encodes a replaced entry anew and keeps the others', () => {
    const rows = Array.from({ length: 300 }, (_, i) => node(i));
    const first = { rows };
    expect(encodeNow(first)).toBe(JSON.stringify(first));
    const next = { rows: rows.map((r, i) => (i === 7 || i === 250 ? { ...r, taskId: `t${i}` } : r)).concat([node(300)]) };
    expect(encodeNow(next)).toBe(JSON.stringify(next));
    const deep = tree(3, 4);
    const deeper = { ...deep, children: [...(deep.children as unknown[]).slice(1), { id: 'new', children: [node(9)] }] };
    expect(encodeNow({ rows: [deep] })).toBe(JSON.stringify({ rows: [deep] }));
    expect(encodeNow({ rows: [deeper] })).toBe(JSON.stringify({ rows: [deeper] }));
  });

  it('gives the page a turn after each slice of a long list, none for a short one', async () => {
    let turns = 0;
    const turn = () => ((turns += 1), Promise.resolve());
    const value = { rows: Array.from({ length: 1000 }, (_, i) => node(i)) };
    expect(await encodeInSlices(value, 0, turn)).toBe(JSON.stringify(value));
    // A look at the clock every 128 entries, each past a slice of 0 ms.
    expect(turns).toBe(Math.floor(1000 / 128));
    turns = 0;
    await encodeInSlices({ rows: value.rows.slice(0, 100) }, 0, turn);
    expect(turns).toBe(0);
  });
});

/** The text a change gives over `earlier`. */
const applied = (change: TextChange, earlier: string) => change.ops.map((op) => (typeof op === 'string' ? op : earlier.slice(op.from, op.to))).join('');
const literalChars = (change: TextChange) => change.ops.reduce((n, op) => n + (typeof op === 'string' ? op.length : 0), 0);

describe('store value encoding against the text written before', () => {
  const rows = Array.from({ length: 300 }, (_, i) => node(i));
  const deep = tree(3, 4);
  const base = { uploadTasks: [deep, ...rows.slice(0, 50)], totalUploadTasks: 3, finished: rows.slice(100, 200), errors: [] as unknown[], tail: 'x' };
  const children = deep.children as Record<string, unknown>[];
  it.each([
    ['nothing changed', base],
    ['a counter', { ...base, totalUploadTasks: 4 }],
    ['records appended', { ...base, totalUploadTasks: 9, finished: [...base.finished, node(900), node(901)] }],
    ['records removed at the start, the middle and the end', { ...base, finished: base.finished.filter((_, i) => i !== 0 && i !== 40 && i !== 99) }],
    ['one entry replaced', { ...base, finished: base.finished.map((r, i) => (i === 7 ? { ...r, taskId: 't' } : r)) }],
    ['a node deep in a row replaced', { ...base, uploadTasks: [{ ...deep, children: [{ ...children[0], children: [node(77), ...((children[0].children as unknown[]).slice(1))] }, ...children.slice(1)] }, ...base.uploadTasks.slice(1)] }],
    ['a row removed', { ...base, uploadTasks: base.uploadTasks.slice(1) }],
    ['every row removed', { ...base, uploadTasks: [] }],
    ['rows into an empty list', { ...base, errors: [{ id: 'e', message: '名前 "q"' }, { id: 'f', message: '\ud83d\ude00' }] }],
    ['a member gone and one added', { uploadTasks: base.uploadTasks, finished: base.finished, errors: [], tail: 'x', more: [1] }],
    ['a member without a value', { ...base, totalUploadTasks: undefined, tail: () => 1 }],
    ['a list become a text and a text a list', { ...base, finished: 'none', tail: [new Date(0)] }],
    ['the same entries in another order', { ...base, finished: [...base.finished].reverse() }],
    ['no longer an object', [base.finished]],
  ])('%s: the text JSON.stringify gives', async (_name, value) => {
    const first = await encodeChangeInSlices(base, undefined, 0);
    const earlier = JSON.stringify(base);
    expect(applied(first!, '')).toBe(earlier);
    const change = (await encodeChangeInSlices(value, first!.layout, 0))!;
    expect(applied(change, earlier)).toBe(JSON.stringify(value));
    expect(change.length).toBe(JSON.stringify(value).length);
    // And once more over that one.
    const again = (await encodeChangeInSlices({ ...base, again: value }, change.layout, 0))!;
    expect(applied(again, JSON.stringify(value))).toBe(JSON.stringify({ ...base, again: value }));
  });

  it('copies what was written before: a change of a counter and two records is those only', async () => {
    const files = Array.from({ length: 20_000 }, (_, i) => node(i, { taskId: `task-${i}` }));
    const lists = { uploadTasks: [{ id: 'big', type: 'folder', children: files }], totalUploadTasks: 20_000, completed: 10, finished: files.slice(0, 10).map((f) => ({ id: f.id, finishedTime: 1 })), errorTasks: [] };
    const first = (await encodeChangeInSlices(lists, undefined, 0))!;
    const next = { ...lists, completed: 12, finished: [...lists.finished, { id: 'n10', finishedTime: 2 }, { id: 'n11', finishedTime: 2 }] };
    const change = (await encodeChangeInSlices(next, first.layout, 0))!;
    expect(applied(change, JSON.stringify(lists))).toBe(JSON.stringify(next));
    expect(first.length).toBeGreaterThan(2_000_000);
    // The new records, the counter and the brackets and commas around them.
    expect(literalChars(change)).toBeLessThanOrEqual(JSON.stringify(next.finished.slice(10)).length + 8);
    expect(change.ops.length).toBeLessThanOrEqual(16);
  });
});
