// The test page in headless Chromium, and some of it in every engine, served
// from 127.0.0.1 with a fake offer endpoint.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { accessibilityFindings } from './support/accessibility.mjs';
import { describeInEachEngine, launchBrowser } from './support/browser.mjs';
import { serveClient, stageClient } from './support/client_site.mjs';
import { textContrasts } from './support/contrast.mjs';
import { decodePng } from './support/png.mjs';

let staged;
let site;
// The same page from a build that sets the product web site's address.
const PRODUCT_SITE = 'https://tessaly.test';
let linkedStaged;
let linkedSite;
let browser;
let offerHandler;
const offers = [];

before(async () => {
  const routes = {
    'POST /webrtc/offer': (req, res, body) => {
      offers.push(JSON.parse(body));
      offerHandler(req, res);
    },
  };
  staged = await stageClient();
  site = await serveClient(staged.dir, routes);
  linkedStaged = await stageClient({ productSite: PRODUCT_SITE });
  linkedSite = await serveClient(linkedStaged.dir, routes);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await site?.close();
  await staged?.dispose();
  await linkedSite?.close();
  await linkedStaged?.dispose();
});

// A fresh context (own storage and cookies) per page; page errors fail the test.
async function openPage({ query = '', viewport = { width: 1280, height: 720 }, initScript, linked = false } = {}) {
  const context = await browser.newContext({ viewport, colorScheme: 'light', reducedMotion: 'no-preference' });
  if (initScript) await context.addInitScript(initScript);
  return loaded(await context.newPage(), (linked ? linkedSite : site).url + query, () => context.close());
}

// The same from a browser of an engine's, the Playwright calls its page
// answers being those of support/browser.mjs.
async function openEnginePage(engineBrowser, { viewport } = {}) {
  const { page, close } = await engineBrowser.newPage({ viewport });
  return loaded(page, site.url, close);
}

async function loaded(page, url, close) {
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(url);
  await page.waitForFunction(() => document.querySelector('#svg-stat-sent') !== null);
  page.finish = async () => {
    await close();
    assert.deepEqual(errors, []);
  };
  return page;
}

const text = (page, selector) => page.locator(selector).textContent();
const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('testSettings')));
const moveSlider = (page, value) => page.evaluate((v) => {
  const slider = document.querySelector('#duration-slider');
  slider.value = String(v);
  slider.dispatchEvent(new Event('input', { bubbles: true }));
}, value);
const clientModule = (page, fn, arg) => page.evaluate(async ([source, argument]) => {
  const module = await import(document.querySelector('script[type=module]').src);
  return new Function('m', 'arg', `return (${source})(m, arg);`)(module, argument);
}, [fn.toString(), arg]);

describe('page structure and theme', () => {
  test('a first visit shows the defaults', async () => {
    const page = await openPage();
    assert.equal(await page.title(), 'Packet Loss Test by Tessaly™ | Real UDP & WebRTC Test');
    assert.equal(await page.locator('#tessaly-root').getAttribute('data-preset'), 'default');
    assert.deepEqual(await page.locator('.preset-btn.active').allTextContents(), ['DEFAULT']);
    assert.equal(await page.locator('input[name=direction]:checked').getAttribute('value'), 'both');
    assert.equal(await text(page, '#duration-value'), '30s');
    assert.equal(await page.inputValue('#packet-interval'), '15.625');
    assert.equal(await page.isChecked('#auto-interval'), true);
    assert.equal(await page.isChecked('#show-network-metrics'), false);
    assert.equal(await page.inputValue('#packet-size'), '100');
    assert.equal(await text(page, '#packet-count-display'), '1,920 packets');
    assert.equal(await page.locator('#calculation-mode-group').isHidden(), true);
    assert.equal(await page.locator('.size-preset-btn[data-size="9000"]').isVisible(), false, 'inside the closed details');
    assert.equal(await page.locator('.shell-controls').isHidden(), true);
    assert.equal(await text(page, '#btn-test'), 'TEST PACKET LOSS');
    assert.deepEqual(await page.locator('.stat-value-text').allTextContents(), ['0', '0%', '0']);
    assert.deepEqual(await page.locator('.axis-label').allTextContents(), ['-5%', '-3%', '0%', '3%', '5%']);
    assert.equal(await page.locator('#graph-line').getAttribute('d'), null);
    assert.equal(await page.evaluate(() => localStorage.getItem('testSettings')), null, 'nothing stored by a visit');
    await page.finish();
  });

  test('the theme button switches and remembers the theme', async () => {
    const page = await openPage();
    const theme = () => page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.classList.contains('dark')]);
    assert.deepEqual(await theme(), ['light', false]);
    assert.equal(await text(page, '#theme-btn'), 'Dark');
    const seen = page.evaluate(() => new Promise((resolve) => window.addEventListener('themeChanged', (e) => resolve(e.detail), { once: true })));
    await page.click('#theme-btn');
    assert.deepEqual(await seen, { theme: 'dark' });
    assert.deepEqual(await theme(), ['dark', true]);
    assert.equal(await text(page, '#theme-btn'), 'Light');
    const [cookie] = await page.context().cookies();
    assert.equal(cookie.name, 'mode');
    assert.equal(cookie.value, 'dark');
    assert.equal(cookie.path, '/');
    assert.equal(cookie.sameSite, 'Lax');
    const days = (cookie.expires * 1000 - Date.now()) / 86400000;
    assert.ok(days > 364 && days <= 365, `${days} days`);

    await page.goto(`${site.url}?mode=light`);
    assert.deepEqual(await theme(), ['light', false], 'the URL wins for one load');
    assert.equal((await page.context().cookies())[0].value, 'dark');
    await page.goto(site.url);
    assert.deepEqual(await theme(), ['dark', true]);

    await page.evaluate(() => window.dispatchEvent(new CustomEvent('themeChanged', { detail: { theme: 'light' } })));
    assert.deepEqual(await theme(), ['light', false], 'a host page switches the theme');
    assert.equal((await page.context().cookies())[0].value, 'dark', 'without touching the cookie');
    await page.finish();
  });

  test('the pre-paint script follows the URL, then the cookie, then the system', async () => {
    const cases = [
      { query: '?mode=dark', cookie: null, painted: 'dark', final: 'dark' },
      { query: '', cookie: 'dark', painted: 'dark', final: 'dark' },
      { query: '?mode=blue', cookie: 'dark', painted: 'light', final: 'dark' },
      { query: '', cookie: null, painted: 'light', final: 'light' },
    ];
    for (const { query, cookie, painted, final } of cases) {
      const context = await browser.newContext({ colorScheme: 'light' });
      if (cookie) await context.addCookies([{ name: 'mode', value: cookie, url: site.url }]);
      const page = await context.newPage();
      await page.route('**/bundle.min.js*', (route) => route.abort());
      await page.goto(site.url + query);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), painted, `painted ${query} ${cookie}`);
      await page.unroute('**/bundle.min.js*');
      await page.goto(site.url + query);
      await page.waitForFunction(() => document.querySelector('#svg-stat-sent') !== null);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), final, `final ${query} ${cookie}`);
      await context.close();
    }
  });
});

