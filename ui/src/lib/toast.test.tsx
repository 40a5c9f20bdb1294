import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { toast, ToastHosts } from './toast';

describe('toasts', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    render(<ToastHosts />);
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  // A dismissed toast leaves the page once its exit delay (1 s) has passed.
  it.each([
    ['success', () => toast.success('Saved'), 'Saved', 2000],
    ['error', () => toast.error('Failed'), 'Failed', 4000],
    ['plain', () => toast.plain('Note'), 'Note', 4000],
    ['engine start message', () => toast.success('Starting', 3000), 'Starting', 3000],
  ])('a %s toast stays its time', async (_kind, show, text, duration) => {
    act(() => {
      show();
    });
    expect(screen.getByText(text)).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(duration - 100));
    expect(screen.getByText(text).closest('[role="status"]')).toBeTruthy();
    // Step by step so the effects that schedule the next timer run in between.
    await act(() => vi.advanceTimersByTimeAsync(150));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(screen.queryByText(text)).toBeNull();
  });
});
