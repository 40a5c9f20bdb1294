import i18next from 'i18next';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FAKE_CACHE_DIR, FakeFailure, FakeShell } from '../platform/fakeTransport';
import { setTransport } from '../platform/transport';
import { DRAG_ACTIVE_MS, handleDragStart, PLACEHOLDER_PNG } from './dragOut';
import { internalDragState } from './internalDrag';
import { toast } from './toast';

const PLACEHOLDER = `${FAKE_CACHE_DIR}/drag-icons/placeholder.png`;
const PREVIEW = `${FAKE_CACHE_DIR}/drag-icons/previews/current-preview.png`;
const PREVIEW_PNG = 'cHJldmlldy1waWN0dXJl';

function shellWith(existing: string[]): FakeShell {
  const shell = new FakeShell();
  for (const p of existing) shell.files.set(p, '');
  setTransport(shell);
  return shell;
}

describe('the placeholder picture', () => {
  it('is one transparent pixel in 67 bytes', () => {
    const bytes = Uint8Array.from(atob(PLACEHOLDER_PNG), (c) => c.charCodeAt(0));
    expect(bytes.length).toBe(67);
    const view = new DataView(bytes.buffer);
    expect([...bytes.slice(1, 4)].map((b) => String.fromCharCode(b)).join('')).toBe('PNG');
    // IHDR: width 1, height 1, 8 bits, colour type 6 (RGBA).
    expect([view.getUint32(16), view.getUint32(20), bytes[24], bytes[25]]).toEqual([1, 1, 8, 6]);
  });
});

describe('dragging files out', () => {
  let errors: ReturnType<typeof vi.fn>;
  let logged: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    internalDragState.active = false;
    errors = vi.fn(() => '');
    vi.spyOn(toast, 'error').mockImplementation(errors);
    logged = vi.fn();
    vi.spyOn(console, 'error').mockImplementation(logged);
    vi.spyOn(i18next, 't').mockImplementation(((key: string) => key) as never);
  });
  afterEach(() => vi.useRealTimers());

  const render = vi.fn(async () => PREVIEW_PNG);
  const failingRender = async () => {
    throw new Error('picture refused');
  };

  it.each([
    { name: 'one existing file with a preview: the drawn preview', paths: ['/d/a.png'], exist: ['/d/a.png'], preview: 'http://x/a.png', items: ['/d/a.png'], icon: PREVIEW },
    { name: 'one file without a preview: the placeholder', paths: ['/d/a.png'], exist: ['/d/a.png'], items: ['/d/a.png'], icon: PLACEHOLDER },
    { name: 'two files with a preview: the placeholder', paths: ['/d/a', '/d/b'], exist: ['/d/a', '/d/b'], preview: 'http://x/a.png', items: ['/d/a', '/d/b'], icon: PLACEHOLDER },
    { name: 'missing files are left out; one left keeps the preview', paths: ['/d/gone', '/d/b'], exist: ['/d/b'], preview: 'http://x/b.png', items: ['/d/b'], icon: PREVIEW },
    { name: 'a preview that cannot be drawn: the placeholder', paths: ['/d/a'], exist: ['/d/a'], preview: 'http://x/bad', failing: true, items: ['/d/a'], icon: PLACEHOLDER, log: 'Failed to process preview icon:' },
  ])('$name', async ({ paths, exist, preview, failing, items, icon, log }) => {
    const shell = shellWith(exist);
    const event = { preventDefault: vi.fn() };
    await handleDragStart(event, paths, preview, failing ? failingRender : render);
    expect(event.preventDefault).toHaveBeenCalled();
    expect(shell.drags).toEqual([{ items, icon }]);
    expect(shell.files.get(icon)).toBe(icon === PREVIEW ? PREVIEW_PNG : PLACEHOLDER_PNG);
    expect(internalDragState.active).toBe(true);
    expect(errors).not.toHaveBeenCalled();
    if (log) expect(logged).toHaveBeenCalledWith(log, 'picture refused');
  });

  it.each([
    { name: 'no paths: nothing happens', paths: [] as string[], toast: undefined },
    { name: 'no file left: the not-found toast', paths: ['/d/gone'], toast: 'transmission:drag-file-not-found' },
  ])('$name', async ({ paths, toast: key }) => {
    const shell = shellWith([]);
    await handleDragStart({ preventDefault: () => {} }, paths);
    expect(shell.drags).toEqual([]);
    expect(internalDragState.active).toBe(false);
    if (key) expect(errors).toHaveBeenCalledWith(key);
    else expect(errors).not.toHaveBeenCalled();
  });

  it('a failing shell drag is logged and shown', async () => {
    const shell = shellWith(['/d/a']);
    shell.on('shell.drag.startDrag', () => {
      throw new FakeFailure('no pointer grab');
    });
    await handleDragStart(undefined, ['/d/a']);
    expect(logged).toHaveBeenCalledWith('Drag operation failed:', 'no pointer grab');
    expect(errors).toHaveBeenCalledWith('transmission:drag-failed');
  });

  it('writes the placeholder once and reuses it while it exists', async () => {
    const shell = shellWith(['/d/a']);
    await handleDragStart(undefined, ['/d/a']);
    await handleDragStart(undefined, ['/d/a']);
    expect(shell.callsOf('shell.fs.writeFile')).toHaveLength(1);
    shell.files.delete(PLACEHOLDER);
    await handleDragStart(undefined, ['/d/a']);
    expect(shell.callsOf('shell.fs.writeFile')).toHaveLength(2);
    expect(shell.drags.map((d) => d.icon)).toEqual([PLACEHOLDER, PLACEHOLDER, PLACEHOLDER]);
  });

  it('clears the own-drag flag 30 s after the last start', async () => {
    vi.useFakeTimers();
    shellWith(['/d/a']);
    await handleDragStart(undefined, ['/d/a']);
    vi.advanceTimersByTime(DRAG_ACTIVE_MS - 1000);
    await handleDragStart(undefined, ['/d/a']);
    vi.advanceTimersByTime(DRAG_ACTIVE_MS - 1000);
    expect(internalDragState.active).toBe(true);
    vi.advanceTimersByTime(1000);
    expect(internalDragState.active).toBe(false);
  });
});
