// Screenshots of an HTML report for the README: the page, and the viewer on
// one photo. Used by scripts/report-screenshot.sh.
import path from 'node:path';
import { createRequire } from 'node:module';

const [report, modules, pageShot, viewerShot] = process.argv.slice(2);
const puppeteer = createRequire(path.join(modules, 'x.js'))('puppeteer-core');
const browser = await puppeteer.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--force-color-profile=srgb', '--hide-scrollbars', '--font-render-hinting=none'],
});
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1200, height: 1000 });
  await page.goto(`file://${report}`, { waitUntil: 'load' });
  await page.evaluate(() => document.getElementById('views').scrollIntoView());
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  await page.screenshot({ path: pageShot, fullPage: true });
  const photo = await page.$$eval('figure.view', (f) => f.findIndex((x) => x.dataset.name.endsWith('photo.jpg')));
  await page.setViewport({ width: 1200, height: 760 });
  await page.evaluate((k) => window.crunchwellReport.open(k), photo);
  await page.$eval('#vsplit', (e) => { e.value = 42; e.dispatchEvent(new Event('input')); });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  await page.screenshot({ path: viewerShot });
} finally {
  await browser.close();
}
