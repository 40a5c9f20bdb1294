// Keeps `systemStatus` current: the core's status once, then every "SystemStatusUpdated" event.
import { commands, type SystemStatus } from '../../platform/commands';
import { EVENTS, listen } from '../../platform/events';
import { formatRemainingTime } from '../../lib/formats';

interface Envelope {
  event?: { type?: string; data?: StatusData | null };
}

interface StatusData extends Partial<SystemStatus> {
  estimatedRemainingTime?: number | null;
}

export async function initializeListener(
  setSystemStatus: (s: Partial<SystemStatus>) => void,
  setUploadRemainingTime: (text: string) => void = () => {},
): Promise<() => void> {
  try {
    setSystemStatus(await commands.getSystemStatus());
  } catch (error) {
    console.error('Failed to initialize system status listener:', error instanceof Error ? error.message : String(error));
  }
  return listen<Envelope>(EVENTS.uploadEvent, (payload) => {
    const data = payload?.event?.type === 'SystemStatusUpdated' ? payload.event.data : undefined;
    if (!data) return;
    setSystemStatus({ activeTasks: data.activeTasks, pendingTasks: data.pendingTasks, totalUploadSpeed: data.totalUploadSpeed });
    // A status without an estimate keeps the time shown before.
    if (typeof data.estimatedRemainingTime === 'number' && data.estimatedRemainingTime !== 0) {
      setUploadRemainingTime(formatRemainingTime(data.estimatedRemainingTime));
    }
  });
}
