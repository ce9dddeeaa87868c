// Compares renderings of originals and simplified copies, file by file.
//   node render-compare.mjs ORIG_DIR OUT_DIR LIST_FILE RENDERER(resvg|rsvg)
// Each document is drawn at 128 px wide (height by its aspect) on a
// transparent canvas. A pixel differs when a channel moves by more than
// CHANNEL_TOLERANCE of 255; a file has changed when more than
// PIXEL_TOLERANCE of its pixels differ. Prints "changed NAME detail" lines and
// a final "summary" line.
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { inflateSync } from 'node:zlib';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';

const CHANNEL_TOLERANCE = 8;
const PIXEL_TOLERANCE = 0.001;
const WIDTH = 128;

const [origDir, outDir, listFile, renderer] = process.argv.slice(2);
const names = readFileSync(listFile, 'utf8').split('\n').filter(Boolean);
const require = createRequire(import.meta.url);
const resvg = renderer === 'resvg' ? require('@resvg/resvg-js') : null;
const scratch = mkdtempSync(join(tmpdir(), 'svg-render-'));

function decodePng(buf) {
  let pos = 8, width = 0, height = 0, depth = 0, type = 0;
  const idat = [];
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos);
    const kind = buf.toString('latin1', pos + 4, pos + 8);
    const data = buf.subarray(pos + 8, pos + 8 + len);
    if (kind === 'IHDR') {
      width = data.readUInt32BE(0); height = data.readUInt32BE(4);
      depth = data[8]; type = data[9];
      if (data[12] !== 0) throw new Error('interlaced PNG');
    } else if (kind === 'IDAT') idat.push(data);
    else if (kind === 'IEND') break;
    pos += 12 + len;
  }
  if (depth !== 8 || (type !== 6 && type !== 2)) throw new Error(`PNG type ${type}/${depth}`);
  const channels = type === 6 ? 4 : 3;
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const out = Buffer.alloc(width * height * 4);
  const prev = Buffer.alloc(stride), line = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const f = raw[y * (stride + 1)];
    const src = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? line[i - channels] : 0, b = prev[i];
      const c = i >= channels ? prev[i - channels] : 0;
      let v = src[i];
      if (f === 1) v += a; else if (f === 2) v += b; else if (f === 3) v += (a + b) >> 1;
      else if (f === 4) { const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c; }
      line[i] = v & 255;
    }
    for (let x = 0; x < width; x++) {
      for (let k = 0; k < 3; k++) out[(y * width + x) * 4 + k] = line[x * channels + k];
      out[(y * width + x) * 4 + 3] = channels === 4 ? line[x * channels + 3] : 255;
    }
    line.copy(prev);
  }
  return { width, height, pixels: out };
}

function render(file) {
  if (resvg) {
    const r = new resvg.Resvg(readFileSync(file), { fitTo: { mode: 'width', value: WIDTH },
      font: { loadSystemFonts: false } });
    const img = r.render();
    return { width: img.width, height: img.height, pixels: img.pixels };
  }
  const png = join(scratch, 'r.png');
  execFileSync('rsvg-convert', ['-w', String(WIDTH), '-o', png, file], { stdio: ['ignore', 'ignore', 'ignore'] });
  return decodePng(readFileSync(png));
}

let same = 0, changed = 0, unrenderable = 0;
for (const name of names) {
  // A renderer that aborts the process leaves these markers as the last lines.
  console.log(`begin-original ${name}`);
  let a;
  try { a = render(join(origDir, name)); } catch { unrenderable++; console.log(`unrenderable ${name}`); continue; }
  console.log(`begin-output ${name}`);
  let b;
  try { b = render(join(outDir, name)); } catch (e) { changed++; console.log(`changed ${name} output does not render`); continue; }
  if (a.width !== b.width || a.height !== b.height) {
    changed++; console.log(`changed ${name} size ${a.width}x${a.height} vs ${b.width}x${b.height}`); continue;
  }
  let differing = 0, worst = 0;
  for (let i = 0; i < a.pixels.length; i += 4) {
    let d = 0;
    for (let k = 0; k < 4; k++) d = Math.max(d, Math.abs(a.pixels[i + k] - b.pixels[i + k]));
    if (d > CHANNEL_TOLERANCE) differing++;
    worst = Math.max(worst, d);
  }
  if (differing > PIXEL_TOLERANCE * a.width * a.height) {
    changed++; console.log(`changed ${name} ${differing} pixels, worst ${worst}`);
  } else same++;
}
rmSync(scratch, { recursive: true, force: true });
console.log(`summary ${renderer} files ${names.length} same ${same} changed ${changed} original-unrenderable ${unrenderable}`);
console.log('end');
