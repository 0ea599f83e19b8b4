// Two test hosts on this machine, as a LAN user would see them: a server host
// running the server harness and a client host running a headless browser,
// network namespaces joined by a veth pair. Their addresses exist only inside
// the namespaces, so nothing reaches the machine's real network.
import { execFile, execFileSync, spawn } from 'node:child_process';
import { access, mkdtemp, rm } from 'node:fs/promises';
import { constants } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { after, before } from 'node:test';

const run = promisify(execFile);
const HARNESS = process.env.TESSALY_HARNESS ?? '';

// Whatever is still up when the process ends, by failure or signal, goes too.
const live = new Set();
function teardownAll() {
  for (const dispose of live) dispose();
  live.clear();
}
process.on('exit', teardownAll);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => {
    teardownAll();
    process.exit(128 + (signal === 'SIGINT' ? 2 : 15));
  });
}

let counter = 0;

// Why these tests cannot run here, or false when they can: the value for
// node:test's `skip`.
export async function lanUnavailable({ nftables = false } = {}) {
  if (!HARNESS) return 'TESSALY_HARNESS does not name the server harness';
  try {
    await access(HARNESS, constants.X_OK);
  } catch {
    return `the server harness ${HARNESS} is missing`;
  }
  if (process.getuid?.() !== 0) return 'network namespaces need root';
  const probe = `tessaly-probe-${process.pid}`;
  try {
    await run('ip', ['netns', 'add', probe]);
  } catch (error) {
    return `network namespaces are unavailable: ${error.stderr?.trim() || error.message}`;
  }
  try {
    if (nftables) await run('ip', ['netns', 'exec', probe, 'nft', 'list', 'ruleset']);
  } catch (error) {
    return `nftables is unavailable: ${error.stderr?.trim() || error.message}`;
  } finally {
    await run('ip', ['netns', 'del', probe]).catch(() => {});
  }
  return false;
}

export class Lan {
  static async create() {
    const n = (process.pid % 200) + counter++;
    const subnet = 10 + (n % 240);
    const lan = new Lan(`tessaly-e2e-srv-${process.pid}-${n}`, `tessaly-e2e-cli-${process.pid}-${n}`,
      `10.199.${subnet}.1`, `10.199.${subnet}.2`);
    live.add(lan.disposeNow);
    const ip = (...args) => run('ip', args);
    await ip('netns', 'add', lan.serverNs);
    await ip('netns', 'add', lan.clientNs);
    await ip('link', 'add', 'veth-srv', 'netns', lan.serverNs, 'type', 'veth', 'peer', 'name', 'veth-cli',
      'netns', lan.clientNs);
    for (const [ns, dev, address] of [[lan.serverNs, 'veth-srv', lan.serverIp], [lan.clientNs, 'veth-cli', lan.clientIp]]) {
      await ip('-n', ns, 'addr', 'add', `${address}/24`, 'dev', dev);
      await ip('-n', ns, 'link', 'set', dev, 'up');
      await ip('-n', ns, 'link', 'set', 'lo', 'up');
    }
    return lan;
  }

  constructor(serverNs, clientNs, serverIp, clientIp) {
    Object.assign(this, { serverNs, clientNs, serverIp, clientIp });
    this.disposeNow = () => {
      for (const ns of [this.serverNs, this.clientNs]) {
        try {
          execFileSync('ip', ['netns', 'del', ns], { stdio: 'ignore' });
        } catch {
          // never created, or already gone
        }
      }
    };
  }

  // Runs a command on one host and returns its standard output.
  async exec(ns, argv, input) {
    if (input === undefined) return (await run('ip', ['netns', 'exec', ns, ...argv])).stdout;
    return new Promise((resolve, reject) => {
      const child = execFile('ip', ['netns', 'exec', ns, ...argv], (error, stdout) => (error ? reject(error) : resolve(stdout)));
      child.stdin.end(input);
    });
  }

  dispose() {
    live.delete(this.disposeNow);
    this.disposeNow();
  }
}