describe('links to outside sites', () => {
  // Every address the page names that is not the page's own, and the stage's
  // role, which must not be an image once it holds a link.
  const outside = (page) => page.evaluate(() => ({
    addresses: [...document.querySelectorAll('[href], [src]')]
      .map((element) => [element, new URL(element.getAttribute('href') ?? element.getAttribute('src'), location.href)])
      .filter(([, url]) => url.origin !== location.origin)
      .map(([element, url]) => `${element.id || element.getAttribute('class') || element.localName} ${url.href}`),
    learnMoreTarget: document.querySelector('.error-btn-learn')?.target ?? null,
    stageRole: document.querySelector('#main-svg').getAttribute('role'),
  }));
  const failedTest = async (page) => {
    offerHandler = (req, res) => res.writeHead(429, { 'Content-Type': 'text/plain; charset=utf-8' }).end('Too many connections');
    await page.click('#btn-test');
    await page.waitForSelector('#error-detail-modal');
    await page.waitForFunction(() => document.querySelector('#error-detail-modal').getAnimations().length === 0);
  };
  const boxes = (page) => page.evaluate(() => Object.fromEntries(['#watermark-text', '.error-modal-compact']
    .map((selector) => [selector, JSON.stringify(document.querySelector(selector).getBoundingClientRect())])));

  test('the product web site is linked only when the build gives its address, and nothing moves', async () => {
    const cases = [
      { linked: false, expected: { addresses: [], learnMoreTarget: null, stageRole: 'img' } },
      {
        linked: true,
        expected: {
          addresses: [
            `link ${PRODUCT_SITE}/`, `watermark-link ${PRODUCT_SITE}/`,
            `error-btn error-btn-learn ${PRODUCT_SITE}/faq.php#CONNECTION_FAILED`,
          ],
          learnMoreTarget: '_blank',
          stageRole: 'group',
        },
      },
    ];
    const laidOut = [];
    for (const { linked, expected } of cases) {
      const page = await openPage({ linked });
      await failedTest(page);
      assert.deepEqual(await outside(page), expected, linked ? 'linked' : 'not linked');
      laidOut.push(await boxes(page));
      await page.finish();
    }
    assert.equal(laidOut[0]['#watermark-text'], laidOut[1]['#watermark-text']);
    assert.equal(laidOut[0]['.error-modal-compact'], laidOut[1]['.error-modal-compact']);
  });
});

