// Stages the browser test client as the server would serve it and serves it
// from 127.0.0.1, with the same single-page fallback to index.html; stages the
// controller page as the desktop window shows it.
import { build } from 'esbuild';
import { cp, mkdtemp, readFile, rm, stat } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

const MIME = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.ttf': 'font/ttf',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.svg': 'image/svg+xml',
  '.webmanifest': 'application/manifest+json',
};

const exists = (file) => stat(file).then(() => true, () => false);

const bundle = (entry, outfile, { minify = false, define } = {}) =>
  build({ entryPoints: [path.join(repo, entry)], outfile, bundle: true, format: 'esm', minify, define, logLevel: 'silent' });

// The build's staged dist/ when TESSALY_DIST names it; otherwise dist/ plus
// our own bundles and minified style sheet in a temporary directory. With
// `productSite`, a copy with our own bundles, made as a build that sets that
// address would make them (of the build's staged tree, fonts and all, when
// there is one).
export async function stageClient({ productSite } = {}) {
  const built = process.env.TESSALY_DIST;
  if (built && productSite === undefined) return { dir: built, dispose: async () => {} };
  const define = productSite === undefined ? {} : { TESSALY_PRODUCT_SITE_URL: JSON.stringify(productSite) };
  const dir = await mkdtemp(path.join(tmpdir(), 'tessaly-client-'));
  await cp(built ?? path.join(repo, 'dist'), dir, { recursive: true });
  await bundle('client/main.js', path.join(dir, 'main.js'), { define });
  await bundle('client/main.js', path.join(dir, 'bundle.min.js'), { minify: true, define });
  if (!built) {
    await build({
      entryPoints: [path.join(repo, 'client/styles.css')],
      outfile: path.join(dir, 'styles.min.css'),
      minify: true,
      logLevel: 'silent',
    });
  }
  return { dir, dispose: () => rm(dir, { recursive: true, force: true }) };
}

// The build's staged controller page when TESSALY_CONTROLLER names it;
// otherwise src-controller/ with our own bundle in a temporary directory.
export async function stageController() {
  if (process.env.TESSALY_CONTROLLER) return { dir: process.env.TESSALY_CONTROLLER, dispose: async () => {} };
  const dir = await mkdtemp(path.join(tmpdir(), 'tessaly-controller-'));
  await cp(path.join(repo, 'src-controller'), dir, { recursive: true });
  await bundle('src-controller/main.js', path.join(dir, 'main.js'));
  return { dir, dispose: () => rm(dir, { recursive: true, force: true }) };
}

// `routes` maps "METHOD /path" to a handler (req, res, body) for fake server endpoints.
export async function serveClient(dir, routes = {}) {
  const server = createServer(async (req, res) => {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const urlPath = new URL(req.url, 'http://localhost').pathname;
    const route = routes[`${req.method} ${urlPath}`];
    if (route) {
      await route(req, res, Buffer.concat(chunks).toString('utf8'));
      return;
    }
    let name = urlPath.replace(/^\/+/, '');
    let file = path.join(dir, name);
    const isFile = name !== '' && file.startsWith(dir) && (await exists(file)) && (await stat(file)).isFile();
    if (!isFile) {
      if (name !== '' && name.includes('.')) {
        res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' }).end('404 Not Found');
        return;
      }
      name = 'index.html';
      file = path.join(dir, name);
    }
    res.writeHead(200, { 'Content-Type': MIME[path.extname(name)] ?? 'application/octet-stream' });
    res.end(await readFile(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
