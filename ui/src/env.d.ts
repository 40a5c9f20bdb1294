/// <reference types="vite/client" />

declare const __FAKE_BRIDGE__: boolean;
declare const __TEST_BRIDGE__: boolean;
declare const __DEV_BUILD__: boolean;

interface ImportMetaEnv {
  readonly VITE_API_BASE_URL?: string;
  readonly VITE_WEB_BASE_URL?: string;
  readonly VITE_BROWSER_EXTENSION_URL?: string;
  readonly VITE_APP_REGION?: string;
  readonly VITE_ARIA2_URL?: string;
}
