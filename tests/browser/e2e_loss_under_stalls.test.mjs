// The loss figures of the real page when the link stalls, the loss rate steps
// or the browser is slow: nftables drops on the receiving host of each
// direction, and its counters and the page's own channel traffic are the
// ground truth.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { ENGINES } from './support/browser.mjs';
import { lanUnavailable, onLan } from './support/lan.mjs';
import { inClientModule, openTestPage } from './support/test_page.mjs';

// Probes of 150 bytes every 20 ms cross one to a datagram of 230 to 310
// bytes, the window the loss rules match (see e2e_loss_accounting).
const INTERVAL_MS = 20;
const PROBE_BYTES = 150;
const PROBE_DATAGRAM_LENGTHS = '230-310';
const WINDOW_S = 5;

const skip = await lanUnavailable({ nftables: true });
const DELAYER = process.env.TESSALY_DELAYER ?? '';
const noDelayer = DELAYER ? false : 'TESSALY_DELAYER does not name the delayer';

// A datagram holding k probes (or answers) is about 184 bytes longer than
// one holding k - 1: a stalled sender bundles what it has queued, up to its
// MTU. A blackout's drops are counted by how many each datagram held.
const CHUNK_BYTES = 184;
const BUNDLE_SIZES = [1, 2, 3, 4, 5, 6, 7];
const [LOW, HIGH] = PROBE_DATAGRAM_LENGTHS.split('-').map(Number);
const bundleLengths = (k) => `${LOW + CHUNK_BYTES * (k - 1)}-${LOW + CHUNK_BYTES * k - 1}`;

// The rules on a host for datagrams from `peerIp`: random loss of probes or
// answers, and with `blackout` every UDP datagram dropped. The named counters
// live as long as the table, so loads in the middle of a test lose no count.
function rules(peerIp, { permille = 0, blackout = false }) {
  const from = `meta l4proto udp ip saddr ${peerIp}`;
  const counters = ['sampled', 'other', ...BUNDLE_SIZES.map((k) => `bundle${k}`)].map((name) => `counter ${name} { }`);
  const stall = blackout
    ? [...BUNDLE_SIZES.map((k) => `${from} meta length ${bundleLengths(k)} counter name "bundle${k}" drop`),
      `${from} counter name "other" drop`]
    : [];
  return `table ip tessaly_loss {
  ${counters.join('\n  ')}
  chain input { type filter hook input priority 0; policy accept; }
}
flush chain ip tessaly_loss input
table ip tessaly_loss {
  chain input {
    ${stall.join('\n    ')}
    ${from} meta length ${LOW}-${HIGH} numgen random mod 1000 < ${permille} counter name "sampled" drop
  }
}
`;
}

// Probes (or answers) dropped on a host since its table was made, and other
// datagrams dropped.
async function dropped(lan, ns) {
  const listing = JSON.parse(await lan.exec(ns, ['nft', '-j', 'list', 'counters', 'table', 'ip', 'tessaly_loss']));
  const packets = Object.fromEntries(listing.nftables.filter((entry) => entry.counter)
    .map(({ counter }) => [counter.name, counter.packets]));
  const bundled = BUNDLE_SIZES.reduce((sum, k) => sum + k * packets[`bundle${k}`], 0);
  const datagrams = BUNDLE_SIZES.reduce((sum, k) => sum + packets[`bundle${k}`], packets.sampled);
  return { probes: packets.sampled + bundled, datagrams, other: packets.other };
}

async function setLoss(lan, c2s, s2c) {
  await lan.exec(lan.serverNs, ['nft', '-f', '-'], rules(lan.clientIp, c2s));
  await lan.exec(lan.clientNs, ['nft', '-f', '-'], rules(lan.serverIp, s2c));
}

async function freshLoss(lan, c2s, s2c) {
  for (const ns of [lan.serverNs, lan.clientNs]) await lan.exec(ns, ['nft', 'delete', 'table', 'ip', 'tessaly_loss']).catch(() => {});
  await setLoss(lan, c2s, s2c);
}

const drops = async (lan) => {
  const [c2s, s2c] = [await dropped(lan, lan.serverNs), await dropped(lan, lan.clientNs)];
  return { c2s: c2s.probes, s2c: s2c.probes, c2sDatagrams: c2s.datagrams, s2cDatagrams: s2c.datagrams,
    other: c2s.other + s2c.other };
};

// A blackout's losses against its drop counters. Every probe or answer lost
// was in a datagram dropped, but the browser's SCTP also gives up a few probes
// it held during the stall without their reaching the wire (3 to 10 in the
// runs here), never the probes it sent late.
function assertWithinBlackoutDrops(stats, dropCounts) {
  assert.ok(stats.c2sLost >= dropCounts.c2sDatagrams && stats.s2cLost >= dropCounts.s2cDatagrams,
    'at least a probe or answer in every datagram dropped');
  const reach = (carried) => carried + Math.max(12, Math.ceil(carried / 3));
  assert.ok(stats.c2sLost <= reach(dropCounts.c2s) && stats.s2cLost <= reach(dropCounts.s2c),
    'no more than the dropped datagrams carried, and a few given up');
}

