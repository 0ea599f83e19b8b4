import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';

import { TestEngine, getServerUrl } from '../../client/engine/engine.js';
import { jitterText, rttText, shortfallText } from '../../client/stage_math.js';
import { echoServer, evenShare, installPage, setUpFakes, startEngine, tearDownFakes } from './support/engine_harness.js';

let fakes;
beforeEach(() => {
  fakes = setUpFakes();
});
afterEach(() => {
  tearDownFakes(fakes.clock);
});

const MiB = 1024 * 1024;

describe('starting a test', () => {
  test('posts the offer and applies the answer', async () => {
    const { engine, pc, channel } = await startEngine(fakes.clock, { count: 10 });
    const [call] = fakes.endpoint.calls;
    assert.equal(call.url, '/webrtc/offer');
    assert.equal(call.init.method, 'POST');
    assert.deepEqual(call.init.headers, { 'Content-Type': 'application/json' });
    assert.deepEqual(call.body, { sdp: { type: 'offer', sdp: pc.localDescription.sdp } });
    assert.deepEqual(pc.remoteDescription, { type: 'answer', sdp: 'v=0 answer' });
    assert.equal(engine.pcId, 'pc-1');
    assert.deepEqual(pc.config, {
      iceServers: [{ urls: 'stun:127.0.0.1:3478' }],
      iceTransportPolicy: 'all',
      iceCandidatePoolSize: 2,
    });
    assert.equal(channel.label, 'udp-test');
    assert.deepEqual(channel.options, { ordered: false, maxRetransmits: 0 });
  });

  test('announces the test before connecting', async () => {
    const { events } = await startEngine(fakes.clock, { count: 640, interval: 15.625, duration: 10 });
    const [started, firstMetrics] = events;
    assert.equal(started.event, 'test:started');
    assert.deepEqual(started.data, {
      count: 640, interval: 15.625, direction: 'both', duration: 10, packetSize: 100,
      calculationMode: 'cumulative', realtimeWindow: 10,
    });
    assert.equal(firstMetrics.event, 'metrics:update');
    assert.equal(firstMetrics.data.rtt, 0);
    assert.equal(firstMetrics.data.interval, 15.625);
    assert.equal(firstMetrics.data.sent, 0);
  });

  test('waits for gathering to finish, or for a server-reflexive candidate', async () => {
    const { FakePeerConnection } = await import('./support/fake_rtc.js');
    const original = FakePeerConnection.prototype.setLocalDescription;
    FakePeerConnection.prototype.setLocalDescription = async function (description) {
      this.localDescription = description;
      this.iceGatheringState = 'gathering';
    };
    try {
      const engine = new TestEngine();
      engine.startTest(10, 10);
      await fakes.clock.advance(100);
      const pc = FakePeerConnection.instances.at(-1);
      pc.dispatch('icecandidate', { candidate: { candidate: 'candidate:1 1 udp 1 10.0.0.2 5000 typ host' } });
      await fakes.clock.advance(0);
      assert.equal(fakes.endpoint.calls.length, 0, 'a host candidate is not enough');
      pc.dispatch('icecandidate', { candidate: { candidate: 'candidate:2 1 udp 1 1.2.3.4 5000 typ srflx' } });
      await fakes.clock.advance(0);
      assert.equal(fakes.endpoint.calls.length, 1);

      const second = new TestEngine();
      second.startTest(10, 10);
      await fakes.clock.advance(100 + 1999);
      assert.equal(fakes.endpoint.calls.length, 1, 'still gathering');
      await fakes.clock.advance(1);
      assert.equal(fakes.endpoint.calls.length, 2, 'gave up waiting after 2000 ms');
    } finally {
      FakePeerConnection.prototype.setLocalDescription = original;
    }
  });

  test('a second start while a test runs changes nothing', async () => {
    const { engine } = await startEngine(fakes.clock, { count: 10 });
    await engine.startTest(99, 1);
    assert.equal(fakes.endpoint.calls.length, 1);
    assert.equal(engine.testConfig.count, 10);
  });
});

describe('failures that end a test', () => {
  const cases = [
    {
      name: 'server refuses the offer',
      offerReply: () => 429,
      message: 'Failed to start: Server rejected offer: 429',
    },
    {
      name: 'fetch fails',
      offerReply: () => new Error('network down'),
      message: 'Failed to start: network down',
    },
    {
      name: 'no connection within 30 s',
      act: async ({ clock }) => clock.advance(30000),
      message: 'Connection timeout - please check your network and firewall settings',
    },
    { name: 'peer connection fails', act: async ({ pc }) => pc.setConnectionState('failed'), message: 'Connection failed' },
    { name: 'peer connection closes', act: async ({ pc }) => pc.setConnectionState('closed'), message: 'Connection closed' },
    { name: 'channel closes', act: async ({ channel }) => channel.remoteClose(), message: 'Data channel closed' },
    {
      name: 'channel reports an error',
      act: async ({ channel }) => channel.onerror({ error: { message: 'boom' } }),
      message: 'Data channel error: boom',
    },
  ];

  for (const { name, offerReply, act, message } of cases) {
    test(name, async () => {
      if (offerReply) {
        tearDownFakes(fakes.clock);
        fakes = setUpFakes({ offerReply });
      }
      const started = await startEngine(fakes.clock, { count: 100 });
      await act?.({ clock: fakes.clock, ...started });
      const { engine, events, pc } = started;
      assert.deepEqual(events.named('test:error').map((e) => e.data), [{ message }]);
      assert.equal(engine.testRunning, false);
      assert.equal(engine.isCleanedUp, true);
      assert.equal(pc.closed, true);
      assert.equal(engine.pc, null);
    });
  }

  test('a connected peer connection stops the connection timer', async () => {
    const { events, pc, channel } = await startEngine(fakes.clock, { count: 100000, interval: 10 });
    pc.setConnectionState('connected');
    channel.open();
    await fakes.clock.advance(31000);
    assert.deepEqual(events.named('test:error'), []);
  });
});