describe('settings', () => {
  test('slider, interval field and Auto keep the count in step and are stored', async () => {
    const page = await openPage();
    await page.click('#btn-settings');
    await page.click('.advanced-settings summary');
    await moveSlider(page, 90);
    assert.equal(await text(page, '#duration-value'), '1m 30s');
    assert.equal(await text(page, '#packet-count-display'), '5,760 packets');
    assert.deepEqual(await stored(page).then((s) => [s.duration, s.packetCount, s.preset]), [90, 5760, 'default']);

    await moveSlider(page, 60);
    await page.fill('#packet-interval', '10');
    assert.equal(await page.isChecked('#auto-interval'), false, 'typing switches Auto off');
    await page.locator('#packet-interval').blur();
    assert.equal(await text(page, '#packet-count-display'), '6,000 packets');
    assert.deepEqual(await stored(page).then((s) => [s.packetInterval, s.autoInterval]), [10, false]);

    await page.check('#auto-interval');
    assert.equal(await page.inputValue('#packet-interval'), '15.625');
    assert.equal(await text(page, '#packet-count-display'), '3,840 packets');
    assert.equal((await stored(page)).autoInterval, true);
    await page.finish();
  });

  test('an invalid entry is marked, blocks the modal start, and is put back on leaving', async () => {
    const page = await openPage();
    await page.click('#btn-settings');
    await page.click('.advanced-settings summary');
    const cases = [
      ['0', 'Value must be greater than 0'],
      ['10001', 'Value must be between 0 and 10000'],
      ['', 'Invalid input - not a number'],
    ];
    for (const [entry, message] of cases) {
      await page.fill('#packet-interval', entry);
      assert.equal(await page.locator('#packet-interval').getAttribute('class'), 'number-input field-error');
      assert.equal(await text(page, '.input-row .field-error-message'), message);
      assert.equal(await page.isDisabled('#start-test-from-modal'), true);
      assert.equal(await page.getAttribute('#start-test-from-modal', 'title'), 'Please fix validation errors before starting test');
    }
    await page.locator('#packet-interval').blur();
    assert.equal(await page.inputValue('#packet-interval'), '15.625');
    assert.equal(await page.locator('.field-error').count(), 0);
    assert.equal(await page.isDisabled('#start-test-from-modal'), false);
    assert.equal(await page.getAttribute('#start-test-from-modal', 'title'), null);

    await page.fill('#packet-size', '49');
    assert.equal(await page.locator('#packet-size + .size-preset-buttons ~ .field-error-message, #packet-size ~ .field-error-message').first().textContent(),
      'Value must be between 50 and 9000');
    await page.click('.size-preset-btn[data-size="576"]');
    assert.equal(await page.inputValue('#packet-size'), '576');
    assert.equal(await page.locator('.field-error').count(), 0, 'a size button clears the mark');
    assert.deepEqual(await page.locator('.size-preset-btn.active').allTextContents(), ['IPv4 (576B)']);
    await page.locator('#packet-size').blur();
    assert.deepEqual(await page.locator('.size-preset-btn.active').allTextContents(), ['IPv4 (576B)'], 'leaving the field keeps the choice');
    assert.equal((await stored(page)).packetSize, 576);
    await page.fill('#packet-size', '100.9');
    await page.locator('#packet-size').blur();
    assert.equal(await page.inputValue('#packet-size'), '100');
    assert.equal(await page.locator('.size-preset-btn.active').count(), 0);
    assert.equal((await stored(page)).packetSize, 100);
    await page.finish();
  });

  test('MAX runs without limit on a self-hosted page and shows the calculation mode', async () => {
    const page = await openPage();
    await page.click('#btn-settings');
    await page.click('.preset-btn[data-preset="stress"]');
    assert.equal(await page.locator('#tessaly-root').getAttribute('data-preset'), 'stress');
    assert.equal(await text(page, '#duration-value'), 'Unlimited');
    assert.equal(await text(page, '.slider-labels span:last-child'), 'Unlimited');
    assert.equal(await text(page, '#packet-count-display'), '∞ Unlimited packets');
    assert.equal(await page.locator('#calculation-mode-group').isVisible(), true);
    assert.equal(await page.isChecked('input[name="calculation-mode"][value="realtime"]'), true);
    assert.deepEqual(await stored(page).then((s) => [s.duration, s.packetCount, s.calculationMode, s.packetInterval]),
      ['Infinity', 'Infinity', 'realtime', 50]);

    await moveSlider(page, 200);
    assert.equal(await page.locator('#calculation-mode-group').isHidden(), true);
    assert.equal((await stored(page)).calculationMode, 'cumulative');
    await moveSlider(page, 400);
    assert.equal(await page.locator('#calculation-mode-group').isVisible(), true);
    assert.equal(await page.isChecked('input[name="calculation-mode"][value="cumulative"]'), true);
    assert.equal(await text(page, '.slider-labels span:last-child'), '61m');
    assert.equal(await text(page, '#duration-value'), '6m 40s');

    await page.reload();
    await page.waitForFunction(() => document.querySelector('#svg-stat-sent') !== null);
    assert.equal(await text(page, '.slider-labels span:last-child'), '60m');
    assert.equal(await text(page, '#duration-value'), '6m 40s');
    assert.equal(await page.inputValue('#duration-slider'), '400');
    assert.equal(await page.locator('#calculation-mode-group').isVisible(), false, 'the modal is closed');
    assert.equal(await page.locator('#calculation-mode-group').getAttribute('class'), 'setting-group');
    await page.finish();
  });

  test('a page of the public web service keeps its limits', async () => {
    const page = await openPage({
      initScript: () => {
        let config;
        Object.defineProperty(window, 'TEST_CONFIG', {
          configurable: true,
          get: () => config,
          set: (value) => {
            config = { ...value, platform: 'web', presets: { ...value.presets, max: { duration: 300, packetCount: 6000, interval: 50 } } };
          },
        });
        localStorage.setItem('testSettings', JSON.stringify({ version: 2, preset: 'default', packetSize: 1200 }));
      },
    });
    assert.equal(await page.getAttribute('#packet-size', 'max'), '1500');
    assert.equal(await page.locator('.size-preset-btn[data-size="9000"]').getAttribute('class'), 'size-preset-btn hidden');
    assert.equal(await page.inputValue('#packet-size'), '1200');
    await page.click('#btn-settings');
    await page.click('.preset-btn[data-preset="stress"]');
    assert.equal(await text(page, '#duration-value'), '5m');
    assert.equal(await text(page, '#packet-count-display'), '6,000 packets');
    assert.equal(await page.isChecked('input[name="calculation-mode"][value="realtime"]'), true);
    await moveSlider(page, 300);
    assert.equal(await text(page, '.slider-labels span:last-child'), '5m');
    await page.click('.advanced-settings summary');
    await page.fill('#packet-size', '9000');
    assert.equal(await text(page, '.field-error-message.visible'), 'Value must be between 50 and 1500');
    await page.finish();
  });

  test('stored records: old versions are dropped, broken ones warn at every load', async () => {
    const page = await openPage();
    await page.evaluate(() => localStorage.setItem('testSettings', JSON.stringify({ version: 1, preset: 'quick' })));
    await page.reload();
    assert.equal(await page.evaluate(() => localStorage.getItem('testSettings')), null);
    assert.deepEqual(await page.locator('.preset-btn.active').allTextContents(), ['DEFAULT']);

    await page.evaluate(() => localStorage.setItem('testSettings', '{broken'));
    for (let load = 0; load < 2; load += 1) {
      await page.reload();
      await page.waitForSelector('.error-toast-warning');
      assert.equal(await text(page, '.error-toast-warning'), 'Could not load saved settings. Using defaults.');
      assert.equal(await page.evaluate(() => localStorage.getItem('testSettings')), '{broken');
    }

    await page.evaluate(() => localStorage.setItem('testSettings', JSON.stringify({
      version: 2, preset: 'stress', duration: 'Infinity', packetCount: 'Infinity', direction: 's2c', packetInterval: 50,
      packetSize: 1500, autoInterval: false, showNetworkMetrics: true, calculationMode: 'realtime', realtimeWindow: 10,
    })));
    await page.reload();
    await page.waitForFunction(() => document.querySelector('#svg-stat-sent') !== null);
    assert.equal(await page.locator('#tessaly-root').getAttribute('data-preset'), 'stress');
    assert.equal(await page.locator('input[name=direction]:checked').getAttribute('value'), 's2c');
    assert.equal(await text(page, '#duration-value'), 'Unlimited');
    assert.equal(await text(page, '#packet-count-display'), '∞ Unlimited packets');
    assert.equal(await page.isChecked('#auto-interval'), false);
    assert.equal(await page.isChecked('#show-network-metrics'), true);
    assert.deepEqual(await page.locator('.size-preset-btn.active').allTextContents(), ['Ethernet (1500B)']);
    assert.equal(await page.locator('#calculation-mode-group').getAttribute('class'), 'setting-group');
    await page.finish();
  });

  test('a refused write warns and the page goes on with the change', async () => {
    const page = await openPage({
      initScript: () => {
        Storage.prototype.setItem = () => { throw new DOMException('full', 'QuotaExceededError'); };
      },
    });
    await page.click('#btn-settings');
    await page.click('input[name=direction][value=c2s]');
    await page.waitForSelector('.error-toast-warning');
    assert.equal(await text(page, '.error-toast-warning'), 'Settings could not be saved. Your changes may be lost.');
    assert.equal(await clientModule(page, (m) => m.testSettings.direction), 'c2s');
    await page.waitForSelector('.error-toast', { state: 'detached' });
    await page.finish();
  });

  test('reset asks first, then restores the defaults without storing them', async () => {
    const page = await openPage();
    await page.click('#btn-settings');
    await page.click('.preset-btn[data-preset="quick"]');
    await page.click('.advanced-settings summary');
    await page.check('#show-network-metrics');
    assert.notEqual(await page.evaluate(() => localStorage.getItem('testSettings')), null);

    page.once('dialog', (dialog) => {
      assert.equal(dialog.message(), 'Reset all settings to defaults?');
      dialog.dismiss();
    });
    await page.click('#reset-settings');
    assert.equal(await page.locator('#tessaly-root').getAttribute('data-preset'), 'quick');

    page.once('dialog', (dialog) => dialog.accept());
    await page.click('#reset-settings');
    assert.equal(await page.evaluate(() => localStorage.getItem('testSettings')), null);
    assert.equal(await page.locator('#tessaly-root').getAttribute('data-preset'), 'default');
    assert.equal(await text(page, '#duration-value'), '30s');
    assert.equal(await text(page, '#packet-count-display'), '1,920 packets');
    assert.equal(await page.isChecked('#show-network-metrics'), false);
    assert.equal(await page.isChecked('#auto-interval'), true);
    assert.deepEqual(await clientModule(page, (m) => ({ ...m.testSettings })), {
      version: 2, preset: 'default', duration: 30, direction: 'both', packetInterval: 15.625, packetCount: 1920,
      packetSize: 100, autoInterval: true, showNetworkMetrics: false, calculationMode: 'cumulative', realtimeWindow: 10,
    });
    await page.finish();
  });
});

