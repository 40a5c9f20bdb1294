// Keeps `systemStatus` current: the core's status once, then every "SystemStatusUpdated" event.
import { commands, type SystemStatus } from '../../platform/commands';
import { EVENTS, listen } from '../../platform/events';

interface Envelope {
  event?: { type?: string; data?: Partial<SystemStatus> | null };
}

export async function initializeListener(setSystemStatus: (s: Partial<SystemStatus>) => void): Promise<() => void> {
  try {
    setSystemStatus(await commands.getSystemStatus());
  } catch (error) {
    console.error('Failed to initialize system status listener:', error instanceof Error ? error.message : String(error));
  }
  return listen<Envelope>(EVENTS.uploadEvent, (payload) => {
    const data = payload?.event?.type === 'SystemStatusUpdated' ? payload.event.data : undefined;
    if (data) setSystemStatus({ activeTasks: data.activeTasks, pendingTasks: data.pendingTasks, totalUploadSpeed: data.totalUploadSpeed });
  });
}
