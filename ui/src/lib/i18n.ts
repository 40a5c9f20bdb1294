// Language choice at start, translation lookup and language changes. Tables are the JSON files
// under "/locales/{{lng}}/{{ns}}.json"; the fallback language is "zh".
import i18next, { type BackendModule, type i18n as I18n, type ReadCallback } from 'i18next';
import { initReactI18next } from 'react-i18next';
import { commands } from '../platform/commands';
import { os } from '../platform/shell';
import { describeError } from './safeError';
import type { SettingsStore } from './settingsStore';

export type Language = 'zh' | 'en';
export const NAMESPACES = ['common', 'material', 'account', 'transmission', 'login', 'org'] as const;
export type Namespace = (typeof NAMESPACES)[number];
export const FALLBACK_LANGUAGE: Language = 'zh';

export type TableLoader = (lng: string, ns: string) => Promise<Record<string, unknown>>;

/** Loads a table from the interface's own assets. */
export const fetchTable: TableLoader = async (lng, ns) => {
  const response = await fetch(`/locales/${lng}/${ns}.json`);
  if (!response.ok) throw new Error(`table ${lng}/${ns}: status ${response.status}`);
  return (await response.json()) as Record<string, unknown>;
};

function backend(load: TableLoader): BackendModule {
  return {
    type: 'backend',
    init() {},
    read(lng: string, ns: string, callback: ReadCallback) {
      load(lng, ns).then(
        (table) => callback(null, table),
        (error: unknown) => callback(error instanceof Error ? error.message : String(error), false),
      );
    },
  };
}

const toLanguage = (code: string): Language => (code.startsWith('zh') ? 'zh' : 'en');

/** The language to start with: the stored choice, else the system locale ("zh" when unreadable). */
export async function chooseStartLanguage(settings: SettingsStore): Promise<Language> {
  const stored = await settings.getLanguage();
  if (typeof stored === 'string' && stored !== '') {
    const language = toLanguage(stored);
    console.log('使用保存的语言: ' + language);
    return language;
  }
  let locale: string | null = null;
  try {
    locale = await os.locale();
  } catch {
    locale = null;
  }
  const language = locale ? toLanguage(locale) : 'zh';
  console.log('系统语言: ' + String(locale) + ', 使用: ' + language);
  return language;
}

/**
 * Chooses the language, makes every change (the first one included) be saved as "appLanguage",
 * then starts the lookup. Resolves once the tables of the language are loaded.
 */
export async function initLanguage(settings: SettingsStore, load: TableLoader = fetchTable, instance: I18n = i18next): Promise<I18n> {
  const language = await chooseStartLanguage(settings);
  instance.on('languageChanged', (lng) => {
    settings.setLanguage(lng).catch((error: unknown) => {
      console.error('Failed to save language preference:', describeError(error));
    });
  });
  await instance
    .use(backend(load))
    .use(initReactI18next)
    .init({
      lng: language,
      fallbackLng: FALLBACK_LANGUAGE,
      supportedLngs: ['zh', 'en'],
      ns: [...NAMESPACES],
      defaultNS: 'common',
      // Texts are rendered as React text nodes, never as markup, so no escaping here.
      interpolation: { escapeValue: false },
      returnNull: false,
    });
  return instance;
}

/** A language change from the user's controls: switches the lookup and tells the tray, always. */
export async function changeLanguage(lng: Language, instance: I18n = i18next): Promise<void> {
  await instance.changeLanguage(lng);
  try {
    await commands.changeTrayLng(lng);
  } catch (error) {
    console.error('change_tray_lng failed:', describeError(error));
  }
}

/** The login page's toggle: "zh" becomes "en", anything else "zh". */
export const toggledLanguage = (current: string): Language => (current === 'zh' ? 'en' : 'zh');

export { i18next };
