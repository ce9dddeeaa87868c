// The HTML report in a real browser: headless Chromium driven by
// puppeteer-core, started and stopped here. One check per run:
//   node browser_test.mjs CHECK BINARY SAMPLES NODE_MODULES
// Exit 77 (skipped) when Chromium, ImageMagick or puppeteer-core is absent.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const [check, binary, samples, modules] = process.argv.slice(2);
const SKIP = 77;
const chromium = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((p) => fs.existsSync(p));
if (!chromium) { console.log('skipped: no chromium'); process.exit(SKIP); }
if (spawnSync('convert', ['-version']).status !== 0) { console.log('skipped: no ImageMagick'); process.exit(SKIP); }
let puppeteer;
try {
  puppeteer = createRequire(path.join(modules, 'x.js'))('puppeteer-core');
} catch {
  console.log(`skipped: no puppeteer-core in ${modules}`);
  process.exit(SKIP);
}

const failures = [];
const expect = (ok, what) => { if (!ok) { failures.push(what); console.log(`FAIL: ${what}`); } };

function run(args, cwd) {
  const r = spawnSync(binary, args, { cwd, encoding: 'utf8', maxBuffer: 1 << 28 });
  if (r.status !== 0 && r.status !== 1) throw new Error(`crunchwell ${args.join(' ')}: ${r.status}\n${r.stderr}`);
  return r;
}

// A folder with the bundled samples under in/, a lossy copy of one photo
// large enough to be linked rather than embedded, and whatever `extra` adds.
const folders = [];
function workFolder(extra = () => {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'crunchwell-report-'));
  folders.push(dir);
  fs.mkdirSync(path.join(dir, 'in'));
  for (const name of fs.readdirSync(samples)) fs.copyFileSync(path.join(samples, name), path.join(dir, 'in', name));
  magick(['-seed', '7', '-size', '200x150', 'plasma:fractal', '-quality', '95', path.join(dir, 'in', 'plasma.jpg')]);
  extra(dir);
  return dir;
}

function magick(args) {
  const r = spawnSync('convert', args, { maxBuffer: 1 << 28 });
  if (r.status !== 0) throw new Error(`convert ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

// Opaque pixels of an image file or a screenshot, as RGB.
function pixels(file) {
  const ppm = magick([`${file}[0]`, '-background', 'white', '-flatten', '-depth', '8', 'ppm:-']);
  const header = ppm.subarray(0, 64).toString('latin1').match(/^P6\s+(\d+)\s+(\d+)\s+255\s/);
  return { w: Number(header[1]), h: Number(header[2]), data: ppm.subarray(header[0].length) };
}

function difference(a, b) {
  if (a.w !== b.w || a.h !== b.h) return { sizes: `${a.w}x${a.h} vs ${b.w}x${b.h}`, mean: Infinity, max: Infinity };
  let sum = 0, max = 0;
  for (let i = 0; i < a.data.length; ++i) {
    const d = Math.abs(a.data[i] - b.data[i]);
    sum += d;
    if (d > max) max = d;
  }
  return { mean: sum / a.data.length, max };
}

async function withBrowser(body) {
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ['--no-sandbox', '--force-color-profile=srgb', '--disable-gpu', '--hide-scrollbars',
      '--font-render-hinting=none'],
  });
  const pid = browser.process()?.pid;
  try {
    return await body(browser);
  } finally {
    await browser.close().catch(() => {});
    if (pid) { try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ } }
  }
}

// Opens the page and records what must not happen: console errors and
// warnings, script errors, dialogs, and any request leaving the folder.
async function openReport(browser, file, folder, viewport = { width: 1280, height: 900 }) {
  const page = await browser.newPage();
  await page.setViewport(viewport);
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warn') problems.push(`console ${m.type()}: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`script error: ${e.message}`));
  page.on('dialog', async (d) => { problems.push(`dialog: ${d.message()}`); await d.dismiss(); });
  page.on('request', (r) => {
    const url = r.url();
    if (url.startsWith('data:')) return;
    if (url.startsWith('file://') && decodeURIComponent(new URL(url).pathname).startsWith(folder)) return;
    problems.push(`request: ${url.slice(0, 120)}`);
  });
  page.on('requestfailed', (r) => problems.push(`failed: ${r.url().slice(0, 120)} ${r.failure()?.errorText}`));
  await page.goto(`file://${file}`, { waitUntil: 'load' });
  return { page, problems };
}

const checks = {};