describe('probes', () => {
  const cases = [
    { packetSize: 30, data: undefined },
    { packetSize: 31, data: 'x' },
    { packetSize: 100, data: 'x'.repeat(70) },
  ];
  for (const { packetSize, data } of cases) {
    test(`size ${packetSize} carries ${data === undefined ? 'no padding' : `${data.length} bytes of padding`}`, async () => {
      const { channel } = await startEngine(fakes.clock, { count: 3, interval: 10, packetSize });
      await fakes.clock.advance(30);
      assert.deepEqual(channel.sent, [], 'nothing goes out before the channel is open');
      channel.open();
      await fakes.clock.advance(20);
      assert.deepEqual(channel.sent.map((probe) => Object.keys(probe)), data === undefined
        ? [['seq', 'timestamp'], ['seq', 'timestamp']]
        : [['seq', 'timestamp', 'data'], ['seq', 'timestamp', 'data']]);
      assert.deepEqual(channel.sent.map((probe) => probe.seq), [0, 1]);
      assert.deepEqual(channel.sent.map((probe) => probe.data), [data, data]);
      assert.equal(channel.sent[1].timestamp - channel.sent[0].timestamp, 10);
    });
  }

  test('a send that throws is dropped and not counted', async () => {
    const { engine, channel } = await startEngine(fakes.clock, { count: 10, interval: 10 });
    channel.open();
    channel.failSends = true;
    await fakes.clock.advance(20);
    channel.failSends = false;
    await fakes.clock.advance(10);
    assert.equal(engine.stats.sent, 1);
    assert.deepEqual(channel.sent.map((probe) => probe.seq), [0]);
  });
});

describe('answers', () => {
  test('are read from text, ArrayBuffer and Blob; anything unreadable is ignored', async () => {
    const { engine, events, channel } = await startEngine(fakes.clock, { count: 10, interval: 10 });
    channel.open();
    await fakes.clock.advance(30);
    const answer = (seq, sRx) => JSON.stringify({ seq, timestamp: 0, s_rx: sRx });
    channel.deliver(answer(0, 1));
    channel.deliver(new TextEncoder().encode(answer(1, 2)).buffer);
    channel.deliver(new Blob([answer(2, 3)]));
    for (const junk of ['not json', '{"seq":', 'null', '42', new Uint8Array([0xff, 0xfe]).buffer, new Blob(['{'])]) {
      channel.deliver(junk);
    }
    await fakes.clock.advance(0);
    assert.equal(engine.stats.received, 3);
    assert.equal(engine.serverRxCount, 3);
    assert.deepEqual(events.named('packet:received').map((e) => e.data), [
      { count: 1, type: 's2c' }, { count: 1, type: 's2c' }, { count: 1, type: 's2c' },
    ]);
  });

  test('a lower server count and a repeated answer change nothing', async () => {
    const { engine, events, channel } = await startEngine(fakes.clock, { count: 10, interval: 10 });
    channel.open();
    await fakes.clock.advance(30);
    channel.answer(2, 3);
    channel.answer(0, 1);
    channel.answer(2, 3);
    channel.answer(99, 5);
    assert.equal(engine.serverRxCount, 5);
    assert.equal(engine.stats.received, 2);
    assert.deepEqual(events.named('packet:sent').map((e) => e.data), [
      { count: 3, type: 'c2s' }, { count: 2, type: 'c2s' },
    ]);
    assert.equal(engine.stats.outOfOrder, 1, 'seq 0 came after seq 2');
  });
});

describe('round trip and jitter', () => {
  test('a round trip runs from the send to the message event, on the fine clock', async () => {
    const { engine, channel } = await startEngine(fakes.clock, { count: 10, interval: 1000 });
    channel.open();
    await fakes.clock.advance(1000.25);
    const sentAt = engine.packets[0].sentAt;
    // The event was made 12.5 ms after the send; its handler ran 30 ms after it.
    await fakes.clock.advance(sentAt + 30 - performance.now());
    channel.answer(0, 1, sentAt + 12.5);
    assert.equal(engine.smoothedRTT, 12.5);
    // A time stamp of another clock, later than now, is not read.
    await fakes.clock.advance(1000);
    const next = engine.packets[1].sentAt;
    await fakes.clock.advance(next + 20 - performance.now());
    channel.answer(1, 2, next + 1e12);
    assert.equal(engine.lastRTT, 20);
  });

  // 50 probes a second over a path whose round trip is uniform in 15 to 25
  // ms: 20 ms on average, and an RFC 3550 jitter that settles about the mean
  // difference of two such round trips, 10/3 ms. The page itself is held
  // `busyMs` in every `periodMs` (a busy main thread, a slow device), so its
  // timers and the answers' handlers run late.
  const busyCases = [
    { name: 'a page that keeps time', busyMs: 0, periodMs: 100, late: false },
    { name: 'a page held now and then', busyMs: 12, periodMs: 110, late: false },
    { name: 'a page busy most of the time', busyMs: 15, periodMs: 23, late: true },
  ];
  for (const { name, busyMs, periodMs, late } of busyCases) {
    test(`round trips of ${name}`, async () => {
      const { engine, events, pc, channel } = await startEngine(fakes.clock, { count: Infinity, interval: 20, duration: Infinity });
      pc.setConnectionState('connected');
      let seed = 7;
      const uniform = () => {
        seed = (seed * 1103515245 + 12345) % 2 ** 31;
        return seed / 2 ** 31;
      };
      echoServer(channel, { rtt: () => 15 + 10 * uniform() });
      if (busyMs > 0) setInterval(() => fakes.clock.freeze(busyMs), periodMs);
      channel.open();
      await fakes.clock.advance(30000);
      const shown = events.named('metrics:update').filter((e) => e.at > events.named('loss-tracking:ready')[0].at + 2000);
      const meanOf = (key) => shown.reduce((sum, e) => sum + e.data[key], 0) / shown.length;
      const stats = shown.at(-1).data;
      const text = `${rttText(meanOf('rtt'), stats.pageLateMs)}, ${jitterText(meanOf('jitter'), stats.pageLateMs)}`;
      if (late) {
        // The page's delay is in every figure; the page says so, and by about how much.
        assert.ok(stats.pageLateMs > 1, text);
        assert.match(text, /^RTT: \d+ms \(device busy, \+\d+ms\), Jitter: [\d.]+ms \(device busy\)$/);
      } else {
        assert.ok(shown.every((e) => e.data.pageLateMs === 0), text);
        assert.ok(Math.abs(meanOf('rtt') - 20) <= 0.5 && Math.abs(meanOf('jitter') - 10 / 3) <= 0.3,
          `${meanOf('rtt')} and ${meanOf('jitter')} ms`);
        assert.doesNotMatch(text, /busy/);
      }
      // The answer timeout follows every round trip, the page's delays included.
      assert.ok(engine.smoothedRTT >= stats.rtt - 3, `${engine.smoothedRTT} ms for the timeout`);
      engine.cleanup();
    });
  }

  const timeoutCases = [
    { name: 'before ten samples', samples: Array(9).fill(10), timeout: 5000 },
    { name: 'a fast steady path stops at the floor', samples: Array(10).fill(10), timeout: 1000 },
    { name: 'a slow steady path', samples: Array(10).fill(1000), timeout: 1000 + 4 * 500 * 0.75 ** 9 },
    { name: 'a very slow path stops at the ceiling', samples: Array(10).fill(4900), timeout: 5000 },
  ];
  for (const { name, samples, timeout } of timeoutCases) {
    test(`adaptive timeout: ${name}`, () => {
      const engine = new TestEngine();
      for (const sample of samples) engine.updateRTT(sample);
      assert.ok(Math.abs(engine.getAdaptiveTimeout() - timeout) < 1e-9, `${engine.getAdaptiveTimeout()} != ${timeout}`);
    });
  }
});

