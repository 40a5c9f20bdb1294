// One store file of the shell's store component, written at most once per interval: the adapter keeps
// the latest value of each key in memory and hands it to the shell on its timer, at page unload and when
// asked (the program's exit). A value is encoded in slices of the page's time (storeEncoding.ts) and
// handed over as its JSON text (its parts, not joined into one string); a value whose fields are those
// last written is not written again. A long text goes in pieces, and after the first such write of a key
// as an edit of the text written last: copies of what is unchanged and the changed parts only.
// Also the load merge of a stored state over the current one.
import { store as shellStore, STORE_PIECE_CHARS, type StoreEdit } from '../platform/shell';
import { JsonText } from '../platform/transport';
import { encodeChangeInSlices, encodeNow, type Layout } from './storeEncoding';

export const isPlainObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);

/**
 * The load merge: objects merged key by key, lists concatenated (current entries first), anything
 * else the stored value.
 */
export function deepMerge(current: unknown, stored: unknown): unknown {
  if (Array.isArray(current) && Array.isArray(stored)) return [...current, ...stored];
  if (isPlainObject(current) && isPlainObject(stored)) {
    const out: Record<string, unknown> = { ...current };
    for (const [key, value] of Object.entries(stored)) out[key] = key in current ? deepMerge(current[key], value) : value;
    return out;
  }
  return stored;
}

export const PERSIST_KEY = 'persist';
export const SAVE_INTERVAL_MS = 5000;

/**
 * Whether `a` and `b` hold the same fields (compared by identity): the stored lists are replaced, never
 * changed in place, so the same fields are the same state.
 */
function sameFields(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (!isPlainObject(a) || !isPlainObject(b)) return false;
  const keys = Object.keys(a);
  return keys.length === Object.keys(b).length && keys.every((k) => Object.hasOwn(b, k) && Object.is(a[k], b[k]));
}

/** The store-file operations the adapter needs (the shell's store component). */
export interface StoreFileApi {
  load: (file: string) => Promise<unknown>;
  get: (file: string, key: string) => Promise<unknown>;
  /** `value` comes as its JSON text (`JsonText`). */
  set: (file: string, key: string, value: unknown) => Promise<unknown>;
  delete: (file: string, key: string) => Promise<unknown>;
  /**
   * Stores the text of `edit` (copies from the text of write `edit.base` of the same file and key, and
   * literal parts); answers this write's id. Without it every write is whole.
   */
  setEdit?: (file: string, key: string, edit: StoreEdit) => Promise<string>;
}

const describe = (e: unknown) => (e instanceof Error ? e.message : String(e));

/**
 * One store file. The shell writes a file at every set, so the adapter keeps the latest value of each
 * key in memory and hands it to the shell at most once per interval and at page unload.
 */
export class TransferStoreFile {
  pendingChanges = false;
  initialized = false;
  private opening: Promise<void> | null = null;
  private timer: ReturnType<typeof setInterval> | undefined;
  private readonly latest = new Map<string, unknown>();
  /** The value of each key as the shell last stored it. */
  private readonly written = new Map<string, unknown>();
  /** The last write of each key in pieces: its id and the layout of its text (what an edit copies from). */
  private readonly bases = new Map<string, { write: string; layout: Layout }>();
  private saving: Promise<void> = Promise.resolve();
  private readonly beforeUnloadHandler = () => {
    this.stopTimer();
    // Encoded at once: the page may not get another task.
    void this.scheduleSave(true);
  };

  constructor(
    readonly storePath: string,
    private readonly api: StoreFileApi = shellStore,
    readonly saveInterval = SAVE_INTERVAL_MS,
  ) {}

  /** Opens the file, starts the save timer and the unload handler. */
  async init(): Promise<void> {
    if (this.initialized) await this.cleanup();
    await this.open();
    this.pendingChanges = false;
    this.stopTimer();
    this.timer = setInterval(() => void this.scheduleSave(), this.saveInterval);
    if (typeof window !== 'undefined') window.addEventListener('beforeunload', this.beforeUnloadHandler);
    this.initialized = true;
  }