describe('a failed test', () => {
  test('a refused offer shows the error modal; Retry reloads the page', async () => {
    offerHandler = (req, res) => res.writeHead(429, { 'Content-Type': 'text/plain; charset=utf-8' }).end('Too many connections');
    offers.length = 0;
    const page = await openPage();
    await page.click('#btn-test');
    assert.match(await page.getAttribute('#start-overlay', 'class'), /\bhidden\b/);
    await page.waitForSelector('#error-detail-modal');
    assert.equal(offers.length, 1);
    assert.deepEqual(Object.keys(offers[0]), ['sdp']);
    assert.equal(offers[0].sdp.type, 'offer');
    assert.match(offers[0].sdp.sdp, /^v=0/);
    assert.equal(await text(page, '.error-modal-header h2'), 'Connection Failed');
    assert.equal(await text(page, '.error-modal-message'), 'Unable to establish WebRTC connection.');
    assert.equal(await text(page, '.error-detail'), 'Failed to start: Server rejected offer: 429');
    await Promise.all([page.waitForEvent('load'), page.click('.error-btn-retry')]);
    assert.equal(await page.locator('#error-detail-modal').count(), 0);
    await page.finish();
  });

  test('the warning sign is drawn, not taken from an emoji font', async () => {
    const page = await openPage();
    await clientModule(page, (m) => m.ErrorHandler.showError('CONNECTION_FAILED', null, () => {}));
    const icon = page.locator('.error-modal-header .error-icon');
    assert.equal(await icon.locator('svg path').count(), 2);
    assert.equal(await icon.getAttribute('aria-label'), 'Warning');
    assert.doesNotMatch(await page.locator('#error-detail-modal').textContent(), /[\u2600-\u27ff\ufe0f\u{1f300}-\u{1faff}]/u);
    const box = await icon.boundingBox();
    assert.ok(box.width >= 16 && box.height >= 16, `drawn at ${box.width}x${box.height}`);
    await page.finish();
  });

  test('error texts go in as text', async () => {
    const page = await openPage();
    await clientModule(page, (m) => m.ErrorHandler.showError('DATA_CHANNEL_ERROR', '<img src=x onerror="window.injected=1">', null));
    assert.equal(await text(page, '.error-detail'), '<img src=x onerror="window.injected=1">');
    assert.equal(await page.locator('#error-detail-modal img').count(), 0);
    assert.equal(await page.locator('.error-btn-retry').count(), 0, 'no retry action, no Retry button');
    assert.equal(await text(page, '.error-modal-header h2'), 'Data Transfer Error');
    await page.finish();
  });
});

// An engine's metrics record: nothing counted yet, apart from `fields`.
const metrics = (fields) => ({
  sent: 0, received: 0, lost: 0, currentLoss: 0, c2sLost: 0, s2cLost: 0, c2sLossPercent: 0, s2cLossPercent: 0,
  jitter: 0, sentPPS: 0, receivedPPS: 0, outOfOrder: 0, outOfOrderPercent: 0, serverRxCount: 0, rtt: 0, interval: 15.625,
  ...fields,
});