describe('automatic interval', () => {
  const cases = [
    { name: '15.625 ms becomes 50 ms at a smoothed 100 ms', interval: 15.625, adjusted: { oldInterval: 15.625, newInterval: 50, rtt: 100 } },
    { name: 'a change below 20% keeps the interval', interval: 45, adjusted: null },
  ];
  for (const { name, interval, adjusted } of cases) {
    test(name, async () => {
      const { engine, events, channel } = await startEngine(fakes.clock, {
        count: Infinity, interval, duration: Infinity, autoInterval: true,
      });
      echoServer(channel, { rtt: 100 });
      channel.open();
      await fakes.clock.advance(2000);
      assert.deepEqual(events.named('interval:adjusted').map((e) => e.data), adjusted ? [adjusted] : []);
      assert.equal(events.named('loss-tracking:ready').length, 1);
      const finalInterval = adjusted ? adjusted.newInterval : interval;
      assert.equal(engine.baseInterval, finalInterval);
      if (adjusted) {
        const adjustedAt = events.named('interval:adjusted')[0].at;
        const later = channel.sent.filter((probe) => probe.timestamp > adjustedAt);
        assert.ok(later.length > 2);
        assert.ok(later.every((probe, i) => i === 0 || probe.timestamp - later[i - 1].timestamp === 50));
      }
    });
  }
});

describe('cumulative loss', () => {
  // 100 probes every 10 ms, answered after 5 ms. Seqs 20, 30, ... 90 never reach
  // the server; the answers to 15, 25, 35 and 45 are lost on the way back.
  const dropUp = (seq) => seq >= 20 && seq % 10 === 0;
  const dropDown = (seq) => [15, 25, 35, 45].includes(seq);

  test('counts nothing before ten round trips, and treats young probes as in flight', async () => {
    const { events, channel, startedAt } = await startEngine(fakes.clock, { count: 100, interval: 10 });
    echoServer(channel, { rtt: 5, dropUp, dropDown });
    channel.open();
    await fakes.clock.advance(400);

    const readyAt = events.named('loss-tracking:ready')[0].at;
    assert.equal(readyAt, startedAt + 105, 'the tenth answer arrives 5 ms after the tenth probe');
    for (const { data, at } of events.named('metrics:update')) {
      if (at < readyAt) assert.equal(data.lost + data.currentLoss + data.c2sLossPercent + data.s2cLossPercent, 0);
    }

    // At +400 ms: 40 sent, the server confirmed 37, 34 answers came. The six
    // unanswered probes since the baseline are all younger than the timeout.
    const atTick = events.named('metrics:update').filter((e) => e.at === startedAt + 400).at(-1).data;
    assert.equal(atTick.sent, 40);
    assert.equal(atTick.serverRxCount, 37);
    assert.equal(atTick.c2sLost, 0);
    assert.equal(atTick.s2cLost, 3 + Math.round((10 * 3) / 27));
    assert.equal(atTick.currentLoss, (100 * 3) / 30);
  });

  test('charges the warm-up at the measured rates while running and settles every probe at the end', async () => {
    const { events, channel, startedAt } = await startEngine(fakes.clock, { count: 100, interval: 10 });
    echoServer(channel, { rtt: 5, dropUp, dropDown });
    channel.open();
    await fakes.clock.advance(10000);

    assert.deepEqual(events.named('test:sending-complete').map((e) => [e.data, e.at]), [[{ count: 100 }, startedAt + 1000]]);
    // The last tick before the end, since the baseline (10 sent): 90 sent, 82 confirmed, 78 answered.
    const live = events.named('metrics:update').at(-2).data;
    assert.equal(live.c2sLost, 8 + Math.round(10 * (8 / 90)));
    assert.equal(live.s2cLost, 4 + Math.round(10 * (4 / 82)));

    const [completed] = events.named('test:completed');
    assert.equal(completed.at, startedAt + 4000);
    const stats = completed.data;
    // Over the whole test: 100 sent, 92 confirmed, 88 answered.
    assert.deepEqual([stats.sent, stats.received, stats.c2sLost, stats.s2cLost, stats.lost], [100, 88, 8, 4, 12]);
    assert.equal(stats.c2sLossPercent, 8);
    assert.equal(stats.s2cLossPercent, 100 * (4 / 92));
    assert.equal(stats.currentLoss, 12);
    assert.equal(channel.sent.length, 100);
    assert.equal(events.at(-1).event, 'test:completed');
    assert.equal(events.at(-2).event, 'metrics:update');
    assert.equal(events.at(-2).data.lost, 12);
  });
});

