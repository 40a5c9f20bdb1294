// `appStore` slice of the frame's global dialog and tips dialog.
import type { ReactNode } from 'react';
import type { StateCreator } from 'zustand';

export interface TipsDialogProps {
  title: string;
  image: string;
  description: string;
  btnText: string;
  onConfirm: () => void;
}

export interface FrameSlice {
  isGlobalDialogOpen: boolean;
  globalDialogComponent: ReactNode;
  openGlobalDialog: (content: ReactNode) => void;
  closeGlobalDialog: () => void;
  isTipsDialogOpen: boolean;
  tipsDialogProps?: TipsDialogProps;
  setIsTipsDialogOpen: (open: boolean) => void;
  openTipsDialog: () => void;
  closeTipsDialog: () => void;
  setTipsDialogProps: (props: TipsDialogProps) => void;
}

export const createFrameSlice: StateCreator<FrameSlice, [], [], FrameSlice> = (set) => ({
  isGlobalDialogOpen: false,
  globalDialogComponent: null,
  openGlobalDialog: (globalDialogComponent) => set({ globalDialogComponent, isGlobalDialogOpen: true }),
  closeGlobalDialog: () => set({ isGlobalDialogOpen: false }),
  isTipsDialogOpen: true,
  tipsDialogProps: undefined,
  setIsTipsDialogOpen: (isTipsDialogOpen) => set({ isTipsDialogOpen }),
  openTipsDialog: () => set({ isTipsDialogOpen: true }),
  closeTipsDialog: () => set({ isTipsDialogOpen: false }),
  setTipsDialogProps: (tipsDialogProps) => set({ tipsDialogProps }),
});
