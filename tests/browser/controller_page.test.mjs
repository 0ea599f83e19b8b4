// The controller page in headless Chromium with a fake shell bridge: the page's
// files are served by request interception, a request to any other host fails
// the test, and the page's timers run on Playwright's fake clock.
import assert from 'node:assert/strict';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { accessibilityFindings } from './support/accessibility.mjs';
import { launchBrowser } from './support/browser.mjs';
import { stageController } from './support/client_site.mjs';
import { textContrasts } from './support/contrast.mjs';

const ORIGIN = 'http://localhost'; // a secure context, as the shell's own scheme is

let browser;
let controller;
before(async () => {
  controller = await stageController();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await controller?.dispose();
});

// Stands in for the shell's bridge; `host` decides the answers.
function installFakeBridge(host) {
  const calls = [];
  const listeners = {};
  const statusAnswers = [...host.status];
  const answer = {
    get_button_config: () => ({
      donate_label: 'Donate', donate_url: host.links.donate,
      updates_label: 'Need Help?', updates_url: host.links.help,
    }),
    get_server_status: () => (statusAnswers.length > 1 ? statusAnswers.shift() : statusAnswers[0]),
    get_network_info: () => host.network,
    get_start_failure: () => host.startFailure ?? null,
    start_server: (args) => {
      if (host.startError) throw host.startError;
      return { ...host.network, port: args.port + (host.skippedPorts ?? 0) };
    },
    stop_server: () => 'Server stopped',
    open_url: () => null,
    'plugin:keep-screen-on|keep_screen_on': () => {
      throw 'keeping the screen on is not supported on this desktop';
    },
  };
  window.__fake = { calls, emit: (event, payload) => (listeners[event] ?? []).forEach((cb) => cb({ event, payload })) };
  window.__TESSALY__ = {
    invoke: (cmd, args = {}) => {
      calls.push([cmd, args]);
      return new Promise((resolve, reject) => {
        try {
          if (!(cmd in answer)) throw `command ${cmd} not found`;
          resolve(answer[cmd](args));
        } catch (e) {
          reject(e);
        }
      });
    },
    listen: async (event, callback) => {
      (listeners[event] ??= []).push(callback);
    },
  };
}

