// The pages against scripted replies: what they send and how they word every
// kind of answer, including those a healthy Orvo rarely gives (busy, 403, 414).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, routeMock, MOCK_ORIGIN } from './support.mjs';

const PORT_SETTINGS = JSON.stringify({
  ports: { 0: { portName: '/dev/ttyUSB0', friendName: 'USB serial' }, 1: { portName: '/dev/ttyS0', friendName: 'ttyS0' } },
  baudRate: { 0: '1200', 1: '2400', 2: '4800', 3: '9600', 4: '19200', 5: '38400', 6: '57600', 7: '115200', 8: '230400', 9: '256000', 10: '1000000' },
  mode: { 0: 'RTU 8N2', 1: 'RTU 8E1', 2: 'RTU 8O1', 3: 'RTU 8N1' },
  userSettings: { port: '/dev/ttyS0', slaveID: 7, baudRate: 3, mode: 1, timeout: 700, tcpIp: '10.1.2.3', tcpPort: 1502, connectionType: 'tcp', isConnected: false },
});
const INFO = '{"ver":"0.2.04","canUpdate":1,"canAddNewModules":1,"canUpdateFirmware":1,"canSendMailReport":1, "copy":"<p>Orvo <b id=\\"made\\">made by</b> us</p>", "langList":["EN","PL","ESP","DE","IT"],"osType":"win","osVer":0,"runAsAdmin":0}';
const MODULES = '{"registers":{"html":["index.html"],"css":["registers.css"],"js":["registers.js"]},"meter":{"html":["setup.html","index.html"],"css":[],"js":[]},"empty":{"html":[],"css":[],"js":[]}}';

let browser;
let calls;
let script;

function defaults(func) {
  switch (func) {
    case 'getPortSettings': return PORT_SETTINGS;
    case 'getGeneralInfo': return INFO;
    case 'getListOfInstalledModules': return MODULES;
    case 'getUpdateStatus': return '{}';
    default: return '';
  }
}

before(async () => {
  browser = await launchBrowser();
  await routeMock(browser.context, (func, params, request) => {
    calls.push({ func, params, method: request.method() });
    const scripted = script[func];
    if (typeof scripted === 'function') return scripted(params);
    if (Array.isArray(scripted)) return scripted.length > 1 ? scripted.shift() : scripted[0];
    return scripted ?? defaults(func);
  });
});
after(async () => { await browser?.close(); });

async function open(page, file) {
  calls = [];
  const p = await browser.context.newPage();
  await p.goto(`${MOCK_ORIGIN}/${file}`);
  return p;
}

test('start page: stored settings preselected, modules linked, identification shown', async () => {
  script = { identifySlave: '{"id":17,"desc":"AB\\"C","descArray":[17,255,65,66,34,67]}' };
  const page = await open(null, 'index.html');
  await page.locator('#si-ver').filter({ hasText: '0.2.04' }).waitFor();
  assert.equal(await page.locator('input[name=connType][value=tcp]').isChecked(), true);
  assert.equal(await page.locator('#ipAddres_tcp').inputValue(), '10.1.2.3');
  assert.equal(await page.locator('#port_tcp').inputValue(), '1502');
  assert.equal(await page.locator('#slaveID').inputValue(), '7');
  assert.equal(await page.locator('#timeout').inputValue(), '700');
  assert.equal(await page.locator('#serial-fields').isHidden(), true);
  await page.getByLabel('Serial (RTU)').check();
  assert.equal(await page.locator('#portSelect').inputValue(), '/dev/ttyS0');
  assert.equal(await page.locator('#baudRate').inputValue(), '3');
  assert.equal(await page.locator('#mode').inputValue(), '1');

  const links = await page.locator('#modules a').evaluateAll((as) => as.map((a) => [a.textContent, new URL(a.href).pathname]));
  assert.deepEqual(links, [['Registers', '/modules/registers/index.html'], ['Meter', '/modules/meter/index.html']]);
  assert.match(await page.locator('#modules').textContent(), /Empty/);

  await page.getByRole('button', { name: 'Identify device' }).click();
  await page.locator('#ident').waitFor();
  assert.equal(await page.locator('#ident-id').textContent(), '17');
  assert.equal(await page.locator('#ident-desc').textContent(), 'AB"C');
  assert.equal(await page.locator('#ident-hex').textContent(), '11 FF 41 42 22 43');
  await page.close();
});