// Probes and answers of 150 bytes cross one to a datagram of 230 to 310 bytes
// (SCTP, DTLS, UDP and IP framing, sometimes with an acknowledgement or a
// FORWARD-TSN bundled): above ICE checks, bare acknowledgements and
// FORWARD-TSNs, below every handshake flight, so only they fall in this
// window. Each further probe (or answer) bundled adds 184 to 196 bytes; a
// datagram filled to the MTU also holds the first part of one more, whose
// rest would follow in the next.
export const PROBE_BYTES = 150;
const [PROBE_LOW, PROBE_HIGH] = [230, 310];
const CHUNK_BYTES = 184;
const BUNDLE_SIZES = [1, 2, 3, 4, 5, 6];
const bundleLengths = (k) => `${PROBE_LOW + CHUNK_BYTES * (k - 1)}-${PROBE_LOW + CHUNK_BYTES * k - 1}`;
export const PROBE_DATAGRAM_LENGTHS = `${PROBE_LOW}-${PROBE_HIGH}`;

// The loss rules on a host for UDP datagrams from `peerIp`: probes (or
// answers) dropped at random, `permille` of a thousand, and with `blackout`
// every datagram dropped, counted by how many probes it holds whole. The named
// counters live as long as the table, so rules changed in the middle of a test
// lose no count.
function lossRules(peerIp, { permille = 0, blackout = false }) {
  const from = `meta l4proto udp ip saddr ${peerIp}`;
  const names = ['sampled', 'passed', 'other', ...BUNDLE_SIZES.map((k) => `bundle${k}`)];
  const stall = blackout
    ? [...BUNDLE_SIZES.map((k) => `${from} meta length ${bundleLengths(k)} counter name "bundle${k}" drop`),
      `${from} counter name "other" drop`]
    : [];
  const probes = `${from} meta length ${PROBE_DATAGRAM_LENGTHS}`;
  return `table ip tessaly_loss {
  ${names.map((name) => `counter ${name} { }`).join('\n  ')}
  chain input { type filter hook input priority 0; policy accept; }
}
flush chain ip tessaly_loss input
table ip tessaly_loss {
  chain input {
    ${stall.join('\n    ')}
    ${probes} numgen random mod 1000 < ${permille} counter name "sampled" drop
    ${probes} counter name "passed" accept
  }
}
`;
}

// Sets the loss rules of each way, as lossRules takes them, on the receiving
// host: nftables drops silently only on input.
export async function setLoss(lan, c2s, s2c) {
  await lan.exec(lan.serverNs, ['nft', '-f', '-'], lossRules(lan.clientIp, c2s));
  await lan.exec(lan.clientNs, ['nft', '-f', '-'], lossRules(lan.serverIp, s2c));
}

// The same with every counter back at zero.
export async function freshLoss(lan, c2s, s2c) {
  for (const ns of [lan.serverNs, lan.clientNs]) {
    await lan.exec(ns, ['nft', 'delete', 'table', 'ip', 'tessaly_loss']).catch(() => {});
  }
  await setLoss(lan, c2s, s2c);
}

// What the rules of one way did since its table was made: `sampled` probes
// dropped at random, `passed` probe datagrams let through, and of a blackout
// the `whole` probes held in the datagrams it dropped, the `bundled` datagrams
// among them that held more than one, and the `other` datagrams.
async function wayCounts(lan, ns) {
  const listing = JSON.parse(await lan.exec(ns, ['nft', '-j', 'list', 'counters', 'table', 'ip', 'tessaly_loss']));
  const packets = Object.fromEntries(listing.nftables.filter((entry) => entry.counter)
    .map(({ counter }) => [counter.name, counter.packets]));
  const bundle = (k) => packets[`bundle${k}`];
  return {
    sampled: packets.sampled,
    passed: packets.passed,
    whole: BUNDLE_SIZES.reduce((sum, k) => sum + k * bundle(k), 0),
    datagrams: BUNDLE_SIZES.reduce((sum, k) => sum + bundle(k), 0),
    bundled: BUNDLE_SIZES.reduce((sum, k) => sum + (k > 1 ? bundle(k) : 0), 0),
    other: packets.other,
  };
}

