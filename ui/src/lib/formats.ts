// Text forms of sizes, speeds, times and durations shown across the interface.

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
const SHORT_UNITS = ['B', 'K', 'M', 'G', 'T'];
const SPEED_UNITS = ['B/s', 'KB/s', 'MB/s', 'GB/s', 'TB/s'];

// Exponent of 1024, kept inside the unit table (below 1 byte counts as bytes, from 1024^5 as TB).
function exponent(bytes: number): number {
  const r = Math.floor(Math.log(bytes) / Math.log(1024));
  return Math.min(Math.max(r, 0), SIZE_UNITS.length - 1);
}

// Two decimals at most, without trailing zeros or a trailing point.
function trimmed(value: number): string {
  return Number.isInteger(value) ? String(value) : String(Number(value.toFixed(2)));
}

/** 1536 → "1.5 KB", 1048576 → "1 MB", 1000 → "1000 B", 0 → "0 B". */
export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 B';
  const r = exponent(bytes);
  return `${trimmed(bytes / 1024 ** r)} ${SIZE_UNITS[r]}`;
}

/** 1536 → "1.5K", 1024 → "1K", 0 → "0B". */
export function formatSizeShort(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '0B';
  const r = exponent(bytes);
  return `${trimmed(bytes / 1024 ** r)}${SHORT_UNITS[r]}`;
}

/** 0 → "0.00 B/s", 1536 → "1.50 KB/s". */
export function formatSpeed(bytesPerSecond: number): string {
  let value = Number.isFinite(bytesPerSecond) && bytesPerSecond > 0 ? bytesPerSecond : 0;
  let unit = 0;
  while (value >= 1024 && unit < SPEED_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(2)} ${SPEED_UNITS[unit]}`;
}

const pad = (n: number) => String(n).padStart(2, '0');

/** Local "yyyy/MM/dd HH:mm:ss" of milliseconds since the epoch. */
export function formatDateTime(ms: number): string {
  const d = new Date(ms);
  return (
    `${d.getFullYear()}/${pad(d.getMonth() + 1)}/${pad(d.getDate())} ` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`
  );
}

/** Local "yyyy-MM-dd" of milliseconds since the epoch. */
export function formatDate(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/** 61 → "2min", 5400 → "1.5h", 59.2 → "60s", 0 → "0s". */
export function formatRemainingTime(seconds: number): string {
  if (!(seconds > 0)) return '0s';
  if (seconds >= 3600) return `${(seconds / 3600).toFixed(1)}h`;
  if (seconds >= 60) return `${Math.ceil(seconds / 60)}min`;
  return `${Math.ceil(seconds)}s`;
}
