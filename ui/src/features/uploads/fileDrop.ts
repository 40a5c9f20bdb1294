// Files and folders dropped on the window: files need the "UPLOAD" permission of the target, folders
// both "UPLOAD" and "CREATE_FOLDER". Only on the library pages.
import i18next from 'i18next';
import { createElement, useEffect, useState } from 'react';
import { CircleAlert } from 'lucide-react';
import { internalDragState } from '../../lib/internalDrag';
import { toast } from '../../lib/toast';
import { EVENTS, listen } from '../../platform/events';
import { fs } from '../../platform/shell';
import { uploadEnv } from './env';
import { errorToText } from './keys';
import { uploadLauncher } from './launcher';

export interface DropPayload {
  type?: 'enter' | 'over' | 'leave' | 'drop';
  paths?: unknown;
}

const DROP_ROUTES = new Set(['/material', '/folder']);

/** Splits dropped paths by their status (links are not followed): files, folders; anything else is skipped. */
export async function classifyDropped(paths: string[]): Promise<{ files: string[]; folders: string[] }> {
  const stats = await Promise.all(paths.map((p) => fs.stat(p).catch(() => undefined)));
  const files: string[] = [];
  const folders: string[] = [];
  paths.forEach((p, i) => {
    const s = stats[i];
    if (s?.isFile) files.push(p);
    else if (s?.isDirectory) folders.push(p);
    else console.warn('Dropped path skipped:', p);
  });
  return { files, folders };
}

const warnIcon = () => createElement(CircleAlert, { size: 16, color: '#FFAA00' });

/** Uploads what was dropped on `route`; the target is absent on "/material". */
export async function handleDrop(paths: string[], route: string, folderId: string | undefined): Promise<void> {
  const { files, folders } = await classifyDropped(paths);
  const target = route === '/material' ? undefined : folderId;
  const env = uploadEnv();
  if (files.length > 0) {
    if (!(await env.hasUploadFilePermission(target ?? '0'))) {
      toast.plain(i18next.t('material:access.no-upload-permission'), { icon: warnIcon() });
    } else {
      for (const f of files) void uploadLauncher.uploadFile(f, target).catch((e: unknown) => console.error('upload failed:', errorToText(e)));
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
