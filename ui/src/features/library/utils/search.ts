// The search field's commit rule.

/**
 * The keywords a commit of `text` leaves, or null when nothing changes: the text is the committed one
 * (both empty included), so nothing is asked again. The text is kept as typed (not trimmed); an empty
 * text clears the keywords.
 */
export function commitSearch(current: readonly string[], text: string): string[] | null {
  const committed = current[0] ?? '';
  if (committed === text) return null;
  return text === '' ? [] : [text];
}

/** Whether a commit changes the keywords' text (then the material page starts at its first page). */
export const keywordsTextChanged = (before: readonly string[], after: readonly string[]) => (before[0] ?? '') !== (after[0] ?? '');

/** Ctrl or Meta with Shift and F, whatever Caps Lock does to the key's case. */
export const isSearchShortcut = (e: Pick<KeyboardEvent, 'ctrlKey' | 'metaKey' | 'shiftKey' | 'key' | 'code'>) =>
  (e.ctrlKey || e.metaKey) && e.shiftKey && (e.key.toLowerCase() === 'f' || e.code === 'KeyF');
