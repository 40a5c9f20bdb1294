// Loaded the first time a followed task reports a progress reset: per-task progress history and status
// cache, cleared on a reset; entries of finished tasks are dropped every 30 s.
const FINISHED = new Set(['completed', 'failed', 'cancelled', 'error']);

export class BatchTaskStatusManager {
  readonly history = new Map<string, number[]>();
  readonly statusCache = new Map<string, string>();
  private readonly sweep = setInterval(() => this.dropFinished(), 30_000);

  handleProgressReset(taskId: string, reason: string, oldPercentage?: number): void {
    console.log(
      'Progress reset for task',
      taskId,
      'reason:',
      reason,
      ...(typeof oldPercentage === 'number' ? ['old percentage:', oldPercentage.toFixed(2)] : []),
    );
    this.history.delete(taskId);
    this.statusCache.delete(taskId);
    console.log('Progress reset recorded', { taskId, reason, oldPercentage });
    if (reason === 'checkpoint_validation_failed') console.log('Task', taskId, 'restarts from the beginning');
  }

  dropFinished(): void {
    for (const [id, status] of this.statusCache) {
      if (FINISHED.has(status.toLowerCase())) {
        this.statusCache.delete(id);
        this.history.delete(id);
      }
    }
  }

  dispose(): void {
    clearInterval(this.sweep);
  }
}

let instance: BatchTaskStatusManager | undefined;
export function batchTaskStatusManager(): BatchTaskStatusManager {
  instance ??= new BatchTaskStatusManager();
  return instance;
}
