// A first-in first-out work queue running at most `limit` jobs at once.
export class WorkQueue {
  private readonly jobs: (() => Promise<unknown>)[] = [];
  private running = 0;
  constructor(private readonly limit: number) {}

  add(job: () => Promise<unknown>): void {
    this.jobs.push(job);
    this.next();
  }

  private next(): void {
    while (this.running < this.limit && this.jobs.length > 0) {
      const job = this.jobs.shift()!;
      this.running += 1;
      void job()
        .catch(() => {})
        .finally(() => {
          this.running -= 1;
          this.next();
        });
    }
  }
}
