import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import i18next from 'i18next';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeShell } from '../platform/fakeTransport';
import { setTransport } from '../platform/transport';
import { diskTables, localesDir } from '../test/i18nSetup';
import { changeLanguage, chooseStartLanguage, initLanguage, NAMESPACES } from './i18n';
import { SETTINGS_FILE, SettingsStore } from './settingsStore';

type Tree = { [key: string]: string | Tree };

function flatten(tree: Tree, prefix = ''): Map<string, string> {
  const out = new Map<string, string>();
  for (const [key, value] of Object.entries(tree)) {
    const name = prefix ? `${prefix}.${key}` : key;
    if (typeof value === 'string') out.set(name, value);
    else for (const [k, v] of flatten(value, name)) out.set(k, v);
  }
  return out;
}

const table = (lng: string, ns: string) => flatten(JSON.parse(readFileSync(join(localesDir, lng, `${ns}.json`), 'utf8')) as Tree);

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const file = join(dir, name);
    if (statSync(file).isDirectory()) return sourceFiles(file);
    return /\.(ts|tsx)$/.test(name) && !/\.test\./.test(name) ? [file] : [];
  });
}

// Keys the sources look up: t('ns:key') anywhere, t('key') in the namespace of useTranslation('ns').
function usedKeys(): { ns: string; key: string; file: string }[] {
  const found: { ns: string; key: string; file: string }[] = [];
  for (const file of sourceFiles(resolve(localesDir, '../../src'))) {
    const text = readFileSync(file, 'utf8');
    const spaces = [...text.matchAll(/useTranslation\('([a-z]+)'\)/g)].map((m) => m[1]);
    // A file with several namespaces must name them in its keys.
    const ns = new Set(spaces).size === 1 ? spaces[0] : 'common';
    for (const m of text.matchAll(/\bt\('([^'$]+)'/g)) {
      const [explicitNs, key] = m[1].includes(':') ? m[1].split(':') : [ns, m[1]];
      found.push({ ns: explicitNs, key, file });
    }
  }
  return found;
}

describe('translation tables', () => {
  it.each([
    // common: the update card's package-manager and failed-download texts as well.
    ['common', 17, 17],
    ['login', 8, 8],
    ['account', 25, 25],
    ['material', 70, 70],
    ['org', 46, 46],
    // transmission: the message of an action the download engine did not answer, and a folder row's
    // failed-files count, as well.
    ['transmission', 56, 54],
  ])('%s holds %d Chinese and %d English texts', (ns, zh, en) => {
    expect(table('zh', ns).size).toBe(zh);
    expect(table('en', ns).size).toBe(en);
  });

  it('every English key has a Chinese text, and English lacks only the upload-done notification', () => {
    for (const ns of NAMESPACES) {
      const zh = table('zh', ns);
      const en = table('en', ns);
      expect([...en.keys()].filter((k) => !zh.has(k))).toEqual([]);
      const missing = [...zh.keys()].filter((k) => !en.has(k));
      expect(missing).toEqual(ns === 'transmission' ? ['upload.success', 'upload.description'] : []);
    }
  });

  it('every key the interface looks up exists in both languages', () => {
    const used = usedKeys();
    expect(used.length).toBeGreaterThan(10);
    for (const { ns, key, file } of used) {
      expect(table('zh', ns).has(key), `${ns}:${key} in ${file}`).toBe(true);
      expect(table('en', ns).has(key), `${ns}:${key} in ${file} (en)`).toBe(true);
    }
  });
});

describe('language choice and changes', () => {
  let shell: FakeShell;

  function setup(stored: string | undefined, locale: string | null) {
    shell = new FakeShell({ locale, stores: { [SETTINGS_FILE]: stored === undefined ? {} : { appLanguage: stored } } });
    setTransport(shell);
    SettingsStore.resetForTests();
  }

  beforeEach(() => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
  });

  it.each([
    ['zh-CN', 'en-US', 'zh'],
    ['en-US', 'zh-CN', 'en'],
    ['fr', 'zh-CN', 'en'],
    [undefined, 'zh-TW', 'zh'],
    [undefined, 'en-GB', 'en'],
    [undefined, null, 'zh'],
  ])('stored %s with system locale %s gives %s', async (stored, locale, expected) => {
    setup(stored, locale);
    expect(await chooseStartLanguage(await SettingsStore.getInstance())).toBe(expected);
  });

  it('stores the start language at once, falls back to Chinese, and tells the tray on every change', async () => {
    setup(undefined, 'en-GB');
    const instance = i18next.createInstance();
    await initLanguage(await SettingsStore.getInstance(), diskTables, instance);
    await vi.waitFor(() => expect(shell.file(SETTINGS_FILE).appLanguage).toBe('en'));
    expect(instance.t('transmission:upload.success')).toBe('上传完成');
    expect(instance.t('login:phoneEmailLogin')).toBe('Mobile/Email Login');
    expect(instance.t('common:no-such-key')).toBe('no-such-key');

    await changeLanguage('zh', instance);
    await changeLanguage('zh', instance);
    expect(instance.t('login:phoneEmailLogin')).toBe('手机号/邮箱登录');
    await vi.waitFor(() => expect(shell.file(SETTINGS_FILE).appLanguage).toBe('zh'));
    expect(shell.callsOf('change_tray_lng').map((c) => c.args)).toEqual([{ lng: 'zh' }, { lng: 'zh' }]);
  });
});
