// A port on a test host's own loopback, reached from this process: a
// listener here on the same port number, each connection relayed by a tiny
// Node process on the host. Firefox's remote agent listens on loopback only,
// and its driver speaks to it over a socket, not a pipe.
import { spawn } from 'node:child_process';
import net from 'node:net';

const RELAY = `const s = require('net').connect(Number(process.argv[1]), '127.0.0.1');
process.stdin.pipe(s); s.pipe(process.stdout);
s.on('error', () => process.exit(1)); s.on('close', () => process.exit(0));`;

// Resolves with the port, free here, that the host's program is to listen on.
export async function forwardToHost(ns) {
  const relays = new Set();
  const server = net.createServer((socket) => {
    const relay = spawn('ip', ['netns', 'exec', ns, process.execPath, '-e', RELAY, String(server.address().port)],
      { stdio: ['pipe', 'pipe', 'ignore'] });
    relays.add(relay);
    socket.pipe(relay.stdin);
    relay.stdout.pipe(socket);
    socket.on('error', () => relay.kill());
    relay.on('exit', () => {
      relays.delete(relay);
      socket.destroy();
    });
  });
  await new Promise((resolve, reject) => server.once('error', reject).listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    close() {
      for (const relay of relays) relay.kill();
      server.close();
    },
  };
}
