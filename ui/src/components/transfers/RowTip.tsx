// Tooltips of the transfer rows' buttons, drawn by the page. A tip belongs to the element under the
// pointer and goes with it: when its row changes, moves, scrolls or leaves the list, the tip is gone or
// follows the new label. The window's own tooltips (of `title`) stay where they were shown instead.
import { useEffect, useLayoutEffect, useRef, type PointerEvent } from 'react';
import { create } from 'zustand';

interface Shown {
  text: string;
  owner: HTMLElement;
  /** The owner's place when the tip was shown. */
  at: { top: number; left: number; bottom: number; width: number };
}

export const rowTipStore = create<{ shown?: Shown }>(() => ({}));

const place = (el: HTMLElement) => {
  const r = el.getBoundingClientRect();
  return { top: r.top, left: r.left, bottom: r.bottom, width: r.width };
};

export function hideRowTip(owner?: HTMLElement): void {
  const { shown } = rowTipStore.getState();
  if (shown && (owner === undefined || shown.owner === owner)) rowTipStore.setState({ shown: undefined });
}

/** Hides the tip when its owner has left the page or moved since it was shown. */
export function checkRowTip(): void {
  const { shown } = rowTipStore.getState();
  if (!shown) return;
  if (!shown.owner.isConnected) return hideRowTip();
  const now = place(shown.owner);
  if (now.top !== shown.at.top || now.left !== shown.at.left) hideRowTip();
}

/** Props of an element with tip `text` (none when empty). */
export function useRowTip<E extends HTMLElement>(text: string | undefined) {
  const ref = useRef<E>(null);
  useEffect(() => {
    const el = ref.current;
    const { shown } = rowTipStore.getState();
    if (!el || shown?.owner !== el) return;
    if (text) rowTipStore.setState({ shown: { ...shown, text } });
    else hideRowTip(el);
  }, [text]);
  useEffect(() => {
    const el = ref.current;
    return () => {
      if (el) hideRowTip(el);
    };
  }, []);
  return {
    ref,
    onPointerEnter: (e: PointerEvent<E>) => {
      if (text) rowTipStore.setState({ shown: { text, owner: e.currentTarget, at: place(e.currentTarget) } });
    },
    onPointerLeave: (e: PointerEvent<E>) => hideRowTip(e.currentTarget),
    onPointerDown: (e: PointerEvent<E>) => hideRowTip(e.currentTarget),
  };
}

/** The one tip of a list; mounted with the list's table. */
export function RowTipHost() {
  const shown = rowTipStore((s) => s.shown);
  // Every render of the list may have moved or removed the owner.
  useLayoutEffect(() => checkRowTip());
  useEffect(() => () => hideRowTip(), []);
  if (!shown) return null;
  const below = shown.at.bottom + 36 < window.innerHeight;
  const style = {
    left: shown.at.left + shown.at.width / 2,
    top: below ? shown.at.bottom + 6 : shown.at.top - 6,
    transform: below ? 'translateX(-50%)' : 'translate(-50%, -100%)',
  };
  return (
    <div className="row-tip" role="tooltip" style={style} data-testid="row-tip">
      {shown.text}
    </div>
  );
}