describe('final figures', () => {
  // However a test ends, every probe without an answer counts as lost, split
  // by the last server count seen: answers lost at the very end hide the
  // server's count for their probes, which are then charged to client-to-server.
  const cases = [
    {
      name: 'the last answers are lost after the last probe',
      options: { count: 100, interval: 10 },
      server: { rtt: 5, dropUp: (seq) => seq >= 20 && seq % 10 === 0, dropDown: (seq) => [15, 25, 97, 98, 99].includes(seq) },
      end: (clock) => clock.advance(10000),
      // 92 arrived; the answer to 96 carried a count of 89, the last one seen.
      expected: { sent: 100, received: 87, c2sLost: 8 + 3, s2cLost: 2, completedAfter: 4000 },
    },
    {
      name: 'the same in the realtime mode, whose totals count the warm-up too',
      // Answers slower than the interval leave warm-up probes unsettled when counting starts.
      options: { count: 100, interval: 10, calculationMode: 'realtime', realtimeWindow: 1 },
      server: { rtt: 25, dropUp: (seq) => seq >= 20 && seq % 10 === 0, dropDown: (seq) => [15, 25, 97, 98, 99].includes(seq) },
      end: (clock) => clock.advance(10000),
      expected: { sent: 100, received: 87, c2sLost: 8 + 3, s2cLost: 2, completedAfter: 4000 },
    },
    {
      name: 'the fallback ends a sender that fell behind, answers still on their way',
      options: { count: 640, interval: 15.625, duration: 4 },
      server: { rtt: 1000, dropUp: (seq) => seq % 100 === 50, dropDown: (seq) => seq >= 573 },
      end: (clock) => clock.advance(20000),
      // Sending stops at 4 s + 5 s with 576 sent; the grace then takes in the
      // answers of the last second.
      expected: { sent: 576, received: 567, c2sLost: 6 + 3, s2cLost: 0, completedAfter: 12000 },
    },
    {
      name: 'a stop from outside, with no grace left',
      options: { count: 100, interval: 10 },
      server: { rtt: 50, dropUp: (seq) => seq === 20, dropDown: (seq) => seq === 30 },
      end: async (clock, engine) => {
        await clock.advance(505);
        engine.cleanup();
        await clock.advance(1000);
      },
      // 50 sent, 45 of them answered or lost before the stop; the five
      // younger ones never get their answers.
      expected: { sent: 50, received: 43, c2sLost: 1 + 5, s2cLost: 1, completedAfter: null },
    },
  ];
  for (const { name, options, server, end, expected } of cases) {
    test(name, async () => {
      const { engine, events, channel, startedAt } = await startEngine(fakes.clock, options);
      echoServer(channel, server);
      channel.open();
      await end(fakes.clock, engine);

      const completed = events.named('test:completed');
      assert.deepEqual(completed.map((e) => e.at - startedAt), expected.completedAfter === null ? [] : [expected.completedAfter]);
      const stats = engine.stats;
      assert.deepEqual(
        { sent: stats.sent, received: stats.received, c2sLost: stats.c2sLost, s2cLost: stats.s2cLost },
        { sent: expected.sent, received: expected.received, c2sLost: expected.c2sLost, s2cLost: expected.s2cLost });
      assert.equal(stats.sent, stats.received + stats.c2sLost + stats.s2cLost);
      assert.equal(stats.lost, stats.c2sLost + stats.s2cLost);
      // The realtime share is that of its window.
      if (options.calculationMode !== 'realtime') assert.equal(stats.currentLoss, (100 * stats.lost) / stats.sent);
      assert.equal(channel.sent.length, expected.sent, 'nothing is sent once sending has ended');
      if (completed.length > 0) assert.deepEqual(completed[0].data, stats);
    });
  }

  // 10 sent, 8 answered: whatever count a faulty server gave, the two losses
  // still make up the two probes without an answer.
  const counts = [
    { serverRxCount: 12, c2sLost: 0, s2cLost: 2 },
    { serverRxCount: 3, c2sLost: 2, s2cLost: 0 },
  ];
  for (const { serverRxCount, c2sLost, s2cLost } of counts) {
    test(`a server count of ${serverRxCount} is held within what was sent and answered`, () => {
      const engine = new TestEngine();
      Object.assign(engine, { testRunning: true, testConfig: { count: 10, interval: 10, duration: null } });
      engine.answers.serverRxCount = serverRxCount;
      Object.assign(engine.stats, { sent: 10, received: 8 });
      engine.cleanup();
      assert.deepEqual([engine.stats.c2sLost, engine.stats.s2cLost, engine.stats.lost], [c2sLost, s2cLost, 2]);
    });
  }
});