checks['loads-clean'] = async () => {
  const dir = workFolder();
  run(['--lossy', '--out-dir', 'out', '--report', 'report.html', 'in'], dir);
  await withBrowser(async (browser) => {
    const { page, problems } = await openReport(browser, path.join(dir, 'report.html'), dir);
    // Every view's images, brought on screen one by one so that lazy ones load.
    const figures = await page.$$('figure.view');
    expect(figures.length >= 4, `views: ${figures.length}`);
    for (const fig of figures) {
      await fig.scrollIntoView();
      await page.waitForFunction((f) => [...f.querySelectorAll('img')].every((i) => i.complete), {}, fig);
    }
    const broken = await page.$$eval('figure.view img', (imgs) => imgs.filter((i) => !i.naturalWidth).map((i) => i.alt + ' ' + i.closest('figure').dataset.name));
    expect(broken.length === 0, `images that did not load: ${broken}`);
    const linked = await page.$$eval('figure.view img', (imgs) => imgs.filter((i) => !i.getAttribute('src').startsWith('data:')).length);
    expect(linked >= 1, 'the large photo is linked, not embedded');
    await page.evaluate(() => window.crunchwellReport.open(0));
    expect(problems.length === 0, `problems: ${problems.join('; ')}`);
  });
  // Without scripts the summary and the table are there as they are.
  await withBrowser(async (browser) => {
    const page = await browser.newPage();
    await page.setJavaScriptEnabled(false);
    await page.goto(`file://${path.join(dir, 'report.html')}`);
    const rows = await page.$$eval('#files-table tbody tr', (r) => r.filter((x) => x.offsetParent !== null).length);
    expect(rows === 6, `rows without scripts: ${rows}`);
    const total = await page.$eval('#total-files', (e) => e.textContent);
    expect(total === '6', `files without scripts: ${total}`);
  });
};

checks['totals-match-json'] = async () => {
  const dir = workFolder((d) => fs.writeFileSync(path.join(d, 'in', 'broken.png'), '\x89PNG\r\n\x1a\n not a png'));
  const r = run(['--lossy', '--json', '--out-dir', 'out', '--report', 'report.html', 'in'], dir);
  const lines = r.stdout.trim().split('\n').map((l) => JSON.parse(l));
  const totals = lines.at(-1);
  const files = lines.filter((l) => l.type === 'file');
  await withBrowser(async (browser) => {
    const { page, problems } = await openReport(browser, path.join(dir, 'report.html'), dir);
    const shown = await page.evaluate(() => Object.fromEntries(
      ['total-files', 'total-before', 'total-after', 'count-compressed', 'count-unchanged', 'count-failed']
        .map((id) => [id, Number(document.getElementById(id).dataset.value)])));
    const want = { 'total-files': totals.files, 'total-before': totals.bytes_before, 'total-after': totals.bytes_after,
      'count-compressed': totals.compressed, 'count-unchanged': totals.unchanged, 'count-failed': totals.failed };
    expect(JSON.stringify(shown) === JSON.stringify(want), `summary ${JSON.stringify(shown)} vs JSON ${JSON.stringify(want)}`);
    expect(totals.failed === 1, 'the broken file failed');
    // The chart and the table per format add up to the JSON file lines.
    const byKind = {};
    for (const f of files) {
      byKind[f.kind] ??= { before: 0, after: 0 };
      byKind[f.kind].before += f.bytes_before;
      byKind[f.kind].after += f.bytes_after;
    }
    const chart = await page.$$eval('#chart g[data-kind]', (gs) => Object.fromEntries(gs.map((g) => [g.dataset.kind, { before: Number(g.dataset.before), after: Number(g.dataset.after) }])));
    const table = await page.$$eval('#format-totals tr[data-kind]', (rs) => Object.fromEntries(rs.map((g) => [g.dataset.kind, { before: Number(g.dataset.before), after: Number(g.dataset.after) }])));
    const sorted = (o) => JSON.stringify(Object.keys(o).sort().map((k) => [k, o[k]]));
    expect(sorted(chart) === sorted(byKind), `chart ${sorted(chart)} vs ${sorted(byKind)}`);
    expect(sorted(table) === sorted(byKind), `format table ${sorted(table)}`);
    // Each row says what its JSON line says.
    const rows = await page.$$eval('#files-table tbody tr', (rs) => rs.map((r) => ({ name: r.dataset.name, status: r.dataset.status, before: Number(r.dataset.before), after: Number(r.dataset.after) })));
    for (const f of files) {
      const row = rows.find((x) => x.name === f.path);
      expect(row && row.status === f.status && row.before === f.bytes_before && row.after === f.bytes_after, `row of ${f.path}: ${JSON.stringify(row)}`);
    }
    const message = await page.$eval('#failures', (e) => e.textContent);
    const failed = files.find((f) => f.status === 'failed');
    expect(message.includes(failed.error), `failure message shown: ${message}`);
    expect(problems.length === 0, `problems: ${problems.join('; ')}`);
  });
};

