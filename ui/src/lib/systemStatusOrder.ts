// The order of the core's status as the page learns it. Status events come in the order the core sent
// them; a read (get_system_status) is answered over another channel, so its answer may arrive after
// events the core sent once it had answered. A read's answer stands only if no status event arrived while
// it was under way and no later read was answered first; an event that arrived before a read went out and
// is applied after the read's answer (a throttled one) is older than that answer and is dropped.

let eventsArrived = 0;
let readsSent = 0;
let newestReadApplied = 0;

/** Counts a status event on its arrival; the check answers whether it may still be applied. */
export function statusEventArrived(): () => boolean {
  eventsArrived += 1;
  const readsBefore = newestReadApplied;
  return () => newestReadApplied === readsBefore;
}

/** Reads the status and hands the answer to `apply` when it is not older than what the page has. */
export async function readStatusInOrder<T>(read: () => Promise<T>, apply: (status: T) => void): Promise<void> {
  const events = eventsArrived;
  const mine = ++readsSent;
  const status = await read();
  if (eventsArrived !== events || mine < newestReadApplied) return;
  newestReadApplied = mine;
  apply(status);
}
