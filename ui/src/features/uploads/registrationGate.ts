// `RegistrationGate`: keeps each registration in the lists (and so the space and account) of its row
// across a space switch. The switch closes the gate and waits for the registrations under way, which
// then write their records into the lists they started in; completions that come while it is closed
// wait for it to open, and one whose row is no longer in the lists by then is kept for those lists and
// registered when they are shown again. Owns no list; the runner asks it at the start and the end of
// a registration.
import { persistedTransferStore } from '../../stores/transferStore';

/** How long a switch waits for the registrations under way. */
export const REGISTRATIONS_WAIT_MS = 30_000;

export class RegistrationGate {
  private closed: { opened: Promise<void>; open: () => void } | undefined;
  private readonly parked = new Map<string, (() => void)[]>();
  private readonly waiters = new Set<() => void>();

  constructor(private readonly listsName: () => string = () => persistedTransferStore.fileName ?? '') {}

  /** The lists shown now (the space's store file). */
  lists(): string {
    return this.listsName();
  }

  get isClosed(): boolean {
    return this.closed !== undefined;
  }

  /** No registration starts until `open`. */
  close(): void {
    if (this.closed) return;
    let open!: () => void;
    const opened = new Promise<void>((resolve) => (open = resolve));
    this.closed = { opened, open };
  }

  /** Registrations go on; those kept for the lists shown now are made. */
  open(): void {
    const closed = this.closed;
    this.closed = undefined;
    closed?.open();
    const here = this.parked.get(this.lists());
    this.parked.delete(this.lists());
    for (const replay of here ?? []) replay();
  }

  /** Resolves when registrations may start. */
  async pass(): Promise<void> {
    while (this.closed) await this.closed.opened;
  }

  /** A registration of lists `lists`, not shown now: made when they are shown again. */
  park(lists: string, replay: () => void): void {
    const list = this.parked.get(lists);
    if (list) list.push(replay);
    else this.parked.set(lists, [replay]);
  }

  /** Resolves once `busy()` reads 0 (checked at each `settled`), or after `ms`. */
  async idle(busy: () => number, ms = REGISTRATIONS_WAIT_MS): Promise<void> {
    if (busy() === 0) return;
    await new Promise<void>((resolve) => {
      const done = () => {
        clearTimeout(timer);
        this.waiters.delete(check);
        resolve();
      };
      const check = () => {
        if (busy() === 0) done();
      };
      const timer = setTimeout(done, ms);
      this.waiters.add(check);
    });
  }

  /** A registration has ended. */
  settled(): void {
    for (const check of [...this.waiters]) check();
  }
}
