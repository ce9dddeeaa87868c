// Compares renderings of originals and simplified copies, file by file.
//   node render-compare.mjs ORIG_DIR OUT_DIR LIST_FILE RENDERER(resvg|rsvg)
// Each document is drawn on a transparent canvas at each zoom of
// RENDER_ZOOMS (default "1 4": its own size and four times that), a zoom
// lowered where the longer side would pass MAX_SIDE px. A pixel differs when
// a channel leaves what the other rendering has around it (see outside());
// a file has changed when, at some zoom, more than PIXEL_TOLERANCE of its
// pixels (and more than PIXEL_FLOOR) differ, or, at the last zoom, lie on an
// edge that moved by EDGE_SHIFT px of a 4x rendering or more. Prints
// "changed NAME detail" lines and a final "summary" line.
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { inflateSync } from 'node:zlib';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';

const CHANNEL_TOLERANCE = Number(process.env.CHANNEL_TOLERANCE || 8);
const PIXEL_TOLERANCE = 0.001;
const PIXEL_FLOOR = 2; // a few thin-feature pixels of a small icon
const ZOOMS = (process.env.RENDER_ZOOMS || '1 4').split(/\s+/).filter(Boolean).map(Number);
const MAX_SIDE = 2048;
const EDGE_SHIFT = Number(process.env.EDGE_SHIFT || 0.25);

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

function render(file, zoom) {
  if (resvg) {
    const r = new resvg.Resvg(readFileSync(file), { fitTo: { mode: 'zoom', value: zoom },
      font: { loadSystemFonts: false } });
    const img = r.render();
    return { width: img.width, height: img.height, pixels: img.pixels };
  }
  const png = join(scratch, 'r.png');
  execFileSync('rsvg-convert', ['-z', String(zoom), '-o', png, file], { stdio: ['ignore', 'ignore', 'ignore'] });
  return decodePng(readFileSync(png));
}

// A pixel is anti-aliasing noise when each of its channels lies within the
// range (widened by CHANNEL_TOLERANCE) that the other rendering shows in the
// 3x3 neighbourhood of the same place: an edge that moved by less than a
// pixel. A fill or colour that changed, or an edge that moved further, has a
// flat neighbourhood in the other rendering and counts.
function outside(p, q, i, x, y, w, h) {
  for (let k = 0; k < 4; k++) {
    let lo = 255, hi = 0;
    for (let dy = -1; dy <= 1; dy++) {
      const yy = y + dy;
      if (yy < 0 || yy >= h) continue;
      for (let dx = -1; dx <= 1; dx++) {
        const xx = x + dx;
        if (xx < 0 || xx >= w) continue;
        const v = q[(yy * w + xx) * 4 + k];
        if (v < lo) lo = v;
        if (v > hi) hi = v;
      }
    }
    const v = p[i + k];
    if (v < lo - CHANNEL_TOLERANCE || v > hi + CHANNEL_TOLERANCE) return Math.max(lo - v, v - hi);
  }
  return 0;
}

// How far an edge through this pixel moved, in pixels: the change of a
// channel over the contrast across the edge (the range both renderings show
// around it). Changes within CHANNEL_TOLERANCE are rounding, not movement.
function edgeShift(p, q, i, x, y, w, h) {
  let shift = 0;
  for (let k = 0; k < 4; k++) {
    const change = Math.abs(p[i + k] - q[i + k]);
    if (change <= CHANNEL_TOLERANCE) continue;
    let lo = 255, hi = 0;
    for (let dy = -1; dy <= 1; dy++) {
      const yy = y + dy;
      if (yy < 0 || yy >= h) continue;
      for (let dx = -1; dx <= 1; dx++) {
        const xx = x + dx;
        if (xx < 0 || xx >= w) continue;
        for (const v of [p[(yy * w + xx) * 4 + k], q[(yy * w + xx) * 4 + k]]) {
          if (v < lo) lo = v;
          if (v > hi) hi = v;
        }
      }
    }
    shift = Math.max(shift, change / Math.max(hi - lo, 1));
  }
  return shift;
}

// maxShift: the largest edge movement allowed, in pixels of this rendering
// (none checked when undefined).
function compare(a, b, maxShift) {
  if (a.width !== b.width || a.height !== b.height) return `size ${a.width}x${a.height} vs ${b.width}x${b.height}`;
  const w = a.width, h = a.height;
  let differing = 0, worst = 0, moved = 0, worstShift = 0;
  for (let y = 0, i = 0; y < h; y++) {
    for (let x = 0; x < w; x++, i += 4) {
      let same = true;
      for (let k = 0; k < 4; k++) if (a.pixels[i + k] !== b.pixels[i + k]) { same = false; break; }
      if (same) continue;
      const d = Math.max(outside(a.pixels, b.pixels, i, x, y, w, h), outside(b.pixels, a.pixels, i, x, y, w, h));
      if (d > 0) differing++;
      worst = Math.max(worst, d);
      if (maxShift !== undefined) {
        const s = edgeShift(a.pixels, b.pixels, i, x, y, w, h);
        if (s >= maxShift) moved++;
        worstShift = Math.max(worstShift, s);
      }
    }
  }
  const allowed = Math.max(PIXEL_FLOOR, PIXEL_TOLERANCE * w * h);
  if (differing > allowed) return `${differing} pixels, off by up to ${worst}`;
  if (moved > allowed) return `${moved} pixels on edges moved by up to ${worstShift.toFixed(2)} px`;
  return null;
}

let same = 0, changed = 0, unrenderable = 0;
for (const name of names) {
  // A renderer that aborts the process leaves these markers as the last lines.
  let zoom = ZOOMS[0], verdict = null, renderable = true;
  for (let z = 0; z < ZOOMS.length && !verdict; z++) {
    console.log(`begin-original ${name}`);
    let a;
    try { a = render(join(origDir, name), zoom); } catch { renderable = false; break; }
    const side = Math.max(a.width, a.height) / zoom;
    console.log(`begin-output ${name}`);
    let b;
    try { b = render(join(outDir, name), zoom); } catch { verdict = 'output does not render'; break; }
    // Edges may move by less than EDGE_SHIFT px of the 4x rendering (a
    // quarter pixel), checked at the last zoom drawn, scaled to it.
    const last = z + 1 >= ZOOMS.length ||
      Math.min(ZOOMS[z + 1], MAX_SIDE / Math.max(side, 1)) <= zoom;
    verdict = compare(a, b, last ? EDGE_SHIFT * zoom / 4 : undefined);
    if (verdict) verdict = `at zoom ${zoom}: ${verdict}`;
    if (z + 1 < ZOOMS.length) {
      const next = Math.min(ZOOMS[z + 1], MAX_SIDE / Math.max(side, 1));
      if (next <= zoom) break;
      zoom = next;
    }
  }
  if (!renderable) { unrenderable++; console.log(`unrenderable ${name}`); continue; }
  if (verdict) { changed++; console.log(`changed ${name} ${verdict}`); } else same++;
}
rmSync(scratch, { recursive: true, force: true });
console.log(`summary ${renderer} files ${names.length} same ${same} changed ${changed} original-unrenderable ${unrenderable}`);
console.log('end');
