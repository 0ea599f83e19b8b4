// Starts a TestEngine against fake WebRTC objects, a fake offer endpoint and
// a fake clock, and records every event it emits with the time of emission.
import { TestEngine } from '../../../client/engine/engine.js';
import { FakeClock } from './fake_clock.js';
import { FakePeerConnection, fakeOfferEndpoint } from './fake_rtc.js';

// The page globals the engine reads: the page's address and the optional
// server and STUN settings.
const PAGE_GLOBALS = ['location', 'SERVER_CONFIG', 'STUN_CONFIG'];

function removePage() {
  for (const name of PAGE_GLOBALS) delete globalThis[name];
}

export function installPage(pageFields = {}) {
  removePage();
  Object.assign(globalThis, { location: { origin: 'http://127.0.0.1:4000' }, ...pageFields });
}

export function setUpFakes({ offerReply } = {}) {
  const clock = new FakeClock().install();
  FakePeerConnection.instances = [];
  const endpoint = fakeOfferEndpoint(offerReply);
  const fetchTimes = [];
  globalThis.fetch = (url, init) => {
    fetchTimes.push(Date.now());
    return endpoint.fetch(url, init);
  };
  globalThis.RTCPeerConnection = FakePeerConnection;
  installPage();
  return { clock, endpoint, fetchTimes };
}

export function tearDownFakes(clock) {
  clock.uninstall();
  delete globalThis.fetch;
  delete globalThis.RTCPeerConnection;
  removePage();
}

export function recordEvents(engine) {
  const log = [];
  const emit = engine.emit.bind(engine);
  engine.emit = (event, data) => {
    log.push({ event, data: data && typeof data === 'object' ? structuredClone(data) : data, at: Date.now() });
    emit(event, data);
  };
  log.named = (name) => log.filter((entry) => entry.event === name);
  return log;
}

// startTest arguments by name, in the engine's order.
export function startArgs({
  count = 100, interval = 10, direction = 'both', duration = null, packetSize = 100,
  autoInterval = false, calculationMode = 'cumulative', realtimeWindow = 10,
} = {}) {
  return [count, interval, direction, duration, packetSize, autoInterval, calculationMode, realtimeWindow];
}

// Starts a test and waits until the answer is applied; the channel is not yet open.
export async function startEngine(clock, options) {
  const engine = new TestEngine();
  const events = recordEvents(engine);
  const started = engine.startTest(...startArgs(options));
  await clock.advance(100);
  await started;
  const pc = FakePeerConnection.instances.at(-1);
  return { engine, events, pc, channel: pc?.channel, startedAt: clock.now };
}

// A server that counts each probe it receives and answers after `rtt` ms (or
// rtt(now) ms, for a round trip that changes).
// dropUp(seq): the probe never reaches the server; dropDown(seq): the answer is lost.
// heldUntil(now): the time until which a probe sent now is held back on its
// way, as a stalled link does; 0 when it goes at once.
export function echoServer(channel, { rtt = 5, dropUp = () => false, dropDown = () => false, heldUntil = () => 0 } = {}) {
  const server = { received: 0 };
  const arrive = (seq) => {
    if (dropUp(seq)) return;
    server.received += 1;
    const sRx = server.received;
    if (dropDown(seq)) return;
    setTimeout(() => {
      if (channel.readyState === 'open') channel.answer(seq, sRx);
    }, typeof rtt === 'function' ? rtt(Date.now()) : rtt);
  };
  const send = channel.send.bind(channel);
  channel.send = (text) => {
    send(text);
    const { seq } = JSON.parse(text);
    const releaseAt = heldUntil(Date.now());
    if (releaseAt > Date.now()) setTimeout(() => arrive(seq), releaseAt - Date.now());
    else arrive(seq);
  };
  return server;
}

// Drops exactly `share` of the probes, spread evenly: seq n is dropped when
// it carries the running count of drops one step higher.
export const evenShare = (share) => (seq) => Math.floor((seq + 1) * share) > Math.floor(seq * share);
