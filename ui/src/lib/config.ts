// Build-time settings of the interface (fixed when the interface is built).
const trimSlash = (url: string) => url.replace(/\/+$/, '');

/** Service API base URL (the same host as the core's API base URL). */
export const API_BASE_URL = trimSlash(import.meta.env.VITE_API_BASE_URL ?? 'https://api.tessora.cc');
/** Web site base URL: browser sign-in, code exchange and the pages opened in the browser. */
export const WEB_BASE_URL = trimSlash(import.meta.env.VITE_WEB_BASE_URL ?? 'https://www.tessora.cc');
/** The browser-extension page. */
export const BROWSER_EXTENSION_URL = import.meta.env.VITE_BROWSER_EXTENSION_URL ?? 'https://www.tessora.cc/extension';
/** Developer builds accept the "devtools" deep link. */
export const DEVELOPER_BUILD: boolean = __DEV_BUILD__;
/** The download engine's RPC endpoint (loopback; the port is the core's engine port). */
export const ARIA2_URL = import.meta.env.VITE_ARIA2_URL ?? 'ws://localhost:6800/jsonrpc';
