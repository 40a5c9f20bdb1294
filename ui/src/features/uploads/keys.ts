// Object keys, file records and the requests built from them. The core never chooses a key: it stores
// the file under the `remote_path` it is given.
import type { CreateUploadTaskRequest } from '../../platform/commands';

const ALPHABET = '0123456789abcdefghijklmnopqrstuvwxyz';
const BATCH = 90;

type RandomSource = (bytes: Uint8Array) => Uint8Array;
const secureRandom: RandomSource = (bytes) => crypto.getRandomValues(bytes);

/**
 * `length` characters drawn uniformly from [0-9a-z]: secure random bytes in batches of 90, the low six
 * bits index the alphabet, values 36–63 are skipped, bytes of a batch are used from the last.
 */
export function randomFileName(length = 32, random: RandomSource = secureRandom): string {
  let out = '';
  while (out.length < length) {
    const bytes = random(new Uint8Array(BATCH));
    for (let i = bytes.length - 1; i >= 0 && out.length < length; i -= 1) {
      const index = bytes[i] & 63;
      if (index < ALPHABET.length) out += ALPHABET[index];
    }
  }
  return out;
}

/** One file to upload. `id` is the row's id; `ossName` is drawn when the record is made. */
export interface FileInfo {
  id: string;
  path: string;
  name: string;
  extension?: string;
  size?: number;
  ossName: string;
}

/** "sync/" + ossName + "." + extension; the extension keeps its case and may be empty (key ends with "."). */
export const getStorePath = (f: Pick<FileInfo, 'ossName' | 'extension'>) => `sync/${getOssPath(f)}`;
export const getOssPath = (f: Pick<FileInfo, 'ossName' | 'extension'>) => `${f.ossName}.${f.extension ?? ''}`;

/** A registration entry of the service's upload-batch route. */
export interface BatchUploadEntry {
  name: string;
  size: number;
  extension?: string;
  folderIds: number[];
  storePath: string;
  source: 'LOCAL_UPLOAD';
}

/** `folderIds` holds the parent folder as an integer, or nothing when the file has no parent folder. */
export function folderIdsOf(parentId: string | undefined): number[] {
  if (parentId === undefined || parentId === '') return [];
  const n = Number.parseInt(parentId, 10);
  return Number.isFinite(n) ? [n] : [];
}

export class UploadFileItem {
  constructor(readonly info: FileInfo) {}

  /** A fresh `ossName` for a node of the upload list. */
  static fromFileNodeTree(node: { id: string; path: string; name: string; extension?: string; size?: number }): UploadFileItem {
    return new UploadFileItem({ id: node.id, path: node.path, name: node.name, extension: node.extension, size: node.size, ossName: randomFileName() });
  }

  get id() {
    return this.info.id;
  }
  get path() {
    return this.info.path;
  }
  get name() {
    return this.info.name;
  }
  get extension() {
    return this.info.extension;
  }
  get size() {
    return this.info.size ?? 0;
  }
  get ossName() {
    return this.info.ossName;
  }
  getOssPath() {
    return getOssPath(this.info);
  }
  get storePath() {
    return getStorePath(this.info);
  }
  getFileInfo(): FileInfo {
    return { ...this.info };
  }

  /** The registration entry; `storePath` defaults to the item's own key. */
  toBatchUploadRequest(parentId: string | undefined, storePath = this.storePath): BatchUploadEntry {
    return {
      name: this.name,
      size: this.size,
      ...(this.extension ? { extension: this.extension } : {}),
      folderIds: folderIdsOf(parentId),
      storePath,
      source: 'LOCAL_UPLOAD',
    };
  }
}

/** The core request of one file; every upload is sent with priority "Normal". */
export function createUploadRequest(f: FileInfo, parentId?: string): CreateUploadTaskRequest {
  const metadata: Record<string, string> = {
    original_name: f.name,
    original_path: f.path,
    oss_name: f.ossName,
    file_id: f.id,
  };
  if (f.extension) metadata.extension = f.extension;
  if (parentId !== undefined && parentId !== '') metadata.parent_id = String(parentId);
  return { file_path: f.path, remote_path: getStorePath(f), priority: 'Normal', metadata };
}

/**
 * A readable text of any failure: a core failure's message, a text unchanged, "[code] message" for an
 * error with a code, an error's message, else "unknown error".
 */
export function errorToText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (!error || typeof error !== 'object') return 'unknown error';
  // A failure answered by the shell or the core carries its CommandError object or text as `value`.
  if ('value' in error) {
    const value = (error as { value: unknown }).value;
    if (typeof value === 'string') return value;
    if (value && typeof value === 'object' && typeof (value as { message?: unknown }).message === 'string') return errorToText(value);
  }
  const { code, message } = error as { code?: unknown; message?: unknown };
  if (typeof message !== 'string') return 'unknown error';
  return code !== undefined && code !== null && code !== '' ? `[${String(code)}] ${message}` : message;
}
