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
