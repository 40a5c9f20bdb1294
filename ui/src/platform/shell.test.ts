import { describe, expect, it } from 'vitest';
import { piecesOf } from './shell';

describe('pieces of a store write', () => {
  it.each([
    ['parts shorter than a piece', ['ab', 'cd', 'e', 'fgh', 'ij'], 4],
    ['a part longer than many pieces', ['x', 'abcdefghijklmnop', 'yz'], 3],
    ['a surrogate pair where a piece ends', ['ab\ud83d\ude00cd', '\ud83d\ude00\ud83d\ude00'], 3],
    ['one part', ['abcdef'], 6],
  ])('%s: full pieces in order, none ending inside a surrogate pair', (_name, parts, max) => {
    const pieces = [...piecesOf(parts, max)];
    expect(pieces.join('')).toBe(parts.join(''));
    for (const piece of pieces) {
      expect(piece.length).toBeLessThanOrEqual(max);
      expect(piece.length).toBeGreaterThan(0);
      const last = piece.charCodeAt(piece.length - 1);
      expect(last >= 0xd800 && last <= 0xdbff).toBe(false);
    }
    // Every piece but the last is full, or one character short before a pair.
    for (const piece of pieces.slice(0, -1)) expect(piece.length).toBeGreaterThanOrEqual(max - 1);
  });
});
