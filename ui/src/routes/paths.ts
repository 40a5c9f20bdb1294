// The route paths of the interface (history in the address path, no hash routing).
export const PATHS = {
  root: '/',
  login: '/login',
  org: '/org',
  loading: '/loading',
  material: '/material',
  folder: '/folder',
  transmission: '/transmission',
} as const;
