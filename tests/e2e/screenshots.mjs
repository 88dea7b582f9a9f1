// Takes the screenshots in docs/ at 1280×800 from a private Orvo connected to
// the Modbus slave, with a few polled values in the trend and a logging session:
//   node tests/e2e/screenshots.mjs
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { startOrvo, startFixture, launchBrowser, SOURCE_DIR } from './support.mjs';

const slave = await startFixture('modbus_slave.py', ['--tcp', '0', '--reg', '20=5000'], /^READY tcp/);
const [, slavePort, controlPort] = /:(\d+) control 127\.0\.0\.1:(\d+)/.exec(slave.line).map(Number);
const orvo = await startOrvo();
const browser = await launchBrowser();
const control = (line) => new Promise((resolve) => {
  const s = net.connect(controlPort, '127.0.0.1', () => s.write(`${line}\n`));
  s.on('data', () => { s.end(); resolve(); });
});
try {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(orvo.url);
  await page.getByLabel('TCP', { exact: true }).check();
  await page.getByLabel('IP address').fill('127.0.0.1');
  await page.getByLabel('TCP port').fill(String(slavePort));
  await page.getByLabel('Slave address').fill('1');
  await page.getByRole('button', { name: 'Connect', exact: true }).click();
  await page.locator('#conn-msg.msg-ok').waitFor();
  await page.getByRole('button', { name: 'Identify device' }).click();
  await page.locator('#ident').waitFor();
  await page.locator('#modules a').first().waitFor();
  await page.screenshot({ path: path.join(SOURCE_DIR, 'docs/screenshot-start.png') });

  await page.goto(`${orvo.url}modules/registers/index.html`);
  // Measurements in input registers, settings in holding registers.
  await control('iset 0 2301 2297 2305');
  await control('iset 10 16968 39322');
  const map = { orvoRegisterMap: 2, notation: 'table', rows: [
    { name: 'Voltage L1 (0.1 V)', table: 'input', addr: 0, format: 'uint16', trend: true },
    { name: 'Voltage L2 (0.1 V)', table: 'input', addr: 1, format: 'uint16', trend: true },
    { name: 'Voltage L3 (0.1 V)', table: 'input', addr: 2, format: 'uint16', trend: true },
    { name: 'Frequency', table: 'input', addr: 10, format: 'float32', decimals: 2 },
    { name: 'Set point', table: 'holding', addr: 20, format: 'uint16' },
  ] };
  const file = path.join(orvo.dir, 'map.json');
  fs.writeFileSync(file, JSON.stringify(map));
  await page.locator('#load-map-file').setInputFiles(file);
  await page.getByLabel('Poll every (ms)').fill('250');
  await page.getByRole('button', { name: 'Start polling' }).click();
  for (let i = 0; i < 40; i++) {
    const v = (k) => Math.round(2300 + 6 * Math.sin(i / 4 + k) + (i % 3));
    await control(`iset 0 ${v(0)} ${v(2)} ${v(4)}`);
    await page.waitForTimeout(260);
  }
  await page.getByRole('button', { name: 'Stop polling' }).click();
  // Table and trend together in the window, below the sticky header.
  await page.evaluate(() => window.scrollTo(0, 130));
  await page.screenshot({ path: path.join(SOURCE_DIR, 'docs/screenshot-registers.png') });

  // A logging session of the same map, with a dip in one phase and a short outage.
  await page.goto(`${orvo.url}logging.html`);
  await page.getByLabel('Interval (ms)').fill('250');
  await page.getByLabel('Name').fill('Feeder 3, commissioning');
  await page.getByRole('button', { name: 'Start logging' }).click();
  await page.locator('#start-msg.msg-ok').waitFor();
  for (let i = 0; i < 60; i++) {
    const v = (k) => Math.round(2300 + 6 * Math.sin(i / 5 + k) + (i % 3) - (k === 2 && i > 30 && i < 36 ? 40 : 0));
    await control(i === 45 ? 'silence 2' : `set 0 ${v(0)} ${v(2)} ${v(4)}`);
    await page.waitForTimeout(250);
  }
  await control('clear');
  await page.locator('#log-chart canvas').waitFor();
  await page.evaluate(() => document.querySelector('#sessions-title').scrollIntoView());
  await page.screenshot({ path: path.join(SOURCE_DIR, 'docs/screenshot-logging.png') });
} finally {
  await browser.close();
  await orvo.stop();
  await slave.stop();
}
