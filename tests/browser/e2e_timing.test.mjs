// The round trip and jitter of the real page against a real server, with
// every probe and answer held by the delayer on its receiving host, whose log
// is the ground truth: a probe's round trip is the time the delayer held it
// on its way up, plus the time it held its answer on the way back.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { describeInEachEngine } from './support/browser.mjs';
import { DELAYER, delayDatagrams } from './support/delayer.mjs';
import { PROBE_BYTES, lanUnavailable, onLan } from './support/lan.mjs';
import { inClientModule, openTestPage } from './support/test_page.mjs';

const PROBES = 500;
const INTERVAL_MS = 20;
const JITTER_GAIN = 1 / 16;

const skip = (await lanUnavailable()) || (DELAYER ? false : 'TESSALY_DELAYER does not name the delayer');

// RFC 3550's jitter over round trips in the order their answers came.
function jitterOf(rtts) {
  let jitter = 0;
  for (let i = 1; i < rtts.length; i += 1) jitter += (Math.abs(rtts[i] - rtts[i - 1]) - jitter) * JITTER_GAIN;
  return jitter;
}

// The truth of each answered probe, from the two delayers' logs: the server
// got the probes in the order the delayer up released them, and answered each
// at once, so the k-th answer to reach the client's delayer is that of the
// k-th probe released.
function trueRoundTrips(up, down) {
  const heldDown = new Map(down.map((datagram) => [datagram.index, datagram.heldMs]));
  const byProbe = new Map();
  up.forEach((probe, k) => {
    if (heldDown.has(k)) byProbe.set(probe.index, probe.heldMs + heldDown.get(k));
  });
  return byProbe;
}

describeInEachEngine('round trip and jitter against the delayer', { skip }, (engine) => {
  const hosts = onLan(engine);

  const CASES = [
    // A phone-like browser: its figures are the network's, or it says it is
    // too busy to tell and by how much.
    { name: 'CPU slowed 6 times, 10 ± 5 ms each way', cpuRate: 6, delay: { baseMs: 10, spreadMs: 5 } },
    { name: '10 ± 5 ms each way', delay: { baseMs: 10, spreadMs: 5 } },
  ];
  for (const { name, cpuRate, delay } of CASES) {
    test(name, { skip: cpuRate !== undefined && engine.cannotSlowCpu }, async (t) => {
      const { lan, server, browser } = hosts;
      const settings = {
        version: 2, preset: 'default', duration: (PROBES * INTERVAL_MS) / 1000, direction: 'both',
        packetInterval: INTERVAL_MS, packetCount: PROBES, packetSize: PROBE_BYTES, autoInterval: false,
        showNetworkMetrics: true, calculationMode: null, realtimeWindow: 10,
      };
      const stopUp = await delayDatagrams(lan, lan.serverNs, lan.clientIp, delay);
      const stopDown = await delayDatagrams(lan, lan.clientNs, lan.serverIp, delay);
      const testPage = await openTestPage(browser, server.url, { settings });
      if (cpuRate) await testPage.slowCpu(cpuRate);
      await testPage.page.click('#btn-test');
      await testPage.events.waitFor('test:completed', 120000);
      const shown = await inClientModule(testPage.page, (m) => ({
        rtt: m.testEngine.displayRTT, jitter: m.testEngine.displayJitter, pageLateMs: m.testEngine.stats.pageLateMs,
      }));
      const labels = await testPage.page.evaluate(() => ['rtt-label', 'jitter-label'].map((id) => document.getElementById(id).textContent));
      const answers = (await testPage.channelMessages()).map((message) => message.answer.seq);
      assert.deepEqual(testPage.errors, []);
      await testPage.close();
      const truth = trueRoundTrips(await stopUp(), await stopDown());

      const rtts = answers.map((seq) => truth.get(seq)).filter((rtt) => rtt !== undefined);
      // A whole browser slowed sends only part of its probes before its
      // fallback ends the test (148 of 500 on a loaded machine); a hundred
      // round trips still give a mean and a jitter to hold the page's against.
      assert.ok(rtts.length >= 100, `${rtts.length} answers matched`);
      // The figures shown are the smoothed means of the last answers'; the truth is that of all of them.
      const trueRtt = rtts.reduce((sum, rtt) => sum + rtt, 0) / rtts.length;
      const trueJitter = jitterOf(rtts);
      t.diagnostic(`${labels.join(', ')}: ${shown.rtt.toFixed(1)} and ${shown.jitter.toFixed(2)} ms against `
        + `${trueRtt.toFixed(1)} and ${trueJitter.toFixed(2)} ms, page late by ${shown.pageLateMs.toFixed(1)} ms`);
      if (shown.pageLateMs > 0) {
        assert.match(labels[0], /^RTT: \d+ms \(device busy, \+\d+ms\)$/);
        assert.match(labels[1], /^Jitter: [\d.]+ms \(device busy\)$/);
        // By about how much: the page's own lateness, as its timers see it.
        // Chromium slows the page alone and the figure comes within a few ms
        // of what the page adds to the round trip. Firefox is slowed whole,
        // its network threads too, which add more than the page's timers
        // see (three times as much on a loaded machine): there the note can
        // only say that the figure is not the network's.
        const added = shown.rtt - trueRtt;
        assert.ok(shown.pageLateMs <= added * 2.5, `late by ${shown.pageLateMs} ms, adds ${added} ms`);
        if (engine.slowsThePageAlone) {
          assert.ok(shown.pageLateMs >= added / 2.5, `late by ${shown.pageLateMs} ms, adds ${added} ms`);
        }
      } else {
        // The browser's threads between the page and the wire add 2 to 5 ms
        // to the round trip on a loaded test machine, and the delayer's own
        // wake-ups some of it: a little more than the page can see. Firefox's
        // jitter has read up to 1.7 ms above the truth there.
        assert.ok(Math.abs(shown.rtt - trueRtt) <= 5, 'the round trip');
        assert.ok(Math.abs(shown.jitter - trueJitter) <= 2, 'the jitter');
      }
      if (!cpuRate) assert.equal(shown.pageLateMs, 0, 'a page that keeps time says nothing of it');
    });
  }
});
