export const PATHS = {
  root: '/',
  login: '/login',
  org: '/org',
  loading: '/loading',
  material: '/material',
  folder: '/folder',
  transmission: '/transmission',
} as const;
