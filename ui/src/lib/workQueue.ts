// An asynchronous work queue: items start in the order they were added, at most `limit` run at once,
// a failing item does not stop the queue, and a finished item makes room for the next at once.

type Job = () => Promise<unknown> | unknown;

export class WorkQueue {
  private readonly waiting: { job: Job; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  private running = 0;

  constructor(readonly limit: number) {}

  /** Queues `job`; the promise settles with the job's own outcome (a dropped job never settles). */
  add<T>(job: () => Promise<T> | T): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      this.waiting.push({ job, resolve: resolve as (v: unknown) => void, reject });
      this.next();
    });
  }

  /** Drops the items that have not started. */
  clear(): void {
    this.waiting.length = 0;
  }

  get size(): number {
    return this.waiting.length;
  }

  get pending(): number {
    return this.running;
  }

  private next(): void {
    while (this.running < this.limit && this.waiting.length > 0) {
      const item = this.waiting.shift()!;
      this.running += 1;
      Promise.resolve()
        .then(item.job)
        .then(item.resolve, item.reject)
        .finally(() => {
          this.running -= 1;
          this.next();
        });
    }
  }
}