  /** Opened once; callers arriving meanwhile wait for the same opening. A failure lets the next call try again. */
  private open(): Promise<void> {
    if (!this.opening) {
      this.opening = this.api.load(this.storePath).then(
        () => undefined,
        (error: unknown) => {
          this.opening = null;
          throw error;
        },
      );
    }
    return this.opening;
  }

  /** The stored value, or null when absent or empty. */
  async getItem(key: string): Promise<unknown> {
    try {
      await this.open();
      const value = this.latest.has(key) ? this.latest.get(key) : await this.api.get(this.storePath, key);
      if (value === null || value === undefined || value === '') return null;
      if (isPlainObject(value) && Object.keys(value).length === 0) return null;
      return value;
    } catch (error) {
      console.error(`Error getting ${key} from store:`, describe(error));
      return null;
    }
  }

  /** Keeps the value for the next save (at once, so changes are kept in the order they were made). */
  async setItem(key: string, value: unknown): Promise<void> {
    this.latest.set(key, value);
    this.pendingChanges = true;
    try {
      await this.open();
    } catch (error) {
      console.error(`Error setting ${key} in store:`, describe(error));
    }
  }

  async removeItem(key: string): Promise<void> {
    try {
      await this.open();
      this.latest.delete(key);
      this.written.delete(key);
      this.bases.delete(key);
      await this.api.delete(this.storePath, key);
    } catch (error) {
      console.error(`Error removing ${key} from store:`, describe(error));
    }
  }

  /**
   * Writes the pending values that differ from those last written; saves run one after another so the
   * file ends with the last state. `now`: encoded without giving the page a turn (page unload).
   */
  scheduleSave(now = false): Promise<void> {
    if (!this.pendingChanges) return this.saving;
    this.pendingChanges = false;
    const values = [...this.latest];
    this.saving = this.saving.then(async () => {
      try {
        await this.open();
        for (const [key, value] of values) {
          if (this.written.has(key) && sameFields(this.written.get(key), value)) continue;
          await (now ? this.writeNow(key, value) : this.write(key, value));
          this.written.set(key, value);
        }
      } catch (error) {
        // Kept in memory; the next tick tries again.
        console.error(`Error saving ${this.storePath}:`, describe(error));
        this.pendingChanges = true;
      }
    });
    return this.saving;
  }

  /** One call with the whole text (the page is being left). */
  private async writeNow(key: string, value: unknown): Promise<void> {
    this.bases.delete(key);
    const text = encodeNow(value);
    await this.api.set(this.storePath, key, text === undefined ? undefined : new JsonText(text, true));
  }

  /**
   * The text in slices of the page's time: an edit of the key's last write in pieces when there is one, or
   * when the text is long; anything else in one call.
   */
  private async write(key: string, value: unknown): Promise<void> {
    const base = this.api.setEdit ? this.bases.get(key) : undefined;
    this.bases.delete(key);
    const change = await encodeChangeInSlices(value, base?.layout);
    if (change === undefined) {
      await this.api.set(this.storePath, key, undefined);
      return;
    }
    if (!this.api.setEdit || !change.layout || (!base && change.length <= STORE_PIECE_CHARS)) {
      // Without a base every part is literal.
      await this.api.set(this.storePath, key, new JsonText(change.ops as string[]));
      return;
    }
    let layout = change.layout;
    let write: string;
    try {
      write = await this.api.setEdit(this.storePath, key, { base: base?.write, ops: change.ops });
    } catch (error) {
      if (!base) throw error;
      // The shell may no longer hold the text the edit builds on: the whole text once more.
      console.error(`Edit of ${key} in ${this.storePath} refused, written whole:`, describe(error));
      const whole = await encodeChangeInSlices(value, undefined);
      if (!whole?.layout) throw error;
      layout = whole.layout;
      write = await this.api.setEdit(this.storePath, key, { ops: whole.ops });
    }
    this.bases.set(key, { write, layout });
  }

  /** Stops the timer and the unload handler; writes what is pending. */
  async cleanup(): Promise<void> {
    this.stopTimer();
    if (typeof window !== 'undefined') window.removeEventListener('beforeunload', this.beforeUnloadHandler);
    this.initialized = false;
    await this.scheduleSave();
  }

  private stopTimer(): void {
    if (this.timer !== undefined) clearInterval(this.timer);
    this.timer = undefined;
  }
}

