// Keeps `systemStatus` current: every "SystemStatusUpdated" event, and the core's status read once (the
// events are listened to first, so none is missed; the read and the events are ordered as
// lib/systemStatusOrder says). The core sends one status per task change (a pause of 5,000 tasks sends
// 5,000), so the events are applied at most once per STATUS_APPLY_MS: the first at once, the latest one at
// the end of the interval.
import { commands, type SystemStatus } from '../../platform/commands';
import { EVENTS, listen } from '../../platform/events';
import { formatRemainingTime } from '../../lib/formats';
import { readStatusInOrder, statusEventArrived } from '../../lib/systemStatusOrder';

export const STATUS_APPLY_MS = 100;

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
  let latest: StatusData | undefined;
  // Whether `latest` is still newer than any read answered since it arrived.
  let latestStands: () => boolean = () => true;
  // A status without an estimate keeps the time shown before: the last estimate of the interval is kept.
  let estimate: number | undefined;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let appliedAt = -Infinity;
  const apply = () => {
    timer = undefined;
    if (!latest) return;
    const data = latest;
    latest = undefined;
    appliedAt = Date.now();
    if (latestStands())
      setSystemStatus({ activeTasks: data.activeTasks, pendingTasks: data.pendingTasks, totalUploadSpeed: data.totalUploadSpeed });
    if (estimate !== undefined) setUploadRemainingTime(formatRemainingTime(estimate));
    estimate = undefined;
  };
  const unlisten = listen<Envelope>(EVENTS.uploadEvent, (payload) => {
    const data = payload?.event?.type === 'SystemStatusUpdated' ? payload.event.data : undefined;
    if (!data) return;
    latest = data;
    latestStands = statusEventArrived();
    if (typeof data.estimatedRemainingTime === 'number' && data.estimatedRemainingTime !== 0) estimate = data.estimatedRemainingTime;
    if (timer !== undefined) return;
    const wait = appliedAt + STATUS_APPLY_MS - Date.now();
    if (wait <= 0) apply();
    else timer = setTimeout(apply, wait);
  });
  try {
    await readStatusInOrder(() => commands.getSystemStatus(), setSystemStatus);
  } catch (error) {
    console.error('Failed to initialize system status listener:', error instanceof Error ? error.message : String(error));
  }
  return () => {
    unlisten();
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };
}