// What the page's channel carried: the probes handed to it, and for every
// answer that arrived its probe's number and the server's count.
async function channelTruth(testPage) {
  const probes = (await testPage.channelSends()).map((text) => JSON.parse(text));
  const answers = (await testPage.channelMessages()).map((message) => message.answer);
  const answered = new Set(answers.map((answer) => answer.seq));
  const serverCount = Math.max(0, ...answers.map((answer) => answer.s_rx));
  return { probes, answers, answered, serverCount };
}

// The final record against the channel's traffic: a probe the server never
// counted is lost on the way there, a counted one whose answer never came on
// the way back. With the last answers through, the server's last count is
// the number of probes that reached it.
function assertSettled(stats, truth) {
  assert.equal(stats.sent, truth.probes.length, 'the probes handed to the channel');
  assert.equal(truth.answered.size, truth.answers.length, 'no answer came twice');
  assert.equal(stats.received, truth.answers.length, 'the answers that arrived');
  assert.deepEqual({ c2sLost: stats.c2sLost, s2cLost: stats.s2cLost },
    { c2sLost: stats.sent - truth.serverCount, s2cLost: truth.serverCount - truth.answers.length }, 'losses against the channel');
  assert.equal(stats.sent, stats.received + stats.c2sLost + stats.s2cLost);
  assert.equal(stats.lost, stats.c2sLost + stats.s2cLost);
}

