import { describe, expect, it } from 'vitest';
import { formatDate, formatDateTime, formatRemainingTime, formatSize, formatSizeShort, formatSpeed } from './formats';

describe('text formats', () => {
  it.each([
    [0, '0 B'],
    [1000, '1000 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1048576, '1 MB'],
    [1234567, '1.18 MB'],
    [1073741824, '1 GB'],
    [1024 ** 4 * 3, '3 TB'],
    [1024 ** 5, '1024 TB'],
  ])('formatSize(%d) is %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it.each([
    [0, '0B'],
    [1023, '1023B'],
    [1024, '1K'],
    [1536, '1.5K'],
    [1048576, '1M'],
    [1073741824, '1G'],
    [1099511627776, '1T'],
  ])('formatSizeShort(%d) is %s', (bytes, text) => {
    expect(formatSizeShort(bytes)).toBe(text);
  });

  it.each([
    [0, '0.00 B/s'],
    [1023, '1023.00 B/s'],
    [1536, '1.50 KB/s'],
    [1048576 * 2.5, '2.50 MB/s'],
    [1024 ** 5, '1024.00 TB/s'],
  ])('formatSpeed(%d) is %s', (speed, text) => {
    expect(formatSpeed(speed)).toBe(text);
  });

  it.each([
    [-5, '0s'],
    [0, '0s'],
    [0.4, '1s'],
    [59.2, '60s'],
    [60, '1min'],
    [61, '2min'],
    [3599, '60min'],
    [3600, '1.0h'],
    [5400, '1.5h'],
  ])('formatRemainingTime(%d) is %s', (seconds, text) => {
    expect(formatRemainingTime(seconds)).toBe(text);
  });

  it('formatDateTime writes local time with padded fields', () => {
    const ms = new Date(2024, 0, 5, 7, 8, 9).getTime();
    expect(formatDateTime(ms)).toBe('2024/01/05 07:08:09');
  });

  it.each([
    [new Date(2030, 0, 1, 0, 30).getTime(), '2030-01-01'],
    [new Date(2029, 11, 31, 23, 59).getTime(), '2029-12-31'],
  ])('formatDate(%d) is the local day %s', (ms, text) => {
    expect(formatDate(ms)).toBe(text);
  });
});
