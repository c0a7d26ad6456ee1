// Small HTTP servers that stand where a Tarnvik endpoint should be, for the connection test:
// each answers every request with one status and body.
import http from 'node:http';

export function startFixedServer(status, body, contentType = 'text/plain') {
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      res.writeHead(status, { 'Content-Type': contentType });
      res.end(body);
    });
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({
    url: `http://127.0.0.1:${server.address().port}`,
    stop: () => new Promise((done) => server.close(done)),
  })));
}

// The address of a loopback port that nothing listens on (one just given up).
export async function closedPortUrl() {
  const server = http.createServer();
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  await new Promise((ok) => server.close(ok));
  return `http://127.0.0.1:${port}`;
}