describe('completion', () => {
  const cases = [
    { name: 'grace period after the last probe', duration: 10, sent: 640, completesAfter: 13000, sendingComplete: true },
    {
      name: 'fallback at duration + 5 s, then the grace period', duration: 4, sent: 576, completesAfter: 12000, sendingComplete: false,
      shortfall: { sent: 576, announced: 640, reason: 'time' },
    },
    { name: 'a fallback within the grace period leaves it whole', duration: 6, sent: 640, completesAfter: 13000, sendingComplete: true },
  ];
  for (const { name, duration, sent, completesAfter, sendingComplete, shortfall = null } of cases) {
    test(`640 probes at 15.625 ms: ${name}`, async () => {
      const { events, channel, startedAt } = await startEngine(fakes.clock, { count: 640, interval: 15.625, duration });
      echoServer(channel, { rtt: 5 });
      channel.open();
      await fakes.clock.advance(20000);
      assert.equal(events.named('test:completed').length, 1);
      assert.equal(events.named('test:completed')[0].at, startedAt + completesAfter);
      assert.equal(events.named('test:sending-complete').length, sendingComplete ? 1 : 0);
      assert.equal(channel.sent.length, sent);
      assert.deepEqual(events.named('test:completed')[0].data.shortfall, shortfall);
      const rates = ({ data }) => [data.sentPPS, data.receivedPPS];
      assert.ok(events.named('metrics:update').some((e) => rates(e).join() === '64,64'), 'the rates while sending');
      assert.deepEqual(rates(events.named('test:completed')[0]), [0, 0], 'nothing flows after the test');
      assert.deepEqual(rates(events.named('metrics:update').at(-1)), [0, 0]);
      assert.equal(fakes.clock.pendingCount(), 0, 'clean-up leaves no timer behind');
    });
  }
});

describe('a counted test that ends short of its count', () => {
  // Each test is cut short by the fallback at its duration + 5 s; the page's
  // text names what held the sending back.
  const cases = [
    {
      name: 'a page frozen for 8 s',
      options: { count: 1000, interval: 10, duration: 10 },
      during: async (clock) => {
        await clock.advance(3000);
        clock.freeze(8000);
      },
      shortfall: { sent: 701, announced: 1000, reason: 'paused', pausedSeconds: 7.99 },
      text: 'Sent 701 of 1000: page paused 8.0s',
    },
    {
      // Timers run no faster than 1 ms apart, as in browsers.
      name: 'an interval the device cannot keep',
      options: { count: 20000, interval: 0.25, duration: 5 },
      shortfall: { sent: 10000, announced: 20000, reason: 'rate', perSecond: 1000, askedPerSecond: 4000 },
      text: 'Sent 10000 of 20000: device kept 1000 of 4000 pps',
    },
    {
      name: 'a channel buffer that stays full',
      options: { count: 500, interval: 10, duration: 5 },
      during: async (clock, channel) => {
        await clock.advance(2000);
        channel.bufferedAmount = 16 * MiB;
      },
      shortfall: { sent: 200, announced: 500, reason: 'buffer' },
      text: 'Sent 200 of 500: send buffer full',
    },
    {
      // 100 ms round trips take the automatic interval from 15.625 to 50 ms.
      name: 'an automatic interval that grew',
      options: { count: 640, interval: 15.625, duration: 10, autoInterval: true },
      rtt: 100,
      shortfall: { sent: 310, announced: 640, reason: 'interval', interval: 50 },
      text: 'Sent 310 of 640: interval moved to 50ms',
    },
  ];
  for (const { name, options, during, rtt = 5, shortfall, text } of cases) {
    test(name, async () => {
      const { events, channel } = await startEngine(fakes.clock, options);
      echoServer(channel, { rtt });
      channel.open();
      await during?.(fakes.clock, channel);
      await fakes.clock.advance(30000);
      const [completed] = events.named('test:completed');
      const stats = completed.data;
      assert.deepEqual(stats.shortfall, shortfall);
      assert.equal(shortfallText(stats.shortfall), text);
      // The figures are those of the probes sent.
      assert.equal(stats.sent, shortfall.sent);
      assert.equal(stats.sent, channel.sent.length);
      assert.equal(stats.sent, stats.received + stats.c2sLost + stats.s2cLost);
    });
  }
});

describe('settling after the last probe', () => {
  // 200 probes at 10 ms, answered after 5 ms; sending ends at +2000 ms and the
  // grace period at +5000 ms. From seq 150 on the browser holds the probes back
  // (its channel has data buffered) until `releaseAt`.
  const cases = [
    // Their late answers raise the answer timeout to its 5 s ceiling, which
    // the test then waits for after the last of them.
    { name: 'probes held past the grace are counted once they drain', releaseAt: 7000, completesAfter: 12200, c2sLost: 10 },
    { name: 'a channel that never drains ends 10 s after the grace', releaseAt: Infinity, completesAfter: 15000, c2sLost: 50 },
  ];
  for (const { name, releaseAt, completesAfter, c2sLost } of cases) {
    test(name, async () => {
      const { engine, events, channel, startedAt } = await startEngine(fakes.clock, { count: 200, interval: 10 });
      const held = () => engine.stats.sent > 150 && fakes.clock.now < startedAt + releaseAt;
      const dropUp = (seq) => seq >= 150 && seq % 5 === 0;
      echoServer(channel, { rtt: 5, dropUp, heldUntil: () => (held() ? startedAt + releaseAt : 0) });
      const bufferedUntilRelease = setInterval(() => {
        channel.bufferedAmount = fakes.clock.now < startedAt + releaseAt ? 300 : 0;
      }, 1);
      channel.open();
      await fakes.clock.advance(20000);
      clearInterval(bufferedUntilRelease);

      const [completed] = events.named('test:completed');
      assert.equal(completed.at - startedAt, completesAfter);
      const stats = completed.data;
      assert.deepEqual([stats.sent, stats.received, stats.c2sLost, stats.s2cLost], [200, 200 - c2sLost, c2sLost, 0]);
    });
  }
});

