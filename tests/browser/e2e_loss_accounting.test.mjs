// The loss figures of the real page against a real server, with loss injected
// by nftables on the receiving host of each direction and its counters as the
// ground truth.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { describeInEachEngine } from './support/browser.mjs';
import {
  Lan, PROBE_BYTES, freshLoss, launchBrowserOn, lanUnavailable, lossCounts, startServer,
} from './support/lan.mjs';
import { openTestPage } from './support/test_page.mjs';

// 600 probes at 20 ms, with the page's own relation of count, duration and
// interval. A sender delayed by more than an interval would pack the probes it
// then has queued into one datagram, so the interval is not made shorter.
const PROBES = 600;
const INTERVAL_MS = 20;
// Probes of PROBE_BYTES, one to a datagram that the loss rules match (see
// lan.mjs). Large probes would not do: after a retransmission timeout SCTP's
// congestion window is one MTU, which holds a single probe near that size, so
// one loss stalls the sender until its timer, and the probes queued meanwhile
// then go out several to a datagram, where one drop costs more than one probe.

const skip = await lanUnavailable({ nftables: true });

// A busy page: its event loop is held for `busyMs` in every `periodMs`, so the
// test's timers and the answers' handlers run late.
function holdTimersBack(page, { busyMs, periodMs }) {
  return page.evaluate(([busy, period]) => {
    setInterval(() => {
      const until = performance.now() + busy;
      while (performance.now() < until);
    }, period - busy);
  }, [busyMs, periodMs]);
}

