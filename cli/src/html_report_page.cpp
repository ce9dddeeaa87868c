// The style sheet and script of the HTML report, kept apart from the code that
// fills the page. Everything the page needs is in it: no fonts, no scripts
// and no style sheets from elsewhere.
#include "html_report_page.h"

namespace crunchwell {

// The style sheet and the script work together through shared class names and ids. Until the
// script puts the class js on the root element, the filters, the sort arrows and the open buttons
// stay hidden, while the table and the image pairs can be read without it. In the viewer the
// script writes the mode (slider, side or toggle) as the class of #vframe, and the rules here
// overlay, line up or hide the two images by it. A name changed on one side must therefore change
// on the other, and in the markup that carries it.
const std::string_view report_style = R"CSS(
:root{--bg:#f6f7f9;--card:#fff;--ink:#1d2330;--soft:#5d6677;--line:#dde1e8;--before:#b9c0cc;
--after:#2f7d5b;--bad:#b3261e;--warn:#8a5a00;--accent:#2f5fd0;color-scheme:light}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--ink);font:14px/1.45 system-ui,-apple-system,"Segoe UI",
Roboto,"DejaVu Sans",sans-serif}
header,main{max-width:1180px;margin:0 auto;padding:0 20px}
header{padding-top:22px}
h1{font-size:22px;margin:0 0 2px}
h2{font-size:17px;margin:28px 0 10px}
.sub{color:var(--soft);margin:0}
.notice{background:#fff7e0;border:1px solid #efd9a0;border-radius:6px;padding:8px 12px;margin:12px 0 0}
.cards{display:flex;flex-wrap:wrap;gap:10px;margin:16px 0}
.card{background:var(--card);border:1px solid var(--line);border-radius:8px;padding:10px 14px;min-width:130px}
.card b{display:block;font-size:20px;font-variant-numeric:tabular-nums}
.card span{color:var(--soft);font-size:12px;text-transform:uppercase;letter-spacing:.04em}
.card.good b{color:var(--after)}.card.bad b{color:var(--bad)}
.panel{background:var(--card);border:1px solid var(--line);border-radius:8px;padding:12px 14px}
.chart{display:block;width:100%;height:auto;max-width:760px}
.chart text{font:12px system-ui,"DejaVu Sans",sans-serif;fill:var(--ink)}
.chart .lbl{font-weight:600}.chart .val{fill:var(--soft)}
.legend{color:var(--soft);font-size:12px;margin:4px 0 0}
.legend i{display:inline-block;width:10px;height:10px;border-radius:2px;margin:0 4px 0 10px;vertical-align:-1px}
.split{display:grid;grid-template-columns:minmax(0,1.4fr) minmax(0,1fr);gap:14px}
@media (max-width:900px){.split{grid-template-columns:1fr}}
table{border-collapse:collapse;width:100%;font-variant-numeric:tabular-nums}
th,td{text-align:left;padding:5px 8px;border-bottom:1px solid var(--line);vertical-align:top}
th{font-size:12px;color:var(--soft);font-weight:600;white-space:nowrap;background:var(--card)}
td.num,th.num{text-align:right;white-space:nowrap}
.panel table td,.panel table th{padding:4px 6px}
ul.reasons{margin:6px 0 0;padding-left:18px}
ul.reasons li{margin:2px 0}
.name{word-break:break-all;max-width:420px}
.st{display:inline-block;border-radius:10px;padding:0 8px;font-size:12px;white-space:nowrap}
.st-compressed,.st-converted{background:#e2f3ea;color:#1f5e42}
.st-already_optimal,.st-skipped{background:#eceff4;color:#4a5263}
.st-failed{background:#fbe4e2;color:var(--bad)}
.why{display:block;color:var(--soft);font-size:12px}
.gain{color:var(--after)}.loss{color:var(--bad)}
#files-table tbody{content-visibility:auto;contain-intrinsic-size:auto 6400px}
.filters{display:none;flex-wrap:wrap;gap:10px;align-items:center;margin:0 0 10px}
.js .filters{display:flex}
.filters label{color:var(--soft);font-size:12px}
.filters select,.filters input{font:inherit;padding:3px 6px;border:1px solid var(--line);border-radius:5px;background:#fff}
.js th[data-key]{cursor:pointer;user-select:none}
.js th[data-key]:after{content:" \2195";color:#b0b6c2}
th[aria-sort=ascending]:after{content:" \2191"!important;color:var(--accent)!important}
th[aria-sort=descending]:after{content:" \2193"!important;color:var(--accent)!important}
a{color:var(--accent)}
.views{display:grid;grid-template-columns:repeat(auto-fill,minmax(340px,1fr));gap:14px}
.view{margin:0;background:var(--card);border:1px solid var(--line);border-radius:8px;padding:10px;
content-visibility:auto;contain-intrinsic-size:auto 300px}
.view figcaption{font-size:12px;color:var(--soft);margin-bottom:6px;word-break:break-all}
.view figcaption b{color:var(--ink)}
.pair{display:grid;grid-template-columns:1fr 1fr;gap:6px}
.pair div{font-size:11px;color:var(--soft)}
.pair img{display:block;max-width:100%;height:auto;max-height:260px;object-fit:contain;
background:repeating-conic-gradient(#e6e8ec 0 25%,#fff 0 50%) 0 0/16px 16px}
.pair .note{font-size:12px;color:var(--warn);padding:10px;background:#fff7e0;border-radius:4px}
.open{margin-top:6px;font:inherit;font-size:12px;display:none}
.js .open{display:inline-block}
button{font:inherit;font-size:13px;border:1px solid var(--line);background:#fff;border-radius:5px;padding:3px 10px;cursor:pointer}
button[aria-pressed=true]{background:var(--accent);border-color:var(--accent);color:#fff}
dialog#viewer{width:96vw;height:94vh;max-width:none;max-height:none;border:0;border-radius:10px;padding:0;
background:#20242c;color:#eef0f4}
dialog#viewer[open]{display:flex;flex-direction:column}
dialog#viewer::backdrop{background:rgba(10,12,16,.6)}
.vbar{flex:none;display:flex;flex-wrap:wrap;gap:8px;align-items:center;padding:8px 12px;background:#2a2f39}
.vbar .seg{display:inline-flex;gap:0}
.vbar .seg button{border-radius:0}.vbar .seg button:first-child{border-radius:5px 0 0 5px}
.vbar .seg button:last-child{border-radius:0 5px 5px 0}
.vbar strong{flex:1 1 220px;font-size:13px;word-break:break-all}
.vbar label{font-size:12px}
#vstage{flex:1 1 auto;min-height:0;overflow:auto;
background:repeating-conic-gradient(#3a3f49 0 25%,#30353e 0 50%) 0 0/20px 20px}
#vframe{position:relative;margin:auto;line-height:0;width:max-content;touch-action:none}
#vframe.slider{cursor:ew-resize}
#vframe img{display:block;max-width:none}
#vframe.slider #va{position:absolute;left:0;top:0}
#vframe.side{display:flex;gap:12px;align-items:flex-start}
#vframe.toggle.show-after #vb,#vframe.toggle:not(.show-after) #va{display:none}
#vframe.pixelated img{image-rendering:pixelated}
#vhandle{position:absolute;top:0;bottom:0;width:2px;margin-left:-1px;background:#fff;
box-shadow:0 0 0 1px rgba(0,0,0,.4);pointer-events:none}
#vframe:not(.slider) #vhandle,#vhandle[hidden]{display:none}
.vfoot{flex:none;padding:6px 12px 8px;background:#2a2f39;font-size:12px}
.vfoot input[type=range]{width:100%;margin:0}
.vfoot p{margin:0;color:#b9bfcc}
.ends{display:flex;justify-content:space-between;color:#b9bfcc}
footer{color:var(--soft);font-size:12px;max-width:1180px;margin:28px auto;padding:0 20px}
)CSS";

// Runs at once, so the table, the filters and the viewer must exist by then. Sorting orders a copy
// of rows; place() deals it out by data-chunk (with 200, index 450 lands in the third block, any
// surplus in the last), and filter() just hides rows. Missing numbers become NaN and sort last in
// both directions. open() wraps round: back from view 0 is the last view. It resets split and zoom
// before setMode and setFit, which both end in layout(). Zoom is an exponent: 1 doubles the fitted
// scale. setMode replaces the whole class, so a toggle starts on the before image.
const std::string_view report_script = R"JS(
(() => {
'use strict';
const $ = (s, r = document) => r.querySelector(s);
const $$ = (s, r = document) => Array.from(r.querySelectorAll(s));
document.documentElement.classList.add('js');

// The table: sorting by any column with a key, filtering by status, format,
// saving and name. Rows move between the table's blocks, which the browser
// only lays out when they come near the screen.
const table = $('#files-table');
const bodies = $$('tbody', table);
const rows = $$('tbody tr', table);
const perBody = Number(table.dataset.chunk) || 200;
const shown = $('#shown');
const num = (v) => (v === 'inf' ? Infinity : v === '' || v === undefined ? NaN : Number(v));
const value = (row, key) => (key === 'name' || key === 'kind' || key === 'status' || key === 'method')
  ? (row.dataset[key] || '') : num(row.dataset[key]);
let sortKey = '', sortDir = 1;
function place(list) {
  const parts = bodies.map(() => document.createDocumentFragment());
  list.forEach((row, i) => parts[Math.min(parts.length - 1, Math.floor(i / perBody))].appendChild(row));
  bodies.forEach((body, i) => body.replaceChildren(parts[i]));
}
function sortBy(key) {
  sortDir = key === sortKey ? -sortDir : (key === 'name' || key === 'kind' || key === 'status' ? 1 : -1);
  sortKey = key;
  const ordered = rows.slice().sort((a, b) => {
    const x = value(a, key), y = value(b, key);
    if (typeof x === 'string') return sortDir * x.localeCompare(y) || a.dataset.name.localeCompare(b.dataset.name);
    const xn = Number.isNaN(x), yn = Number.isNaN(y);
    if (xn || yn) return xn === yn ? 0 : xn ? 1 : -1;
    return x === y ? a.dataset.name.localeCompare(b.dataset.name) : sortDir * (x < y ? -1 : 1);
  });
  $$('th[data-key]', table).forEach((th) => th.removeAttribute('aria-sort'));
  $(`th[data-key="${key}"]`, table).setAttribute('aria-sort', sortDir > 0 ? 'ascending' : 'descending');
  place(ordered);
  filter();
}
$$('th[data-key]', table).forEach((th) => {
  th.tabIndex = 0;
  th.addEventListener('click', () => sortBy(th.dataset.key));
  th.addEventListener('keydown', (e) => { if (e.key === 'Enter') sortBy(th.dataset.key); });
});
const fStatus = $('#f-status'), fKind = $('#f-kind'), fSaving = $('#f-saving'), fName = $('#f-name');
function filter() {
  const status = fStatus.value, kind = fKind.value, name = fName.value.trim().toLowerCase();
  const saving = fSaving.value === '' ? -Infinity : Number(fSaving.value);
  let count = 0;
  for (const row of rows) {
    const ok = (status === '' || row.dataset.group === status) && (kind === '' || row.dataset.kind === kind) &&
      (saving === -Infinity || num(row.dataset.saving) >= saving) &&
      (name === '' || row.dataset.name.toLowerCase().includes(name));
    row.hidden = !ok;
    if (ok) ++count;
  }
  shown.textContent = count === rows.length ? `${rows.length} files` : `${count} of ${rows.length} files`;
}
$('#filters').addEventListener('submit', (e) => e.preventDefault());
[fStatus, fKind].forEach((el) => el.addEventListener('change', filter));
[fSaving, fName].forEach((el) => el.addEventListener('input', filter));
filter();

// The viewer: one file at a time, as a slider, a toggle or side by side, fitted
// to the window or at one image pixel per screen pixel, with a zoom.
const dialog = $('#viewer');
const frame = $('#vframe'), stage = $('#vstage'), vb = $('#vb'), va = $('#va'), handle = $('#vhandle');
const split = $('#vsplit'), zoom = $('#vzoom'), zoomOut = $('#vzoomv'), title = $('#vtitle'), info = $('#vinfo');
const views = $$('figure.view');
let current = -1, mode = 'slider', fit = true;
function figureImage(fig, cls) {
  const img = $(`img.${cls}`, fig);
  return img ? img.getAttribute('src') : '';
}
function size() {
  const w = Number(views[current].dataset.w) || vb.naturalWidth || va.naturalWidth || 1;
  const h = Number(views[current].dataset.h) || vb.naturalHeight || va.naturalHeight || 1;
  return [w, h];
}
function layout() {
  if (current < 0) return;
  const [w, h] = size();
  const across = mode === 'side' ? 2 : 1;
  const room = [Math.max(1, (stage.clientWidth - 24 - 12 * (across - 1)) / across), Math.max(1, stage.clientHeight - 24)];
  const base = fit ? Math.min(room[0] / w, room[1] / h) : 1;
  const scale = base * Math.pow(2, Number(zoom.value));
  zoomOut.textContent = `${Math.round(scale * 100)}%`;
  for (const img of [vb, va]) { img.style.width = `${w * scale}px`; img.style.height = `${h * scale}px`; }
  frame.classList.toggle('pixelated', scale > 1);
  frame.style.margin = `12px auto`;
  const pct = Number(split.value);
  va.style.clipPath = mode === 'slider' ? `inset(0 0 0 ${pct}%)` : '';
  handle.style.left = `${pct}%`;
  // At either end there is nothing to divide.
  handle.hidden = pct <= 0 || pct >= 100;
}
function setMode(next) {
  mode = next;
  frame.className = mode;
  $$('[data-mode]', dialog).forEach((b) => b.setAttribute('aria-pressed', String(b.dataset.mode === mode)));
  split.disabled = mode !== 'slider';
  layout();
}
function setFit(next) {
  fit = next;
  $$('[data-fit]', dialog).forEach((b) => b.setAttribute('aria-pressed', String((b.dataset.fit === 'fit') === fit)));
  layout();
}
function open(i) {
  current = (i + views.length) % views.length;
  const fig = views[current];
  vb.src = figureImage(fig, 'before');
  va.src = figureImage(fig, 'after');
  vb.hidden = !vb.getAttribute('src');
  va.hidden = !va.getAttribute('src');
  title.textContent = fig.dataset.name;
  info.textContent = $('.facts', fig).textContent;
  split.value = 50;
  zoom.value = 0;
  if (!dialog.open) dialog.showModal();
  setMode(fig.dataset.anim === '1' || vb.hidden || va.hidden ? 'side' : 'slider');
  setFit(true);
}
for (const img of [vb, va]) img.addEventListener('load', layout);
$$('[data-mode]', dialog).forEach((b) => b.addEventListener('click', () => setMode(b.dataset.mode)));
$$('[data-fit]', dialog).forEach((b) => b.addEventListener('click', () => setFit(b.dataset.fit === 'fit')));
split.addEventListener('input', layout);
// Dragging across the image moves the split too.
let dragging = false;
const drag = (e) => {
  const box = va.getBoundingClientRect();
  if (box.width === 0) return;
  split.value = Math.max(0, Math.min(100, (e.clientX - box.left) / box.width * 100));
  layout();
};
frame.addEventListener('pointerdown', (e) => {
  if (mode !== 'slider') return;
  e.preventDefault();
  dragging = true;
  drag(e);
});
window.addEventListener('pointermove', (e) => { if (dragging) drag(e); });
window.addEventListener('pointerup', () => { dragging = false; });
zoom.addEventListener('input', layout);
$('#vflip').addEventListener('click', () => {
  if (mode !== 'toggle') setMode('toggle');
  frame.classList.toggle('show-after');
});
$('#vprev').addEventListener('click', () => open(current - 1));
$('#vnext').addEventListener('click', () => open(current + 1));
$('#vclose').addEventListener('click', () => dialog.close());
dialog.addEventListener('keydown', (e) => {
  if (e.target === split || e.target === zoom) return;
  if (e.key === 'ArrowRight') open(current + 1);
  else if (e.key === 'ArrowLeft') open(current - 1);
  else if (e.key === 't' || e.key === ' ') { e.preventDefault(); $('#vflip').click(); }
});
window.addEventListener('resize', layout);
views.forEach((fig, i) => {
  const button = $('button.open', fig);
  if (button) button.addEventListener('click', () => open(i));
});
const byId = new Map(views.map((fig, i) => [fig.id, i]));
table.addEventListener('click', (e) => {
  const link = e.target.closest('a.view-link');
  if (!link) return;
  const i = byId.get(link.getAttribute('href').slice(1));
  if (i === undefined) return;
  e.preventDefault();
  open(i);
});
window.crunchwellReport = { open, setMode, setFit, sortBy, filter };
})();
)JS";

} // namespace crunchwell
