// The test page in each browser engine on a client host against a real
// server run on a server host, loaded from the server's address as on a LAN.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { describeInEachEngine } from './support/browser.mjs';
import { lanUnavailable, launchBrowserOn, onLan } from './support/lan.mjs';
import { inClientModule, openTestPage } from './support/test_page.mjs';

const skip = await lanUnavailable();
const SCREENSHOTS = process.env.TESSALY_SCREENSHOTS ?? path.join(tmpdir(), 'tessaly-e2e-screenshots');

const text = (page, selector) => page.locator(selector).textContent();

describeInEachEngine('the test page against a real server', { skip }, (engine) => {
  const hosts = onLan(engine);

  test('a QUICK test runs to completion without loss', async () => {
    const { page, events, errors, close } = await openTestPage(hosts.browser, hosts.server.url);
    await page.click('#btn-settings');
    await page.click('.preset-btn[data-preset="quick"]');
    await page.click('#start-test-from-modal');
    const { stats } = await events.waitFor('test:completed', 40000);

    assert.equal(events.of('test:started')[0].count, 640);
    assert.deepEqual(
      [stats.sent, stats.received, stats.serverRxCount, stats.lost, stats.c2sLost, stats.s2cLost, stats.currentLoss],
      [640, 640, 640, 0, 0, 0, 0]);
    assert.deepEqual([await text(page, '#svg-stat-sent'), await text(page, '#svg-stat-loss'),
      await text(page, '#svg-stat-lost')], ['640', '0%', '0']);
    assert.deepEqual(events.of('test:error'), []);
    await close();
    assert.deepEqual(errors, []);
    // An ordinary test, to its end, gives the administrator nothing to worry about.
    await hosts.server.waitForLine((line) => line.includes('Cleaned up PeerConnection'), 40000);
    assert.deepEqual(hosts.server.lines.filter((line) => /^\S+ +(WARN|ERROR) /.test(line)), []);
  });

  test('probes from the page\'s engine are answered with the server\'s running count', async () => {
    const { page, events, errors, channelSends, channelMessages, close } = await openTestPage(hosts.browser,
      hosts.server.url);
    await inClientModule(page, (m) => { m.testEngine.startTest(20, 20, 'both', null, 100); });
    const { stats } = await events.waitFor('test:completed', 20000);
    const probes = (await channelSends()).map((sent) => JSON.parse(sent));
    const messages = await channelMessages();
    await close();

    assert.equal(stats.sent, 20);
    assert.deepEqual(probes.map((probe) => probe.seq), [...Array(20).keys()]);
    assert.ok(messages.every((message) => message.binary), 'every answer is a binary message');
    // Each answer is its probe with the server's count of probes so far.
    const answers = messages.map((message) => message.answer).sort((a, b) => a.s_rx - b.s_rx);
    assert.deepEqual(answers, probes.map((probe, index) => ({
      seq: probe.seq, timestamp: probe.timestamp, s_rx: index + 1, data: 'x'.repeat(70),
    })));
    assert.deepEqual(errors, []);
  });

  // Pictures to look at, of the real page against the real server. The
  // system's colour scheme belongs to the browser, so each theme has its own.
  test('screenshots, idle and mid-test', async () => {
    await mkdir(SCREENSHOTS, { recursive: true });
    const shapes = { landscape: { width: 1280, height: 720 }, portrait: { width: 390, height: 844 } };
    for (const theme of ['light', 'dark']) {
      const browser = await launchBrowserOn(hosts.lan, engine, { colorScheme: theme });
      try {
        for (const [shape, viewport] of Object.entries(shapes)) {
          const { page, events, errors, close } = await openTestPage(browser, hosts.server.url, { viewport });
          const file = (moment) => path.join(SCREENSHOTS, `${engine.name.toLowerCase()}-${theme}-${shape}-${moment}.png`);
          assert.equal(await page.locator('html').getAttribute('data-theme'), theme);
          await page.screenshot({ path: file('idle') });
          await page.click('#btn-test');
          await events.waitFor('loss-tracking:ready', 20000);
          await page.waitForFunction(() => Number(document.querySelector('#svg-stat-sent').textContent) >= 150);
          await page.screenshot({ path: file('testing') });
          await close();
          assert.deepEqual(errors, []);
        }
      } finally {
        await browser.close();
      }
    }
  });
});

describeInEachEngine('tests one after another from one device, with room for one connection', { skip }, (engine) => {
  const hosts = onLan(engine, { MAX_CONNECTIONS_PER_IP: '1' });

  test('each finished test gives its place up within 2 s, so the next one starts', async () => {
    for (let n = 0; n < 3; n += 1) {
      const { page, events, errors, close } = await openTestPage(hosts.browser, hosts.server.url);
      await inClientModule(page, (m) => { m.testEngine.startTest(20, 20, 'both', null, 100); });
      const completedAt = await events.waitFor('test:completed', 20000).then(() => Date.now());
      const pcId = await inClientModule(page, (m) => m.testEngine.pcId);
      const cleaned = await hosts.server.waitForLine((line) => line.endsWith(`Cleaned up PeerConnection: ${pcId}`));
      // The harness's own time stamp: when the server let the place go.
      const freedAfter = Date.parse(cleaned.split(' ')[0]) - completedAt;
      assert.ok(freedAfter < 2000, `test ${n + 1}: its place was freed ${freedAfter} ms after it completed`);
      assert.deepEqual(events.of('test:error'), [], `test ${n + 1}`);
      await close();
      assert.deepEqual(errors, []);
    }
  });
});

describeInEachEngine('a server that refuses the offer', { skip }, (engine) => {
  const hosts = onLan(engine, { MAX_CONNECTIONS_PER_IP: '1' });

  test('a second test from the same address shows "Connection Failed"', async () => {
    const first = await openTestPage(hosts.browser, hosts.server.url);
    await first.page.click('#btn-test');
    await first.events.waitFor('loss-tracking:ready', 20000);

    const second = await openTestPage(hosts.browser, hosts.server.url);
    await second.page.click('#btn-test');
    assert.deepEqual(await second.events.waitFor('test:error', 20000),
      { message: 'Failed to start: Server rejected offer: 429' });
    const modal = second.page.locator('#error-detail-modal');
    assert.equal(await modal.locator('h2').textContent(), 'Connection Failed');
    assert.equal(await modal.locator('.error-detail').textContent(), 'Failed to start: Server rejected offer: 429');
    assert.equal(await modal.locator('.error-btn-retry').textContent(), 'Retry');
    assert.deepEqual(first.events.of('test:error'), [], 'the first test runs on');

    await second.close();
    await first.close();
    assert.deepEqual([...first.errors, ...second.errors], []);
  });
});
