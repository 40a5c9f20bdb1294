// `SettingsStore`: the one object over the settings file "store-oversea.json", shared with the core
// (the uploader reads `userId`/`token`, the tray reads "appLanguage"). The token is written only in
// its sealed form; readers unseal it. Must not hold any state besides the open file.
import { secret, store } from '../platform/shell';

export const SETTINGS_FILE = 'store-oversea.json';

/** The sign-in record as the web site's code exchange answers it; other fields stay as they came. */
export interface SignInRecord {
  userId: string;
  orgId: string;
  token: string;
  [field: string]: unknown;
}

export class SettingsStore {
  private static instance: SettingsStore | null = null;
  private static pending: Promise<SettingsStore> | null = null;
  private file: string | null = null;

  /** The single instance; the first call opens the file. A failed open keeps no instance. */
  static getInstance(): Promise<SettingsStore> {
    if (SettingsStore.instance) return Promise.resolve(SettingsStore.instance);
    if (!SettingsStore.pending) {
      const created = new SettingsStore();
      SettingsStore.pending = created
        .init()
        .then(() => {
          SettingsStore.instance = created;
          return created;
        })
        .finally(() => {
          SettingsStore.pending = null;
        });
    }
    return SettingsStore.pending;
  }

  /** Forgets the instance (tests start each case on a fresh page state). */
  static resetForTests(): void {
    SettingsStore.instance = null;
    SettingsStore.pending = null;
  }

  /** Opens the file; the store component saves after every change. */
  async init(): Promise<void> {
    await store.load(SETTINGS_FILE);
    this.file = SETTINGS_FILE;
  }

  /** The stored value, or undefined when the key is absent or the file is not open. */
  async get<T = unknown>(key: string): Promise<T | undefined> {
    if (!this.file) return undefined;
    const value = await store.get<T>(this.file, key);
    return value ?? undefined;
  }

  async set(key: string, value: unknown): Promise<void> {
    if (!this.file) return;
    await store.set(this.file, key, value);
  }

  /** The sign-in record with its token unsealed, or undefined. */
  async getRequestToken(): Promise<SignInRecord | undefined> {
    const record = await this.get<SignInRecord>('requestToken');
    if (!record || typeof record !== 'object') return undefined;
    if (typeof record.token !== 'string') return record;
    return { ...record, token: await secret.unprotect(record.token) };
  }

  /** Stores the record with its token sealed. */
  async setRequestToken(record: SignInRecord): Promise<void> {
    const sealed = typeof record.token === 'string' ? await secret.protect(record.token) : record.token;
    await this.set('requestToken', { ...record, token: sealed });
  }

  /** Points the record at space `id` (orgId as decimal text) and remembers it as "lastSpaceId". */
  async updatelastSpaceId(id: number): Promise<void> {
    const record = await this.getRequestToken();
    if (record) await this.setRequestToken({ ...record, orgId: String(id) });
    await this.set('lastSpaceId', id);
  }

  getLanguage(): Promise<string | undefined> {
    return this.get<string>('appLanguage');
  }

  setLanguage(language: string): Promise<void> {
    return this.set('appLanguage', language);
  }

  /** Removes every key: sign-in record, language and last space alike. */
  async clear(): Promise<void> {
    if (!this.file) return;
    await store.clear(this.file);
  }
}
