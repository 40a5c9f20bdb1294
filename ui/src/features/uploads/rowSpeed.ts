// `RowSpeeds`: the bytes per second a shown row moved over the last seconds, as the page saw its progress
// grow (never a jump it did not see move). Owns one rate meter per shown row.
import { RateMeter } from '../../lib/rateMeter';
import type { UploadTaskNode } from '../../stores/transferStore';
import type { KnownTask } from './knownTasks';

/** The span a folder row's speed is measured over. */
export const FOLDER_SPEED_WINDOW_MS = 5000;

export class RowSpeeds {
  /** Folder rows' byte rates by row id, kept while the row is shown. */
  private readonly meters = new Map<string, RateMeter>();

  constructor(
    private readonly clock: () => number,
    /** Whether row `id` is shown (only shown rows keep a meter). */
    private readonly shown: (rowId: string) => boolean,
  ) {}

  /** Row `rowId` is no longer shown. */
  delete(rowId: string): void {
    this.meters.delete(rowId);
  }

  /**
   * The bytes a file row's task moved per second over the last seconds, as the page saw its progress
   * grow: the first look is the start (a row restored half done has moved nothing yet), and once every
   * byte is sent (the store completing the upload) it is 0; the core's own speed figure is not used.
   */
  fileSpeed(row: UploadTaskNode, k: KnownTask): number {
    let meter = this.meters.get(row.id);
    if (k.status !== 'Uploading') {
      meter?.reset();
      return 0;
    }
    if (!meter) {
      if (!this.shown(row.id)) return 0;
      meter = new RateMeter(FOLDER_SPEED_WINDOW_MS, this.clock);
      this.meters.set(row.id, meter);
    }
    meter.add(((row.size || 0) * k.percentage) / 100);
    // Every byte is sent: the store completes the upload and nothing moves any more.
    if (k.percentage >= 100) return 0;
    return Math.max(0, meter.rate() ?? 0);
  }

  /** The bytes the folder moved per second over the last seconds (files finish between two looks). */
  folderSpeed(rowId: string, done: number): number {
    let meter = this.meters.get(rowId);
    if (!meter) {
      if (!this.shown(rowId)) return 0;
      meter = new RateMeter(FOLDER_SPEED_WINDOW_MS, this.clock);
      this.meters.set(rowId, meter);
    }
    meter.add(done);
    return Math.max(0, meter.rate() ?? 0);
  }
}
