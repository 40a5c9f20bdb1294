// Build tool: writes the package's machine-readable copyright file.
//   node copyright.mjs HEADER UI_DIR OUT [DEBIAN_PACKAGE...]
// HEADER (the program's own paragraphs) is copied first. Then one paragraph for every third-party npm
// package the interface bundles: the production dependencies of UI_DIR/package.json, followed through
// UI_DIR/node_modules (peers are in that list themselves), each with the copyright lines and the licence text of its own licence file. Last,
// the C++ libraries compiled into the program (header code), from the copyright files of their Debian
// development packages.
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';

const [header, uiDir, out, ...debs] = process.argv.slice(2);
if (!header || !uiDir || !out) {
  console.error('usage: node copyright.mjs HEADER UI_DIR OUT [DEBIAN_PACKAGE...]');
  process.exit(2);
}

// Licences whose full text Debian ships: refer to it instead of repeating it.
const COMMON = { 'Apache-2.0': 'Apache-2.0', 'MPL-2.0': 'MPL-2.0', 'CC0-1.0': 'CC0-1.0', 'GPL-2.0': 'GPL-2', 'GPL-3.0': 'GPL-3' };
// SPDX names as the copyright format spells them.
const DEP5_NAMES = { MIT: 'Expat', 'BSL-1.0': 'BSL-1.0' };

const readJson = (path) => JSON.parse(readFileSync(path, 'utf8'));

// Where node would find `name` required from `fromDir` (a package folder inside uiDir).
function resolvePackage(name, fromDir) {
  for (let dir = fromDir; ; dir = dirname(dir)) {
    const candidate = join(dir, 'node_modules', name);
    if (existsSync(join(candidate, 'package.json'))) return candidate;
    if (relative(uiDir, dir) === '' || dir === dirname(dir)) return null;
  }
}

function bundledPackages() {
  const root = readJson(join(uiDir, 'package.json'));
  const found = new Map();
  const queue = Object.keys(root.dependencies ?? {}).map((name) => [name, uiDir, false]);
  while (queue.length) {
    const [name, fromDir, optional] = queue.shift();
    const dir = resolvePackage(name, fromDir);
    if (!dir) {
      if (optional) continue;
      throw new Error(`copyright: ${name} (needed by ${relative(uiDir, fromDir) || 'ui'}) is not in node_modules`);
    }
    if (found.has(dir)) continue;
    const pkg = readJson(join(dir, 'package.json'));
    found.set(dir, pkg);
    for (const dep of Object.keys(pkg.dependencies ?? {})) queue.push([dep, dir, false]);
    for (const dep of Object.keys(pkg.optionalDependencies ?? {})) queue.push([dep, dir, true]);
  }
  return [...found.entries()].sort(([a], [b]) => (a < b ? -1 : 1));
}

