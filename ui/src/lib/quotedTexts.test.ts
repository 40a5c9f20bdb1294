import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { localesDir } from '../test/i18nSetup';
import quoted from '../test/quotedTexts.json';

// Every text the interface is required to show word for word, by namespace, key and language.
const tables = new Map<string, Record<string, unknown>>();
const table = (lng: string, ns: string) => {
  const name = `${lng}/${ns}`;
  if (!tables.has(name)) tables.set(name, JSON.parse(readFileSync(resolve(localesDir, lng, `${ns}.json`), 'utf8')) as Record<string, unknown>);
  return tables.get(name)!;
};
const lookup = (lng: string, ns: string, key: string): unknown =>
  key.split('.').reduce<unknown>((node, part) => (node && typeof node === 'object' ? (node as Record<string, unknown>)[part] : undefined), table(lng, ns));

describe('interface texts', () => {
  it.each(quoted as { ns: string; key: string; lng: string; text: string }[])('$lng $ns:$key is "$text"', ({ ns, key, lng, text }) => {
    expect(lookup(lng, ns, key)).toBe(text);
  });
});
