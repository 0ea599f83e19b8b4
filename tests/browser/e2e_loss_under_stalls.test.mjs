// The loss figures of the real page when the link stalls, the loss rate steps
// or the browser is slow: nftables drops on the receiving host of each
// direction, and its counters and the page's own channel traffic are the
// ground truth.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { describeInEachEngine } from './support/browser.mjs';
import { DELAYER, delayDatagrams } from './support/delayer.mjs';
import {
  PROBE_BYTES, freshLoss, lanUnavailable, lossCounts, onLan, setLoss, socketDrops,
} from './support/lan.mjs';
import { inClientModule, openTestPage } from './support/test_page.mjs';

// Probes of PROBE_BYTES every 20 ms cross one to a datagram (see lan.mjs).
const INTERVAL_MS = 20;
const WINDOW_S = 5;

const skip = await lanUnavailable({ nftables: true });
const noDelayer = DELAYER ? false : 'TESSALY_DELAYER does not name the delayer';

// Losses without a blackout against the drop counters: one probe or answer
// to a datagram.
function assertEqualsDrops(stats, counts) {
  assert.deepEqual([stats.c2sLost, stats.s2cLost], [counts.c2s.sampled, counts.s2c.sampled], 'losses against the drop counters');
}

// A blackout's losses, each way exact against the server's count (see
// assertSettled), against its drop counters. While nothing gets through, the
// sender's SCTP bundles what it has queued, up to its MTU, at each
// retransmission timeout and gives the earlier chunks up (no retransmission is
// allowed): every probe held whole in a dropped datagram is lost, and a full
// datagram also holds the first part of one more. Once the browser's ICE
// transport has found the link down (some 5 s in), its SCTP still makes such a
// datagram at each timeout, at most one in 3 s, but nothing is put on the
// wire, so no counter sees those probes: after an 8 s blackout 8 of them in
// Chromium (one datagram's worth) and 1 in Firefox. The probes held back and
// sent when the link came back are not lost; those still held when the page
// gave the connection up are, `held` as [fewest, most] from the channel's
// buffered bytes, which also take in some already in dropped datagrams.
const PROBES_IN_A_FULL_DATAGRAM = 7;
function assertWithinBlackoutDrops(stats, counts, { blackoutMs, held = [0, 0] }) {
  const givenUpUnsent = PROBES_IN_A_FULL_DATAGRAM * Math.ceil(blackoutMs / 3000);
  for (const [lost, way, [fewest, most]] of [[stats.c2sLost, counts.c2s, held], [stats.s2cLost, counts.s2c, [0, 0]]]) {
    const whole = way.sampled + way.whole;
    assert.ok(lost >= Math.max(whole, fewest, way.datagrams),
      `${lost} lost, at least the ${whole} probes in the datagrams dropped and the ${fewest} held`);
    assert.ok(lost <= whole + way.bundled + givenUpUnsent + most,
      `${lost} lost, no more than the ${whole} probes and ${way.bundled} parts of one in the datagrams dropped, `
      + `${most} held and ${givenUpUnsent} given up`);
  }
}

