// Rates of transfers as they were observed: how fast a growing total (bytes done, files finished) grew
// over the last seconds, and the time left that such rates give. No timer of its own: callers add
// samples when they look, with the time from the clock they were given.

export type Clock = () => number;

interface Sample {
  at: number;
  total: number;
}

/** The per-second growth of a total over the last `windowMs`. */
export class RateMeter {
  private samples: Sample[] = [];

  constructor(
    readonly windowMs = 5000,
    private readonly now: Clock = () => Date.now(),
    /** Shortest span a rate is given over, so two samples close together give no spike. */
    readonly minSpanMs = 500,
  ) {}

  /** Records the total reached now. A total that went down (a cancel, a reset) starts the history anew. */
  add(total: number, at = this.now()): void {
    const last = this.samples[this.samples.length - 1];
    if (last && (total < last.total || at < last.at)) this.samples = [];
    this.samples.push({ at, total });
    // One sample at or before the window's start is kept: the rate covers the whole window.
    let drop = 0;
    while (drop + 1 < this.samples.length && this.samples[drop + 1].at <= at - this.windowMs) drop += 1;
    if (drop > 0) this.samples = this.samples.slice(drop);
  }

  /** Per second over the window; undefined until the samples span `minSpanMs`. */
  rate(): number | undefined {
    const first = this.samples[0];
    const last = this.samples[this.samples.length - 1];
    if (!first || last.at - first.at < this.minSpanMs) return undefined;
    return ((last.total - first.total) * 1000) / (last.at - first.at);
  }

  reset(): void {
    this.samples = [];
  }
}

export interface Left {
  bytes: number;
  files: number;
}

export interface Rates {
  /** Bytes per second; undefined while unknown. */
  bytes?: number;
  /** Files finished per second; undefined while unknown. */
  files?: number;
}

/**
 * Seconds until the bytes and files left are done at the observed rates: the longer of the two, since
 * many small files are bound by how many finish a second and a large one by its bytes. 0 when nothing is
 * left; undefined while no rate says anything of what is left.
 */
export function remainingSeconds(left: Left, rates: Rates): number | undefined {
  if (left.bytes <= 0 && left.files <= 0) return 0;
  const times: number[] = [];
  if (left.bytes > 0 && rates.bytes !== undefined && rates.bytes > 0) times.push(left.bytes / rates.bytes);
  if (left.files > 0 && rates.files !== undefined && rates.files > 0) times.push(left.files / rates.files);
  if (times.length === 0) return undefined;
  return Math.ceil(Math.max(...times));
}
