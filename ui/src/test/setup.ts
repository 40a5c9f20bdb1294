import { configure } from '@testing-library/react';

// waitFor and findBy* wait for their condition; the limit only guards against a hang on a loaded machine.
configure({ asyncUtilTimeout: 15_000 });

// jsdom lacks matchMedia, which the toast library reads.
if (typeof window !== 'undefined' && typeof window.matchMedia !== 'function') {
  window.matchMedia = (query: string) =>
    ({
      matches: false,
      media: query,
      onchange: null,
      addListener: () => {},
      removeListener: () => {},
      addEventListener: () => {},
      removeEventListener: () => {},
      dispatchEvent: () => false,
    }) as MediaQueryList;
}