test('connect sends the form as the engine names it, and the state follows', async () => {
  let connected = false;
  script = {
    getPortSettings: () => PORT_SETTINGS.replace('"isConnected":false', `"isConnected":${connected}`),
    connect: () => { connected = true; return '{"ok":"Connected with Modbus TCP."}'; },
    disconnect: () => { connected = false; return '{"ok":"Disconnected"}'; },
  };
  const page = await open(null, 'index.html');
  await page.locator('#ipAddres_tcp').fill('127.0.0.1');
  await page.getByRole('button', { name: 'Connect', exact: true }).click();
  await page.locator('#conn-msg.msg-ok').waitFor();
  const connect = calls.find((c) => c.func === 'connect').params;
  assert.deepEqual(connect, { func: 'connect', connType: 'tcp', ipAddres_tcp: '127.0.0.1', port_tcp: '1502', slaveID: '7', timeout: '700' });
  await page.locator('#link-badge', { hasText: 'Connected' }).waitFor();
  await page.getByRole('button', { name: 'Disconnect' }).click();
  await page.locator('#link-badge', { hasText: 'Not connected' }).waitFor();

  // A bad address is caught before anything is sent.
  calls.length = 0;
  await page.locator('#ipAddres_tcp').fill('not an address');
  await page.getByRole('button', { name: 'Connect', exact: true }).click();
  await page.locator('#conn-msg.msg-error').waitFor();
  assert.equal(calls.some((c) => c.func === 'connect'), false);
  await page.close();
});

test('every kind of failed reply is worded for the user', async () => {
  const cases = [
    [{ status: 200, body: '' }, /busy.*try again/i],
    [{ status: 403, body: '403 Forbidden' }, /refused.*403/i],
    [{ status: 414, body: '' }, /too large/i],
    [{ status: 413, body: '' }, /too large/i],
    [{ status: 200, body: '{"error":"Not connected"}' }, /^Not connected$/],
    [{ status: 200, body: 'garbage' }, /does not understand/i],
  ];
  // An empty reply means a busy device only for the Modbus functions.
  script = { getListOfInstalledModules: '' };
  const page = await open(null, 'index.html');
  await page.locator('#mod-msg.msg-error').waitFor();
  assert.match(await page.locator('#mod-msg').textContent(), /empty reply/);
  for (const [reply, expected] of cases) {
    script = { identifySlave: reply };
    await page.getByRole('button', { name: 'Identify device' }).click();
    await page.locator('#ident-msg.msg-error').waitFor();
    const text = await page.locator('#ident-msg').textContent();
    assert.match(text, expected, `reply ${JSON.stringify(reply)} gave "${text}"`);
    assert.equal(await page.locator('#ident').isHidden(), true);
  }
  await page.close();
});

const SCAN_IDLE = '{"running":false,"current":0,"first":1,"last":247,"found":[]}';

/** Opens the registers page with these map rows (second version) and the given notation. */
async function openRegisters(rows, notation = 'table') {
  const page = await open(null, 'modules/registers/index.html');
  await page.evaluate((map) => localStorage.setItem('orvo.registers.map', JSON.stringify(map)), { orvoRegisterMap: 2, notation, rows });
  await page.reload();
  await page.locator('#reg-rows tr').first().waitFor();
  calls.length = 0;
  return page;
}

const sent = (func) => calls.filter((c) => c.func === func).map(({ params: { func: _, ...p } }) => p);
const row = (page, name) => page.locator('#reg-rows tr', { has: page.locator(`input[value="${name}"]`) });
const valueOf = (page, name) => row(page, name).locator('td.values').textContent();