// Answers from the server held by the delayer on the client host, each for
// baseMs ± spreadMs. Resolves to a function that lets the rest through and
// returns the arrival numbers of the answers in the order they were released.
async function delayAnswers(lan, { baseMs, spreadMs }) {
  const child = spawn('ip', ['netns', 'exec', lan.clientNs, DELAYER, '0', String(baseMs), String(spreadMs), '7'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const released = [];
  const lines = createInterface({ input: child.stdout });
  await new Promise((resolve, reject) => {
    lines.on('line', (line) => {
      if (line === 'ready') resolve();
      else released.push(Number(line.split(' ')[1]));
    });
    child.once('exit', (code) => reject(new Error(`the delayer ended with ${code} before it was ready`)));
  });
  const rule = ['INPUT', '-p', 'udp', '-s', lan.serverIp, '-m', 'length', '--length', PROBE_DATAGRAM_LENGTHS.replace('-', ':'),
    '-j', 'NFQUEUE', '--queue-num', '0', '--queue-bypass'];
  await lan.exec(lan.clientNs, ['iptables-legacy', '-I', ...rule]);
  return async () => {
    await lan.exec(lan.clientNs, ['iptables-legacy', '-D', ...rule]);
    child.kill('SIGTERM');
    await once(child, 'exit');
    return released;
  };
}

// For each answer in the order the server sent them, how many later answers
// the delayer let through before it.
function overtakes(released) {
  const counts = new Array(released.length).fill(0);
  released.forEach((index, position) => {
    for (const earlier of released.slice(0, position)) if (earlier > index) counts[index] += 1;
  });
  return counts;
}

const engineState = (testPage) => inClientModule(testPage.page, (m) => {
  const engine = m.testEngine;
  // The figures are those of the last statistics tick, the window's newest end.
  const history = engine.statsHistory;
  const longestTick = Math.max(0, ...history.slice(1).map((snapshot, i) => snapshot.timestamp - history[i].timestamp));
  return { stats: { ...engine.stats }, now: history.at(-1)?.timestamp ?? null, windowStart: history[0]?.timestamp ?? null,
    timeout: engine.getAdaptiveTimeout(), longestTick };
});

// The window's loss as the probes' fates tell it, with no loss on the way
// back: among the probes settled in the engine's window (answered in it, or
// lost and past the answer timeout in it), the share never answered.
function windowTruth({ now, windowStart, timeout }, truth) {
  let lost = 0;
  let answered = 0;
  for (const probe of truth.probes) {
    if (truth.answered.has(probe.seq)) {
      if (probe.timestamp > windowStart && probe.timestamp <= now) answered += 1;
    } else if (probe.timestamp + timeout > windowStart && probe.timestamp + timeout <= now) {
      lost += 1;
    }
  }
  return (100 * lost) / (lost + answered);
}

describe('loss figures when the link stalls', { skip }, () => {
  // The server's periodic cleanup closes a connection it finds disconnected,
  // as one is during a long blackout; the page would then reconnect. Here it
  // does not run, so that the connection sees the link come back.
  const chromium = ENGINES.find((engine) => engine.name === 'Chromium');
  const hosts = onLan(chromium, { PERIODIC_CLEANUP_INTERVAL_SECS: '3600' });

  // A realtime test without limits, as the MAX preset runs it, driven through
  // the page's engine; each phase holds its loss rules for its seconds, and
  // the window is sampled in those marked `checkWindow`. Sending then stops,
  // and once the last answers are in the test is ended as the page would.
  async function realtimeTest(t, phases) {
    const { lan, server, browser } = hosts;
    await freshLoss(lan, {}, {});
    const testPage = await openTestPage(browser, server.url);
    await inClientModule(testPage.page, (m, [interval, size, window]) => {
      m.testEngine.startTest(Infinity, interval, 'both', Infinity, size, false, 'realtime', window);
    }, [INTERVAL_MS, PROBE_BYTES, WINDOW_S]);
    await testPage.events.waitFor('loss-tracking:ready', 30000);

    const samples = [];
    for (const { seconds, c2s, s2c, checkWindow } of phases) {
      await setLoss(lan, c2s, s2c);
      const phaseStart = Date.now();
      while (Date.now() < phaseStart + seconds * 1000) {
        await sleep(1000);
        // The window must have filled with probes of this phase that have settled.
        if (checkWindow && Date.now() > phaseStart + (WINDOW_S + 1.5) * 1000) samples.push(await engineState(testPage));
      }
    }
    await setLoss(lan, {}, {});
    await inClientModule(testPage.page, (m) => m.testEngine.stopSendTimer());
    await sleep(2000);
    await inClientModule(testPage.page, (m) => m.testEngine.cleanup());
    const { stats } = await engineState(testPage);
    const truth = await channelTruth(testPage);
    assert.deepEqual(testPage.errors, []);
    await testPage.close();
    const dropCounts = await drops(lan);
    t.diagnostic(`sent ${stats.sent}, page ${stats.c2sLost} and ${stats.s2cLost} lost; nftables dropped ${dropCounts.c2s} `
      + `probes and ${dropCounts.s2c} answers, ${dropCounts.other} other datagrams; server count ${truth.serverCount}`);
    // A page held back for half the answer timeout or more takes answers still
    // waiting in its event loop for losses until it reads them: only windows
    // whose statistics ticks kept time are judged.
    const keptPace = (sample) => sample.longestTick < sample.timeout / 2;
    const windows = samples.filter(keptPace)
      .map((sample) => ({ page: sample.stats.c2sLossPercent, truth: windowTruth(sample, truth) }));
    t.diagnostic(`window (page/truth %): ${windows.map((w) => `${w.page.toFixed(1)}/${w.truth.toFixed(1)}`).join(' ')}, `
      + `${samples.length - windows.length} of ${samples.length} samples with the page behind`);
    assertSettled(stats, truth);
    if (phases.some((phase) => phase.c2s.blackout)) assertWithinBlackoutDrops(stats, dropCounts);
    else assert.deepEqual([stats.c2sLost, stats.s2cLost], [dropCounts.c2s, dropCounts.s2c], 'losses against the drop counters');
    assert.deepEqual(testPage.events.of('test:error'), []);
    for (const { page, truth: share } of windows) assert.ok(Math.abs(page - share) <= 1, `window ${page} % against ${share} %`);
    return windows;
  }

  const REALTIME = [
    { name: 'steady 2 % client to server', phases: [{ seconds: WINDOW_S + 5, c2s: { permille: 20 }, s2c: {}, checkWindow: true }] },
    { name: 'steady 40 % client to server', phases: [{ seconds: WINDOW_S + 5, c2s: { permille: 400 }, s2c: {}, checkWindow: true }] },
    {
      name: 'a loss step from 0 to 20 % client to server and back',
      phases: [
        { seconds: 4, c2s: {}, s2c: {} },
        { seconds: WINDOW_S + 5, c2s: { permille: 200 }, s2c: {}, checkWindow: true },
        { seconds: 4, c2s: {}, s2c: {} },
      ],
    },
    {
      // The browser's SCTP holds most probes back while nothing gets through
      // and sends them afterwards; they are late, not lost.
      name: 'an 8 s blackout both ways',
      phases: [
        { seconds: 4, c2s: {}, s2c: {} },
        { seconds: 8, c2s: { blackout: true }, s2c: { blackout: true } },
        { seconds: 8, c2s: {}, s2c: {} },
      ],
    },
  ];
  for (const { name, phases } of REALTIME) {
    test(`realtime, ${name}`, async (t) => {
      const windows = await realtimeTest(t, phases);
      if (phases.some((phase) => phase.checkWindow)) assert.ok(windows.length >= 1, 'a window in which the page kept its pace');
    });
  }

  // A counted test as the page runs it: 400 probes in 8 s.
  const COUNTED = [
    { name: 'a 5 s blackout that ends 1 s after the last probe', c2s: {}, s2c: {}, blackout: { beforeLastMs: 4000, afterLastMs: 1000 } },
    { name: 'CPU slowed 20 times, 10 % client to server', c2s: { permille: 100 }, s2c: {}, cpuRate: 20 },
  ];
  for (const { name, c2s, s2c, blackout, cpuRate } of COUNTED) {
    test(`counted, ${name}`, async (t) => {
      const { stats, truth, dropCounts } = await countedTest(t, { c2s, s2c, blackout, cpuRate });
      if (blackout) assertWithinBlackoutDrops(stats, dropCounts);
      else assert.deepEqual([stats.c2sLost, stats.s2cLost], [dropCounts.c2s, dropCounts.s2c], 'losses against the drop counters');
      assert.equal(truth.lostBox, String(stats.lost));
    });
  }

  // Answers delayed by more than the interval between probes overtake each
  // other. The server's SCTP gives up an answer once three later ones have
  // been acknowledged, as it may not send it again; the page then counts it
  // lost on the way back.
  const REORDERED = [{ name: 'answers held 30 ± 25 ms', baseMs: 30, spreadMs: 25 }];
  for (const { name, baseMs, spreadMs } of REORDERED) {
    test(`counted, ${name}`, { skip: noDelayer }, async (t) => {
      await freshLoss(hosts.lan, {}, {});
      const release = await delayAnswers(hosts.lan, { baseMs, spreadMs });
      let result;
      try {
        result = await countedTest(t, { c2s: {}, s2c: {} });
      } finally {
        result = { ...result, released: await release() };
      }
      const { stats, truth, released } = result;
      // Every answer the server sent went through the delayer, in the order of their probes.
      assert.equal(released.length, truth.serverCount);
      assert.deepEqual(truth.answers.map((answer) => answer.seq), released.filter((index) => truth.answered.has(index)),
        'the answers came in the order the delayer let them through');
      const overtaken = overtakes(released);
      const late = released.filter((index, position) => released.slice(0, position).some((earlier) => earlier > index));
      const givenUp = released.filter((index) => !truth.answered.has(index));
      t.diagnostic(`${late.length} answers overtaken, ${overtaken.filter((n) => n >= 3).length} of them by three or more; `
        + `${givenUp.length} given up, overtaken by ${givenUp.map((index) => overtaken[index]).join(', ')}`);
      assert.equal(stats.outOfOrder, truth.answers.filter((answer, i) => truth.answers.slice(0, i).some((a) => a.seq > answer.seq)).length);
      assert.equal(stats.c2sLost, 0);
      assert.ok(givenUp.every((index) => overtaken[index] >= 3), 'only answers overtaken by three or more are given up');
    });
  }

  // A counted test as the page runs it, with the given loss rules: 400 probes in 8 s.
  async function countedTest(t, { c2s, s2c, blackout, cpuRate }) {
    const { lan, server, browser } = hosts;
    const probes = 400;
    await freshLoss(lan, c2s, s2c);
    const settings = {
      version: 2, preset: 'default', duration: (probes * INTERVAL_MS) / 1000, direction: 'both',
      packetInterval: INTERVAL_MS, packetCount: probes, packetSize: PROBE_BYTES, autoInterval: false,
      showNetworkMetrics: false, calculationMode: null, realtimeWindow: 10,
    };
    const testPage = await openTestPage(browser, server.url, { settings });
    if (cpuRate) await testPage.slowCpu(cpuRate);
    await testPage.page.click('#btn-test');
    if (blackout) {
      await testPage.events.waitFor('loss-tracking:ready', 30000);
      await sleep(probes * INTERVAL_MS - blackout.beforeLastMs);
      await setLoss(lan, { blackout: true }, { blackout: true });
      await testPage.events.waitFor('test:sending-complete', 30000);
      await sleep(blackout.afterLastMs);
      await setLoss(lan, c2s, s2c);
    }
    const { stats } = await testPage.events.waitFor('test:completed', 60000);
    const truth = await channelTruth(testPage);
    truth.lostBox = await testPage.page.locator('#svg-stat-lost').textContent();
    assert.deepEqual(testPage.errors, []);
    await testPage.close();
    const dropCounts = await drops(lan);
    t.diagnostic(`sent ${stats.sent}, page ${stats.c2sLost} and ${stats.s2cLost} lost; nftables dropped ${dropCounts.c2s} `
      + `probes and ${dropCounts.s2c} answers, ${dropCounts.other} other datagrams; server count ${truth.serverCount}; `
      + `completed ${testPage.events.between('test:started', 'test:completed')} ms after the start`);

    assertSettled(stats, truth);
    return { stats, truth, dropCounts };
  }
});
