// Per-list request sequence: a reply is written only while its request is the newest of its list, so a
// slow answer overtaken by a newer request (paging, searching, another folder) never shows.

export interface Latest {
  /** Starts a request; the returned check is true while no newer request of this list has started. */
  begin(): () => boolean;
  /** Makes every running request stale (a reset of the list). */
  invalidate(): void;
}

export function createLatest(): Latest {
  let sequence = 0;
  return {
    begin() {
      const mine = ++sequence;
      return () => mine === sequence;
    },
    invalidate() {
      sequence += 1;
    },
  };
}
