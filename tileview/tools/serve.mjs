// A small static file server for loopback use: the browser tests serve the
// page and a published map with it, and the sample run falls back to it
// where python3 is not installed.
//
//   node tools/serve.mjs ROOT [PORT]      (PORT 0 or absent: any free port)
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.svg': 'image/svg+xml',
};

// Starts serving root on 127.0.0.1. Resolves with { url, port, requests,
// close() }; requests lists { method, path, status } in arrival order.
export function startStaticServer({ root, port = 0 }) {
  const base = resolve(root);
  const requests = [];
  const server = createServer(async (req, res) => {
    let path;
    try {
      path = decodeURIComponent(new URL(req.url, 'http://localhost').pathname);
    } catch (e) {
      res.writeHead(400).end();
      return;
    }
    const record = { method: req.method, path, status: 0 };
    requests.push(record);
    const send = (status, body, type) => {
      record.status = status;
      res.writeHead(status, {
        'Content-Type': type || 'text/plain; charset=utf-8',
        'Cache-Control': 'no-store',
      });
      res.end(req.method === 'HEAD' ? undefined : body);
    };
    if (req.method !== 'GET' && req.method !== 'HEAD') return send(405, 'method not allowed');
    let file = normalize(join(base, path));
    if (file !== base && !file.startsWith(base + sep)) return send(403, 'outside the served directory');
    try {
      if ((await stat(file)).isDirectory()) {
        if (!path.endsWith('/')) {
          record.status = 301;
          res.writeHead(301, { Location: path + '/' }).end();
          return;
        }
        file = join(file, 'index.html');
      }
      const body = await readFile(file);
      send(200, body, TYPES[extname(file).toLowerCase()] || 'application/octet-stream');
    } catch (e) {
      send(404, 'not found');
    }
  });
  return new Promise((resolvePromise, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      const actual = server.address().port;
      resolvePromise({
        url: `http://127.0.0.1:${actual}/`,
        port: actual,
        requests,
        close: () => new Promise((done) => {
          server.closeAllConnections?.();
          server.close(() => done());
        }),
      });
    });
  });
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const [root = '.', port = '0'] = process.argv.slice(2);
  const served = await startStaticServer({ root, port: Number(port) });
  console.log(`Serving ${resolve(root)} at ${served.url}`);
}
