// Draws the interface's static images into public/ (run by hand: node tools/draw-assets.mjs).
// Every picture is a simple shape drawing of this project; the PNG, GIF and ICO are encoded here.
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

const pub = join(dirname(fileURLToPath(import.meta.url)), '..', 'public');
const BLUE = '#3b5bfd';
const INK = '#101426';
const MIST = '#eef1ff';

function put(name, data) {
  const file = join(pub, name);
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, data);
}

const svg = (w, h, body) =>
  `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">${body}</svg>\n`;

// The mark: a rounded square with two crossing arrows (upload and download).
const mark = (x, y, s) =>
  `<g transform="translate(${x} ${y}) scale(${s / 64})"><rect width="64" height="64" rx="16" fill="${BLUE}"/>` +
  `<path d="M22 44V20m0 0l-7 7m7-7l7 7M42 20v24m0 0l-7-7m7 7l7-7" stroke="#fff" stroke-width="5" fill="none" stroke-linecap="round" stroke-linejoin="round"/></g>`;

put('favicon.svg', svg(64, 64, mark(0, 0, 64)));
put('logo.svg', svg(64, 64, mark(0, 0, 64)));
put(
  'logo-banner.svg',
  svg(180, 40, mark(0, 2, 36) + `<text x="46" y="28" font-family="sans-serif" font-size="22" font-weight="600" fill="${INK}">Tessora</text>`),
);
put(
  'login-banner.svg',
  svg(
    320,
    96,
    `<rect width="320" height="96" rx="12" fill="${MIST}"/>` +
      mark(24, 20, 56) +
      `<text x="96" y="50" font-family="sans-serif" font-size="26" font-weight="600" fill="${INK}">Tessora Sync</text>` +
      `<rect x="96" y="62" width="120" height="6" rx="3" fill="${BLUE}" opacity="0.35"/>`,
  ),
);

function loginBackground(caption) {
  return svg(
    720,
    900,
    `<defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#4a66ff"/><stop offset="1" stop-color="#2339c9"/></linearGradient></defs>` +
      `<rect width="720" height="900" fill="url(#g)"/>` +
      `<circle cx="600" cy="160" r="120" fill="#ffffff" opacity="0.08"/><circle cx="120" cy="760" r="180" fill="#ffffff" opacity="0.06"/>` +
      `<g fill="#ffffff" opacity="0.9"><rect x="200" y="330" width="150" height="110" rx="14"/><rect x="370" y="330" width="150" height="110" rx="14" opacity="0.7"/>` +
      `<rect x="200" y="460" width="150" height="110" rx="14" opacity="0.7"/><rect x="370" y="460" width="150" height="110" rx="14"/></g>` +
      `<path d="M360 650v-50m0 0l-18 18m18-18l18 18" stroke="#ffffff" stroke-width="8" fill="none" stroke-linecap="round" stroke-linejoin="round"/>` +
      `<text x="360" y="250" text-anchor="middle" font-family="sans-serif" font-size="34" font-weight="600" fill="#ffffff">${caption}</text>`,
  );
}
put('login-bg-en.svg', loginBackground('Your library, on your desktop'));
put('login-bg-zh.svg', loginBackground('素材库，同步到桌面'));

put(
  'member.svg',
  svg(40, 40, `<rect width="40" height="40" rx="10" fill="${MIST}"/><circle cx="20" cy="16" r="6" fill="${BLUE}"/><path d="M9 32c2-6 7-9 11-9s9 3 11 9" fill="${BLUE}"/>`),
);

const frameBox = `<rect x="20" y="20" width="160" height="120" rx="16" fill="${MIST}"/>`;
put(
  'illustration/empty-folder.svg',
  svg(200, 160, frameBox + `<path d="M55 60h30l8 10h52v45H55z" fill="#c9d2ff"/><path d="M55 75h90v40H55z" fill="${BLUE}" opacity="0.6"/>`),
);
put(
  'illustration/empty-status.svg',
  svg(200, 160, frameBox + `<rect x="60" y="50" width="80" height="60" rx="8" fill="none" stroke="${BLUE}" stroke-width="4" stroke-dasharray="8 6"/><path d="M100 95V68m0 0l-10 10m10-10l10 10" stroke="${BLUE}" stroke-width="4" fill="none" stroke-linecap="round"/>`),
);
put(
  'illustration/pro.svg',
  svg(200, 160, frameBox + `<path d="M60 100l10-40 20 20 10-25 10 25 20-20 10 40z" fill="#ffaa00"/><rect x="60" y="104" width="80" height="10" rx="3" fill="#ffaa00"/>`),
);
put(
  'illustration/team.svg',
  svg(200, 160, frameBox + `<circle cx="80" cy="70" r="12" fill="${BLUE}"/><circle cx="120" cy="70" r="12" fill="${BLUE}" opacity="0.6"/><path d="M58 112c3-16 13-22 22-22s19 6 22 22zM98 112c3-16 13-22 22-22s19 6 22 22z" fill="${BLUE}" opacity="0.8"/>`),
);
put(
  'illustration/upgrade.svg',
  svg(200, 160, frameBox + `<path d="M100 45l30 30h-18v35H88V75H70z" fill="${BLUE}"/>`),
);