describe('stage', () => {

  test('statistics fill the boxes, the labels and the graph', async () => {
    const page = await openPage();
    await clientModule(page, (m, record) => {
      m.testEngine.emit('test:started', { direction: 'both', calculationMode: null, realtimeWindow: 10, interval: 15.625 });
      m.testEngine.emit('metrics:update', record);
    }, metrics({ sent: 100, lost: 25, currentLoss: 25, c2sLost: 20, s2cLost: 5, c2sLossPercent: 20, s2cLossPercent: 5.26,
      serverRxCount: 80, rtt: 12.4, jitter: 1.26, sentPPS: 64, receivedPPS: 60, outOfOrderPercent: 1 }));
    assert.deepEqual(await page.locator('.stat-value-text').allTextContents(), ['100', '25%', '25']);
    assert.equal(await page.getAttribute('#svg-stat-loss', 'fill'), 'var(--lost-text)');
    assert.equal(await text(page, '#c2s-loss-label'), '↑ 20.0%');
    assert.equal(await page.getAttribute('#c2s-loss-label', 'fill'), 'var(--sent-text)', '20 is not above 20');
    assert.equal(await text(page, '#s2c-loss-label'), '↓ 5.3%');
    assert.deepEqual(await page.locator('.axis-label').allTextContents(), ['0%', '10%', '20%', '30%', '40%']);
    const line = await page.getAttribute('#graph-line', 'd');
    assert.ok(line.startsWith('M 0.0 200.0 L 11.5 200.0 '), line);
    assert.ok(line.endsWith('L 450.0 75.0 '), line);

    assert.equal(await page.locator('.network-metric-label').first().isVisible(), false);
    await page.click('#btn-settings');
    await page.click('.advanced-settings summary');
    await page.check('#show-network-metrics');
    assert.deepEqual(await page.locator('.network-metric-label').allTextContents(), [
      'RTT: 12ms', 'Jitter: 1.3ms', 'Interval: 15.6ms', 'Sent: 64 pps', 'Received: 60 pps', 'Out-of-Order: 1.0%',
    ]);
    assert.equal(await page.getAttribute('#out-of-order-label', 'fill'), 'var(--warn-text)');
    await page.finish();
  });

  test('losses before 20 probes count as 0, and one direction hides the labels', async () => {
    const page = await openPage();
    await clientModule(page, (m, records) => {
      m.testEngine.emit('test:started', { direction: 'c2s', interval: 15.625 });
      for (const record of records) m.testEngine.emit('metrics:update', record);
    }, [metrics({ sent: 10, lost: 5, c2sLost: 5, c2sLossPercent: 50, currentLoss: 50 })]);
    assert.deepEqual(await page.locator('.stat-value-text').allTextContents(), ['10', '0%', '5']);
    assert.equal(await page.locator('#c2s-loss-label').isVisible(), false);
    assert.deepEqual(await page.locator('.axis-label').allTextContents(), ['-5%', '-3%', '0%', '3%', '5%']);
    await page.finish();
  });

  test('a portrait window gets the portrait stage', async () => {
    const page = await openPage({ viewport: { width: 400, height: 800 } });
    assert.equal(await page.getAttribute('#main-svg', 'viewBox'), '0 0 360 380');
    assert.equal(await page.getAttribute('#client-group', 'transform'), 'translate(180, 80)');
    assert.deepEqual(await page.locator('.axis-label').allTextContents(), ['-5%', '0%', '5%']);
    await page.setViewportSize({ width: 1000, height: 600 });
    await page.waitForFunction(() => document.querySelector('#main-svg').getAttribute('viewBox') === '0 0 710 320');
    assert.equal(await page.locator('.axis-label').count(), 5);
    assert.equal(await page.getAttribute('#watermark-text', 'y'), '125.00');
    await page.finish();
  });
});

describe('every reader', () => {
  const activeElement = (page) => page.evaluate(() => {
    const active = document.activeElement;
    return { id: active.id, role: active.getAttribute('role'), inDialog: active.closest('#settings-modal') !== null };
  });

  test('the settings dialog by keyboard: focus moves in, Tab stays in, Escape closes, focus returns', async () => {
    const page = await openPage();
    for (const close of ['Escape', 'the close button']) {
      await page.focus('#btn-settings');
      await page.keyboard.press('Enter');
      assert.equal(await page.getAttribute('#settings-modal', 'class'), 'modal active');
      assert.deepEqual(await activeElement(page), { id: '', role: 'dialog', inDialog: true });

      const reached = [];
      for (let press = 0; press < 30; press += 1) {
        await page.keyboard.press('Tab');
        reached.push(await activeElement(page));
      }
      assert.deepEqual(reached.filter((element) => !element.inDialog), [], 'Tab left the dialog');
      assert.equal(reached[0].id, 'close-settings');
      assert.ok(reached.filter((element) => element.id === 'close-settings').length >= 2, 'Tab goes round');
      await page.focus('#close-settings');
      await page.keyboard.press('Shift+Tab');
      assert.equal((await activeElement(page)).id, 'start-test-from-modal', 'Shift+Tab goes round backwards');

      if (close === 'Escape') {
        await page.focus('#duration-slider');
        await page.keyboard.press('Escape');
      } else {
        await page.focus('#close-settings');
        await page.keyboard.press('Enter');
      }
      assert.equal(await page.getAttribute('#settings-modal', 'class'), 'modal', close);
      assert.equal((await activeElement(page)).id, 'btn-settings', `focus returns after ${close}`);
    }
    await page.finish();
  });

  test('the final figures are given as text to screen readers', async () => {
    const cases = [
      {
        direction: 'both',
        final: metrics({ sent: 640, lost: 35, currentLoss: 5.47, c2sLost: 30, s2cLost: 5, c2sLossPercent: 4.69, s2cLossPercent: 0.82,
          serverRxCount: 610, rtt: 3.4, jitter: 0.46 }),
        summary: 'Test complete. Sent: 640. Total Loss: 5.5%. Lost: 35. Client to Server: 4.7%. Server to Client: 0.8%. RTT: 3ms. Jitter: 0.5ms.',
      },
      {
        direction: 's2c',
        final: metrics({ sent: 640, lost: 12, currentLoss: 1.9, s2cLost: 12, s2cLossPercent: 2, serverRxCount: 600, rtt: 0, jitter: 0 }),
        summary: 'Test complete. Sent: 600. Total Loss: 2%. Lost: 12. RTT: 0ms. Jitter: 0.0ms.',
      },
    ];
    for (const { direction, final, summary } of cases) {
      const page = await openPage();
      const region = page.locator('[aria-live]');
      assert.equal(await region.getAttribute('aria-live'), 'polite');
      assert.equal(await region.textContent(), '');
      await clientModule(page, ({ testEngine }, [dir, record]) => {
        testEngine.emit('test:started', { direction: dir, calculationMode: null, realtimeWindow: 10, interval: 15.625 });
        testEngine.emit('metrics:update', record);
        testEngine.emit('test:completed', record);
      }, [direction, final]);
      assert.equal(await region.textContent(), summary, direction);
      const { width, height } = await region.boundingBox();
      assert.ok(width <= 1 && height <= 1, `read, not drawn: ${width}x${height}`);
      await page.finish();
    }
  });

  test('the boxes and the directional labels show figures of the same record', async () => {
    // Early in a test with client-to-server loss: the first record came
    // before any loss was counted, the second 200 ms later carries it.
    const early = metrics({ sent: 100, serverRxCount: 98 });
    const later = metrics({ sent: 165, lost: 9, currentLoss: 5.45, c2sLost: 9, c2sLossPercent: 5.45, serverRxCount: 154 });
    const realtime = metrics({ ...later, windowSent: 640, windowServerRx: 620, windowLost: 32, windowC2SLost: 20, windowS2CLost: 12,
      c2sLossPercent: 3.13, s2cLossPercent: 1.94, currentLoss: 5 });
    const cases = [
      { direction: 'both', mode: null, records: [early, later], boxes: ['165', '5.5%', '9'], labels: ['↑ 5.5%', '↓ 0.0%'] },
      { direction: 'c2s', mode: null, records: [early, later], boxes: ['165', '5.5%', '9'], labels: null },
      { direction: 'both', mode: 'realtime', records: [early, realtime], boxes: ['640', '5%', '32'], labels: ['↑ 3.1%', '↓ 1.9%'] },
    ];
    for (const { direction, mode, records, boxes, labels } of cases) {
      const page = await openPage();
      await clientModule(page, ({ testEngine }, [dir, calculationMode, sequence]) => {
        testEngine.emit('test:started', { direction: dir, calculationMode, realtimeWindow: 10, interval: 15.625 });
        for (const record of sequence) testEngine.emit('metrics:update', record);
      }, [direction, mode, records]);
      const name = `${direction} ${mode ?? 'cumulative'}`;
      assert.deepEqual(await page.locator('.stat-value-text').allTextContents(), boxes, name);
      if (labels) assert.deepEqual([await text(page, '#c2s-loss-label'), await text(page, '#s2c-loss-label')], labels, name);
      await page.finish();
    }
  });
});

