// The delayer (tests/support/nfqueue_delayer.c) on one host: it holds each
// probe or answer that arrives there from `peerIp` for baseMs ± spreadMs, and
// its log says what it did with each.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';

import { PROBE_DATAGRAM_LENGTHS } from './lan.mjs';

export const DELAYER = process.env.TESSALY_DELAYER ?? '';

// Resolves to a function that lets the rest through and returns, in the order
// of release, each datagram's arrival number and the time it was held (ms).
export async function delayDatagrams(lan, ns, peerIp, { baseMs, spreadMs, seed = 7 }) {
  const child = spawn('ip', ['netns', 'exec', ns, DELAYER, '0', String(baseMs), String(spreadMs), String(seed)],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const released = [];
  const lines = createInterface({ input: child.stdout });
  await new Promise((resolve, reject) => {
    lines.on('line', (line) => {
      if (line === 'ready') {
        resolve();
        return;
      }
      const [, index, delayUs] = line.split(' ');
      released.push({ index: Number(index), heldMs: Number(delayUs) / 1000 });
    });
    child.once('exit', (code) => reject(new Error(`the delayer ended with ${code} before it was ready`)));
  });
  const rule = ['INPUT', '-p', 'udp', '-s', peerIp, '-m', 'length', '--length', PROBE_DATAGRAM_LENGTHS.replace('-', ':'),
    '-j', 'NFQUEUE', '--queue-num', '0', '--queue-bypass'];
  await lan.exec(ns, ['iptables-legacy', '-I', ...rule]);
  return async () => {
    await lan.exec(ns, ['iptables-legacy', '-D', ...rule]);
    child.kill('SIGTERM');
    await once(child, 'exit');
    return released;
  };
}