describe('backpressure', () => {
  test('pauses at 16 MiB, queues at most 1000 sends, resumes below 8 MiB with consecutive numbers', async () => {
    const { engine, channel } = await startEngine(fakes.clock, { count: Infinity, interval: 10, duration: Infinity });
    channel.open();
    await fakes.clock.advance(30);
    channel.bufferedAmount = 16 * MiB - 1;
    await fakes.clock.advance(10);
    assert.equal(engine.stats.sent, 4, 'below the threshold sending goes on');

    channel.bufferedAmount = 16 * MiB;
    await fakes.clock.advance(1100 * 10);
    assert.equal(engine.stats.sent, 4);
    assert.equal(engine.sendQueue.length, 1000);

    channel.bufferedAmount = 8 * MiB;
    await fakes.clock.advance(10);
    assert.equal(engine.stats.sent, 4, 'still paused at exactly 8 MiB');
    assert.equal(engine.sendQueue.length, 1000);

    channel.bufferedAmount = 8 * MiB - 1;
    await fakes.clock.advance(10);
    assert.equal(engine.sendQueue.length, 0);
    assert.equal(engine.stats.sent, 4 + 1000 + 1);
    assert.deepEqual(channel.sent.map((probe) => probe.seq), Array.from({ length: 1005 }, (_, i) => i));
  });

  test('a counted test never sends more than its count after a pause', async () => {
    const { engine, channel } = await startEngine(fakes.clock, { count: 5, interval: 10 });
    channel.open();
    await fakes.clock.advance(20);
    channel.bufferedAmount = 16 * MiB;
    await fakes.clock.advance(200);
    channel.bufferedAmount = 0;
    await fakes.clock.advance(1000);
    assert.equal(engine.stats.sent, 5);
    assert.deepEqual(channel.sent.map((probe) => probe.seq), [0, 1, 2, 3, 4]);
  });
});

describe('realtime loss', () => {
  test('reports the window, and lossless seconds leave the totals as they were', async () => {
    // 50 probes a second in a 5 s window. Until +12 s every tenth probe is
    // lost on the way up and every twentieth answer on the way back.
    const { engine, pc, channel, startedAt } = await startEngine(fakes.clock, {
      count: Infinity, interval: 20, duration: Infinity, calculationMode: 'realtime', realtimeWindow: 5,
    });
    pc.setConnectionState('connected');
    const lossy = (seq) => channel.sent[seq].timestamp < startedAt + 12000;
    const dropUp = (seq) => lossy(seq) && seq % 10 === 3;
    const dropDown = (seq) => lossy(seq) && seq % 20 === 7;
    echoServer(channel, { rtt: 5, dropUp, dropDown });
    channel.open();
    await fakes.clock.advance(10000);

    // The window is the probes between the boundaries of its two ends.
    const stats = { ...engine.stats };
    const base = engine.baselineStats.sent;
    const [from, to] = [engine.statsHistory[0].sent + base, engine.statsHistory.at(-1).sent + base];
    const range = channel.sent.slice(from, to).map((probe) => probe.seq);
    const c2s = range.filter(dropUp).length;
    const s2c = range.filter(dropDown).length;
    assert.ok(range.length > 200 && range.length <= 250, `${range.length} probes in the window`);
    assert.deepEqual(
      [stats.windowSent, stats.windowServerRx, stats.windowC2SLost, stats.windowS2CLost, stats.windowLost],
      [range.length, range.length - c2s, c2s, s2c, c2s + s2c]);
    assert.equal(stats.c2sLossPercent, (100 * c2s) / range.length);
    assert.equal(stats.s2cLossPercent, (100 * s2c) / (range.length - c2s));
    assert.equal(stats.currentLoss, (100 * (c2s + s2c)) / range.length);

    await fakes.clock.advance(10000);
    const lossFree = engine.stats;
    assert.deepEqual([lossFree.windowLost, lossFree.currentLoss], [0, 0], 'the lossy seconds left the window');
    const counted = channel.sent.slice(base).map((probe) => probe.seq);
    assert.deepEqual([lossFree.c2sLost, lossFree.s2cLost], [counted.filter(dropUp).length, counted.filter(dropDown).length],
      'the totals stay those of the lossy seconds');
  });
});