// The counts of both ways: `c2s` on the server host, `s2c` on the client host.
export async function lossCounts(lan) {
  return { c2s: await wayCounts(lan, lan.serverNs), s2c: await wayCounts(lan, lan.clientNs) };
}

// The UDP datagrams a host's kernel dropped for a full socket buffer since
// the host was made, received and sent: losses no rule counts.
export async function socketDrops(lan, ns) {
  const [names, values] = (await lan.exec(ns, ['cat', '/proc/net/snmp'])).split('\n')
    .filter((line) => line.startsWith('Udp:')).map((line) => line.split(/\s+/).slice(1));
  const field = (name) => Number(values[names.indexOf(name)]);
  return { received: field('RcvbufErrors'), sent: field('SndbufErrors') };
}

const SERVER_KEY_PREFIXES = ['PORT', 'STUN_', 'MAX_', 'ICE_', 'NAT_', 'PLATFORM_', 'OVERALL_', 'STALE_', 'PERIODIC_'];

// One server run on the server host, with its own data directory; `env` adds
// server settings. Resolves once it serves.
export async function startServer(lan, env = {}) {
  const dataDir = await mkdtemp(path.join(tmpdir(), 'tessaly-e2e-data-'));
  const baseEnv = Object.fromEntries(Object.entries(process.env)
    .filter(([key]) => !SERVER_KEY_PREFIXES.some((prefix) => key.startsWith(prefix))));
  const child = spawn('ip', ['netns', 'exec', lan.serverNs, HARNESS, '--data-dir', dataDir, '--port', '0'], {
    env: { ...baseEnv, NO_COLOR: '1', TESSALY_LOG: 'info', ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const kill = () => child.exitCode === null && child.signalCode === null && child.kill('SIGKILL');
  live.add(kill);

  const lines = [];
  let stderr = '';
  const waiters = [];
  let pending = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    pending += chunk;
    const parts = pending.split('\n');
    pending = parts.pop();
    for (const line of parts) {
      lines.push(line);
      for (const waiter of [...waiters]) waiter.check(line);
    }
  });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

  const waitForLine = (predicate, timeoutMs = 20000) => {
    const seen = lines.find(predicate);
    if (seen !== undefined) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const waiter = {
        check(line) {
          if (!predicate(line)) return;
          finish();
          resolve(line);
        },
      };
      const timer = setTimeout(() => {
        finish();
        reject(new Error(`no such harness line within ${timeoutMs} ms; output:\n${lines.join('\n')}\n${stderr}`));
      }, timeoutMs);
      const finish = () => {
        clearTimeout(timer);
        waiters.splice(waiters.indexOf(waiter), 1);
      };
      waiters.push(waiter);
      exited.then(() => {
        if (!waiters.includes(waiter)) return;
        finish();
        reject(new Error(`the harness ended; output:\n${lines.join('\n')}\n${stderr}`));
      });
    });
  };

  const bound = await waitForLine((line) => line.startsWith('bound-port '));
  await waitForLine((line) => line.includes('Starting HTTP/WebRTC server on'));
  const port = Number(bound.split(' ')[1]);
  return {
    port,
    url: `http://${lan.serverIp}:${port}/`,
    lines,
    waitForLine,
    // Closing standard input stops the run; a run that does not end is killed.
    async stop() {
      child.stdin.end();
      const timer = setTimeout(kill, 30000);
      const outcome = await exited;
      clearTimeout(timer);
      live.delete(kill);
      await rm(dataDir, { recursive: true, force: true });
      return { ...outcome, stderr };
    },
  };
}

// A browser of `engine` (one of ENGINES) on the client host; `options` are
// the engine's launch options.
export function launchBrowserOn(lan, engine, options) {
  return engine.launchOn(lan.clientNs, options);
}

// One LAN, one server run with `env` and one browser of `engine` for the suite.
export function onLan(engine, env = {}) {
  const hosts = {};
  before(async () => {
    hosts.lan = await Lan.create();
    hosts.server = await startServer(hosts.lan, env);
    hosts.browser = await launchBrowserOn(hosts.lan, engine);
  });
  after(async () => {
    await hosts.browser?.close();
    await hosts.server?.stop();
    hosts.lan?.dispose();
  });
  return hosts;
}