test('registers: rows grouped into requests per table and unit, each value or error on its own row', async () => {
  script = {
    getScanStatus: SCAN_IDLE,
    readInputRegisters: '[16457,4059,65534,0,84,13423,40257]',
    // Together the two holding rows are refused; alone, only the second is.
    readHoldingRegisters: (p) => (p.valuesCnt === '1' && p.regAddr === '10' ? '[7]' : '{"error":"Protocol error! Illegal data address"}'),
    readCoils: '[1,0]',
    readDiscreteInputs: '',
  };
  const page = await openRegisters([
    { name: 'pi', table: 'input', addr: 0, format: 'float32', unit: 7 },
    { name: 'minus2', table: 'input', addr: 2, format: 'int16', unit: 7 },
    { name: 'big', table: 'input', addr: 3, format: 'float64', order: 'DCBA', unit: 7 },
    { name: 'set', table: 'holding', addr: 10, format: 'uint16' },
    { name: 'hole', table: 'holding', addr: 11, format: 'uint16' },
    { name: 'relay1', table: 'coils', addr: 0 },
    { name: 'relay2', table: 'coils', addr: 1 },
    { name: 'alarm', table: 'discrete', addr: 4, unit: 3 },
  ]);
  await page.getByRole('button', { name: 'Read once' }).click();
  await page.locator('#reg-msg:not(.msg-info)').waitFor();
  assert.deepEqual(sent('readInputRegisters'), [{ regAddr: '0', valuesCnt: '7', regType: 'uint', regSize: '16', valSize: '16', unitID: '7' }]);
  assert.deepEqual(sent('readHoldingRegisters').map((p) => `${p.regAddr}+${p.valuesCnt}`), ['10+2', '10+1', '11+1']);
  assert.deepEqual(sent('readCoils'), [{ regAddr: '0', valuesCnt: '2' }]);
  assert.deepEqual(sent('readDiscreteInputs'), [{ regAddr: '4', valuesCnt: '1', unitID: '3' }]);

  assert.equal(await valueOf(page, 'pi'), '3.1415927');
  assert.equal(await valueOf(page, 'minus2'), '-2');
  assert.equal(await valueOf(page, 'big'), '123456789');
  assert.equal(await valueOf(page, 'set'), '7');
  assert.equal(await valueOf(page, 'hole'), 'Protocol error! Illegal data address');
  assert.deepEqual([await valueOf(page, 'relay1'), await valueOf(page, 'relay2')], ['1', '0']);
  assert.match(await valueOf(page, 'alarm'), /busy/);
  assert.match(await page.locator('#reg-msg').textContent(), /busy/);
  assert.deepEqual(await page.locator('#reg-rows input[aria-label^="Address of"]').evaluateAll((es) => es.map((e) => e.value)),
    ['30001', '30003', '30004', '40011', '40012', '00001', '00002', '10005']);

  // Counters of the requests, and the badge telling the last one's fate (the busy discrete input).
  const stats = Object.fromEntries(await page.locator('#poll-stats .stat').evaluateAll((es) => es.map((e) => [e.querySelector('dt').textContent, e.querySelector('dd').textContent])));
  assert.deepEqual([stats.Requests, stats.Good, stats.Busy, stats.Exceptions, stats['Time-outs']], ['6', '3', '1', '2', '0']);
  assert.match(stats['Mean reply'], /^\d+ ms$/);
  assert.equal(await page.locator('#link-badge').textContent(), 'Device busy');
  script.readDiscreteInputs = '{"error":"I/O error: did not receive any data from slave."}';
  await row(page, 'alarm').getByRole('button', { name: /^Read/ }).click();
  await page.locator('#link-badge', { hasText: 'No reply from the device' }).waitFor();
  script.readDiscreteInputs = '[1]';
  await row(page, 'alarm').getByRole('button', { name: /^Read/ }).click();
  await page.locator('#link-badge', { hasText: 'Connected' }).waitFor();

  // The page's format table decodes and encodes the same in the browser as in node.
  const checks = await page.evaluate(async () => {
    const { encode, decode } = await import('/modules/registers/formats.js');
    return ['ABCD', 'CDAB', 'BADC', 'DCBA'].map((o) => [encode('float64', '123456789', o), decode('int64', encode('int64', '-2', o), o).text,
      encode('uint32', '305419896', o).map((w) => w.toString(16)).join(' ')]);
  });
  assert.deepEqual(checks.map((c) => c[2]), ['1234 5678', '5678 1234', '3412 7856', '7856 3412']);
  assert.deepEqual(checks.map((c) => c[1]), ['-2', '-2', '-2', '-2']);
  assert.deepEqual(checks[3][0], [0x0000, 0x0054, 0x346f, 0x9d41]);
  await page.close();
});