checks['sort-and-filter'] = async () => {
  const dir = workFolder((d) => fs.writeFileSync(path.join(d, 'in', 'broken.png'), '\x89PNG\r\n\x1a\n not a png'));
  run(['--lossy', '--out-dir', 'out', '--report', 'report.html', 'in'], dir);
  await withBrowser(async (browser) => {
    const { page, problems } = await openReport(browser, path.join(dir, 'report.html'), dir);
    const visible = () => page.$$eval('#files-table tbody tr', (rs) => rs.filter((r) => !r.hidden).map((r) => ({
      name: r.dataset.name, kind: r.dataset.kind, group: r.dataset.group, before: Number(r.dataset.before), saving: r.dataset.saving })));
    const all = await visible();
    expect(all.length === 7, `rows: ${all.length}`);
    await page.click('th[data-key="before"]');
    let rows = await visible();
    expect(rows.every((r, i) => i === 0 || rows[i - 1].before >= r.before), `largest first: ${rows.map((r) => r.before)}`);
    await page.click('th[data-key="before"]');
    rows = await visible();
    expect(rows.every((r, i) => i === 0 || rows[i - 1].before <= r.before), `smallest first: ${rows.map((r) => r.before)}`);
    await page.click('th[data-key="name"]');
    rows = await visible();
    expect(rows.map((r) => r.name).join() === all.map((r) => r.name).sort((a, b) => a.localeCompare(b)).join(), 'by name');

    await page.select('#f-status', 'failed');
    rows = await visible();
    expect(rows.length === 1 && rows[0].group === 'failed', `failed only: ${JSON.stringify(rows)}`);
    await page.select('#f-status', 'changed');
    rows = await visible();
    expect(rows.length >= 4 && rows.every((r) => r.group === 'changed'), `written only: ${rows.length}`);
    await page.select('#f-status', '');
    await page.select('#f-kind', 'jpeg');
    rows = await visible();
    expect(rows.length === 2 && rows.every((r) => r.kind === 'jpeg'), `jpeg only: ${rows.length}`);
    await page.select('#f-kind', '');
    await page.type('#f-saving', '50');
    rows = await visible();
    expect(rows.length >= 1 && rows.every((r) => Number(r.saving) >= 50), `saving at least 50%: ${JSON.stringify(rows)}`);
    expect(rows.length < all.length - 1, 'the saving filter leaves some out');
    await page.$eval('#f-saving', (e) => { e.value = ''; e.dispatchEvent(new Event('input')); });
    await page.type('#f-name', 'SUNSET');
    rows = await visible();
    expect(rows.length === 1 && rows[0].name.endsWith('sunset.png'), `by name: ${JSON.stringify(rows)}`);
    const count = await page.$eval('#shown', (e) => e.textContent);
    expect(count === '1 of 7 files', `count: ${count}`);
    expect(problems.length === 0, `problems: ${problems.join('; ')}`);
  });
};