describe('realtime loss against a known truth', () => {
  const realtimeUnlimited = { count: Infinity, interval: 20, duration: Infinity, calculationMode: 'realtime', realtimeWindow: 5 };

  // 50 probes a second, answered after 5 ms; the answer timeout settles at 1 s,
  // so about a second's worth of the lost probes is always still in flight.
  for (const share of [0.02, 0.2, 0.4]) {
    test(`the window reads ${100 * share} % at a steady ${100 * share} % client-to-server loss`, async () => {
      const { engine, events, channel } = await startEngine(fakes.clock, realtimeUnlimited);
      const dropUp = evenShare(share);
      const server = echoServer(channel, { rtt: 5, dropUp });
      channel.open();
      await fakes.clock.advance(20000);

      const readyAt = events.named('loss-tracking:ready')[0].at;
      const full = events.named('metrics:update').filter((e) => e.at >= readyAt + 7000).map((e) => e.data);
      assert.ok(full.length > 50);
      for (const stats of full) {
        assert.ok(Math.abs(stats.c2sLossPercent - 100 * share) <= 1, `${stats.c2sLossPercent} % of ${stats.windowSent}`);
        assert.equal(stats.windowS2CLost, 0);
      }
      engine.cleanup();
      const dropped = engine.stats.sent - server.received;
      assert.deepEqual([engine.stats.c2sLost, engine.stats.s2cLost], [dropped, 0]);
    });
  }

  // The answer timeout moves with the round-trip time's variance: on a busy
  // machine a few slow answers take it from 1 s to 5 s and back within one
  // window. Here it follows a schedule, 2.5 s a step, so that every window
  // starts under one timeout and ends under another. The truth is that of the
  // probes' fates, both ends settled by the newest tick's timeout: the
  // answered probes sent in the window and the lost ones whose timeout ran
  // out in it.
  for (const share of [0.02, 0.4]) {
    test(`the window reads ${100 * share} % while the answer timeout grows and shrinks`, async () => {
      const { engine, pc, channel, startedAt } = await startEngine(fakes.clock, { ...realtimeUnlimited, interval: 5 });
      const timeouts = [1000, 5000, 1000, 2750, 5000, 1500];
      const timeoutAt = (time) => timeouts[Math.floor((time - startedAt) / 2500) % timeouts.length];
      engine.figures.getAdaptiveTimeout = () => timeoutAt(Date.now());
      const dropUp = evenShare(share);
      echoServer(channel, { rtt: 5, dropUp });
      pc.setConnectionState('connected');
      channel.open();
      const truthOver = (windowStart, now, timeout) => {
        const within = (time) => time > windowStart && time <= now;
        const lost = channel.sent.filter((probe) => dropUp(probe.seq) && within(probe.timestamp + timeout)).length;
        const answered = channel.sent.filter((probe) => !dropUp(probe.seq) && within(probe.timestamp)).length;
        return (100 * lost) / (lost + answered);
      };

      const changes = { grew: 0, shrank: 0 };
      const misses = [];
      const check = (what, windowStart, now, timeout) => {
        const [page, truth] = [engine.stats.c2sLossPercent, truthOver(windowStart, now, timeout)];
        if (Math.abs(page - truth) > 1) misses.push(`${what}: ${page.toFixed(1)} % against ${truth.toFixed(1)} %`);
      };
      await fakes.clock.advance(11000);
      while (fakes.clock.now < startedAt + 30000) {
        await fakes.clock.advance(200);
        const [oldest, newest] = [engine.statsHistory[0], engine.statsHistory.at(-1)];
        const [before, after] = [timeoutAt(oldest.timestamp), timeoutAt(newest.timestamp)];
        if (after > before) changes.grew += 1;
        if (after < before) changes.shrank += 1;
        check(`${before} ms to ${after} ms at +${newest.timestamp - startedAt}`, oldest.timestamp, newest.timestamp, after);
      }
      assert.ok(changes.grew > 10 && changes.shrank > 10, JSON.stringify(changes));
      // Once the test is over nothing is in flight: the last window settles
      // every probe in it at both ends.
      const windowStart = engine.statsHistory[0].timestamp;
      engine.cleanup();
      check('the last window', windowStart, fakes.clock.now, 0);
      assert.deepEqual(misses, []);
    });
  }

  test('a stall charges the probes it holds back only until they arrive', async () => {
    // Every tenth probe is lost; from +4 s to +12 s the link holds every probe
    // back and then delivers them all at once, as a Wi-Fi drop-out does.
    const { engine, events, channel, startedAt } = await startEngine(fakes.clock, realtimeUnlimited);
    const stalled = (now) => now >= startedAt + 4000 && now < startedAt + 12000;
    const server = echoServer(channel, {
      rtt: 5, dropUp: (seq) => seq % 10 === 9, heldUntil: (now) => (stalled(now) ? startedAt + 12000 : 0),
    });
    channel.open();
    await fakes.clock.advance(14000);

    // While the link holds every probe no answer comes, and the page cannot
    // tell where the missing probes are: the window's total shows them all
    // missing, and neither direction is charged more than the losses that
    // an answer to a later probe told before, since loss counting began.
    const metrics = events.named('metrics:update');
    const duringStall = metrics.filter((e) => e.at === startedAt + 11800).at(-1).data;
    const beforeStall = channel.sent.filter((probe) => probe.timestamp < startedAt + 4000 && probe.seq >= engine.baselineStats.sent);
    const lastAnswered = beforeStall.filter((probe) => probe.seq % 10 !== 9).at(-1).seq;
    const lostBeforeStall = beforeStall.filter((probe) => probe.seq % 10 === 9 && probe.seq < lastAnswered).length;
    assert.deepEqual([duringStall.c2sLost, duringStall.s2cLost], [lostBeforeStall, 0]);
    assert.deepEqual([duringStall.currentLoss, duringStall.c2sLossPercent, duringStall.s2cLossPercent], [100, 0, 0]);
    // Once the held probes have arrived, what is charged lies between the
    // losses old enough to be sure of and all losses so far: never the probes
    // that only came late.
    for (let i = 0; i < 6; i += 1) {
      await fakes.clock.advance(1000);
      const now = fakes.clock.now;
      const lostBefore = (age) => channel.sent.filter((probe) => probe.seq % 10 === 9 && probe.timestamp < now - age).length;
      const { c2sLost, s2cLost } = engine.stats;
      assert.ok(c2sLost >= lostBefore(engine.BOOTSTRAP_TIMEOUT + 200) && c2sLost <= lostBefore(0), `${c2sLost} at ${now - startedAt}`);
      assert.equal(s2cLost, 0);
    }
    engine.cleanup();
    const stats = engine.stats;
    assert.deepEqual([stats.c2sLost, stats.s2cLost, stats.received], [stats.sent - server.received, 0, server.received]);
  });
});

describe('the realtime window through interval changes and stalls', () => {
  test('reads the steady loss while the automatic interval follows the round trip, and a stall moves neither', async () => {
    // 10 % of the probes are lost on the way up. The round trip is 40 ms, then
    // 200 ms from +15 s to +30 s; from +36 s to +38 s the link holds every
    // probe back, so that their round trips reach 2 s, and then lets them go
    // in the order they were sent, as the sender's SCTP does.
    const { events, pc, channel, startedAt } = await startEngine(fakes.clock, {
      count: Infinity, interval: 15.625, duration: Infinity, autoInterval: true, calculationMode: 'realtime', realtimeWindow: 10,
    });
    pc.setConnectionState('connected');
    const since = (now) => now - startedAt;
    const rtt = (now) => (since(now) >= 15000 && since(now) < 30000 ? 200 : 40);
    const stalled = (now) => since(now) >= 36000 && since(now) <= 38000;
    const dropUp = evenShare(0.1);
    echoServer(channel, { rtt, dropUp, heldUntil: (now) => (stalled(now) ? startedAt + 38001 : 0) });
    channel.open();
    await fakes.clock.advance(55000);

    assert.deepEqual(events.named('interval:adjusted').map((e) => e.data.newInterval), [20, 100, 20],
      'the interval follows the round trips of the window, not those of the stall');
    const readyAt = events.named('loss-tracking:ready')[0].at;
    const misses = events.named('metrics:update').filter((e) => e.at >= readyAt + 10000)
      .filter(({ data }) => Math.abs(data.c2sLossPercent - 10) > 1 || data.s2cLossPercent !== 0)
      .map(({ at, data }) => `+${since(at)}: ${data.c2sLossPercent.toFixed(1)} % of ${data.windowSent}`);
    assert.deepEqual(misses, []);
  });
});

