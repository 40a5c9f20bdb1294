// A turn for the page: long work on the main thread waits for one between its slices, so that the page
// draws and answers input meanwhile.

let last: Promise<void> = Promise.resolve();

/**
 * Resolves in a new task of the page (a message, not a timer, so there is no clamping). Turns resolve in
 * the order they were asked: messages of different channels need not arrive in order, and the work that
 * waits (the upload queue's files among it) must go on in its own order.
 */
export function nextTask(): Promise<void> {
  const next = last.then(
    () =>
      new Promise<void>((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => {
          channel.port1.close();
          resolve();
        };
        channel.port2.postMessage(null);
      }),
  );
  last = next;
  return next;
}