describeInEachEngine('every reader who prefers less motion', {}, (engine) => {
  test('reduced motion: no animations, no travelling packets', async () => {
    // The preference is the system's, so each value has a browser of its own.
    const shown = async (reducedMotion) => {
      const engineBrowser = await engine.launchOn(null, { colorScheme: 'dark', reducedMotion });
      try {
        const page = await openEnginePage(engineBrowser);
        // The dialog's entrance lasts 0.3 s, which a busy machine lets pass
        // between two calls: it is opened and read in one.
        const animations = await page.evaluate(() => {
          document.querySelector('#btn-settings').click();
          return document.getAnimations().map((a) => a.animationName ?? a.constructor.name);
        });
        const iconsPaused = await page.evaluate(() => document.querySelector('#main-svg').animationsPaused());
        await page.click('#close-settings');
        await clientModule(page, ({ testEngine }) => {
          testEngine.emit('test:started', { direction: 'both', calculationMode: null, realtimeWindow: 10, interval: 15.625 });
          window.traffic = setInterval(() => {
            testEngine.emit('packet:sent', { count: 1, type: 'c2s' });
            testEngine.emit('packet:received', { count: 1, type: 's2c' });
          }, 20);
        });
        // Three launch buckets of 500 ms.
        await page.waitForTimeout(1600);
        const packets = await page.locator('#packets-c2s > *, #packets-s2c > *').count();
        await page.evaluate(() => clearInterval(window.traffic));
        await page.finish();
        return { animations, iconsPaused, packets };
      } finally {
        await engineBrowser.close();
      }
    };
    const still = await shown('reduce');
    assert.deepEqual(still, { animations: [], iconsPaused: true, packets: 0 });
    const moving = await shown('no-preference');
    assert.ok(moving.animations.includes('tessaly-grow') && moving.animations.includes('tessaly-breathe'), moving.animations.join());
    assert.equal(moving.iconsPaused, false);
    assert.ok(moving.packets > 0, 'the same page moves without the preference');
  });
});

