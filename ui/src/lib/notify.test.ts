import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeShell } from '../platform/fakeTransport';
import { setTransport } from '../platform/transport';
import { notify } from './notify';

function withPagePermission(permission: NotificationPermission) {
  vi.stubGlobal('Notification', { permission });
}

describe('desktop notifications', () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ['granted', 'denied', 1, 0],
    ['denied', 'granted', 1, 1],
    ['denied', 'denied', 0, 1],
    ['default', 'granted', 1, 0],
    ['default', 'denied', 0, 1],
  ] as const)(
    'page permission %s with shell answer %s shows %d notification(s) after %d request(s)',
    async (page, shellAnswer, shown, requests) => {
      vi.spyOn(console, 'log').mockImplementation(() => {});
      withPagePermission(page);
      const shell = new FakeShell({ notificationPermission: shellAnswer });
      setTransport(shell);
      await notify({ title: '上传完成', body: '上传任务已完成' });
      expect(shell.notifications).toHaveLength(shown);
      if (shown) expect(shell.notifications[0]).toEqual({ title: '上传完成', body: '上传任务已完成' });
      // Permission not granted is asked of the user (the system's prompt) at every notification.
      expect(shell.callsOf('shell.notification.requestPermission')).toHaveLength(requests);
    },
  );

  it('without permission writes the console line and shows nothing', async () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    withPagePermission('default');
    const shell = new FakeShell({ notificationPermission: 'denied' });
    setTransport(shell);
    await notify({ title: 't', body: 'b' });
    expect(log).toHaveBeenCalledWith('No permission to send notification');
    expect(shell.notifications).toEqual([]);
  });
});