// Type placeholders: an outlined page with the type's short label.
const KINDS = {
  '3d': ['3D', '#7a5cff'], ai: ['AI', '#ff8a00'], audio: ['♪', '#00b8d9'], document: ['DOC', '#3b5bfd'],
  excel: ['XLS', '#1f9d55'], figma: ['FIG', '#a259ff'], font: ['Aa', '#5a6072'], image: ['IMG', '#00a36c'],
  jsd: ['JSD', '#d14343'], model: ['OBJ', '#7a5cff'], pdf: ['PDF', '#e5484d'], ppt: ['PPT', '#f76b15'],
  psd: ['PSD', '#2d7ff9'], sketch: ['SK', '#f5a623'], table: ['TAB', '#1f9d55'], unknown: ['?', '#8a90a2'],
  video: ['▶', '#e5484d'], word: ['W', '#2b579a'], xd: ['XD', '#ff61f6'], zip: ['ZIP', '#8a6d3b'],
};
for (const [kind, [label, colour]] of Object.entries(KINDS)) {
  put(
    `placeholder/${kind}-outlined.svg`,
    svg(
      96,
      96,
      `<path d="M24 10h34l18 18v58H24z" fill="#ffffff" stroke="${colour}" stroke-width="3" stroke-linejoin="round"/>` +
        `<path d="M58 10v18h18" fill="none" stroke="${colour}" stroke-width="3" stroke-linejoin="round"/>` +
        `<text x="50" y="66" text-anchor="middle" font-family="sans-serif" font-size="16" font-weight="700" fill="${colour}">${label}</text>`,
    ),
  );
}

// --- raster images -------------------------------------------------------------------------

const CRC = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
function png(size, pixel) {
  const raw = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0;
    for (let x = 0; x < size; x++) {
      const [r, g, b, a] = pixel(x, y);
      raw.set([r, g, b, a], y * (size * 4 + 1) + 1 + x * 4);
    }
  }
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// A ring whose arc fades around the circle: the spinner.
function ring(size, phase) {
  return (x, y) => {
    const dx = x + 0.5 - size / 2;
    const dy = y + 0.5 - size / 2;
    const d = Math.hypot(dx, dy);
    if (d < size * 0.3 || d > size * 0.45) return [0, 0, 0, 0];
    const angle = (Math.atan2(dy, dx) / (2 * Math.PI) + 1 + phase) % 1;
    return [59, 91, 253, Math.round(40 + 215 * angle)];
  };
}
put('Loading.png', png(32, ring(32, 0)));

// favicon.ico holding one 32 px PNG.
const icoPng = png(32, (x, y) => {
  const inside = x >= 2 && x < 30 && y >= 2 && y < 30;
  return inside ? [59, 91, 253, 255] : [0, 0, 0, 0];
});
const icoHead = Buffer.alloc(22);
icoHead.writeUInt16LE(0, 0);
icoHead.writeUInt16LE(1, 2);
icoHead.writeUInt16LE(1, 4);
icoHead.set([32, 32, 0, 0], 6);
icoHead.writeUInt16LE(1, 10);
icoHead.writeUInt16LE(32, 12);
icoHead.writeUInt32LE(icoPng.length, 14);
icoHead.writeUInt32LE(22, 18);
put('favicon.ico', Buffer.concat([icoHead, icoPng]));

// The space-switch animation: 8 frames of a dot circling, 4 colours, LZW codes kept at 3 bits
// by a clear code after every second pixel (simple and valid for every decoder).
function gif(size, frames) {
  const parts = [Buffer.from('GIF89a')];
  const screen = Buffer.alloc(7);
  screen.writeUInt16LE(size, 0);
  screen.writeUInt16LE(size, 2);
  screen.set([0xf1, 0, 0], 4);
  parts.push(screen, Buffer.from([255, 255, 255, 0xc9, 0xd2, 0xff, 59, 91, 253, 16, 20, 38]));
  parts.push(Buffer.from([0x21, 0xff, 0x0b, ...Buffer.from('NETSCAPE2.0'), 3, 1, 0, 0, 0]));
  for (const frame of frames) {
    parts.push(Buffer.from([0x21, 0xf9, 4, 0x04, 10, 0, 0, 0]));
    const desc = Buffer.alloc(10);
    desc[0] = 0x2c;
    desc.writeUInt16LE(size, 5);
    desc.writeUInt16LE(size, 7);
    parts.push(desc, Buffer.from([2]));
    const codes = [4];
    frame.forEach((p, i) => {
      if (i > 0 && i % 2 === 0) codes.push(4);
      codes.push(p);
    });
    codes.push(5);
    const bytes = [];
    let acc = 0;
    let bits = 0;
    for (const code of codes) {
      acc |= code << bits;
      bits += 3;
      while (bits >= 8) {
        bytes.push(acc & 0xff);
        acc >>= 8;
        bits -= 8;
      }
    }
    if (bits > 0) bytes.push(acc & 0xff);
    for (let i = 0; i < bytes.length; i += 255) {
      const block = bytes.slice(i, i + 255);
      parts.push(Buffer.from([block.length, ...block]));
    }
    parts.push(Buffer.from([0]));
  }
  parts.push(Buffer.from([0x3b]));
  return Buffer.concat(parts);
}
const SIZE = 48;
const frames = [];
for (let f = 0; f < 8; f++) {
  const px = [];
  for (let y = 0; y < SIZE; y++) {
    for (let x = 0; x < SIZE; x++) {
      const dx = x + 0.5 - SIZE / 2;
      const dy = y + 0.5 - SIZE / 2;
      const d = Math.hypot(dx, dy);
      const a = (f / 8) * 2 * Math.PI;
      const dot = Math.hypot(dx - Math.cos(a) * 14, dy - Math.sin(a) * 14) < 5;
      px.push(dot ? 2 : d > 12 && d < 16 ? 1 : 0);
    }
  }
  frames.push(px);
}
put('illustration/switching_space_loading.gif', gif(SIZE, frames));
console.log('drawn');
