// Starts the translation lookup with the tables of public/locales read from disk.
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { TableLoader } from '../lib/i18n';

const locales = resolve(dirname(fileURLToPath(import.meta.url)), '../../public/locales');

export const diskTables: TableLoader = async (lng, ns) =>
  JSON.parse(readFileSync(resolve(locales, lng, `${ns}.json`), 'utf8')) as Record<string, unknown>;

export const localesDir = locales;