describe('reconnection of a realtime unlimited test', () => {
  const realtimeUnlimited = { count: Infinity, interval: 50, duration: Infinity, calculationMode: 'realtime' };

  test('attempts after 1, 2, 4, 8, 16 and then 30 s, and gives up after ten', async () => {
    tearDownFakes(fakes.clock);
    fakes = setUpFakes({ offerReply: (call) => (call === 1 ? 200 : new Error('offline')) });
    const { events, channel, pc } = await startEngine(fakes.clock, realtimeUnlimited);
    pc.setConnectionState('connected');
    channel.open();
    await fakes.clock.advance(500);
    const lostAt = fakes.clock.now;
    channel.remoteClose();
    pc.setConnectionState('failed');
    await fakes.clock.advance(200000);

    assert.equal(events.named('test:disconnected').length, 1);
    assert.deepEqual(Object.keys(events.named('test:disconnected')[0].data), ['sent', 'lost']);
    const attemptTimes = fakes.fetchTimes.slice(1).map((t) => (t - lostAt) / 1000);
    assert.deepEqual(attemptTimes, [1, 3, 7, 15, 31, 61, 91, 121, 151, 181]);
    assert.deepEqual(events.named('test:error').map((e) => e.data), [
      { message: 'Connection lost. Failed to reconnect after 10 attempts.' },
    ]);
    assert.equal(events.named('test:error')[0].at, lostAt + 181000);
  });

  test('a successful attempt carries the counts over and goes on numbering', async () => {
    tearDownFakes(fakes.clock);
    fakes = setUpFakes({ offerReply: (call) => (call === 2 ? new Error('offline') : 200) });
    const { engine, events, channel, pc } = await startEngine(fakes.clock, realtimeUnlimited);
    const server = echoServer(channel, { rtt: 5, dropUp: (seq) => seq % 10 === 9 });
    pc.setConnectionState('connected');
    channel.open();
    await fakes.clock.advance(10000);
    const before = { ...engine.stats };
    assert.ok(before.c2sLost > 0);
    channel.remoteClose();
    await fakes.clock.advance(1000 + 2000);

    // The statistics tick goes on while disconnected, so the probes that were
    // in flight at the break count as lost by now.
    const [reconnected] = events.named('test:reconnected');
    const { sent, lost, c2sLost, s2cLost } = engine.stats;
    assert.deepEqual(reconnected.data, { sent, lost, c2sLost, s2cLost });
    assert.equal(sent, before.sent);
    assert.ok(c2sLost >= before.c2sLost);
    // Nothing more comes on the closed channel: every probe sent on it and not
    // answered is lost, split by the server's last count.
    assert.deepEqual([c2sLost, s2cLost], [sent - server.received, 0]);
    assert.equal(events.named('loss-tracking:ready').length, 2, 'ready again: ten round trips were already measured');
    assert.equal(engine.stats.received, before.received, 'answers already received stay counted');
    assert.equal(sent, engine.stats.received + c2sLost + s2cLost);
    assert.equal(engine.serverRxCount, 0);

    const { FakePeerConnection } = await import('./support/fake_rtc.js');
    const fresh = FakePeerConnection.instances.at(-1);
    assert.notEqual(fresh, pc);
    assert.equal(pc.closed, true);
    fresh.channel.open();
    await fakes.clock.advance(100);
    assert.equal(fresh.channel.sent[0].seq, before.sent);
    assert.equal(engine.testRunning, true);
    assert.deepEqual(events.named('test:error'), []);
    engine.cleanup();
  });
});

describe('addresses', () => {
  const stunCases = [
    { name: 'STUN switched off', page: { STUN_CONFIG: { enabled: false } }, iceServers: [] },
    { name: 'STUN URL given', page: { STUN_CONFIG: { url: 'stun:example.test:1234' } }, iceServers: [{ urls: 'stun:example.test:1234' }] },
    { name: 'the page host', page: { location: { origin: 'http://192.168.1.5:4000' } }, iceServers: [{ urls: 'stun:192.168.1.5:3478' }] },
    {
      name: 'the base URL host',
      page: { SERVER_CONFIG: { baseUrl: 'https://tests.example:8443/' } },
      iceServers: [{ urls: 'stun:tests.example:3478' }],
    },
    { name: 'an address that cannot be parsed', page: { location: { origin: 'null' } }, iceServers: [{ urls: 'stun:stun.l.google.com:19302' }] },
  ];
  for (const { name, page, iceServers } of stunCases) {
    test(`STUN server: ${name}`, async () => {
      installPage(page);
      const { pc, engine } = await startEngine(fakes.clock, { count: 10 });
      assert.deepEqual(pc.config.iceServers, iceServers);
      engine.cleanup();
    });
  }

  const urlCases = [
    { baseUrl: undefined, url: '/webrtc/offer' },
    { baseUrl: '', url: '/webrtc/offer' },
    { baseUrl: 'http://10.0.0.5:4000', url: 'http://10.0.0.5:4000/webrtc/offer' },
    { baseUrl: 'http://10.0.0.5:4000/', url: 'http://10.0.0.5:4000/webrtc/offer' },
    { baseUrl: 'http://10.0.0.5:4000//', url: 'http://10.0.0.5:4000//webrtc/offer' },
  ];
  for (const { baseUrl, url } of urlCases) {
    test(`server URL with base ${JSON.stringify(baseUrl)}`, () => {
      installPage(baseUrl === undefined ? {} : { SERVER_CONFIG: { baseUrl } });
      assert.equal(getServerUrl('/webrtc/offer'), url);
    });
  }
});
