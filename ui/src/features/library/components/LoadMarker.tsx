// The marker below an incremental grid: loads the next page when it comes into view (10 %, 100 px
// margin); the watch restarts after every load, so a marker still in view keeps loading.
import { useEffect, useRef } from 'react';
import { useTranslation } from 'react-i18next';

export function LoadMarker({ isLoading, hasMore, onVisible }: { isLoading: boolean; hasMore: boolean; onVisible: () => void }) {
  const { t } = useTranslation();
  const ref = useRef<HTMLDivElement>(null);
  const onVisibleRef = useRef(onVisible);
  onVisibleRef.current = onVisible;
  useEffect(() => {
    const el = ref.current;
    if (!el || !hasMore || isLoading || typeof IntersectionObserver === 'undefined') return undefined;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) onVisibleRef.current();
      },
      { threshold: 0.1, rootMargin: '100px' },
    );
    observer.observe(el);
    return () => observer.disconnect();
  }, [hasMore, isLoading]);
  if (!hasMore) return null;
  return (
    <div ref={ref} className="load-marker" data-testid="load-marker">
      {isLoading && (
        <>
          <img src="/Loading.png" alt="" className="spin" width={20} height={20} />
          <span>{t('material:loading-more')}</span>
        </>
      )}
    </div>
  );
}
