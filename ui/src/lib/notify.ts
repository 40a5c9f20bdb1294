// Desktop notifications for background outcomes. Permission is checked at every notification and
// first asked at the first one.
import { notification } from '../platform/shell';

/** Reads the page's permission, asking the shell while it is undecided and the user when not granted. */
async function permitted(): Promise<boolean> {
  const page = typeof Notification === 'undefined' ? 'default' : Notification.permission;
  let granted = page !== 'default' ? page === 'granted' : await notification.isPermissionGranted();
  if (!granted) granted = (await notification.requestPermission()) === 'granted';
  return granted;
}

/** Shows a system notification, or writes "No permission to send notification" to the console. */
export async function notify(message: { title: string; body: string }): Promise<void> {
  if (!(await permitted())) {
    console.log('No permission to send notification');
    return;
  }
  await notification.send(message.title, message.body);
}
