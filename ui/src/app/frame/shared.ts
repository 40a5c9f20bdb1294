// What the frame's parts share: the store hook, the window drag strips, the current space list.
import { useTranslation } from 'react-i18next';
import { useShallow } from 'zustand/react/shallow';
import { storageOf, toSpaceItems } from '../../features/spaces/spaceModel';
import { window_ } from '../../platform/shell';
import { appStore, type AppState } from '../appStore';

export const useApp = <T,>(pick: (s: AppState) => T) => appStore(useShallow(pick));

export const dragRegion = {
  onMouseDown: (e: React.MouseEvent) => {
    if (e.button === 0 && e.target === e.currentTarget) void window_.startDragging().catch(() => {});
  },
};

/** `orgItems` of the current state. */
export function useOrgItems() {
  const { t } = useTranslation();
  const { orgInfo, usedMemory, memory } = useApp((s) => ({ orgInfo: s.orgInfo, usedMemory: s.usedMemory, memory: s.memory }));
  return toSpaceItems(orgInfo, t('org:personal-space'), storageOf(usedMemory, memory));
}