test('registers: typed addresses, units and intervals are taken or refused at the field', async () => {
  script = { getScanStatus: SCAN_IDLE, readHoldingRegisters: '[1]', readInputRegisters: '[2]' };
  const page = await openRegisters([{ name: 'r', table: 'holding', addr: 0, format: 'uint16' }]);
  const address = () => row(page, 'r').getByLabel(/^Address of/);
  await address().fill('30005');
  await address().press('Tab');
  await page.locator('#reg-rows select[aria-label^="Table of"] >> nth=0').evaluate((s) => s.value).then((v) => assert.equal(v, 'input'));
  assert.equal(await address().inputValue(), '30005');

  for (const [typed, message] of [['50001', /names no table/], ['465537', /out of range/], ['4000x', /not an address/]]) {
    await address().fill(typed);
    await address().press('Tab');
    await row(page, 'r').locator('.field-err', { hasText: message }).waitFor();
    assert.equal(await address().getAttribute('aria-invalid'), 'true');
    assert.equal(await address().inputValue(), typed, 'the refused text stays for correcting');
  }
  await page.getByRole('button', { name: 'Read once' }).click();
  await page.locator('#reg-msg.msg-ok').waitFor();
  assert.deepEqual(sent('readInputRegisters').map((p) => p.regAddr), ['4'], 'a refused address leaves the row as it was');

  await page.getByLabel('Addresses').selectOption('protocol');
  assert.equal(await address().inputValue(), '4');
  await address().fill('0x10');
  await address().press('Tab');
  await page.getByLabel('Addresses').selectOption('table');
  assert.equal(await address().inputValue(), '30017');

  const unit = row(page, 'r').getByLabel(/^Unit address of/);
  await unit.fill('248');
  await unit.press('Tab');
  await row(page, 'r').locator('.field-err', { hasText: 'from 0 to 247' }).waitFor();

  calls.length = 0;
  await page.getByLabel('Poll every (ms)').fill('5x');
  await page.getByRole('button', { name: 'Start polling' }).click();
  await page.locator('#reg-msg.msg-error', { hasText: 'poll interval' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Start polling' }).count(), 1);
  assert.equal(calls.some((c) => c.func.startsWith('read')), false);
  await page.close();
});

test('registers: a write parses the row\'s format and touches only that row; coils switch with one click', async () => {
  let coil = 0;
  script = {
    getScanStatus: SCAN_IDLE,
    readHoldingRegisters: (p) => JSON.stringify(Array(Number(p.valuesCnt)).fill(0)),
    readInputRegisters: '[0]',
    readCoils: () => `[${coil}]`,
    writeHoldingRegisters: '{"ok":"Values successfully sent."}',
    writeSingleRegister: '{"ok":"Values successfully sent."}',
    writeCoils: (p) => { coil = JSON.parse(decodeURIComponent(p.regVals))[0]; return '{"ok":"Values successfully sent."}'; },
  };
  const page = await openRegisters([
    { name: 'f', table: 'holding', addr: 10, format: 'float32', order: 'CDAB', unit: 5 },
    { name: 'i', table: 'holding', addr: 12, format: 'int16' },
    { name: 'in', table: 'input', addr: 0, format: 'int16' },
    { name: 'relay', table: 'coils', addr: 3 },
  ]);
  const write = async (name, text) => {
    await row(page, name).getByLabel(/^Value to write/).fill(text);
    await row(page, name).getByLabel(/^Value to write/).press('Enter');
  };
  for (const [name, text, message] of [['f', '1,2,3', /more than one decimal separator/], ['f', '12 3', /more than one value/],
    ['i', '70000', /does not fit/], ['i', '1,5', /not a whole number/], ['f', 'abc', /not a number/]]) {
    await write(name, text);
    await row(page, name).locator('.field-err', { hasText: message }).waitFor();
    assert.equal(await row(page, name).getByLabel(/^Value to write/).inputValue(), text);
  }
  assert.equal(calls.some((c) => c.func.startsWith('write')), false);

  await write('f', '-12,5');
  await page.locator('#reg-msg.msg-ok', { hasText: /f \(40011\): Values successfully sent/ }).waitFor();
  assert.deepEqual(await row(page, 'f').locator('.field-err').allTextContents(), []);
  const [multi] = sent('writeHoldingRegisters');
  assert.deepEqual({ ...multi, regVals: decodeURIComponent(multi.regVals) },
    { regAddr: '10', valuesCnt: '2', regType: 'uint', regSize: '16', valSize: '16', regVals: '[0,49480]', unitID: '5' });
  await write('i', '-2');
  await page.locator('#reg-msg.msg-ok', { hasText: /i \(40013\)/ }).waitFor();
  assert.deepEqual(sent('writeSingleRegister'), [{ regAddr: '12', regVal: '65534' }]);

  assert.equal(await row(page, 'in').getByLabel(/^Value to write/).count(), 0);
  assert.match(await row(page, 'in').locator('td.c-write').textContent(), /read-only/);

  await page.getByRole('button', { name: 'Read once' }).click();
  await page.locator('#reg-msg.msg-ok').waitFor();
  const toggle = row(page, 'relay').getByRole('button', { name: /^Switch/ });
  assert.equal(await toggle.textContent(), 'Turn on');
  await toggle.click();
  await row(page, 'relay').getByRole('button', { name: 'Switch relay', pressed: true }).waitFor();
  assert.equal(await row(page, 'relay').getByRole('button', { name: /^Switch/ }).textContent(), 'Turn off');
  await row(page, 'relay').getByRole('button', { name: /^Switch/ }).click();
  await row(page, 'relay').getByRole('button', { name: 'Switch relay', pressed: false }).waitFor();
  assert.deepEqual(sent('writeCoils').map((p) => [p.regAddr, decodeURIComponent(p.regVals)]), [['3', '[1]'], ['3', '[0]']]);

  // Polling redraws values, not the controls: what the user is typing stays, focused; the counters grow.
  await row(page, 'i').getByLabel(/^Trend/).check();
  await page.getByLabel('Poll every (ms)').fill('250');
  await page.getByRole('button', { name: 'Start polling' }).click();
  const input = row(page, 'i').getByLabel(/^Value to write/);
  await input.fill('');
  await input.pressSequentially('12 3');
  await page.waitForFunction(() => Number(document.querySelector('#chart').dataset.samples) >= 4);
  assert.equal(await input.inputValue(), '12 3');
  assert.equal(await input.evaluate((e) => e === document.activeElement), true);
  assert.ok(Number(await page.locator('#poll-stats .stat', { hasText: 'Requests' }).locator('dd').textContent()) >= 12);
  await page.getByRole('button', { name: 'Stop polling' }).click();
  await page.close();
});

test('registers: an Orvo without the per-table functions reads holding registers the written way, and says what it cannot do', async () => {
  script = {
    readRegisters: '[65535,1]',
    writeRegisters: '{"ok":"Values successfully sent."}',
  };
  const page = await open(null, 'modules/registers/index.html');
  await page.evaluate(() => localStorage.clear());
  // A map an earlier version of the page kept: one run of two unsigned values.
  await page.evaluate(() => localStorage.setItem('orvo.registers.rows', JSON.stringify([{ name: 'old', addr: 100, count: 2, type: 'uint' }])));
  await page.reload();
  await page.getByRole('button', { name: '+ Add row' }).click();
  const added = page.locator('#reg-rows tr').nth(2);
  await added.getByLabel(/^Address of/).fill('30001');
  await added.getByLabel(/^Address of/).press('Tab');
  calls.length = 0;
  await page.getByRole('button', { name: 'Read once' }).click();
  await page.locator('#reg-msg.msg-error').waitFor();
  assert.deepEqual(sent('readRegisters'), [{ regAddr: '100', valuesCnt: '2', regType: 'uint', regSize: '16', valSize: '16' }]);
  assert.deepEqual(await page.locator('#reg-rows td.values').allTextContents(), ['65535', '1',
    'This version of Orvo reads and writes only holding registers of the connected device’s own address; input registers, coils, discrete inputs and other unit addresses need a newer Orvo.']);
  assert.equal(calls.some((c) => c.func === 'readInputRegisters'), false);

  const first = page.locator('#reg-rows tr').first();
  await first.getByLabel(/^Value to write/).fill('-1');
  await first.getByRole('button', { name: /^Write/ }).click();
  await first.locator('.field-err', { hasText: 'does not fit' }).waitFor();
  await first.getByLabel(/^Value to write/).fill('42');
  await first.getByRole('button', { name: /^Write/ }).click();
  await page.locator('#reg-msg.msg-ok').waitFor();
  const [w] = sent('writeRegisters');
  assert.deepEqual({ ...w, regVals: decodeURIComponent(w.regVals) },
    { regAddr: '100', valuesCnt: '1', regType: 'uint', regSize: '16', valSize: '16', regVals: '[42]' });
  await page.close();
});

test('start page: a scan for devices is started, followed to its end and stopped', async () => {
  const found = '[{"unitID":7,"value":123},{"unitID":9,"exception":2,"text":"Illegal data address"}]';
  script = {
    startScan: '{"ok":"Scan started."}',
    stopScan: '{"ok":"Scan stopped."}',
    getScanStatus: [SCAN_IDLE, '{"running":true,"current":5,"first":1,"last":10,"found":[]}',
      `{"running":true,"current":9,"first":1,"last":10,"found":${found}}`, `{"running":false,"current":10,"first":1,"last":10,"found":${found}}`],
  };
  const page = await open(null, 'index.html');
  await page.locator('#si-ver', { hasText: '0.2.04' }).waitFor();
  for (const [field, text, message] of [['Last unit address', '248', /from 1 to 247; 248 is out of range/], ['First unit address', 'x', /not a whole number/]]) {
    await page.getByLabel(field).fill(text);
    await page.getByRole('button', { name: 'Start scan' }).click();
    await page.locator('#scan-msg.msg-error', { hasText: message }).waitFor();
    assert.equal(await page.getByLabel(field).getAttribute('aria-invalid'), 'true');
  }
  await page.getByLabel('First unit address').fill('5');
  await page.getByLabel('Last unit address').fill('4');
  await page.getByRole('button', { name: 'Start scan' }).click();
  await page.locator('#scan-msg.msg-error', { hasText: 'must not be above' }).waitFor();
  assert.equal(calls.some((c) => c.func === 'startScan'), false);

  await page.getByLabel('First unit address').fill('1');
  await page.getByLabel('Last unit address').fill('10');
  await page.getByLabel('Register (0-based)').fill('100');
  await page.getByLabel('Time-out per unit (ms)').fill('200');
  await page.getByRole('button', { name: 'Start scan' }).click();
  await page.locator('#scan-state', { hasText: '2 units found' }).waitFor();
  const { params } = calls.find((c) => c.func === 'startScan');
  assert.deepEqual(params, { func: 'startScan', firstID: '1', lastID: '10', regAddr: '100', timeout: '200' });
  assert.deepEqual(await page.locator('#scan-found li').allTextContents(),
    ['Unit 7answered 123', 'Unit 9answered with exception 2: Illegal data address (a device is there)']);
  assert.equal(await page.locator('#scan-progress').evaluate((p) => p.value === p.max), true);

  script.getScanStatus = '{"running":true,"current":3,"first":1,"last":10,"found":[]}';
  await page.getByRole('button', { name: 'Start scan' }).click();
  await page.getByRole('button', { name: 'Stop scan' }).and(page.locator(':enabled')).click();
  await page.locator('#scan-msg.msg-ok', { hasText: 'Scan stopped.' }).waitFor();
  script.getScanStatus = SCAN_IDLE;
  await page.getByRole('button', { name: 'Start scan' }).and(page.locator(':enabled')).waitFor();
  await page.close();
});

test('logging: a start sends the page\'s map as version 2, bad input never leaves the page, replies are worded, deletion waits for a yes', async () => {
  const SESSIONS = JSON.stringify({
    database: { path: '/home/u/.local/share/orvo/orvo-log.sqlite', open: true, message: '', sizeBytes: 81920, maxBytes: 2e9, maxSessionBytes: 5e8, minFreeBytes: 2e8 },
    sessions: [{ id: 4, name: 'Feeder 2', state: 'stopped', status: 'Stopped by the user.', intervalMs: 1000, started: 1735689600000, ended: 1735693200000,
      lastSample: 1735693199000, samples: 7200, errors: 12, bytes: 540000, notation: 'table', rows: [] }],
  });
  script = {
    getLogSessions: SESSIONS,
    startLogging: ['{"error":"The log database cannot be opened: unable to open database file (/ro/orvo-log.sqlite)."}', '{"ok":"Logging started.","session":5}'],
  };
  const page = await open(null, 'logging.html');
  // A first-version map kept by an earlier registers page.
  await page.evaluate(() => localStorage.setItem('orvo.registers.map', JSON.stringify([{ name: 'Voltage', addr: 10, count: 2, type: 'float1234', prec: 1 }])));
  await page.reload();
  await page.locator('#map-summary', { hasText: '2 rows from the registers page:' }).waitFor();
  assert.match(await page.locator('#map-rows').textContent(), /40011.*Voltage \[1\].*40013.*Voltage \[2\]/);
  const row = page.locator('#sessions tr', { hasText: 'Feeder 2' });
  assert.equal(await row.locator('.c-errors').textContent(), '12');
  assert.equal(await row.locator('.c-duration').textContent(), '1 h 0 min');
  assert.equal(await page.locator('#db-limits').textContent(), '500 MB per session, 2 GB for the file, 200 MB kept free on the disk');

  await page.getByLabel('Interval (ms)').fill('50');
  await page.getByRole('button', { name: 'Start logging' }).click();
  await page.locator('#start-msg.msg-error', { hasText: 'The interval (ms) must be a whole number from 100 to 86400000; 50 is out of range.' }).waitFor();
  assert.equal(calls.filter((c) => c.func === 'startLogging').length, 0);

  await page.getByLabel('Interval (ms)').fill('250');
  await page.getByRole('button', { name: 'Start logging' }).click();
  await page.locator('#start-msg.msg-error', { hasText: 'Not started: The log database cannot be opened: unable to open database file (/ro/orvo-log.sqlite).' }).waitFor();
  await page.getByLabel('Name').fill('Feeder 3');
  await page.getByRole('button', { name: 'Start logging' }).click();
  await page.locator('#start-msg.msg-ok', { hasText: 'Logging “Feeder 3” every 250 ms (session 5).' }).waitFor();
  const sent = calls.filter((c) => c.func === 'startLogging').pop().params;
  assert.equal(sent.name, 'Feeder 3');
  assert.equal(sent.interval, '250');
  // Encoded twice: one decoding by the server's HTTP layer leaves it still encoded once.
  const map = JSON.parse(decodeURIComponent(sent.map));
  assert.equal(map.orvoRegisterMap, 2);
  assert.deepEqual(map.rows.map((r) => [r.name, r.table, r.addr, r.format, r.order, r.decimals]),
    [['Voltage [1]', 'holding', 10, 'float32', 'CDAB', 1], ['Voltage [2]', 'holding', 12, 'float32', 'CDAB', 1]]);

  await row.getByRole('button', { name: 'Delete' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
  assert.equal(calls.filter((c) => c.func === 'deleteLogSession').length, 0);
  await page.close();

  // An Orvo without the logger answers with an empty body.
  script = { getLogSessions: '' };
  const old = await open(null, 'logging.html');
  await old.locator('#list-msg.msg-error', { hasText: 'The sessions could not be listed: Orvo sent an empty reply. This version of Orvo may not offer this function.' }).waitFor();
  await old.close();
});

test('contact: limits enforced, the json survives the server\'s simple parsing, replies worded', async () => {
  const page = await open(null, 'contact.html');
  await page.getByLabel('First name *').fill('Ann, "the" {boss}');
  await page.getByLabel('Surname').fill('Smith: Jr');
  await page.getByLabel('E-mail *').fill('ann@example.com');
  await page.getByLabel('Company').fill('A&B 100%+1=2');
  await page.getByLabel('Phone').fill('+48 123');
  await page.getByLabel('Message *').fill('Line one,\nline two: done');
  assert.equal(await page.getByLabel('First name *').getAttribute('maxlength'), '20');

  script = { sendEmail: '{"status":"time","timeleft":"840"}' };
  await page.getByRole('button', { name: 'Send message' }).click();
  await page.locator('#contact-msg.msg-warn', { hasText: '14 minutes' }).waitFor();
  const json = decodeURIComponent(calls.find((c) => c.func === 'sendEmail').params.json);
  // The server's reading: no braces or quotes, split at ",", the text between the first two ":".
  const fields = json.replace(/[{}"]/g, '').split(',').map((item) => item.split(':')[1]);
  assert.equal(fields.length, 7);
  assert.deepEqual(fields, ['Ann\u201A \u201Dthe\u201D (boss)', 'Smith\uA789 Jr', 'ann@example.com', 'A&B 100%+1=2', '+48 123', '',
    'Line one\u201A\\nline two\uA789 done']);

  const replies = [
    ['{"status":"ok!"}', 'msg-ok', /sent/],
    ['{"error":"err2!"}', 'msg-error', /too long/],
    ['{"status":"err!"}', 'msg-error', /could not be sent/],
    ['{"error":"Parameter error!"}', 'msg-error', /did not understand/],
  ];
  for (const [body, cls, expected] of replies) {
    script = { sendEmail: body };
    await page.getByLabel('Message *').fill('Hello');
    await page.getByRole('button', { name: 'Send message' }).click();
    await page.locator(`#contact-msg.${cls}`, { hasText: expected }).waitFor();
  }

  // A long text that would overflow the request line travels as a multipart body instead.
  calls.length = 0;
  script = { sendEmail: '{"status":"ok!"}' };
  await page.getByLabel('Message *').fill('zażółć '.repeat(280));
  await page.getByRole('button', { name: 'Send message' }).click();
  await page.locator('#contact-msg.msg-ok').waitFor();
  const long = calls.find((c) => c.func === 'sendEmail');
  assert.equal(long.method, 'POST');
  assert.ok(decodeURIComponent(long.params.json).endsWith(`"message":"${'zażółć '.repeat(280).trim()}"}`));

  // A message whose line breaks push it over the limit is stopped before sending.
  calls.length = 0;
  await page.getByLabel('Message *').fill('x'.repeat(1000) + '\n' + 'x'.repeat(999));
  await page.getByRole('button', { name: 'Send message' }).click();
  await page.locator('#contact-msg.msg-error', { hasText: 'too long' }).waitFor();
  assert.equal(calls.some((c) => c.func === 'sendEmail'), false);
  await page.close();
});

test('updates: offers from the server installed and followed to the end', async () => {
  script = {
    check4Updates: '{"modules":[{"name":"meter","version":"1.2","description":"Energy meter"},{"name":"registers","version":"2.0"}]}',
    startUpdating: '{"ok":"Update started"}',
    getUpdateStatus: ['{}', '{"ok":"In progress"}', '{"ok":"In progress"}', '{"ok":"Completed correctly."}'],
  };
  const page = await open(null, 'updates.html');
  await page.locator('#installed a').first().waitFor();
  await page.getByRole('button', { name: 'Check for updates' }).click();
  await page.locator('#offers li').nth(1).waitFor();
  const question = JSON.parse(decodeURIComponent(calls.find((c) => c.func === 'check4Updates').params.json));
  assert.deepEqual(question, { ver: '0.2.04', modules: ['registers', 'meter', 'empty'] });
  await page.getByLabel(/Registers/).uncheck();
  await page.getByRole('button', { name: 'Install selected' }).click();
  await page.locator('#run-msg.msg-ok', { hasText: 'completed correctly' }).waitFor({ timeout: 15000 });
  assert.equal(decodeURIComponent(calls.find((c) => c.func === 'startUpdating').params.modulesList), '["meter"]');

  script = { check4Updates: '{"error":"Unable to connect with server!"}' };
  await page.getByRole('button', { name: 'Check for updates' }).click();
  await page.locator('#check-msg.msg-error', { hasText: 'cannot be reached' }).waitFor();
  await page.close();
});

test('updates: a tmp that is not Orvo\u2019s is named in words, with its path', async () => {
  const inTheWay = JSON.stringify({ error: "Staging folder tmp is not Orvo's: move it away.", path: '/home/ann/orvo/tmp' });
  // Left over from a run that met it mid-way, then met again at a new start.
  script = {
    getUpdateStatus: inTheWay,
    check4Updates: '["meter"]',
    startUpdating: inTheWay,
  };
  const page = await open(null, 'updates.html');
  const words = /not made by Orvo.*Move or rename it.*It is at \/home\/ann\/orvo\/tmp$/;
  await page.locator('#run-msg.msg-error').waitFor();
  assert.match(await page.locator('#run-msg').textContent(), words);

  await page.locator('#run-msg').evaluate((m) => { m.textContent = ''; });
  await page.getByRole('button', { name: 'Check for updates' }).click();
  await page.locator('#offers li').first().waitFor();
  await page.getByRole('button', { name: 'Install selected' }).click();
  await page.locator('#run-msg.msg-error', { hasText: 'not made by Orvo' }).waitFor();
  assert.match(await page.locator('#run-msg').textContent(), words);
  await page.close();
});

test('about: fragment shown as HTML, actions only after confirmation', async () => {
  script = { openFtpInExplorer: '{"ok":"FTP opened"}', runFirmwareUpdater: '{"ok":"1"}' };
  const page = await open(null, 'about.html');
  await page.locator('#about-copy b#made').waitFor();

  await page.getByRole('button', { name: 'Update firmware…' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
  assert.equal(calls.some((c) => c.func === 'runFirmwareUpdater'), false);
  await page.getByRole('button', { name: 'Update firmware…' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Start boot loader' }).click();
  await page.locator('#tools-msg.msg-ok', { hasText: 'boot loader' }).waitFor();

  await page.getByLabel(/^Address/).fill('ftp://10.0.0.1/a b&c');
  await page.getByRole('button', { name: 'Open in file manager…' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Open' }).click();
  await page.locator('#tools-msg.msg-ok', { hasText: 'Opened' }).waitFor();
  assert.equal(decodeURIComponent(calls.find((c) => c.func === 'openFtpInExplorer').params.address), 'ftp://10.0.0.1/a b&c');

  await page.getByRole('button', { name: 'Restart as administrator…' }).click();
  await page.keyboard.press('Escape');
  assert.equal(calls.some((c) => c.func === 'runAsAdministrator'), false);
  await page.getByRole('button', { name: 'Install Orvo update…' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Install' }).click();
  await page.locator('#tools-msg', { hasText: 'setup program' }).waitFor();
  assert.equal(calls.filter((c) => c.func === 'runAutoUpdate').length, 1);
  await page.close();
});

test('registers: a PDF that Orvo could not make is explained, nothing is downloaded', async () => {
  const text = 'text/plain; charset=utf-8';
  const cases = [
    [{ status: 422, contentType: text, body: 'This document is too large or too complex to turn into a PDF within Orvo\'s limits: it needed more than 30 s of processor time.' },
      /^Saving registers-.*\.pdf failed: This document is too large or too complex .*30 s of processor time\.$/],
    [{ status: 503, contentType: text, body: 'Orvo is already making 2 PDF documents. Try again when one of them is finished.' },
      /failed: Orvo is already making 2 PDF documents/],
    [{ status: 500, contentType: text, body: 'Orvo\'s PDF renderer could not be started (No such file or directory); no PDF was made.' },
      /failed: Orvo's PDF renderer could not be started/],
    [{ status: 500, body: '' }, /failed: Orvo answered with HTTP 500\.$/],
  ];
  const page = await open(null, 'modules/registers/index.html');
  let downloads = 0;
  page.on('download', () => { downloads += 1; });
  for (const [reply, expected] of cases) {
    script = { 'saveFile.html': reply };
    await page.getByRole('button', { name: 'PDF report' }).click();
    await page.locator('#reg-msg.msg-error', { hasText: expected }).waitFor();
  }
  assert.match(calls.find((c) => c.func === 'saveFile.html').params.filename, /\.pdf$/);
  assert.equal(downloads, 0);
  await page.close();
});