describeInEachEngine('a phone in portrait, 390 by 844', {}, (engine) => {
  let engineBrowser;
  before(async () => { engineBrowser = await engine.launchOn(null); });
  after(() => engineBrowser?.close());

  // The stage during a test, showing the widest texts each of its parts can hold.
  const showWidestFigures = (page) => clientModule(page, ({ testEngine, visualEngine }) => {
    visualEngine.setShowNetworkMetrics(true);
    document.querySelector('#start-overlay').classList.add('hidden');
    testEngine.emit('test:started', { direction: 'both', calculationMode: null, realtimeWindow: 10, interval: 15.625 });
    testEngine.emit('metrics:update', {
      sent: 99999, lost: 99999, currentLoss: 100, c2sLost: 99999, c2sLossPercent: 100, s2cLossPercent: 100, serverRxCount: 0,
      jitter: 1234.56, sentPPS: 66667, receivedPPS: 66667, outOfOrderPercent: 100, rtt: 12345, interval: 123.45,
    });
  });

  // Viewport boxes of the stat boxes (without their stroke), their texts and
  // the network metric labels, and the x of the two lanes, from the elements.
  const stageGeometry = (page) => page.evaluate(() => {
    const box = (element) => {
      const { x, y, width, height } = element.getBBox();
      const m = element.getScreenCTM();
      return { left: m.a * x + m.e, top: m.d * y + m.f, right: m.a * (x + width) + m.e, bottom: m.d * (y + height) + m.f };
    };
    const all = (selector) => [...document.querySelectorAll(selector)];
    const svg = document.querySelector('#main-svg');
    return {
      scale: svg.getScreenCTM().a,
      boxes: all('.stat-box-rect').map((rect, i) => ({
        rect: box(rect),
        stroke: parseFloat(getComputedStyle(rect).strokeWidth),
        texts: [all('.stat-value-text')[i], all('.stat-label-text')[i]].map((t) => ({ text: t.textContent, ...box(t) })),
      })),
      lanes: ['#path-c2s', '#path-s2c'].map((selector) => ({ x: box(document.querySelector(selector)).left,
        stroke: parseFloat(getComputedStyle(document.querySelector(selector)).strokeWidth) })),
      metricLabels: all('.network-metric-label').map((label) => ({ text: label.textContent, ...box(label) })),
    };
  });

  // What the elements of `selector` draw: the pixels of the viewport that
  // change when they are hidden.
  const inkOf = async (page, selector) => {
    const shot = async () => decodePng(await page.screenshot());
    const setVisibility = (visibility) => page.evaluate(([s, v]) => {
      for (const element of document.querySelectorAll(s)) element.style.visibility = v;
    }, [selector, visibility]);
    const shown = await shot();
    await setVisibility('hidden');
    const hidden = await shot();
    await setVisibility('');
    return (x, y) => shown.pixel(x, y).reduce((sum, value, i) => sum + Math.abs(value - hidden.pixel(x, y)[i]), 0) > 48;
  };

  // The smallest box around the ink within `area`, or null.
  const inkBox = (ink, area) => {
    let found = null;
    for (let y = Math.floor(area.top); y < Math.ceil(area.bottom); y += 1) {
      for (let x = Math.floor(area.left); x < Math.ceil(area.right); x += 1) {
        if (!ink(x, y)) continue;
        found = found ?? { left: x, top: y, right: x, bottom: y };
        Object.assign(found, { left: Math.min(found.left, x), top: Math.min(found.top, y), right: Math.max(found.right, x + 1),
          bottom: Math.max(found.bottom, y + 1) });
      }
    }
    return found;
  };
  const grow = (area, by) => ({ left: area.left - by, top: area.top - by, right: area.right + by, bottom: area.bottom + by });

  test('box texts keep clear of their borders and the metric labels of the lanes', async () => {
    const page = await openEnginePage(engineBrowser, { viewport: { width: 390, height: 844 } });
    assert.equal(await page.locator('#main-svg').getAttribute('viewBox'), '0 0 360 380');
    await showWidestFigures(page);
    const { scale, boxes, lanes, metricLabels } = await stageGeometry(page);
    assert.deepEqual(boxes.flatMap((b) => b.texts.map((t) => t.text)), ['99999', 'Sent', '100%', 'Total Loss', '99999', 'Lost']);
    assert.equal(metricLabels.length, 6);

    // By the elements: each text lies between the inner edges of its box's
    // sides, each metric label beside the lanes.
    const across = [];
    for (const { rect, stroke, texts } of boxes) {
      const inner = grow(rect, (-stroke / 2) * scale);
      for (const t of texts) if (t.left < inner.left || t.right > inner.right) across.push(t.text);
    }
    for (const label of metricLabels) {
      if (lanes.some(({ x, stroke }) => label.left <= x + (stroke / 2) * scale && label.right >= x - (stroke / 2) * scale)) {
        across.push(label.text);
      }
    }
    assert.deepEqual(across, [], 'texts across a box side or a lane');

    // By what is drawn: the letters of values and labels keep clear of the
    // inside of the border, 8 units at the sides and 2 above and below (the
    // box is 40 high for both texts), and apart from each other; no metric
    // label is drawn over a lane.
    const valueInk = await inkOf(page, '.stat-value-text');
    const labelInk = await inkOf(page, '.stat-label-text');
    const clearances = [8, 2, 8, 2].map((units) => units * scale);
    const crowded = [];
    boxes.forEach(({ rect, stroke, texts }) => {
      const inner = grow(rect, (-stroke / 2) * scale);
      const [value, label] = [valueInk, labelInk].map((ink) => inkBox(ink, grow(rect, 6)));
      for (const [t, drawn] of [[texts[0], value], [texts[1], label]]) {
        const gaps = [drawn.left - inner.left, drawn.top - inner.top, inner.right - drawn.right, inner.bottom - drawn.bottom];
        if (gaps.some((gap, side) => gap < clearances[side])) crowded.push(`${t.text} ${gaps.map((gap) => gap.toFixed(1)).join(' ')}`);
      }
      if (label.top <= value.bottom) crowded.push(`${texts[0].text} touches ${texts[1].text}`);
    });
    assert.deepEqual(crowded, [], 'texts near a border (gaps left, top, right, bottom) or touching');
    const metricInk = await inkOf(page, '.network-metric-label');
    const overLanes = lanes.filter(({ x, stroke }) => inkBox(metricInk, { left: x - (stroke / 2) * scale - 1, right: x + (stroke / 2) * scale + 1,
      top: 0, bottom: 844 }) !== null);
    assert.deepEqual(overLanes, [], 'metric labels drawn over a lane');
    await page.finish();
  });
});

// The desktop shell's bridge, with a server that starts and stops.
const fakeShell = () => {
  window.shellCalls = [];
  window.shellRunning = false;
  window.__TESSALY__ = {
    invoke(name) {
      window.shellCalls.push(name);
      if (name === 'get_server_status') return Promise.resolve(window.shellRunning);
      if (name === 'start_server') {
        if (window.shellStartError) return Promise.reject(window.shellStartError);
        window.shellRunning = true;
        return Promise.resolve({ port: 4000, lan_ip: '127.0.0.1', is_mobile: false });
      }
      window.shellRunning = false;
      return Promise.resolve(null);
    },
  };
};

describe('desktop shell bridge', () => {
  test('shows the block and drives start and stop', async () => {
    const page = await openPage({ initScript: fakeShell });
    await page.addScriptTag({ url: 'shell-bridge.js' });
    await page.waitForFunction(() => document.body.dataset.shell === 'true');
    assert.equal(await page.locator('.shell-controls').isVisible(), true);
    await page.waitForFunction(() => window.shellCalls.includes('get_server_status'));
    assert.equal(await text(page, '#server-status'), 'Server Stopped');

    // Forced: Playwright, like a screen reader, takes the greyed-out button as unavailable.
    await page.click('#btn-stop-server', { force: true });
    await page.click('#btn-start-server');
    await page.waitForFunction(() => document.querySelector('#server-status').textContent === 'Server Running');
    assert.equal(await page.getAttribute('#server-status', 'class'), 'status-indicator running');
    assert.equal(await page.getAttribute('#btn-start-server', 'class'), 'control-button disabled');
    assert.equal(await page.getAttribute('#btn-start-server', 'aria-disabled'), 'true');
    assert.equal(await page.getAttribute('#btn-stop-server', 'class'), 'control-button');
    assert.equal(await page.getAttribute('#btn-stop-server', 'aria-disabled'), 'false');
    assert.deepEqual(await page.evaluate(() => window.shellCalls.filter((c) => c !== 'get_server_status')), ['start_server'],
      'the disabled stop button did nothing');

    await page.click('#btn-stop-server');
    await page.waitForFunction(() => document.querySelector('#server-status').textContent === 'Server Stopped');
    await page.evaluate(() => { window.shellStartError = 'Port detection timed out or failed'; });
    const alerted = new Promise((resolve) => page.once('dialog', (dialog) => dialog.dismiss().then(() => resolve(dialog.message()))));
    await page.click('#btn-start-server');
    assert.equal(await alerted, 'Failed to start server: Port detection timed out or failed');
    await page.finish();
  });
});

