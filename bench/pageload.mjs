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
  // Run as root, nginx's workers would become nobody, who cannot read the
  // private temporary folder: every page would be a 403.
  const user = process.getuid?.() === 0 ? 'user root;\n' : '';
  fs.writeFileSync(conf, `${user}worker_processes 1;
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
  let status = 'no answer';
  for (let i = 0; i < 100 && status !== 200; i++) {
    try {
      status = (await fetch(`http://127.0.0.1:${port}/index.html`)).status;
    } catch { await new Promise((r) => setTimeout(r, 50)); }
  }
  if (status !== 200) {
    await stopChild(child);
    throw new Error(`nginx does not serve the pages (${status}): see ${dir}/error.log`);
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
// The two servers take turns, load by load, so that a change in the machine's
// load during the run falls on both alike.
const servers = [['orvo', orvo.port], ['nginx', nginx.port]];
try {
  for (const [name, file] of Object.entries(pages)) {
    const cold = { orvo: [], nginx: [] };
    const warm = { orvo: [], nginx: [] };
    const contexts = {};
    for (const [server, port] of servers) {
      contexts[server] = await browser.newContext();
      await load(contexts[server], `http://127.0.0.1:${port}/${file}`);
    }
    for (let i = 0; i < runs; i++) {
      for (const [server, port] of servers) {
        const url = `http://127.0.0.1:${port}/${file}`;
        const context = await browser.newContext();
        cold[server].push(await load(context, url));
        await context.close();
        warm[server].push(await load(contexts[server], url));
      }
    }
    for (const [server] of servers) {
      await contexts[server].close();
      result[`${server} ${name} cold`] = median(cold[server]);
      result[`${server} ${name} warm`] = median(warm[server]);
    }
  }
} finally {
  await browser.close();
  await nginx.stop();
  fs.rmSync(nginx.dir, { recursive: true, force: true });
  await orvo.stop();
}
console.log(JSON.stringify(result));