// Screenshots of each view compared with the files they show.
checks['views-show-the-files'] = async () => {
  // A TIFF, which the browser cannot show, is shown by a PNG of its pixels.
  const dir = workFolder((d) => fs.copyFileSync(path.join(samples, '..', 'tests', 'fixtures', 'cli', 'bloated.tif'),
    path.join(d, 'in', 'scan.tif')));
  const r = run(['--lossy', '--json', '--out-dir', 'out', '--report', 'report.html', 'in'], dir);
  const outputs = Object.fromEntries(r.stdout.trim().split('\n').map((l) => JSON.parse(l))
    .filter((l) => l.output).map((l) => [l.path, l.output]));
  const shots = path.join(dir, 'shots');
  fs.mkdirSync(shots);
  await withBrowser(async (browser) => {
    const { page, problems } = await openReport(browser, path.join(dir, 'report.html'), dir);
    const names = await page.$$eval('figure.view', (fs_) => fs_.map((f) => f.dataset.name));
    expect(names.includes('in/scan.tif'), `a view of the TIFF: ${names}`);
    const shoot = async (selector, name) => {
      const file = path.join(shots, name);
      await (await page.$(selector)).screenshot({ path: file });
      return pixels(file);
    };
    const ready = () => page.waitForFunction(() => ['vb', 'va'].every((id) => { const i = document.getElementById(id); return i.hidden || (i.complete && i.naturalWidth); }));
    const settle = () => page.evaluate(() => new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res))));
    for (const [i, name] of names.entries()) {
      if (name.endsWith('.svg')) continue;
      const source = pixels(path.join(dir, name));
      const result = pixels(path.join(dir, outputs[name]));
      await page.evaluate((k) => { window.crunchwellReport.open(k); window.crunchwellReport.setFit(false); }, i);
      await ready();
      // The browser's decoders and colour handling differ from ImageMagick's
      // by a little; a lossy result differs from its source by far more.
      const tolerance = (d) => d.mean <= 1.5 && d.max <= 24;
      const apart = difference(source, result);
      // Slider at each end: only the source, only the result.
      for (const [value, want, label] of [[100, source, 'before'], [0, result, 'after']]) {
        await page.$eval('#vsplit', (e, v) => { e.value = v; e.dispatchEvent(new Event('input')); }, value);
        await settle();
        const shot = await shoot('#vb', `${i}-slider-${label}.png`);
        const d = difference(shot, want);
        expect(tolerance(d), `${name} slider at ${value}: ${JSON.stringify(d)}`);
        if (apart.mean > 3) {
          const other = difference(shot, want === source ? result : source);
          expect(other.mean > d.mean, `${name} slider at ${value} shows the other file: ${JSON.stringify(other)}`);
        }
      }
      // Toggle: the source, then the result.
      await page.evaluate(() => window.crunchwellReport.setMode('toggle'));
      await settle();
      let d = difference(await shoot('#vb', `${i}-toggle-before.png`), source);
      expect(tolerance(d), `${name} toggle before: ${JSON.stringify(d)}`);
      await page.click('#vflip');
      await settle();
      d = difference(await shoot('#va', `${i}-toggle-after.png`), result);
      expect(tolerance(d), `${name} toggle after: ${JSON.stringify(d)}`);
      // Side by side.
      await page.evaluate(() => window.crunchwellReport.setMode('side'));
      await settle();
      d = difference(await shoot('#vb', `${i}-side-before.png`), source);
      expect(tolerance(d), `${name} side before: ${JSON.stringify(d)}`);
      d = difference(await shoot('#va', `${i}-side-after.png`), result);
      expect(tolerance(d), `${name} side after: ${JSON.stringify(d)}`);
      // Fitted, the picture fills the stage; zoomed, it doubles.
      await page.evaluate(() => { window.crunchwellReport.setMode('slider'); window.crunchwellReport.setFit(true); });
      const fitted = await page.evaluate(() => {
        const s = document.getElementById('vstage'), b = document.getElementById('vb').getBoundingClientRect();
        return { w: b.width, h: b.height, sw: s.clientWidth, sh: s.clientHeight };
      });
      expect(fitted.w <= fitted.sw && fitted.h <= fitted.sh && (fitted.w >= fitted.sw - 30 || fitted.h >= fitted.sh - 30), `${name} fitted: ${JSON.stringify(fitted)}`);
      await page.evaluate(() => window.crunchwellReport.setFit(false));
      await page.$eval('#vzoom', (e) => { e.value = 1; e.dispatchEvent(new Event('input')); });
      const zoomed = await page.$eval('#vb', (e) => e.getBoundingClientRect().width);
      expect(Math.abs(zoomed - 2 * source.w) < 0.5, `${name} zoom 200%: ${zoomed} for ${source.w}`);
      await page.$eval('#vzoom', (e) => { e.value = 0; e.dispatchEvent(new Event('input')); });
    }

    // The slider follows the pointer dragged across the picture.
    const photo = names.findIndex((n) => n.endsWith('photo.jpg'));
    await page.evaluate((k) => window.crunchwellReport.open(k), photo);
    await ready();
    const box = await (await page.$('#va')).boundingBox();
    await page.mouse.move(box.x + box.width * 0.5, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.25, box.y + box.height / 2, { steps: 4 });
    await page.mouse.up();
    const moved = await page.evaluate(() => ({ split: Number(document.getElementById('vsplit').value), clip: document.getElementById('va').style.clipPath }));
    expect(Math.abs(moved.split - 25) < 2, `slider after the drag: ${JSON.stringify(moved)}`);
    expect(/inset\(0(px)? 0(px)? 0(px)? 2[45]/.test(moved.clip), `clip after the drag: ${moved.clip}`);

    // An SVG is drawn by the browser from both documents, and the two agree.
    const svg = names.findIndex((n) => n.endsWith('.svg'));
    await page.evaluate((k) => { window.crunchwellReport.open(k); window.crunchwellReport.setFit(false); window.crunchwellReport.setMode('side'); }, svg);
    await ready();
    await settle();
    const before = await shoot('#vb', 'svg-before.png');
    const after = await shoot('#va', 'svg-after.png');
    const d = difference(before, after);
    expect(d.mean <= 0.5, `svg renderings differ: ${JSON.stringify(d)}`);
    const rendered = path.join(shots, 'svg-rsvg.png');
    if (spawnSync('rsvg-convert', ['-w', String(before.w), '-h', String(before.h), '-o', rendered, path.join(dir, names[svg])]).status === 0) {
      const e = difference(before, pixels(rendered));
      expect(e.mean <= 8, `svg against rsvg-convert: ${JSON.stringify(e)}`);
    }
    expect(problems.length === 0, `problems: ${problems.join('; ')}`);
  });
};