// What the page's channel carried: the probes handed to it, and for every
// answer that arrived its probe's number and the server's count. A test that
// reconnected ran on one connection after another, each counted from 1 by the
// server: `handedBefore` are the probes sent when each earlier connection was
// lost, and the server counted the sum of its connections' counts.
async function channelTruth(testPage, handedBefore = []) {
  const probes = (await testPage.channelSends()).map((text) => JSON.parse(text));
  const answers = (await testPage.channelMessages()).map((message) => message.answer);
  const answered = new Set(answers.map((answer) => answer.seq));
  const starts = [0, ...handedBefore];
  const counts = starts.map(() => 0);
  for (const answer of answers) {
    const connection = starts.findLastIndex((start) => answer.seq >= start);
    counts[connection] = Math.max(counts[connection], answer.s_rx);
  }
  const serverCount = counts.reduce((sum, count) => sum + count, 0);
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
async function delayAnswers(lan, delays) {
  const stop = await delayDatagrams(lan, lan.clientNs, lan.serverIp, delays);
  return async () => (await stop()).map((datagram) => datagram.index);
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

// For the diagnostics: datagrams the hosts' kernels dropped for full socket buffers.
async function socketDropsText(lan) {
  const [server, client] = [await socketDrops(lan, lan.serverNs), await socketDrops(lan, lan.clientNs)];
  return `socket buffers dropped ${server.received} and ${client.received} received, ${server.sent} and ${client.sent} sent datagrams `
    + '(server and client host, since the suite began)';
}

const engineState = (testPage) => inClientModule(testPage.page, (m) => {
  const engine = m.testEngine;
  // The figures are those of the last statistics tick: the window is the
  // probes between the settled boundaries of its oldest and newest tick.
  const history = engine.statsHistory;
  const longestTick = Math.max(0, ...history.slice(1).map((snapshot, i) => snapshot.timestamp - history[i].timestamp));
  const base = engine.baselineStats.sent;
  return {
    stats: { ...engine.stats }, range: history.length > 1 ? [history[0].sent + base, history.at(-1).sent + base] : null,
    timeout: engine.getAdaptiveTimeout(), interval: engine.baseInterval, longestTick,
  };
});

// The window's loss as the probes' fates tell it, with no loss on the way
// back: among the probes of the engine's window, the share never answered.
function windowTruth({ range: [from, to] }, truth) {
  const probes = truth.probes.filter((probe) => probe.seq >= from && probe.seq < to);
  return (100 * probes.filter((probe) => !truth.answered.has(probe.seq)).length) / probes.length;
}

describeInEachEngine('loss figures when the link stalls', { skip }, (engine) => {
  // A cleanup pass every second, so that one falls in every stretch in which
  // a blackout has the server's side of the connection disconnected.
  const hosts = onLan(engine, { PERIODIC_CLEANUP_INTERVAL_SECS: '1' });

  // A realtime test without limits, as the MAX preset runs it, driven through
  // the page's engine; each phase holds its loss rules for its seconds (with
  // `untilGivenUp`, until the page has given the connection up, and then its
  // seconds), and the window is sampled in those marked `checkWindow`. Sending
  // then stops, and once the last answers are in the test is ended as the page
  // would.
  async function realtimeTest(t, phases, autoInterval = false) {
    const { lan, server, browser } = hosts;
    await freshLoss(lan, {}, {});
    const testPage = await openTestPage(browser, server.url);
    await inClientModule(testPage.page, (m, [interval, size, window, auto]) => {
      m.testEngine.startTest(Infinity, interval, 'both', Infinity, size, auto, 'realtime', window);
    }, [INTERVAL_MS, PROBE_BYTES, WINDOW_S, autoInterval]);
    await testPage.events.waitFor('loss-tracking:ready', 30000);
    // The bytes the browser's SCTP still held for each connection the page gave up.
    await inClientModule(testPage.page, (m) => {
      window.heldBytes = [];
      m.testEngine.on('test:disconnected', () => window.heldBytes.push(m.testEngine.dataChannel.bufferedAmount));
    });

    const samples = [];
    let blackoutMs = 0;
    const blindSamples = [];
    for (const { seconds, c2s, s2c, checkWindow, checkFromS = WINDOW_S + 1.5, untilGivenUp, blind } of phases) {
      await setLoss(lan, c2s, s2c);
      const phaseBegan = Date.now();
      if (untilGivenUp) await testPage.events.waitFor('test:disconnected', 60000);
      const phaseStart = Date.now();
      while (Date.now() < phaseStart + seconds * 1000) {
        await sleep(1000);
        // By default the window must have filled with probes of this phase that have settled.
        if (checkWindow && Date.now() > phaseStart + checkFromS * 1000) samples.push(await engineState(testPage));
        // Past the answer timeout, nothing has come back.
        if (blind && Date.now() > phaseStart + 2000) blindSamples.push((await engineState(testPage)).stats);
      }
      if (c2s.blackout) blackoutMs += Date.now() - phaseBegan;
    }
    await setLoss(lan, {}, {});
    if (testPage.events.of('test:disconnected').length > 0) await testPage.events.waitFor('test:reconnected', 60000);
    await inClientModule(testPage.page, (m) => m.testEngine.stopSendTimer());
    await sleep(2000);
    await inClientModule(testPage.page, (m) => m.testEngine.cleanup());
    const { stats } = await engineState(testPage);
    const lostAt = testPage.events.of('test:disconnected').map((event) => event.sent);
    const truth = await channelTruth(testPage, lostAt);
    const heldBytes = await testPage.page.evaluate(() => window.heldBytes);
    assert.deepEqual(testPage.errors, []);
    await testPage.close();
    const counts = await lossCounts(lan);
    t.diagnostic(`sent ${stats.sent}, page ${stats.c2sLost} and ${stats.s2cLost} lost; nftables dropped `
      + `${counts.c2s.sampled + counts.c2s.whole} probes and ${counts.s2c.sampled + counts.s2c.whole} answers whole `
      + `(${counts.c2s.bundled} and ${counts.s2c.bundled} datagrams of several), ${counts.c2s.other + counts.s2c.other} other `
      + `datagrams; server count ${truth.serverCount}; connection lost after ${lostAt.join(', ') || 'no'} probes, `
      + `${heldBytes.join(', ') || 'no'} bytes held then; blackout ${blackoutMs} ms; ${await socketDropsText(lan)}`);
    // A page held back for half the answer timeout or more takes answers still
    // waiting in its event loop for losses until it reads them: only windows
    // whose statistics ticks kept time are judged.
    const keptPace = (sample) => sample.longestTick < sample.timeout / 2;
    const windows = samples.filter(keptPace)
      .map((sample) => ({ page: sample.stats.c2sLossPercent, truth: windowTruth(sample, truth), interval: sample.interval }));
    t.diagnostic(`window (page/truth % at interval ms): ${windows.map((w) => `${w.page.toFixed(1)}/${w.truth.toFixed(1)}@${w.interval}`).join(' ')}, `
      + `${samples.length - windows.length} of ${samples.length} samples with the page behind`);
    assertSettled(stats, truth);
    // A probe of PROBE_BYTES is a text of 165 to 168 bytes, its number apart.
    const held = [PROBE_BYTES + 18, PROBE_BYTES + 15].map((bytes) => heldBytes.reduce((sum, n) => sum + Math.floor(n / bytes), 0));
    if (blackoutMs > 0) assertWithinBlackoutDrops(stats, counts, { blackoutMs, held });
    else assertEqualsDrops(stats, counts);
    assert.deepEqual(testPage.events.of('test:error'), []);
    for (const { page, truth: share } of windows) assert.ok(Math.abs(page - share) <= 1, `window ${page} % against ${share} %`);
    // While nothing gets through either way, the page cannot tell where its
    // probes are lost: its window charges neither direction, and shows them in its total.
    for (const { c2sLossPercent, s2cLossPercent, currentLoss } of blindSamples) {
      assert.deepEqual({ c2sLossPercent, s2cLossPercent, lost: currentLoss > 0 }, { c2sLossPercent: 0, s2cLossPercent: 0, lost: true });
    }
    return { windows, lostAt, intervals: samples.map((sample) => sample.interval), blindSamples };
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
      // The probes held back by the stall come late, with round trips of up
      // to 2 s: the window goes on over them, from just after the stall, and
      // the automatic interval stays with the link's round trip.
      name: 'a 2 s stall at 10 % client to server, with the automatic interval',
      autoInterval: true,
      phases: [
        { seconds: 6, c2s: { permille: 100 }, s2c: {} },
        { seconds: 2, c2s: { blackout: true }, s2c: { blackout: true } },
        { seconds: WINDOW_S + 5, c2s: { permille: 100 }, s2c: {}, checkWindow: true, checkFromS: 1 },
      ],
    },
    {
      // The browser's SCTP holds most probes back while nothing gets through
      // and sends them afterwards; they are late, not lost. Both ends see the
      // connection disconnected for a while, and it recovers.
      name: 'an 8 s blackout both ways',
      connections: 1,
      phases: [
        { seconds: 4, c2s: {}, s2c: {} },
        { seconds: 8, c2s: { blackout: true }, s2c: { blackout: true }, blind: true },
        { seconds: 8, c2s: {}, s2c: {} },
      ],
    },
    {
      // Long enough for the browser to find the connection failed (some 16 s
      // in Chromium, 25 s in Firefox): the page connects again once the link
      // is back and goes on counting. What its SCTP still held for the old
      // connection is lost, as is every probe handed to it then.
      name: 'a blackout both ways until the page reconnects',
      connections: 2,
      phases: [
        { seconds: 4, c2s: {}, s2c: {} },
        { seconds: 2, c2s: { blackout: true }, s2c: { blackout: true }, untilGivenUp: true },
        { seconds: 8, c2s: {}, s2c: {} },
      ],
    },
  ];
  for (const { name, phases, connections, autoInterval } of REALTIME) {
    test(`realtime, ${name}`, async (t) => {
      const { windows, lostAt, intervals, blindSamples } = await realtimeTest(t, phases, autoInterval);
      if (phases.some((phase) => phase.blind)) assert.ok(blindSamples.length >= 4, `${blindSamples.length} samples in the blackout`);
      // On a link of about 1 ms the automatic interval is its least, whatever the stall did to the round trips.
      if (autoInterval) assert.deepEqual([...new Set(intervals)], [15]);
      if (phases.some((phase) => phase.checkWindow)) assert.ok(windows.length >= 1, 'a window in which the page kept its pace');
      // A connection the page tried while the link was still down failed too.
      if (connections === 1) assert.deepEqual(lostAt, [], 'the connection held');
      if (connections > 1) assert.ok(lostAt.length >= connections - 1, `${lostAt.length} connections lost`);
    });
  }

  // A counted test as the page runs it: 400 probes in 8 s.
  const COUNTED = [
    { name: 'a 5 s blackout that ends 1 s after the last probe', c2s: {}, s2c: {}, blackout: { beforeLastMs: 4000, afterLastMs: 1000 } },
    { name: 'CPU slowed 20 times, 10 % client to server', c2s: { permille: 100 }, s2c: {}, cpuRate: 20 },
  ];
  // Firefox is slowed as a whole (see browser.mjs): at a twentieth of a CPU its
  // own SCTP, starved as well, gives up probes it never puts on the wire (2 of
  // 92 in a run here, with no socket buffer full), which no counter sees.
  const cannotSlow20Times = engine.cannotSlowCpu || (engine.name === 'Firefox' && 'its network is slowed with its page');
  for (const { name, c2s, s2c, blackout, cpuRate } of COUNTED) {
    test(`counted, ${name}`, { skip: cpuRate !== undefined && cannotSlow20Times }, async (t) => {
      const { stats, truth, counts, blackoutMs } = await countedTest(t, { c2s, s2c, blackout, cpuRate });
      if (blackout) assertWithinBlackoutDrops(stats, counts, { blackoutMs });
      else assertEqualsDrops(stats, counts);
      assert.equal(truth.lostBox, String(stats.lost));
    });
  }

  // Answers delayed by more than the interval between probes overtake each
  // other. The server's SCTP gives up an answer once three later ones have
  // been acknowledged, as it may not send it again; the page then counts it
  // lost on the way back. The delayer's record names answers only while each
  // datagram holds one; with Firefox as the peer the server's answers, held
  // so, often go two to a datagram (343 datagrams for 399 answers here).
  const REORDERED = [{ name: 'answers held 30 ± 25 ms', baseMs: 30, spreadMs: 25 }];
  const bundlesProbes = engine.name === 'Firefox' && 'with Firefox the held answers often share a datagram';
  for (const { name, baseMs, spreadMs } of REORDERED) {
    test(`counted, ${name}`, { skip: noDelayer || bundlesProbes }, async (t) => {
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
    await testPage.page.click('#btn-test');
    // Slowed from the start, Firefox (network and all, see browser.mjs) may
    // not have connected within the page's time limit on a busy machine:
    // the slow device is slowed once the page tracks loss.
    if (cpuRate) {
      await testPage.events.waitFor('loss-tracking:ready', 30000);
      await testPage.slowCpu(cpuRate);
    }
    let blackoutMs = 0;
    if (blackout) {
      await testPage.events.waitFor('loss-tracking:ready', 30000);
      await sleep(probes * INTERVAL_MS - blackout.beforeLastMs);
      await setLoss(lan, { blackout: true }, { blackout: true });
      const began = Date.now();
      await testPage.events.waitFor('test:sending-complete', 30000);
      await sleep(blackout.afterLastMs);
      await setLoss(lan, c2s, s2c);
      blackoutMs = Date.now() - began;
    }
    const { stats } = await testPage.events.waitFor('test:completed', 60000);
    const truth = await channelTruth(testPage);
    truth.lostBox = await testPage.page.locator('#svg-stat-lost').textContent();
    assert.deepEqual(testPage.errors, []);
    await testPage.close();
    const counts = await lossCounts(lan);
    t.diagnostic(`sent ${stats.sent}, page ${stats.c2sLost} and ${stats.s2cLost} lost; nftables dropped `
      + `${counts.c2s.sampled + counts.c2s.whole} probes and ${counts.s2c.sampled + counts.s2c.whole} answers whole `
      + `(${counts.c2s.bundled} and ${counts.s2c.bundled} datagrams of several), ${counts.c2s.other + counts.s2c.other} other `
      + `datagrams; server count ${truth.serverCount}; blackout ${blackoutMs} ms; `
      + `completed ${testPage.events.between('test:started', 'test:completed')} ms after the start; ${await socketDropsText(lan)}`);

    assertSettled(stats, truth);
    return { stats, truth, counts, blackoutMs };
  }
});
