// Opens the web page under /ui/ in headless Chromium (the Debian package,
// driven over the DevTools protocol by puppeteer-core; no browser is ever
// downloaded) and checks what a person would see.
//
//   node ui_page_test.mjs (--server 'CMD ... {port} ...' | --url http://host:port/ui/)
//        --expect-daily 5,0,7 --expect-sum 5,5,12
//        [--expect-labels 20.3.2023,21.3.2023,22.3.2023] [--screenshot out.png]
//        [--chromium /usr/bin/chromium] [--basic-token TOKEN]
//
// --server starts the command (split at blanks; {port} replaced by a free
// port) and stops it at the end; --url uses a server that already runs.
// The browser runs in the time zone of TZ (an IANA name such as
// America/New_York), which the chart labels depend on. With --basic-token
// the server wants an access token: the page must first refuse a visitor
// without one (401 offering Basic), then open with the token as the Basic
// password, as a person would type it into the browser's prompt. Prints one line per
// check and exits 1 when any failed.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import puppeteer from 'puppeteer-core';

function parseArgs(argv) {
  const args = { chromium: '/usr/bin/chromium' };
  for (let i = 0; i < argv.length; i++) {
    const m = /^--([a-z-]+)(?:=(.*))?$/.exec(argv[i]);
    if (!m) throw new Error(`unexpected argument ${argv[i]}`);
    const value = m[2] !== undefined ? m[2] : argv[++i];
    if (value === undefined) throw new Error(`missing value for --${m[1]}`);
    args[m[1].replace(/-([a-z])/g, (_, c) => c.toUpperCase())] = value;
  }
  if (!args.server === !args.url) throw new Error('give exactly one of --server and --url');
  for (const need of ['expectDaily', 'expectSum']) {
    if (args[need] === undefined) throw new Error(`missing --${need.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase())}`);
  }
  return args;
}