// An animation is shown playing, both side by side.
checks['animation-side-by-side'] = async () => {
  const dir = workFolder((d) => magick(['-seed', '3', '-size', '100x100', 'plasma:fractal', '(', '+clone', '-negate', ')',
    '-set', 'delay', '20', '-loop', '0', path.join(d, 'in', 'blink.gif')]));
  const r = run(['--json', '--out-dir', 'out', '--report', 'report.html', 'in/blink.gif'], dir);
  const line = JSON.parse(r.stdout.trim().split('\n')[0]);
  if (line.status !== 'compressed') { console.log(`skipped: the animation was ${line.status}`); process.exit(SKIP); }
  await withBrowser(async (browser) => {
    const { page, problems } = await openReport(browser, path.join(dir, 'report.html'), dir);
    const anim = await page.$eval('figure.view', (f) => f.dataset.anim);
    expect(anim === '1', `marked as animated: ${anim}`);
    await page.evaluate(() => window.crunchwellReport.open(0));
    const mode = await page.$eval('#vframe', (f) => f.className);
    expect(mode.split(' ').includes('side'), `opens side by side: ${mode}`);
    // Both play: each shows more than one frame. Sampled from one viewport
    // capture at a time, for up to ten seconds, since a busy machine slows
    // both the animation clock and the captures.
    const seen = [new Set(), new Set()];
    const boxes = [await (await page.$('#vb')).boundingBox(), await (await page.$('#va')).boundingBox()];
    const file = path.join(dir, 'frame.png');
    const until = Date.now() + 10000;
    while (Date.now() < until && !(seen[0].size > 1 && seen[1].size > 1)) {
      await page.screenshot({ path: file });
      const p = pixels(file);
      for (const [j, b] of boxes.entries()) {
        const c = Math.floor(b.y + b.height / 2) * p.w * 3 + Math.floor(b.x + b.width / 2) * 3;
        seen[j].add(`${p.data[c]},${p.data[c + 1]},${p.data[c + 2]}`);
      }
      await new Promise((res) => setTimeout(res, 120));
    }
    expect(seen[0].size > 1 && seen[1].size > 1, `frames seen: ${[...seen[0]]} | ${[...seen[1]]}`);
    expect(problems.length === 0, `problems: ${problems.join('; ')}`);
  });
};