async function openController(host, viewport = { width: 980, height: 650 }) {
  const context = await browser.newContext({ viewport });
  const outside = [];
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) {
      outside.push(url.href);
      return route.abort();
    }
    return route.fulfill({ path: path.join(controller.dir, url.pathname === '/' ? 'index.html' : url.pathname) });
  });
  await context.addInitScript(installFakeBridge, {
    status: [true], network: { port: 41000, lan_ip: '192.168.1.20', is_mobile: false }, links: LINKS, ...host,
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  // Paused: the page's timers move only when a test runs the clock, however
  // slowly the machine goes.
  await page.clock.install({ time: 0 });
  await page.clock.pauseAt(1000);
  await page.goto(`${ORIGIN}/index.html`);
  page.finish = async () => {
    await context.close();
    assert.deepEqual(errors, []);
    assert.deepEqual(outside, [], 'the page asked another host');
  };
  return page;
}

// The addresses a build may give the link buttons.
const LINKS = { donate: 'https://donate.test/', help: 'file:///usr/share/doc/tessaly-server/README.html' };

const consoleLines = (page) =>
  page.$$eval('#console .line', (lines) =>
    lines.map((line) => [line.lastElementChild.className, line.lastElementChild.textContent.trim()]),
  );
const calls = (page, name) => page.evaluate((n) => window.__fake.calls.filter(([cmd]) => cmd === n), name);
const toggle = (page) => page.$eval('#toggleBtn', (b) => [b.textContent, b.classList.contains('start-mode')]);
const toasts = (page) => page.$$eval('#toast-container .toast', (t) => t.map((x) => x.textContent));

// Past the splash and the queued lines, which come 60 ms apart.
const settle = (page, ms = 2000) => page.clock.runFor(ms);

describe('start-up check', () => {
  test('a running server is reported with its address once the splash has gone', async () => {
    const page = await openController({ network: { port: 41000, lan_ip: '192.168.1.20', is_mobile: true } });
    assert.deepEqual(await consoleLines(page), []); // queued behind the splash
    await settle(page);

    assert.equal(await page.locator('#splash').count(), 0);
    assert.deepEqual(await consoleLines(page), [
      ['msg-info', 'Initializing system components...'],
      ['msg-info', 'Connecting to background services...'],
      ['msg-info', 'Initializing network interfaces...'],
      ['msg-info', 'Server automatically started on port 41000'],
      ['msg-info', 'Listening on http://192.168.1.20:41000'],
      ['msg-warning', 'Wi-Fi or Ethernet is recommended.'],
    ]);
    assert.equal(await page.getAttribute('.copy-trigger', 'data-copy'), 'http://192.168.1.20:41000');
    assert.equal(await page.inputValue('#portInput'), '41000');
    assert.deepEqual(await toggle(page), ['Stop Server', false]);
    assert.deepEqual(await page.$$eval('.action-bar .label', (l) => l.map((x) => x.textContent)), ['Donate', 'Need Help?']);
    await page.finish();
  });

  test('a server that never comes up is given up on after twenty polls', async () => {
    const page = await openController({ status: [false] });
    await settle(page, 9000);
    assert.equal(await page.locator('#splash').count(), 1); // still polling
    await settle(page, 3000);

    assert.equal((await calls(page, 'get_server_status')).length, 20);
    assert.deepEqual((await consoleLines(page)).at(-1), [
      'msg-warning',
      'Server could not start automatically. Please start it manually.',
    ]);
    assert.deepEqual(await toggle(page), ['Start Server', true]);
    await page.finish();
  });
});

describe('a start that failed says why', () => {
  const PORT_FAILURE = 'Failed to start server: Port detection timed out or failed';
  const CAUSE = 'MAX_CONNECTIONS must be greater than 0';

  test('an automatic start that ended with an error is reported at the first poll', async () => {
    const page = await openController({ status: [false], startFailure: { error: PORT_FAILURE, cause: CAUSE } });
    // The splash's own 800 ms, its fade, and the queued lines 60 ms apart.
    await settle(page, 1500);

    assert.equal(await page.locator('#splash').count(), 0);
    assert.equal((await calls(page, 'get_server_status')).length, 1);
    assert.deepEqual((await consoleLines(page)).slice(3), [
      ['msg-warning', `Error: ${PORT_FAILURE}`],
      ['msg-error', `Server error: ${CAUSE}`],
      ['msg-warning', 'Server could not start automatically. Please start it manually.'],
    ]);
    assert.deepEqual(await toggle(page), ['Start Server', true]);
    await page.finish();
  });

  test('a start from the window shows the server error right after the failure', async () => {
    const page = await openController({ status: [false], startError: PORT_FAILURE, startFailure: { error: PORT_FAILURE, cause: CAUSE } });
    await settle(page);
    await page.click('#toggleBtn');
    await page.clock.runFor(1000);

    assert.deepEqual((await consoleLines(page)).slice(-3), [
      ['msg-info', 'Checking availability of port 4000...'],
      ['msg-warning', `Error: ${PORT_FAILURE}`],
      ['msg-error', `Server error: ${CAUSE}`],
    ]);
    assert.equal(await page.$eval('.msg-error', (line) => getComputedStyle(line).color), 'rgb(239, 68, 68)');
    await page.finish();
  });

  test('a cause that quotes the settings goes in as text', async () => {
    const cause = `Invalid PORT '<img src=x onerror="window.injected=1">': not a number`;
    const page = await openController({ status: [false], startFailure: { error: PORT_FAILURE, cause } });
    await settle(page, 1500);
    assert.deepEqual((await consoleLines(page)).at(-2), ['msg-error', `Server error: ${cause}`]);
    assert.equal(await page.locator('#console img').count(), 0);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    await page.finish();
  });
});

describe('controls', () => {
  test('the toggle starts from the port field and reports the port the host bound', async () => {
    const page = await openController({ status: [false], skippedPorts: 2 });
    await settle(page, 12000);
    await page.fill('#portInput', '');
    await page.click('#toggleBtn');
    await page.clock.runFor(1000);

    assert.deepEqual(await calls(page, 'start_server'), [['start_server', { port: 4000 }]]);
    assert.deepEqual((await consoleLines(page)).slice(-4).map(([, text]) => text), [
      'Port 4002 is available.',
      'Server starting...',
      'Server started.',
      'Listening on http://192.168.1.20:4002',
    ]);
    assert.equal(await page.inputValue('#portInput'), ''); // the field keeps what the user entered
    assert.deepEqual(await toggle(page), ['Stop Server', false]);
    await page.finish();
  });

  test('a rejected start shows the host text and leaves the server stopped', async () => {
    // The failure on record is an earlier start's; the shell refused this one itself.
    const page = await openController({
      status: [false],
      startError: 'invalid args `port` for command `start_server`',
      startFailure: { error: 'Failed to start server: Port detection timed out or failed', cause: 'MAX_CONNECTIONS must be greater than 0' },
    });
    await settle(page, 12000);
    await page.fill('#portInput', '70000');
    await page.click('#toggleBtn');
    await page.clock.runFor(1000);

    assert.deepEqual(await calls(page, 'start_server'), [['start_server', { port: 70000 }]]);
    assert.deepEqual((await consoleLines(page)).at(-1), ['msg-warning', 'Error: invalid args `port` for command `start_server`']);
    assert.deepEqual(await toggle(page), ['Start Server', true]);
    await page.finish();
  });

  test('Change Port caps the port, stops the running server and starts again', async () => {
    const page = await openController({});
    await settle(page);
    await page.fill('#portInput', '70000');
    await page.click('#changePortBtn');
    await page.clock.runFor(2000);

    assert.deepEqual(await toasts(page), ['Port capped at 65535.']);
    assert.equal(await page.inputValue('#portInput'), '65535');
    const texts = (await consoleLines(page)).map(([, text]) => text);
    const from = texts.indexOf('Server automatically started on port 41000') + 2; // past the address line
    assert.deepEqual(texts.slice(from, from + 4), ['Changing port to 65535...', 'Stopping...', 'Server Stopped.', 'Checking availability of port 65535...']);
    assert.deepEqual(await calls(page, 'start_server'), [['start_server', { port: 65535 }]]);
    await page.clock.runFor(3000);
    assert.deepEqual(await toasts(page), []);
    await page.finish();
  });

  test('the port field refuses exponent and sign keys and keeps only digits', async () => {
    const page = await openController({});
    await settle(page);
    await page.fill('#portInput', '');
    await page.type('#portInput', '1e3');
    assert.equal(await page.inputValue('#portInput'), '13');
    await page.finish();
  });
});

describe('link buttons', () => {
  test('a button opens the address the build gave it; one without an address is not shown', async () => {
    const cases = [
      { links: LINKS, shown: ['Donate', 'Need Help?'] },
      { links: { ...LINKS, donate: '' }, shown: ['Need Help?'] },
    ];
    const barHeights = [];
    for (const { links, shown } of cases) {
      const page = await openController({ links });
      await settle(page);
      assert.deepEqual(await page.$$eval('.action-bar .label', (l) => l.map((x) => x.textContent)), shown);
      await page.click('#updatesBtn');
      assert.deepEqual(await calls(page, 'open_url'), [['open_url', { url: links.help }]]);
      barHeights.push((await page.locator('.action-bar').boundingBox()).height);
      await page.finish();
    }
    assert.equal(barHeights[0], barHeights[1], 'the action bar keeps its height');
  });
});

describe('host events and the page', () => {
  test('server-log events appear at their level', async () => {
    const page = await openController({});
    await settle(page);
    await page.evaluate(() => window.__fake.emit('server-log', { message: 'Port 4000 is in use', level: 'warning' }));
    assert.deepEqual((await consoleLines(page)).at(-1), ['msg-warning', 'Port 4000 is in use']);
    await page.finish();
  });

  test('the first interaction asks once to keep the screen on', async () => {
    const page = await openController({});
    await settle(page);
    await page.click('header');
    await page.click('header');
    await page.clock.runFor(100);
    assert.deepEqual(await calls(page, 'plugin:keep-screen-on|keep_screen_on'), [
      ['plugin:keep-screen-on|keep_screen_on', { enable: true }],
    ]);
    await page.finish();
  });

  test('copying the address falls back to the copy command when the clipboard refuses', async () => {
    const page = await openController({});
    await settle(page);
    const copied = await page.evaluate(async () => {
      const seen = [];
      navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
      document.execCommand = (command) => {
        seen.push([command, document.activeElement.value]);
        return true;
      };
      document.querySelector('.copy-trigger').click();
      await new Promise((resolve) => queueMicrotask(resolve));
      return seen;
    });
    await page.clock.runFor(10);
    assert.deepEqual(copied, [['copy', 'http://192.168.1.20:41000']]);
    assert.deepEqual(await toasts(page), ['Link copied to clipboard']);
    await page.finish();
  });
});

describe('readable console', () => {
  // The longest lines the page writes, with the longest address there is.
  const host = {
    network: { port: 65535, lan_ip: '192.168.100.200', is_mobile: true },
    startError: 'Failed to start server: Port detection timed out or failed',
    startFailure: { error: 'Failed to start server: Port detection timed out or failed', cause: 'MAX_CONNECTIONS_PER_IP (600) cannot be greater than MAX_CONNECTIONS (500)' },
  };
  const fillConsole = async (page) => {
    await settle(page);
    await page.evaluate(() => window.__fake.emit('server-log', { message: 'Port 65534 is busy, trying next...', level: 'warning' }));
    await page.click('#changePortBtn');
    await page.clock.runFor(3000);
    await page.evaluate(() => document.activeElement.blur());
  };

  // The window's own size, then the narrow layouts: portrait without the
  // prefix, and a low landscape window without the header.
  for (const viewport of [{ width: 980, height: 650 }, { width: 360, height: 640 }, { width: 640, height: 360 }]) {
    test(`every line is whole at ${viewport.width}x${viewport.height}`, async () => {
      const page = await openController(host, viewport);
      await fillConsole(page);
      const layout = await page.$eval('#console', (console) => ({
        scroll: console.scrollWidth,
        client: console.clientWidth,
        lines: [...console.querySelectorAll('.line')].map((line) => {
          const rowHeight = parseFloat(getComputedStyle(line).fontSize) * 1.2;
          const rows = (el) => (el && el.getClientRects().length ? Math.round(el.getBoundingClientRect().height / rowHeight) : 0);
          return {
            text: line.textContent,
            overflows: line.scrollWidth > line.clientWidth,
            prefixRows: rows(line.querySelector('.prefix')),
            addressRows: rows(line.querySelector('.copy-trigger')),
          };
        }),
      }));
      assert.equal(layout.scroll, layout.client);
      assert.ok(layout.lines.length >= 12, `${layout.lines.length} lines`);
      assert.deepEqual(layout.lines.filter((line) => line.overflows).map((line) => line.text), []);
      assert.ok(layout.lines.every((line) => line.prefixRows <= 1), 'a prefix broke over rows');
      assert.deepEqual(layout.lines.filter((line) => line.addressRows).map((line) => line.addressRows), [1]);
      await page.screenshot({ path: path.join(os.tmpdir(), `tessaly-controller-${viewport.width}x${viewport.height}.png`) });
      await page.finish();
    });
  }

  test('the Wi-Fi warning sign is drawn, not taken from an emoji font', async () => {
    const page = await openController(host);
    await settle(page);
    const warning = page.locator('.msg-warning', { hasText: 'Wi-Fi or Ethernet is recommended.' });
    assert.equal(await warning.locator('[aria-label="Warning"] svg').count(), 1);
    assert.doesNotMatch(await warning.textContent(), /[\u2600-\u27ff\ufe0f\u{1f300}-\u{1faff}]/u);
    const box = await warning.locator('svg').boundingBox();
    assert.ok(box.width >= 12 && box.height >= 12, `drawn at ${box.width}x${box.height}`);
    await page.finish();
  });

  test('every text reaches 4.5:1 against its background', async () => {
    const page = await openController(host);
    await settle(page);
    const running = await textContrasts(page); // the toggle reads "Stop Server"
    await fillConsole(page);
    const stopped = await textContrasts(page); // "Start Server", the failure lines
    await page.fill('#portInput', '70000');
    await page.click('#changePortBtn');
    await page.clock.runFor(100);
    const measured = [...running, ...stopped, ...(await textContrasts(page))];
    assert.deepEqual(measured.filter(({ ratio }) => ratio < 4.5), []);
    for (const shown of ['Tessaly-Server : Version 0.1.0', 'Stop Server', 'Start Server', 'Change Port', 'Need Help?', 'Port capped at 65535.']) {
      assert.ok(measured.some(({ text }) => text === shown), `${shown} was not measured`);
    }
    assert.ok(measured.some(({ label }) => label === 'span.msg-error'), 'no error line was measured');
    await page.finish();
  });

  test('no serious accessibility finding in the filled window', async () => {
    const page = await openController(host);
    await fillConsole(page);
    // axe waits on timers of its own.
    await page.clock.resume();
    assert.deepEqual((await accessibilityFindings(page)).severe, []);
    await page.finish();
  });
});