const numbers = (text) => text.split(',').filter((s) => s !== '').map(Number);

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitForServer(url, child, seconds) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    if (child && child.exitCode !== null) throw new Error(`server exited with status ${child.exitCode}`);
    try {
      await fetch(url, { redirect: 'manual' });
      return;
    } catch {
      if (Date.now() > deadline) throw new Error(`no answer from ${url} within ${seconds}s`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}

let failed = 0;
let passed = 0;
function check(name, ok, detail = '') {
  if (ok) {
    passed++;
    console.log(`ok - ${name}`);
  } else {
    failed++;
    console.log(`not ok - ${name}${detail ? ': ' + detail : ''}`);
  }
}
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
function checkEqual(name, got, want) {
  check(name, same(got, want), `got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  let child = null;
  let url = args.url;
  if (args.server) {
    const port = await freePort();
    const [cmd, ...rest] = args.server.replaceAll('{port}', String(port)).split(/\s+/).filter(Boolean);
    child = spawn(cmd, rest, { stdio: ['ignore', 'inherit', 'inherit'] });
    url = `http://127.0.0.1:${port}/ui/`;
  }
  const profile = mkdtempSync(join(tmpdir(), 'nalu-browser-'));
  let browser = null;
  try {
    await waitForServer(url, child, 60);
    browser = await puppeteer.launch({
      executablePath: args.chromium,
      ignoreDefaultArgs: true,
      args: [
        '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        `--user-data-dir=${profile}`, '--window-size=1280,1700', '--hide-scrollbars',
        '--font-render-hinting=none', 'about:blank',
      ],
      pipe: true,
      timeout: 60000,
    });
    await run(browser, url, args);
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (child && child.exitCode === null) {
      child.kill('SIGTERM');
      await new Promise((r) => child.once('exit', r));
    }
    rmSync(profile, { recursive: true, force: true });
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

async function run(browser, url, args) {
  // Basic credentials for the harness's own fetches; the browser gets the
  // same through its authentication prompt.
  const auth = args.basicToken
    ? { Authorization: 'Basic ' + Buffer.from(`browser:${args.basicToken}`).toString('base64') }
    : {};
  if (args.basicToken) {
    const refused = await fetch(url, { redirect: 'manual' });
    check('without credentials the page answers 401 offering Basic',
      refused.status === 401 && /^Basic realm="nalu-usage"/.test(refused.headers.get('www-authenticate') || ''),
      `${refused.status} ${refused.headers.get('www-authenticate')}`);
  }
  const page = await browser.newPage();
  if (args.basicToken) await page.authenticate({ username: 'browser', password: args.basicToken });
  await page.setViewport({ width: 1280, height: 1700 });
  if (process.env.TZ) await page.emulateTimezone(process.env.TZ);

  const consoleErrors = [];
  const responses = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') consoleErrors.push(msg.text());
  });
  page.on('pageerror', (err) => consoleErrors.push(String(err)));
  page.on('requestfailed', (req) => consoleErrors.push(`request failed: ${req.url()}`));
  page.on('response', (res) => responses.push({ url: res.url(), status: res.status() }));

  const main = await page.goto(url, { waitUntil: 'networkidle0', timeout: 30000 });
  check('page answers 200', main.status() === 200,
    `status ${main.status()}: ${(await main.text()).trim().slice(0, 300)}`);
  if (main.status() !== 200) return;
  check('page is HTML', main.headers()['content-type'] === 'text/html; charset=utf-8',
    main.headers()['content-type']);
  await page.evaluate(() => document.fonts.ready);
  checkEqual('title', await page.title(), 'Nalubox License Server');
  checkEqual('heading', await page.$eval('h1', (e) => e.textContent), 'Nalubox License Server');
  checkEqual('section headings', await page.$$eval('h2', (l) => l.map((e) => e.textContent)),
    ['Export', 'Overview', 'Tokens Per Day', 'Token Sum']);
  checkEqual('key rows', await page.$$eval('.nalu-key', (l) => l.map((e) => e.textContent)),
    ['Version', 'Start', 'End', 'Entitled', 'Used', 'Current Users']);
  check('Montserrat is used for text',
    await page.evaluate(() => document.fonts.check("300 16px 'Montserrat'") &&
      getComputedStyle(document.body).fontFamily.includes('Montserrat')));

  // The charts are drawn once their animation ends.
  await page.waitForFunction(
    () => ['dailyUsageChart', 'sumUsageChart'].every((id) => window.Chart && Chart.getChart(id)),
    { timeout: 10000 });
  // Wait until both canvases stop changing (the animation has ended).
  const snapshot = () => page.evaluate(() =>
    ['dailyUsageChart', 'sumUsageChart'].map((id) => document.getElementById(id).toDataURL()).join());
  let before = await snapshot();
  for (const deadline = Date.now() + 15000; Date.now() < deadline;) {
    await new Promise((r) => setTimeout(r, 300));
    const now = await snapshot();
    if (now === before) break;
    before = now;
  }
  const charts = await page.evaluate(() => ['dailyUsageChart', 'sumUsageChart'].map((id) => {
    const chart = Chart.getChart(id);
    const canvas = document.getElementById(id);
    const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let green = 0;
    for (let i = 0; i < pixels.length; i += 4) {
      if (pixels[i] < 60 && pixels[i + 1] > 200 && pixels[i + 2] > 140 && pixels[i + 3] > 200) green++;
    }
    const ds = chart.data.datasets[0];
    const opts = chart.options;
    return {
      green,
      width: canvas.width,
      labels: chart.data.labels,
      data: ds.data,
      series: ds.label,
      colours: [ds.borderColor, ds.backgroundColor],
      axes: [opts.scales.x.title.text, opts.scales.y.title.text],
      mode: [opts.interaction.mode, opts.interaction.intersect, opts.plugins.tooltip.mode,
        opts.plugins.tooltip.intersect],
      text: [Chart.defaults.color, Chart.defaults.font.family, Chart.defaults.font.size],
    };
  }));
  const [daily, sum] = charts;
  const wantDaily = numbers(args.expectDaily);
  const wantSum = numbers(args.expectSum);
  for (const [name, c] of [['daily chart', daily], ['sum chart', sum]]) {
    check(`${name} is drawn`, c.width > 0 && (c.data.length === 0 || c.green > 50),
      `${c.green} green pixels`);
    checkEqual(`${name} colours`, c.colours, ['#00FFAC', '#00FFAC']);
    checkEqual(`${name} axis titles`, c.axes, ['Date', 'Used Tokens']);
    checkEqual(`${name} hover and tooltip by index`, c.mode, ['index', false, 'index', false]);
    checkEqual(`${name} text`, c.text, ['#ECECEC', "'Montserrat', sans-serif", 16]);
    check(`${name} labels in d.m.yyyy form`, c.labels.every((l) => /^\d{1,2}\.\d{1,2}\.\d{4}$/.test(l)),
      JSON.stringify(c.labels));
    if (args.expectLabels) checkEqual(`${name} labels`, c.labels, args.expectLabels.split(','));
  }
  checkEqual('daily series', daily.data, wantDaily);
  checkEqual('sum series', sum.data, wantSum);
  checkEqual('series names', [daily.series, sum.series], ['Daily used Tokens', 'Sum used Tokens']);

  // The export button's link leads to the export endpoint.
  const exportLink = await page.$eval('a:has(> button)', (a) => [a.href, a.textContent.trim()]);
  checkEqual('export link', [new URL(exportLink[0]).pathname, exportLink[1]],
    ['/usage/export', 'Download usage as .zip']);

  // Every request of the page, and every file its stylesheets and head
  // name (all font files included), loads with 200.
  const bad = responses.filter((r) => r.status !== 200 && r.status !== 304);
  check('every request of the page answers 200', bad.length === 0, JSON.stringify(bad));
  check('the page loaded a font file', responses.some((r) => /\/ui\/assets\/font\/.+\.woff2$/.test(r.url)));
  const refs = await page.evaluate(() => [
    ...[...document.querySelectorAll('link[href]')].map((l) => l.href),
    ...[...document.querySelectorAll('script[src], img[src]')].map((e) => e.src),
    new URL('assets/favicon/browserconfig.xml', location.href).href,
  ]);
  for (const css of refs.filter((r) => r.endsWith('.css'))) {
    const text = await (await fetch(css, { headers: auth })).text();
    for (const m of text.matchAll(/url\('([^']+)'\)/g)) refs.push(new URL(m[1], css).href);
  }
  const fontRefs = refs.filter((r) => /\.woff2?$/.test(r));
  checkEqual('font files named by the font stylesheet', fontRefs.length, 36);
  const failedRefs = [];
  for (const ref of new Set(refs)) {
    const res = await fetch(ref, { headers: auth });
    await res.arrayBuffer();
    if (res.status !== 200) failedRefs.push(`${ref}: ${res.status}`);
  }
  check(`every asset the page names loads (${new Set(refs).size})`, failedRefs.length === 0,
    failedRefs.join(', '));

  // Hovering above a point (not on it) shows that label's value.
  if (wantDaily.length > 1) {
    await page.$eval('#dailyUsageChart', (c) => c.scrollIntoView({ block: 'nearest' }));
    const moved = await page.evaluate(() => {
      const chart = Chart.getChart('dailyUsageChart');
      const box = chart.canvas.getBoundingClientRect();
      return { x: box.left + chart.scales.x.getPixelForValue(1), y: box.top + chart.chartArea.top + 4 };
    });
    await page.mouse.move(moved.x, moved.y);
    await page.waitForFunction(() => {
      const tip = Chart.getChart('dailyUsageChart').tooltip;
      return tip.dataPoints && tip.dataPoints.length > 0;
    }, { timeout: 5000 }).catch(() => {});
    await new Promise((r) => setTimeout(r, 400));  // the tooltip fades in
    const shown = await page.evaluate(() => {
      const tip = Chart.getChart('dailyUsageChart').tooltip;
      return tip.dataPoints ? tip.dataPoints.map((p) => [p.label, p.parsed.y]) : [];
    });
    checkEqual('tooltip at the second label', shown, [[daily.labels[1], wantDaily[1]]]);
  }

  checkEqual('no console errors', consoleErrors, []);

  if (args.screenshot) {
    mkdirSync(dirname(args.screenshot), { recursive: true });
    await page.screenshot({ path: args.screenshot });
    console.log(`screenshot: ${args.screenshot}`);
  }
}

main().catch((err) => {
  console.log(`not ok - ${err.stack || err}`);
  console.log(`${passed} passed, ${failed + 1} failed`);
  process.exit(1);
});