describeInEachEngine('loss figures against injected loss', { skip }, (engine) => {
  let lan;
  let server;
  let browser;

  before(async () => {
    lan = await Lan.create();
    server = await startServer(lan);
    browser = await launchBrowserOn(lan, engine);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    lan?.dispose();
  });

  // A slowed or busy page falls behind its interval, so the fallback ends the
  // test before all its probes are sent.
  const CASES = [
    { name: 'no loss', c2sPermille: 0, s2cPermille: 0 },
    { name: '5 % client to server only', c2sPermille: 50, s2cPermille: 0 },
    { name: '10 % server to client only', c2sPermille: 0, s2cPermille: 100 },
    { name: '10 % client to server and 5 % server to client', c2sPermille: 100, s2cPermille: 50 },
    { name: '25 % server to client only', c2sPermille: 0, s2cPermille: 250 },
    { name: 'CPU slowed 6 times, 10 % client to server', c2sPermille: 100, s2cPermille: 0, cpuRate: 6 },
    { name: 'CPU slowed 6 times, 25 % server to client', c2sPermille: 0, s2cPermille: 250, cpuRate: 6 },
    { name: 'CPU slowed 4 times, 10 % each way', c2sPermille: 100, s2cPermille: 100, cpuRate: 4 },
    {
      name: 'timers held back, 10 % client to server and 25 % server to client', c2sPermille: 100, s2cPermille: 250,
      busy: { busyMs: 150, periodMs: 350 },
    },
  ];

  // A slow device: the engine slows the page's CPU (see openTestPage).
  for (const { name, c2sPermille, s2cPermille, cpuRate, busy } of CASES) {
    test(name, { skip: cpuRate !== undefined && engine.cannotSlowCpu }, async (t) => {
      await freshLoss(lan, { permille: c2sPermille }, { permille: s2cPermille });

      const settings = {
        version: 2, preset: 'default', duration: (PROBES * INTERVAL_MS) / 1000, direction: 'both',
        packetInterval: INTERVAL_MS, packetCount: PROBES, packetSize: PROBE_BYTES, autoInterval: false,
        showNetworkMetrics: false, calculationMode: null, realtimeWindow: 10,
      };
      const testPage = await openTestPage(browser, server.url, { settings });
      if (cpuRate) await testPage.slowCpu(cpuRate);
      if (busy) await holdTimersBack(testPage.page, busy);
      await testPage.page.click('#btn-test');
      const { stats, baseline } = await testPage.events.waitFor('test:completed', 60000);
      const answers = (await testPage.channelMessages()).map((message) => message.answer);
      const probesSent = (await testPage.channelSends()).length;
      const box = (id) => testPage.page.locator(`#svg-stat-${id}`).textContent();
      const boxes = { sent: await box('sent'), lost: await box('lost') };
      const shortfallNote = await testPage.page.locator('#shortfall-note').textContent();
      assert.deepEqual(testPage.errors, []);
      await testPage.close();

      const drops = await lossCounts(lan);
      const [c2s, s2c] = [drops.c2s, drops.s2c].map(({ sampled, passed }) => ({ dropped: sampled, passed }));
      const sendingEnded = testPage.events.of('test:sending-complete').length > 0
        ? `sending took ${testPage.events.between('loss-tracking:ready', 'test:sending-complete')} ms after tracking began`
        : 'the fallback ended sending';
      t.diagnostic(`dropped ${c2s.dropped} probes and ${s2c.dropped} answers of ${stats.sent}; the page reports `
        + `${stats.c2sLost} and ${stats.s2cLost} lost, warm-up ${baseline.sent} probes, tail ${stats.sent - c2s.dropped - stats.serverRxCount}; ${sendingEnded}`);

      // A loaded machine may hold the page back in the fast cases too; the
      // figures must be exact however the test ended.
      assert.ok(stats.sent > 0 && stats.sent <= PROBES, `${stats.sent} probes sent`);
      assert.equal(stats.sent, probesSent, 'the final record counts the probes handed to the channel');
      // Each datagram dropped held one probe or one answer. On a heavily
      // loaded machine an SCTP sender may hit its retransmission timer and
      // abandon a probe it had only partly sent: a real loss that no counter
      // sees, which this check then reports.
      assert.equal(stats.received, stats.sent - c2s.dropped - s2c.dropped,
        'every probe not dropped on the way there or back was answered');
      assert.equal(answers.length, stats.received, 'answers that arrived, as the page saw them');

      // Every probe sent was counted by the server or dropped on the way: the
      // answers carry distinct counts from 1 up to the probes that arrived. The
      // highest count the page saw falls short of that only by the probes
      // whose answers, and all later ones, were lost on the way back: the tail.
      const arrived = stats.sent - c2s.dropped;
      const counts = answers.map((answer) => answer.s_rx);
      assert.equal(new Set(counts).size, counts.length, 'no count is given twice');
      assert.ok(counts.every((count) => count >= 1 && count <= arrived), 'no count beyond the probes that arrived');
      assert.equal(stats.serverRxCount, Math.max(...counts));
      const tail = arrived - stats.serverRxCount;
      if (s2cPermille === 0) assert.equal(stats.sent, stats.serverRxCount + c2s.dropped);

      if (c2sPermille === 0 && s2cPermille === 0) {
        // Nothing but probes and answers falls into the window.
        assert.ok(c2s.passed <= stats.sent && s2c.passed <= stats.sent, `${c2s.passed} and ${s2c.passed} datagrams`);
      }
      // The final figures settle every probe, warm-up included. Probes of the
      // tail reached the server, but with their answers lost the engine cannot
      // tell them from probes that did not: they count as lost client-to-server
      // instead of server-to-client.
      assert.deepEqual({ c2sLost: stats.c2sLost, s2cLost: stats.s2cLost },
        { c2sLost: c2s.dropped + tail, s2cLost: s2c.dropped - tail }, 'losses against the drop counters');
      assert.equal(stats.lost, stats.c2sLost + stats.s2cLost);
      assert.equal(stats.sent, stats.received + stats.c2sLost + stats.s2cLost);
      assert.deepEqual(boxes, { sent: String(stats.sent), lost: String(stats.lost) }, 'the final boxes');
      // A test that the fallback ended early says so under the graph.
      if (stats.sent < PROBES) assert.match(shortfallNote, new RegExp(`^Sent ${stats.sent} of ${PROBES}: (device kept \\d+ of 50 pps|page paused [\\d.]+s)$`));
      else assert.equal(shortfallNote, '');
    });
  }
});