describe('readable text', () => {
  // A test under way, every figure and label showing something.
  const lossyMetrics = (fields) => metrics({
    sent: 100, received: 75, lost: 25, currentLoss: 25, c2sLost: 20, s2cLost: 5, c2sLossPercent: 20, s2cLossPercent: 5.26,
    jitter: 1.26, sentPPS: 64, receivedPPS: 60, outOfOrder: 1, outOfOrderPercent: 1, serverRxCount: 80, rtt: 12.4, ...fields,
  });
  const showStage = async (page, record) => {
    await clientModule(page, (m, r) => {
      document.querySelector('#start-overlay').classList.add('hidden');
      m.testEngine.emit('test:started', { direction: 'both', calculationMode: null, realtimeWindow: 10, interval: 15.625 });
      m.testEngine.emit('metrics:update', r);
    }, record);
    await page.waitForFunction(() => getComputedStyle(document.querySelector('#start-overlay')).visibility === 'hidden');
  };
  // The modal grows in. Until it has, Playwright finds its controls moving and
  // retries with forced scrolls, which can carry the top of its body out of view.
  const openSettings = async (page) => {
    await page.click('#btn-settings');
    await page.waitForFunction(() => document.querySelector('#settings-modal .modal-content').getAnimations().length === 0);
  };
  const showNetworkMetrics = async (page) => {
    await openSettings(page);
    await page.click('.advanced-settings summary');
    await page.check('#show-network-metrics');
    await page.click('#close-settings');
  };
  const showToast = (page, type) => clientModule(page, (m, t) => m.ErrorHandler.showToast(`A ${t} notice`, t), type);
  // Each state shows texts the others do not; a toast sits apart from the rest.
  const STATES = {
    'start card in the shell': (page) => showToast(page, 'error'),
    'start card, server running': async (page) => {
      await page.click('#btn-start-server');
      await page.waitForFunction(() => document.querySelector('#server-status').textContent === 'Server Running');
    },
    'settings with the advanced part open': async (page) => {
      await openSettings(page);
      await page.click('.advanced-settings summary');
      await page.check('#show-network-metrics');
      await showToast(page, 'success');
    },
    'stage with every label': async (page) => {
      await showNetworkMetrics(page);
      await showStage(page, lossyMetrics({}));
      await showToast(page, 'info');
    },
    'stage past the alarm levels': async (page) => {
      await showNetworkMetrics(page);
      await showStage(page, lossyMetrics({ c2sLossPercent: 30, s2cLossPercent: 25, outOfOrderPercent: 6 }));
      await showToast(page, 'warning');
    },
    'error modal': async (page) => {
      await clientModule(page, (m) => m.ErrorHandler.showError('CONNECTION_FAILED', 'Server rejected offer: 429', () => {}));
    },
  };

  // The watermark is the product's logotype behind the graph, faint on purpose.
  const LOGOTYPE = 'text#watermark-text';

  for (const theme of ['light', 'dark']) {
    test(`every text of the ${theme} theme reaches 4.5:1 against its background`, async () => {
      const short = [];
      const measured = new Set();
      for (const [state, show] of Object.entries(STATES)) {
        // The build with every link, so that "Learn More" is measured too.
        const page = await openPage({ query: `?mode=${theme}`, initScript: fakeShell, linked: true });
        await page.addScriptTag({ url: 'shell-bridge.js' });
        await page.waitForFunction(() => document.body.dataset.shell === 'true');
        await show(page);
        for (const { label, text: shown, ratio } of await textContrasts(page)) {
          measured.add(shown);
          if (ratio < 4.5 && label !== LOGOTYPE) short.push(`${state}: ${label} "${shown}" ${ratio}`);
        }
        await page.finish();
      }
      assert.deepEqual(short, []);
      // The walk reached the texts of every state.
      for (const shown of ['TEST PACKET LOSS', 'Server Stopped', 'Server Running', 'Stop Server', 'Quick Presets', 'Sent', 'RTT: 12ms', '↑ 30.0%',
        'Out-of-Order: 6.0%', 'Learn More', 'A info notice', 'A warning notice', 'A error notice', 'A success notice']) {
        assert.ok(measured.has(shown), `${shown} was not measured`);
      }
    });
  }

  test('no serious accessibility finding in any state, in either build; one main landmark and a top heading', async () => {
    const states = {
      idle: async () => {},
      ...STATES,
      'after a test': async (page) => {
        await showStage(page, lossyMetrics({}));
        await clientModule(page, (m, r) => m.testEngine.emit('test:completed', r), lossyMetrics({}));
      },
    };
    const severe = [];
    for (const linked of [false, true]) {
      for (const [state, show] of Object.entries(states)) {
        const page = await openPage({ initScript: fakeShell, linked });
        await page.addScriptTag({ url: 'shell-bridge.js' });
        await page.waitForFunction(() => document.body.dataset.shell === 'true');
        await show(page);
        const findings = await accessibilityFindings(page);
        severe.push(...findings.severe.map((finding) => `${linked ? 'linked' : 'not linked'}, ${state}: ${finding}`));
        for (const rule of ['landmark-one-main', 'page-has-heading-one']) assert.ok(!findings.rules.has(rule), `${state}: ${rule}`);
        await page.finish();
      }
    }
    assert.deepEqual(severe, []);
  });
});
