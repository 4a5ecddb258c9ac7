// HTTP/2 client for the proxy's tests (prior knowledge, no TLS), using Node's http2 module.
// Usage: node h2_client.js PROXY_PORT ORIGIN_PORT
// Runs every scenario below on one connection and prints one line per scenario: its name, a
// blank and its result as JSON.
'use strict';
const http2 = require('http2');

const [proxyPort, originPort] = process.argv.slice(2).map(Number);
const origin = `127.0.0.1:${originPort}`;
const session = http2.connect(`http://127.0.0.1:${proxyPort}`);
session.on('error', (e) => { console.log(JSON.stringify({ sessionError: String(e) })); process.exit(1); });
setTimeout(() => { console.log(JSON.stringify({ timeout: true })); process.exit(2); }, 15000).unref();

function request(headers, body) {
  return new Promise((resolve) => {
    const stream = session.request(headers, { endStream: body === undefined });
    const result = { headers: null, body: '', interim: [] };
    stream.on('headers', (h) => result.interim.push(h[':status']));
    stream.on('response', (h) => { result.headers = h; });
    stream.setEncoding('latin1');
    stream.on('data', (d) => { result.body += d; });
    stream.on('end', () => resolve(result));
    stream.on('error', (e) => { result.error = String(e); resolve(result); });
    stream.on('close', () => resolve(result));
    if (body !== undefined) stream.end(body);
  });
}

// A request whose stream the client leaves open, as every CONNECT and an unfinished upload do:
// the answer must still arrive before the proxy ends the stream.
function openRequest(headers, firstChunk) {
  return new Promise((resolve) => {
    const stream = session.request(headers, { endStream: false });
    const result = { headers: null, body: '' };
    stream.on('response', (h) => { result.headers = h; });
    stream.setEncoding('latin1');
    stream.on('data', (d) => { result.body += d; });
    stream.on('error', (e) => { result.error = String(e); resolve(result); });
    stream.on('close', () => resolve(result));
    if (firstChunk !== undefined) stream.write(firstChunk);
  });
}

async function tunnel() {
  // A CONNECT stream to the origin; while it is open, a plain request on another stream.
  const stream = session.request({ ':method': 'CONNECT', ':authority': origin });
  const result = { status: 0, data: '' };
  stream.setEncoding('latin1');
  stream.on('data', (d) => { result.data += d; });
  await new Promise((resolve) => stream.on('response', (h) => { result.status = h[':status']; resolve(); }));
  const plain = await request({ ':method': 'GET', ':scheme': 'http', ':authority': origin,
                                ':path': '/while-tunnel' });
  result.otherStream = plain.headers && plain.headers[':status'];
  stream.end(`GET /through-h2-tunnel HTTP/1.1\r\nHost: ${origin}\r\nConnection: close\r\n\r\n`);
  await new Promise((resolve) => { stream.on('end', resolve); stream.on('error', resolve); });
  return result;
}

// A CONNECT to a target that never reads: the client's writes must stall once the proxy's
// windows are full, instead of the proxy buffering everything.
async function stall() {
  const net = require('net');
  const server = net.createServer((socket) => socket.pause());
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const stream = session.request({ ':method': 'CONNECT',
                                   ':authority': `127.0.0.1:${server.address().port}` });
  await new Promise((resolve) => stream.on('response', resolve));
  const chunk = Buffer.alloc(64 * 1024, 120);
  let accepted = 0;
  const deadline = Date.now() + 3000;
  while (Date.now() < deadline && accepted < 512 * 1024 * 1024) {
    if (!stream.write(chunk)) {
      const drained = await Promise.race([
        new Promise((resolve) => stream.once('drain', () => resolve(true))),
        new Promise((resolve) => setTimeout(() => resolve(false), 1500))]);
      if (!drained) break;
    }
    accepted += chunk.length;
  }
  stream.destroy();
  server.close();
  return { accepted };
}

(async () => {
  if (process.argv[4] === 'stall') {
    console.log(JSON.stringify(await stall()));
    session.destroy();
    return;
  }
  const out = {};
  out.tunnel = await tunnel();
  out.get = await request({ ':method': 'GET', ':scheme': 'http', ':authority': origin,
                            ':path': '/h2-get?x=1', 'x-keep': 'k', 'connection-like': 'c',
                            cookie: ['a=1', 'b=2'] });
  out.post = await request({ ':method': 'POST', ':scheme': 'http', ':authority': origin,
                             ':path': '/h2-post' }, 'h2-body-data');
  out.head = await request({ ':method': 'HEAD', ':scheme': 'http', ':authority': origin,
                             ':path': '/big?n=777' });
  out.denied = await request({ ':method': 'CONNECT', ':authority': '127.0.0.2:443' });
  out.deniedOpen = await openRequest({ ':method': 'CONNECT', ':authority': '127.0.0.2:443' });
  out.deniedUpload = await openRequest({ ':method': 'POST', ':scheme': 'http',
                                         ':authority': '127.0.0.2', ':path': '/' }, 'part');
  out.https = await request({ ':method': 'GET', ':scheme': 'https', ':authority': origin,
                              ':path': '/' });
  out.slow = await request({ ':method': 'GET', ':scheme': 'http', ':authority': origin,
                             ':path': '/slow' });
  out.badPort = await request({ ':method': 'CONNECT', ':authority': '127.0.0.1:99999' });
  for (const [name, result] of Object.entries(out)) console.log(`${name} ${JSON.stringify(result)}`);
  session.close();
})();
