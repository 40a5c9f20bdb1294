// In-window messages. The main host sits at the top centre; the second host (bottom right,
// following the system's colour scheme) is present on every route and stays empty.
import { CircleCheck } from 'lucide-react';
import type { ReactElement } from 'react';
import hotToast, { Toaster } from 'react-hot-toast';

export const TOAST_DURATIONS = { success: 2000, error: 4000, plain: 4000 } as const;
export const SECONDARY_TOASTER = 'secondary';

export const toast = {
  success: (text: string, duration: number = TOAST_DURATIONS.success) =>
    hotToast.success(text, {
      duration,
      icon: <CircleCheck size={16} fill="#00E096" color="#ffffff" aria-hidden="true" />,
    }),
  error: (text: string, duration: number = TOAST_DURATIONS.error) => hotToast.error(text, { duration }),
  plain: (text: string, options: { icon?: ReactElement; duration?: number } = {}) =>
    hotToast(text, { duration: options.duration ?? TOAST_DURATIONS.plain, icon: options.icon }),
};

const mainStyle = {
  fontSize: 14,
  lineHeight: '22px',
  fontWeight: 400,
  color: '#101426',
  padding: '10px 12px',
  border: '1px solid rgba(0, 0, 0, 0.1)',
};

function prefersDark(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: dark)').matches;
}

export function ToastHosts() {
  const dark = prefersDark();
  return (
    <>
      <Toaster position="top-center" containerStyle={{ top: 24 }} toastOptions={{ style: mainStyle }} />
      <Toaster
        toasterId={SECONDARY_TOASTER}
        position="bottom-right"
        toastOptions={{ style: dark ? { background: '#1f2430', color: '#f2f3f5' } : {} }}
      />
    </>
  );
}