// The package's licence file, else the "License" section of its README (some packages ship only that).
function licenceFile(dir) {
  const names = readdirSync(dir).filter((n) => /^(licen[cs]e|copying)(\.(md|txt|markdown))?$/i.test(n));
  if (names.length) return readFileSync(join(dir, names.sort()[0]), 'utf8');
  const readme = readdirSync(dir).find((n) => /^readme(\.(md|markdown|txt))?$/i.test(n));
  if (!readme) return null;
  const lines = readFileSync(join(dir, readme), 'utf8').replace(/\r\n?/g, '\n').split('\n');
  const isHeading = (i) => /^#+\s/.test(lines[i]) || /^(-{3,}|={3,})\s*$/.test(lines[i + 1] ?? '');
  const start = lines.findIndex((l, i) => /^#*\s*licen[cs]e\s*$/i.test(l) && isHeading(i));
  if (start < 0) return null;
  let end = start + 1;
  if (/^(-{3,}|={3,})\s*$/.test(lines[end] ?? '')) end += 1;
  const body = [];
  for (; end < lines.length && !isHeading(end); end += 1) body.push(lines[end]);
  const text = body.join('\n').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&').trim();
  return text || null;
}

function licenceName(pkg) {
  let text = typeof pkg.license === 'string' ? pkg.license : pkg.license?.type;
  if (!text && Array.isArray(pkg.licenses)) text = pkg.licenses.map((l) => l.type).join(' or ');
  if (!text) throw new Error(`copyright: ${pkg.name} names no licence`);
  return text.replace(/[()]/g, '').split(/\s+(OR|AND)\s+/i).map((part) => (/^(OR|AND)$/i.test(part) ? part.toLowerCase() : DEP5_NAMES[part] ?? part)).join(' ');
}

// Lines of a field value: the first on the field line, the rest indented, empty lines as " .".
const fieldText = (lines) =>
  lines.map((l, i) => (i === 0 ? l : l.trim() === '' ? ' .' : ' ' + l.replace(/\s+$/, '').replace(/\t/g, '    '))).join('\n');

function authorOf(pkg) {
  const a = pkg.author;
  if (typeof a === 'string') return a;
  if (a?.name) return a.name + (a.email ? ` <${a.email}>` : '');
  return `the ${pkg.name} authors`;
}

function npmParagraph(dir, pkg) {
  const text = licenceFile(dir);
  const name = licenceName(pkg);
  const lines = text ? text.replace(/\r\n?/g, '\n').replace(/^\n+|\s+$/g, '').split('\n') : [];
  // Notice lines ("Copyright (c) 2014 ...", "© ..."), not the licence's own words about notices.
  const copyrights = lines
    .map((l) => l.replace(/^[#\s]+/, '').trim())
    .filter((l) => /^(copyright\s*((\(c\)|©)|\d)|\(c\)\s*\d|©)/i.test(l));
  const holders = copyrights.length ? copyrights : [authorOf(pkg)];
  const common = COMMON[pkg.license];
  let licence;
  if (common) {
    licence = [name, `On Debian systems the full text of the licence is in /usr/share/common-licenses/${common}.`];
  } else if (lines.length) {
    licence = [name, ...lines];
  } else {
    throw new Error(`copyright: ${pkg.name} has no licence file`);
  }
  return [
    `Files: ui/${relative(uiDir, dir)}/*`,
    `Copyright: ${fieldText(['', ...holders]).replace(/^\n /, '')}`,
    `License: ${fieldText(licence)}`,
    `Comment: ${pkg.name} ${pkg.version}, bundled in the interface inside /usr/bin/tessora-sync`,
  ].join('\n');
}

// The "Files: *" paragraph of a Debian package's copyright file, with the text of its licence.
function debianParagraph(deb) {
  const file = `/usr/share/doc/${deb}/copyright`;
  const paragraphs = readFileSync(file, 'utf8').split(/\n\s*\n/).map((p) => p.replace(/^\n+/, ''));
  const field = (p, key) => {
    const m = p.match(new RegExp(`^${key}:[ \\t]*(.*(?:\\n[ \\t].*)*)`, 'm'));
    return m ? m[1] : null;
  };
  const main = paragraphs.find((p) => field(p, 'Files')?.trim() === '*');
  if (!main) throw new Error(`copyright: ${file} has no "Files: *" paragraph`);
  const upstream = field(paragraphs[0], 'Upstream-Name') ?? deb;
  let licence = field(main, 'License');
  const licenceName = licence.split('\n')[0].trim();
  if (!licence.includes('\n')) {
    const standalone = paragraphs.find((p) => !field(p, 'Files') && field(p, 'License')?.split('\n')[0].trim() === licenceName);
    if (!standalone) throw new Error(`copyright: ${file} has no text of the licence ${licenceName}`);
    licence = field(standalone, 'License');
  }
  return [
    `Files: usr/include/${upstream}/*`,
    `Copyright: ${field(main, 'Copyright')}`,
    `License: ${licence}`,
    `Comment: ${upstream} (Debian package ${deb}), header code compiled into /usr/bin/tessora-sync`,
  ].join('\n');
}

const parts = [readFileSync(header, 'utf8').replace(/\s+$/, '')];
for (const [dir, pkg] of bundledPackages()) parts.push(npmParagraph(dir, pkg));
for (const deb of debs) parts.push(debianParagraph(deb));
writeFileSync(out, parts.join('\n\n') + '\n');
