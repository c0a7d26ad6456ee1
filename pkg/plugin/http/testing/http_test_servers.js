// Local servers for the endpoint client's tests, all on 127.0.0.1 with ports picked by the
// system:
//
//   tls        HTTP/2 and HTTP/1.1 over TLS (ALPN picks), certificate from the test CA
//   untrusted  HTTP/1.1 over TLS, certificate from a CA nobody trusts
//   silent     accepts TCP connections and never says a word (a stalled TLS handshake)
//   proxy      an HTTP proxy: forwards absolute-form requests and tunnels CONNECT
//   socks      a SOCKS5 proxy without authentication
//   tlsProxy   the HTTP proxy again, reached over TLS (an https proxy URL)
//
// Every proxy sends every host to 127.0.0.1 at the port asked for, so made-up names such as
// "db.test" reach the local servers; that is also how a test knows a request went through a
// proxy: the name resolves nowhere else. Each proxy notes what it carried; a request to the
// proxy port with path "/log" answers those notes as JSON and clears them.
//
// TLS handlers: "/echo..." answers JSON describing the request (method, url, httpVersion,
// alpn, servername, headers as [name, value] pairs in order, body); "/redirect?code=C&to=URL"
// answers status C with Location URL; "/sized?headers=H&body=B" answers about H bytes of
// header lines and a body of B bytes.
//
//   node http_test_servers.js CERT_DIR
//
// CERT_DIR holds ca.pem, server.pem, server-key.pem, untrusted.pem, untrusted-key.pem. Prints
// one JSON line of ports, then serves until stdin closes.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const http2 = require('http2');
const https = require('https');
const net = require('net');
const path = require('path');

const dir = process.argv[2];
const read = (name) => fs.readFileSync(path.join(dir, name));
const log = [];

function describe(req, body) {
  const headers = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) {
    headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  }
  const socket = req.stream ? req.stream.session.socket : req.socket;
  return JSON.stringify({
    method: req.method,
    url: req.url,
    httpVersion: req.httpVersion,
    alpn: socket.alpnProtocol || '',
    servername: socket.servername || '',
    headers,
    body,
  });
}

function handle(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const url = new URL(req.url, 'https://x');
    if (url.pathname === '/sized') {
      // About HEADERS bytes of header lines (names, values, ": " and line ends, as a client
      // decodes them), values random so that compression cannot shrink them, then BODY bytes.
      let left = Number(url.searchParams.get('headers'));
      for (let i = 0; left > 0; ++i) {
        const name = 'x-filler-' + i;
        const size = Math.max(1, Math.min(1000, left - name.length - 4));
        res.setHeader(name, crypto.randomBytes(size).toString('base64').slice(0, size));
        left -= name.length + 4 + size;
      }
      res.writeHead(200, {'Content-Type': 'text/plain'});
      res.end('b'.repeat(Number(url.searchParams.get('body'))));
      return;
    }
    if (url.pathname === '/redirect') {
      res.writeHead(Number(url.searchParams.get('code')), {Location: url.searchParams.get('to')});
      res.end('moved');
      return;
    }
    res.writeHead(200, {'Content-Type': 'application/json'});
    res.end(describe(req, Buffer.concat(chunks).toString('utf8')));
  });
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

// "host:port" or "[v6]:port" -> port; every host goes to 127.0.0.1.
function portOf(target) {
  return Number(target.slice(target.lastIndexOf(':') + 1));
}

const tls = http2.createSecureServer(
    {key: read('server-key.pem'), cert: read('server.pem'), allowHTTP1: true}, handle);
const untrusted = https.createServer({key: read('untrusted-key.pem'), cert: read('untrusted.pem')}, handle);
const silent = net.createServer((socket) => socket.on('error', () => {}));

// The HTTP proxy's two jobs, on a plain or a TLS server.
function proxyOn(server, kind) {
  server.on('request', (req, res) => {
    if (req.url === '/log') {
      res.writeHead(200, {'Content-Type': 'application/json'});
      res.end(JSON.stringify(log.splice(0)));
      return;
    }
    const target = new URL(req.url);
    log.push({kind: kind + 'forward', host: target.host});
    const headers = [];
    for (let i = 0; i < req.rawHeaders.length; i += 2) {
      headers.push(req.rawHeaders[i], req.rawHeaders[i + 1]);
    }
    const upstream = http.request(
        {host: '127.0.0.1', port: Number(target.port || 80), method: req.method,
         path: target.pathname + target.search, headers, setHost: false},
        (answer) => {
          res.writeHead(answer.statusCode, answer.rawHeaders);
          answer.pipe(res);
        });
    upstream.on('error', () => res.destroy());
    req.pipe(upstream);
  });
  server.on('connect', (req, client, head) => {
    log.push({kind: kind + 'connect', host: req.url});
    const upstream = net.connect(portOf(req.url), '127.0.0.1', () => {
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      upstream.write(head);
      upstream.pipe(client);
      client.pipe(upstream);
    });
    upstream.on('error', () => client.destroy());
    client.on('error', () => upstream.destroy());
  });
  return server;
}

const proxy = proxyOn(http.createServer(), '');
// The same over TLS, with the server certificate: its "forward" and "connect" entries are
// noted as "tls-forward" and "tls-connect".
const tlsProxy =
    proxyOn(https.createServer({key: read('server-key.pem'), cert: read('server.pem')}), 'tls-');

// SOCKS5 (RFC 1928), no authentication, CONNECT only.
const socks = net.createServer((client) => {
  client.on('error', () => {});
  let buffer = Buffer.alloc(0);
  let stage = 'greeting';
  const onData = (data) => {
    buffer = Buffer.concat([buffer, data]);
    if (stage === 'greeting') {
      if (buffer.length < 2 || buffer.length < 2 + buffer[1]) return;
      buffer = buffer.subarray(2 + buffer[1]);
      client.write(Buffer.from([5, 0]));
      stage = 'request';
    }
    if (stage !== 'request' || buffer.length < 5) return;
    let host;
    let end;
    if (buffer[3] === 1) {
      end = 4 + 4;
      host = Array.from(buffer.subarray(4, end)).join('.');
    } else if (buffer[3] === 3) {
      end = 5 + buffer[4];
      host = buffer.subarray(5, end).toString('latin1');
    } else if (buffer[3] === 4) {
      end = 4 + 16;
      host = 'v6';
    } else {
      client.destroy();
      return;
    }
    if (buffer.length < end + 2) return;
    const port = buffer.readUInt16BE(end);
    const rest = buffer.subarray(end + 2);
    stage = 'tunnel';
    client.removeListener('data', onData);
    log.push({kind: 'socks', host: host + ':' + port});
    const upstream = net.connect(port, '127.0.0.1', () => {
      client.write(Buffer.from([5, 0, 0, 1, 127, 0, 0, 1, 0, 0]));
      upstream.write(rest);
      upstream.pipe(client);
      client.pipe(upstream);
    });
    upstream.on('error', () => client.destroy());
  };
  client.on('data', onData);
});

Promise.all([listen(tls), listen(untrusted), listen(silent), listen(proxy), listen(socks),
             listen(tlsProxy)])
    .then(([tlsPort, untrustedPort, silentPort, proxyPort, socksPort, tlsProxyPort]) => {
      process.stdout.write(JSON.stringify({
        tls: tlsPort, untrusted: untrustedPort, silent: silentPort, proxy: proxyPort,
        socks: socksPort, tlsProxy: tlsProxyPort,
      }) + '\n');
    });

// The test that started us may die without a word; its end closes our stdin.
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
