// Dragging local files out of the window: the paths that still exist, a drag picture under the app
// cache directory ("drag-icons"), the interface-wide own-drag flag and the shell's file drag.
import i18next from 'i18next';
import { drag, fs, path as shellPath } from '../platform/shell';
import { failureText, IpcError } from '../platform/transport';
import { internalDragState } from './internalDrag';
import { toast } from './toast';

/** One transparent pixel, 67 bytes. */
export const PLACEHOLDER_PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAACklEQVR4AWMAAQAABQABNtCI3QAAAABJRU5ErkJggg==';
export const ICON_SIZE = 40;
const ICON_RADIUS = 6;
/** The own-drag flag is cleared this long after a drag starts, whatever happened. */
export const DRAG_ACTIVE_MS = 30_000;

/** Draws the picture at `url` into the drag picture; answers the PNG as Base64. */
export type IconRenderer = (url: string) => Promise<string>;

const errorText = (error: unknown) =>
  error instanceof IpcError ? failureText(error.value) : error instanceof Error ? error.message : failureText(error);

/** The picture scaled to cover a 40 × 40 square with rounded corners, centred (cut at the long sides). */
export async function renderPreviewIcon(url: string): Promise<string> {
  const image = new Image();
  image.crossOrigin = 'anonymous';
  image.src = url;
  await image.decode();
  const canvas = document.createElement('canvas');
  canvas.width = ICON_SIZE;
  canvas.height = ICON_SIZE;
  const context = canvas.getContext('2d');
  if (!context) throw new Error('no 2d canvas');
  const scale = Math.max(ICON_SIZE / image.naturalWidth, ICON_SIZE / image.naturalHeight);
  const width = image.naturalWidth * scale;
  const height = image.naturalHeight * scale;
  context.beginPath();
  context.roundRect(0, 0, ICON_SIZE, ICON_SIZE, ICON_RADIUS);
  context.clip();
  context.drawImage(image, (ICON_SIZE - width) / 2, (ICON_SIZE - height) / 2, width, height);
  return canvas.toDataURL('image/png').slice('data:image/png;base64,'.length);
}

async function iconDir(...parts: string[]): Promise<string> {
  const dir = await shellPath.join(await shellPath.appCacheDir(), 'drag-icons', ...parts);
  await fs.mkdir(dir, true);
  return dir;
}

/** "drag-icons/placeholder.png", written when it is missing. */
export async function placeholderIcon(): Promise<string> {
  const file = await shellPath.join(await iconDir(), 'placeholder.png');
  if (!(await fs.exists(file))) await fs.writeFile(file, PLACEHOLDER_PNG);
  return file;
}

/** "drag-icons/previews/current-preview.png" drawn from the preview at `url`. */
export async function previewIcon(url: string, render: IconRenderer = renderPreviewIcon): Promise<string> {
  const png = await render(url);
  const file = await shellPath.join(await iconDir('previews'), 'current-preview.png');
  await fs.writeFile(file, png);
  return file;
}

let clearTimer: ReturnType<typeof setTimeout> | undefined;

/**
 * Drags `paths` out of the window instead of the web view's own drag. Paths that no longer exist are
 * left out; with none left the user is told. The picture is the preview (one file only) or the
 * placeholder.
 */
export async function handleDragStart(
  event: { preventDefault: () => void } | undefined,
  paths: string[],
  previewUrl?: string,
  render: IconRenderer = renderPreviewIcon,
): Promise<void> {
  event?.preventDefault();
  internalDragState.active = true;
  clearTimeout(clearTimer);
  clearTimer = setTimeout(() => {
    internalDragState.active = false;
  }, DRAG_ACTIVE_MS);
  if (paths.length === 0) {
    internalDragState.active = false;
    return;
  }
  const found = await Promise.all(paths.map((p) => fs.exists(p).catch(() => false)));
  const existing = paths.filter((_, i) => found[i]);
  if (existing.length === 0) {
    toast.error(i18next.t('transmission:drag-file-not-found'));
    internalDragState.active = false;
    return;
  }
  try {
    let icon: string | undefined;
    if (previewUrl && existing.length === 1) {
      icon = await previewIcon(previewUrl, render).catch((error: unknown) => {
        console.error('Failed to process preview icon:', errorText(error));
        return undefined;
      });
    }
    await drag.startDrag(existing, icon ?? (await placeholderIcon()));
  } catch (error) {
    console.error('Drag operation failed:', errorText(error));
    toast.error(i18next.t('transmission:drag-failed'));
  }
}
