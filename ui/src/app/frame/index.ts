export { ApplicationFrame } from './ApplicationFrame';
export { GlobalDialogHost } from './dialogs';
export { useOrgItems } from './shared';
