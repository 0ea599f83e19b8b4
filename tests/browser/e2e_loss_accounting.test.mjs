// The loss figures of the real page against a real server, with loss injected
// by nftables on the receiving host of each direction and its counters as the
// ground truth.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Lan, launchBrowserOn, lanUnavailable, startServer } from './support/lan.mjs';
import { openTestPage } from './support/test_page.mjs';

// 1000 probes at 10 ms, the page's own relation of count, duration and interval.
const PROBES = 1000;
const INTERVAL_MS = 10;
const PROBE_BYTES = 800;
// Probes and answers of 800 bytes cross in datagrams of about 900 to 940 bytes
// (SCTP, DTLS, UDP and IP framing, sometimes with an acknowledgement bundled);
// ICE checks, handshakes and bare acknowledgements are all far smaller, so
// only probes and answers fall in this window. The counts below prove it.
const PROBE_DATAGRAM_LENGTHS = '850-1100';

const skip = await lanUnavailable({ nftables: true });

function lossRules(peerIp, permille) {
  const match = `meta l4proto udp ip saddr ${peerIp} meta length ${PROBE_DATAGRAM_LENGTHS}`;
  return `table ip tessaly_loss
delete table ip tessaly_loss
table ip tessaly_loss {
  chain input {
    type filter hook input priority 0; policy accept;
    ${match} numgen random mod 1000 < ${permille} counter drop
    ${match} counter accept
  }
}
`;
}

// The drop and accept counters of a host's rules, in that order.
async function counters(lan, ns) {
  const listing = JSON.parse(await lan.exec(ns, ['nft', '-j', 'list', 'table', 'ip', 'tessaly_loss']));
  const rules = listing.nftables.filter((entry) => entry.rule).map((entry) => entry.rule.expr);
  const count = (expr) => expr.find((part) => part.counter).counter.packets;
  const [drop, accept] = rules;
  return { dropped: count(drop), passed: count(accept) };
}

// The engine charges the warm-up probes, those sent before loss tracking
// began, at the rate it measured afterwards: round(warm-up count x rate). The
// warm-up's real shortfall lies between 0 and the warm-up probes that had not
// come back when tracking began (ten answers had). So a figure may be off from
// the truth by that charge upwards or that shortfall downwards, and no more.
function warmUpBounds(warmUpCount, answeredAtBaseline, percent) {
  // The engine rounds count x rate; the tiny addend undoes the round trip
  // through a percentage at an exact half.
  const charge = Math.round((warmUpCount * percent) / 100 + 1e-9);
  return { low: -(warmUpCount - answeredAtBaseline), high: charge };
}

function assertWithin(actual, truth, bounds, what) {
  const error = actual - truth;
  assert.ok(error >= bounds.low && error <= bounds.high,
    `${what}: ${actual} against ${truth} dropped, an error of ${error} outside [${bounds.low}, ${bounds.high}]`);
}

describe('loss figures against injected loss', { skip }, () => {
  let lan;
  let server;
  let browser;

  before(async () => {
    lan = await Lan.create();
    server = await startServer(lan);
    browser = await launchBrowserOn(lan);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    lan?.dispose();
  });

  const CASES = [
    { name: 'no loss', c2sPermille: 0, s2cPermille: 0 },
    { name: '5 % client to server only', c2sPermille: 50, s2cPermille: 0 },
    { name: '10 % server to client only', c2sPermille: 0, s2cPermille: 100 },
    { name: '10 % client to server and 5 % server to client', c2sPermille: 100, s2cPermille: 50 },
  ];

  for (const { name, c2sPermille, s2cPermille } of CASES) {
    test(name, async (t) => {
      await lan.exec(lan.serverNs, ['nft', '-f', '-'], lossRules(lan.clientIp, c2sPermille));
      await lan.exec(lan.clientNs, ['nft', '-f', '-'], lossRules(lan.serverIp, s2cPermille));

      const settings = {
        version: 2, preset: 'default', duration: (PROBES * INTERVAL_MS) / 1000, direction: 'both',
        packetInterval: INTERVAL_MS, packetCount: PROBES, packetSize: PROBE_BYTES, autoInterval: false,
        showNetworkMetrics: false, calculationMode: null, realtimeWindow: 10,
      };
      const testPage = await openTestPage(browser, server.url, { settings });
      await testPage.page.click('#btn-test');
      const { stats, baseline } = await testPage.events.waitFor('test:completed', 60000);
      const answers = (await testPage.channelMessages()).map((message) => message.answer);
      assert.deepEqual(testPage.errors, []);
      await testPage.close();

      const c2s = await counters(lan, lan.serverNs);
      const s2c = await counters(lan, lan.clientNs);
      t.diagnostic(`dropped ${c2s.dropped} probes and ${s2c.dropped} answers of ${stats.sent}; the page reports `
        + `${stats.c2sLost} and ${stats.s2cLost} lost, warm-up ${baseline.sent} probes; sending took `
        + `${testPage.events.between('loss-tracking:ready', 'test:sending-complete')} ms after tracking began`);

      assert.equal(stats.sent, PROBES, 'the test ended by its grace period, after its last probe');
      // Under loss, either SCTP sender now and then holds its data back for a
      // moment and then sends it packed into full-size datagrams, several
      // probes or answers to a datagram, split where they must be. Such
      // datagrams lie above the window and are never dropped; a datagram in the
      // window holds at most one probe or answer, so each drop costs exactly one.
      assert.equal(stats.received, stats.sent - c2s.dropped - s2c.dropped,
        'every probe not dropped on the way there or back was answered');
      assert.equal(answers.length, stats.received, 'answers that arrived, as the page saw them');

      // The server's count as the answers carried it: every value up to the
      // highest delivered one belongs to an answer that came or one that was
      // dropped; the drops not among those gaps are the answers lost after the
      // last delivered one, whose probes the page never learnt were counted.
      const counted = answers.map((answer) => answer.s_rx);
      assert.equal(new Set(counted).size, counted.length, 'no count is given twice');
      const highest = Math.max(...counted);
      assert.equal(stats.serverRxCount, highest);
      const gaps = highest - counted.length;
      const unseenTail = s2c.dropped - gaps;
      assert.ok(unseenTail >= 0, `${gaps} counts missing among answers but only ${s2c.dropped} answers dropped`);
      assert.equal(stats.sent, stats.serverRxCount + unseenTail + c2s.dropped,
        'every probe sent was counted by the server or dropped on the way');

      if (c2sPermille === 0 && s2cPermille === 0) {
        assert.deepEqual([stats.c2sLost, stats.s2cLost, stats.lost], [0, 0, 0]);
        // Without loss, each probe and each answer crossed in a datagram of its
        // own inside the window, and nothing else fell into it.
        assert.deepEqual([c2s.passed, s2c.passed], [stats.sent, stats.sent]);
        return;
      }
      // Probes of the unseen tail reached the server, but with their answers
      // lost the engine cannot tell them from probes that did not: they are
      // reported client-to-server instead of server-to-client.
      assertWithin(stats.c2sLost, c2s.dropped + unseenTail,
        warmUpBounds(baseline.sent, baseline.received, stats.c2sLossPercent), 'client-to-server loss');
      assertWithin(stats.s2cLost, s2c.dropped - unseenTail,
        warmUpBounds(baseline.serverRxCount, baseline.received, stats.s2cLossPercent), 'server-to-client loss');
      assert.equal(stats.lost, stats.c2sLost + stats.s2cLost);
    });
  }
});
