// How long the start page and the registers module take to appear in headless
// Chromium, served by orvo and by nginx-light from the same files (nginx hands
// the pages' calls to orvo, so both answer them alike): cold (a fresh browser
// context, nothing cached) and warm (the same context again), median of N runs
// each, measured from the start of the navigation to the end of the last
// request the page made. Prints one JSON object. Loopback only.
//
//   node bench/pageload.mjs [runs]     (bench/http.sh runs it)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { startOrvo, freePort, tempDir, stopChild, CHROMIUM } from '../tests/e2e/support.mjs';

const runs = Number(process.argv[2] ?? 20);
const pages = { start: 'index.html', registers: 'modules/registers/index.html' };

async function startNginx(root, orvoPort) {
  const port = await freePort();
  const dir = tempDir('orvo-nginx-');
  const conf = path.join(dir, 'nginx.conf');
  const types = 'types { text/html html; text/css css; text/javascript js mjs; application/json json; image/png png; image/svg+xml svg; }';
  fs.writeFileSync(conf, `worker_processes 1;
daemon off;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  ${types}
  server {
    listen 127.0.0.1:${port};
    root ${root};
    location ~ (ajax|saveFile|loadFile)\\.html { proxy_pass http://127.0.0.1:${orvoPort}; proxy_http_version 1.1; }
  }
}
`);
  const child = spawn('nginx', ['-c', conf, '-p', dir], { stdio: 'ignore' });
  for (let i = 0; i < 100; i++) {
    try {
      const r = await fetch(`http://127.0.0.1:${port}/index.html`);
      if (r.ok) break;
    } catch { /* not yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  return { port, stop: () => stopChild(child), dir };
}

// Milliseconds from the start of the navigation to the end of the page's last request.
async function load(context, url) {
  const page = await context.newPage();
  let last = 0;
  const mark = () => { last = performance.now(); };
  page.on('requestfinished', mark);
  page.on('requestfailed', mark);
  if (process.env.ORVO_PAGELOAD_TRACE) {
    page.on('requestfinished', async (r) => {
      const t = r.timing();
      const response = await r.response();
      console.error(url.split('/')[2], r.url().replace(/^http:\/\/[^/]*/, ''), response?.status(),
        'first byte', t.responseStart.toFixed(1), 'end', t.responseEnd.toFixed(1), 'at', (performance.now() - start).toFixed(0));
    });
  }
  const start = performance.now();
  await page.goto(url, { waitUntil: 'networkidle' });
  await page.close();
  return Math.max(0, last - start);
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

const orvo = await startOrvo();
const nginx = await startNginx(path.join(orvo.dir, 'www'), orvo.port);
const browser = await chromium.launch({
  executablePath: CHROMIUM,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run'],
});
const result = {};
try {
  for (const [server, port] of [['orvo', orvo.port], ['nginx', nginx.port]]) {
    for (const [name, file] of Object.entries(pages)) {
      const url = `http://127.0.0.1:${port}/${file}`;
      const cold = [];
      for (let i = 0; i < runs; i++) {
        const context = await browser.newContext();
        cold.push(await load(context, url));
        await context.close();
      }
      const context = await browser.newContext();
      await load(context, url);
      const warm = [];
      for (let i = 0; i < runs; i++) warm.push(await load(context, url));
      await context.close();
      result[`${server} ${name} cold`] = median(cold);
      result[`${server} ${name} warm`] = median(warm);
    }
  }
} finally {
  await browser.close();
  await nginx.stop();
  fs.rmSync(nginx.dir, { recursive: true, force: true });
  await orvo.stop();
}
console.log(JSON.stringify(result));
