// Files and folders dropped on the window: files need the "UPLOAD" permission of the target, folders
// both "UPLOAD" and "CREATE_FOLDER". Only on the library pages. What cannot be uploaded (a symbolic
// link, a path that has gone) is said in a toast.
import i18next from 'i18next';
import { createElement, useEffect, useState } from 'react';
import { CircleAlert } from 'lucide-react';
import { internalDragState } from '../../lib/internalDrag';
import { toast } from '../../lib/toast';
import { EVENTS, listen } from '../../platform/events';
import { uploadEnv } from './env';
import { errorToText } from './keys';
import { statAll, uploadLauncher, type StatOutcome } from './launcher';

export interface DropPayload {
  type?: 'enter' | 'over' | 'leave' | 'drop';
  paths?: unknown;
}

const DROP_ROUTES = new Set(['/material', '/folder']);

export type SkipReason = 'link' | 'missing' | 'other';

export interface Classified {
  files: string[];
  folders: string[];
  /** The status of each path read (so the files are not asked again). */
  outcomes: Map<string, StatOutcome>;
  /** Paths that are neither a file nor a folder, or that could not be read, in drop order. */
  skipped: { path: string; reason: SkipReason; error?: string }[];
}

/**
 * Splits dropped paths by their status (links are not followed, a few asked at once): files, folders,
 * and what is skipped with its reason.
 */
export async function classifyDropped(paths: string[]): Promise<Classified> {
  const stats = await statAll(paths);
  const out: Classified = { files: [], folders: [], outcomes: new Map(), skipped: [] };
  paths.forEach((p, i) => {
    const o = stats[i];
    out.outcomes.set(p, o);
    if (!o.ok) out.skipped.push({ path: p, reason: 'missing', error: o.error });
    else if (o.stat.isFile) out.files.push(p);
    else if (o.stat.isDirectory) out.folders.push(p);
    else out.skipped.push({ path: p, reason: o.stat.isSymlink ? 'link' : 'other' });
  });
  for (const s of out.skipped) console.warn('Dropped path skipped:', s.path, s.error ?? s.reason);
  return out;
}

const warnIcon = () => createElement(CircleAlert, { size: 16, color: '#FFAA00' });

// The texts of one skipped path (by name) and of several (by count).
const SKIPPED_TEXTS: Record<SkipReason, (name: string, count: number) => string> = {
  link: (name, count) => (count === 1 ? i18next.t('material:drop-skipped.link', { name }) : i18next.t('material:drop-skipped.link-many', { count })),
  missing: (name, count) => (count === 1 ? i18next.t('material:drop-skipped.missing', { name }) : i18next.t('material:drop-skipped.missing-many', { count })),
  other: (name, count) => (count === 1 ? i18next.t('material:drop-skipped.other', { name }) : i18next.t('material:drop-skipped.other-many', { count })),
};

/** One toast per reason: the name of the one path, or how many there were. */
export function announceSkipped(skipped: Classified['skipped']): void {
  for (const reason of ['link', 'missing', 'other'] as const) {
    const of = skipped.filter((s) => s.reason === reason);
    if (of.length === 0) continue;
    const name = of[0].path.replace(/\/+$/, '').split('/').pop() || of[0].path;
    toast.plain(SKIPPED_TEXTS[reason](name, of.length), { icon: warnIcon() });
  }
}

/** Uploads what was dropped on `route`; the target is absent on "/material". */
export async function handleDrop(paths: string[], route: string, folderId: string | undefined): Promise<void> {
  const { files, folders, outcomes, skipped } = await classifyDropped(paths);
  announceSkipped(skipped);
  const target = route === '/material' ? undefined : folderId;
  const env = uploadEnv();
  if (files.length > 0) {
    if (!(await env.hasUploadFilePermission(target ?? '0'))) {
      toast.plain(i18next.t('material:access.no-upload-permission'), { icon: warnIcon() });
    } else {
      void uploadLauncher.uploadFiles(files, target, outcomes).catch((e: unknown) => console.error('upload failed:', errorToText(e)));
    }
  }
  if (folders.length > 0) {
    if (await env.hasUploadFolderPermission(target ?? '0')) await uploadLauncher.batchUploadDir(folders, target);
    else toast.plain(i18next.t('material:access.no-upload-folder-permission'), { icon: warnIcon() });
  }
}

/** Listens to the window's drag-and-drop events while mounted; answers whether files are dragged over it. */
export function useFileDrop(route: string, folderId: string | undefined): boolean {
  const [isDragging, setDragging] = useState(false);
  useEffect(
    () =>
      listen<DropPayload>(EVENTS.dragDrop, (payload) => {
        if (!DROP_ROUTES.has(route)) return;
        const type = payload?.type ?? 'drop';
        if (type === 'enter' || type === 'over' || type === 'leave') {
          if (!internalDragState.active) setDragging(type !== 'leave');
          return;
        }
        setDragging(false);
        if (internalDragState.active) {
          internalDragState.active = false;
          return;
        }
        const paths = Array.isArray(payload?.paths) ? payload.paths.filter((p): p is string => typeof p === 'string') : [];
        if (paths.length > 0) void handleDrop(paths, route, folderId).catch((e: unknown) => console.error('drop failed:', errorToText(e)));
      }),
    [route, folderId],
  );
  return isDragging;
}
