// A picture that shows its type placeholder until the source has loaded completely; a failed load
// keeps the placeholder.
import { useEffect, useState } from 'react';
import { placeholderFor } from '../lib/placeholders';

export interface PreviewImageProps {
  src?: string;
  alt: string;
  placeholder?: string;
  extension?: string;
  className?: string;
}

export function PreviewImage({ src, alt, placeholder, extension, className }: PreviewImageProps) {
  const [loaded, setLoaded] = useState<string | null>(null);
  useEffect(() => {
    setLoaded(null);
    if (!src) return undefined;
    let live = true;
    const img = new Image();
    img.onload = () => {
      if (live) setLoaded(src);
    };
    img.src = src;
    return () => {
      live = false;
      img.onload = null;
    };
  }, [src]);
  const shown = loaded && loaded === src ? src : (placeholder ?? placeholderFor(extension));
  const svgBackground = shown === src && extension === 'svg' ? { background: 'rgba(247, 249, 252, 1)' } : undefined;
  return (
    <img
      className={`preview-image ${shown === src ? 'loaded' : 'placeholder'} ${className ?? ''}`}
      src={shown}
      alt={alt}
      draggable={false}
      style={svgBackground}
    />
  );
}
