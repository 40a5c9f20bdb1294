import { describe, expect, it } from 'vitest';
import { encodeInSlices, encodeNow } from './storeEncoding';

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