checks['names-are-text'] = async () => {
  const hostile = '<script>alert(1)</script>.png';
  const quote = `"><img src=x onerror=alert(2)>.png`;
  // The slash makes the first part a folder: the path is the hostile text.
  const dir = workFolder((d) => {
    fs.mkdirSync(path.join(d, 'in', '<script>alert(1)<'));
    fs.copyFileSync(path.join(samples, 'sunset.png'), path.join(d, 'in', hostile));
    fs.copyFileSync(path.join(samples, 'sunset.png'), path.join(d, 'in', quote));
  });
  const shown = hostile;
  run(['--out-dir', 'out', '--report', 'report.html', 'in'], dir);
  await withBrowser(async (browser) => {
    const { page, problems } = await openReport(browser, path.join(dir, 'report.html'), dir);
    const names = await page.$$eval('#files-table td.name', (tds) => tds.map((t) => t.textContent));
    expect(names.includes(`in/${shown}`), `hostile name shown as text: ${names}`);
    expect(names.includes(`in/${quote}`), `quoting name shown as text: ${names}`);
    const scripts = await page.$$eval('script', (s) => s.length);
    expect(scripts === 1, `scripts in the page: ${scripts}`);
    const injected = await page.$$eval('img[src="x"]', (i) => i.length);
    expect(injected === 0, 'no injected image');
    const i = await page.$$eval('figure.view', (f, n) => f.findIndex((x) => x.dataset.name === n), `in/${quote}`);
    await page.evaluate((k) => window.crunchwellReport.open(k), i);
    const title = await page.$eval('#vtitle', (e) => e.textContent);
    expect(title === `in/${quote}`, `viewer title: ${title}`);
    await page.waitForFunction(() => document.getElementById('va').complete);
    const loaded = await page.$eval('#va', (e) => e.naturalWidth);
    expect(loaded === 96, `the file with quotes in its name is shown: ${loaded}`);
    expect(problems.length === 0, `problems: ${problems.join('; ')}`);
  });
};

// Ten thousand files: the page stays within its documented size, paints
// quickly and loads images only as they come on screen.
checks['ten-thousand-files'] = async () => {
  const count = 10000;
  const dir = workFolder();
  const src = path.join(dir, 'big');
  fs.mkdirSync(src);
  const photo = path.join(dir, 'in', 'plasma.jpg');
  for (let i = 0; i < count; ++i) fs.copyFileSync(photo, path.join(src, `photo-${String(i).padStart(5, '0')}.jpg`));
  run(['-q', '--out-dir', 'out', '--report', 'report.html', 'big'], dir);
  const size = fs.statSync(path.join(dir, 'report.html')).size;
  const limit = 32 * 1024 * 1024 + count * 1536;
  console.log(`report of ${count} files: ${(size / 1048576).toFixed(1)} MiB (limit ${(limit / 1048576).toFixed(1)} MiB)`);
  expect(size <= limit, `report size ${size} over ${limit}`);
  await withBrowser(async (browser) => {
    const { page, problems } = await openReport(browser, path.join(dir, 'report.html'), dir);
    const paint = await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? Infinity);
    console.log(`first contentful paint: ${paint.toFixed(0)} ms`);
    expect(paint <= 2000, `first paint after ${paint} ms`);
    const rows = await page.$$eval('#files-table tbody tr', (r) => r.length);
    expect(rows === count, `rows: ${rows}`);
    const loaded = () => page.$$eval('figure.view img', (imgs) => imgs.filter((i) => i.complete && i.naturalWidth > 0).length);
    // Scrolled through the table and into the views, a screen at a time.
    const views = await page.evaluate(() => document.getElementById('views').offsetTop);
    for (let y = 0; y < views + 3000; y += 20000) {
      await page.evaluate((top) => window.scrollTo(0, top), Math.min(y, views + 2000));
      await new Promise((res) => setTimeout(res, 20));
    }
    await page.evaluate((top) => window.scrollTo(0, top), views + 2000);
    await page.waitForFunction(() => [...document.querySelectorAll('figure.view img')].some((i) => i.complete && i.naturalWidth), { timeout: 10000 });
    await new Promise((res) => setTimeout(res, 300));
    const images = await loaded();
    console.log(`images loaded after scrolling: ${images} of ${2 * count}`);
    expect(images > 0 && images < 400, `images loaded: ${images}`);
    // Sorting all rows still answers.
    await page.click('th[data-key="saving"]');
    const first = await page.$eval('#files-table tbody tr', (r) => r.dataset.saving);
    expect(first !== undefined, 'sorted');
    expect(problems.length === 0, `problems: ${problems.slice(0, 5).join('; ')}`);
  });
};

if (!checks[check]) {
  console.log(`unknown check ${check}; one of ${Object.keys(checks).join(', ')}`);
  process.exit(2);
}
try {
  await checks[check]();
} catch (e) {
  failures.push(e.stack || String(e));
  console.log(e.stack || String(e));
}
// What a failed check saw stays behind to be looked at.
if (failures.length) {
  console.log(`work folders kept: ${folders.join(' ')}`);
} else {
  for (const dir of folders) fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(failures.length ? 1 : 0);
