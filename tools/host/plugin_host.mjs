// A small stand-in for Grafana's side of the plugin protocol: launches the plugin executable
// the way Grafana does (cookie and launch variables in the environment, handshake line on
// standard output, host log on standard error), connects over the announced Unix socket,
// sends calls and turns the returned Arrow frames into plain objects.
//
// Used by the development host (host.mjs) and by the end-to-end tests. It shares the Node
// packages of tests/e2e, so one `npm ci` there serves both.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
const require = createRequire(path.join(repoRoot, 'tests/e2e/package.json'));
export const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');
const arrow = require('apache-arrow');

export const PLUGIN_ID = 'norvex-tarnvik-backend-datasource';

// The CMake build directory: TARNVIK_BUILD, else build/ at the top of the tree.
export function buildDir() {
  return process.env.TARNVIK_BUILD ? path.resolve(process.env.TARNVIK_BUILD)
                                   : path.join(repoRoot, 'build');
}

export function pluginExecutable() {
  return path.join(buildDir(), 'pkg/main/tarnvik-plugin');
}

let cachedProtos;
// The project's own protocol files, loaded as gRPC service constructors.
export function protos() {
  if (!cachedProtos) {
    const files = ['backend.proto', 'grpc_broker.proto', 'grpc_controller.proto',
                   'grpc_stdio.proto', 'health.proto'];
    const definition = protoLoader.loadSync(files, {
      includeDirs: [path.join(repoRoot, 'proto')],
      keepCase: true, longs: String, enums: String, defaults: true,
    });
    cachedProtos = grpc.loadPackageDefinition(definition);
  }
  return cachedProtos;
}

// Parses "core|app|network|address|transport|cert" (without the line end).
export function parseHandshake(line) {
  const fields = line.split('|');
  if (fields.length < 5) throw new Error(`not a handshake line: ${JSON.stringify(line)}`);
  const [core, app, network, address, transport, cert = ''] = fields;
  return { core, app, network, address, transport, cert };
}

// Starts the plugin as Grafana does. `env` adds to (or, with value undefined, removes from)
// the launch environment. Resolves once the handshake line has arrived, or once the process
// has ended without one (then `handshake` is null). `onStart` receives the plugin object as
// soon as the process is spawned, for callers that must be able to end it before then.
// `args` are the command's arguments and `baseEnv` the environment that `env` amends (default:
// this process's), for launches through a wrapper such as chroot.
export function launchPlugin({ executable = pluginExecutable(), args = [], baseEnv = process.env,
                               env = {}, tmpdir, onStart } = {}) {
  const launchEnv = { ...baseEnv, grafana_plugin_type: 'datasource',
                      PLUGIN_PROTOCOL_VERSIONS: '2' };
  if (tmpdir !== undefined) launchEnv.TMPDIR = tmpdir;
  for (const [k, v] of Object.entries(env)) {
    if (v === undefined) delete launchEnv[k]; else launchEnv[k] = v;
  }
  const child = spawn(executable, args, { env: launchEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  const plugin = {
    child,
    stdout: '',
    stderr: '',
    handshake: null,
    // Resolves once the process has ended and its output has been read to the end.
    exit: new Promise((resolve) => {
      child.on('close', (code, signal) => resolve({ code, signal }));
    }),
    // The host log records written so far, parsed; lines that are not records are skipped.
    records() {
      return plugin.stderr.split('\n').flatMap((line) => {
        // A record may follow text without a line end on the same line.
        const start = line.indexOf('{"@level"');
        if (start < 0) return [];
        try { return [JSON.parse(line.slice(start))]; } catch { return []; }
      });
    },
    // Waits until a record matching `predicate` has been written.
    async waitForRecord(predicate, timeoutMs = 5000) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const found = plugin.records().find(predicate);
        if (found) return found;
        if (Date.now() > deadline) throw new Error('record did not arrive; log:\n' + plugin.stderr);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    kill() { if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL'); },
  };
  onStart?.(plugin);
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => { plugin.stderr += d; });
  child.stdout.setEncoding('utf8');
  return new Promise((resolve, reject) => {
    child.on('error', reject);
    child.stdout.on('data', (d) => {
      plugin.stdout += d;
      const nl = plugin.stdout.indexOf('\n');
      if (plugin.handshake === null && nl >= 0) {
        plugin.handshake = parseHandshake(plugin.stdout.slice(0, nl));
        resolve(plugin);
      }
    });
    plugin.exit.then(() => resolve(plugin));
  });
}

// Channel credentials for a plugin with automatic mutual TLS: trust the certificate from the
// handshake and present `clientKey`/`clientCert` (PEM), or no client certificate at all.
export function tlsCredentials(handshake, { clientKey, clientCert } = {}) {
  const der = Buffer.from(handshake.cert, 'base64');
  const lines = der.toString('base64').match(/.{1,64}/g).join('\n');
  const serverPem = `-----BEGIN CERTIFICATE-----\n${lines}\n-----END CERTIFICATE-----\n`;
  return grpc.credentials.createSsl(Buffer.from(serverPem),
                                    clientKey ? Buffer.from(clientKey) : null,
                                    clientCert ? Buffer.from(clientCert) : null);
}

// Clients for every service, over the socket of `handshake`.
export function connect(handshake, { credentials, options = {} } = {}) {
  const p = protos();
  // A TCP address is a locator's (host:port, the host empty for every interface).
  const address = handshake.network === 'tcp' ? handshake.address.replace(/^:/, '127.0.0.1:')
                                              : `${handshake.network}:${handshake.address}`;
  const creds = credentials ?? grpc.credentials.createInsecure();
  // The plugin's certificate names "localhost"; a Unix socket address has no host name.
  const opts = { 'grpc.ssl_target_name_override': 'localhost',
                 'grpc.default_authority': 'localhost', ...options };
  const make = (Ctor) => new Ctor(address, creds, opts);
  return {
    data: make(p.pluginv2.Data),
    diagnostics: make(p.pluginv2.Diagnostics),
    resource: make(p.pluginv2.Resource),
    stream: make(p.pluginv2.Stream),
    health: make(p.grpc.health.v1.Health),
    controller: make(p.plugin.GRPCController),
    stdio: make(p.plugin.GRPCStdio),
    broker: make(p.plugin.GRPCBroker),
    close() {
      for (const c of Object.values(this)) if (typeof c?.close === 'function' && c !== this) c.close();
    },
  };
}

// Promise form of a unary call.
export function unary(client, method, request, { deadlineMs = 30000 } = {}) {
  return new Promise((resolve, reject) => {
    client[method](request, { deadline: Date.now() + deadlineMs }, (err, res) => {
      if (err) reject(err); else resolve(res);
    });
  });
}

// A QueryDataRequest as Grafana sends it for one data source and a list of queries.
//   dataSource: { id, url, database, basicAuthUser, basicAuthPassword, lastUpdatedMS }
//   queries: [{ refId, sql, format, alias, offset, from, to }] with from/to in epoch ms
export function queryRequest(dataSource, queries) {
  const secure = {};
  if (dataSource.basicAuthPassword !== undefined) {
    secure.basicAuthPassword = dataSource.basicAuthPassword;
  }
  const jsonData = dataSource.database ? { database: dataSource.database } : {};
  return {
    pluginContext: {
      orgId: '1',
      pluginId: PLUGIN_ID,
      dataSourceInstanceSettings: {
        id: String(dataSource.id ?? 1),
        name: 'Tarnvik',
        url: dataSource.url,
        basicAuthEnabled: dataSource.basicAuthUser !== undefined,
        basicAuthUser: dataSource.basicAuthUser ?? '',
        jsonData: Buffer.from(JSON.stringify(jsonData)),
        decryptedSecureJsonData: secure,
        lastUpdatedMS: String(dataSource.lastUpdatedMS ?? 1),
        uid: 'tarnvik',
      },
    },
    headers: {},
    queries: queries.map((q) => ({
      refId: q.refId ?? 'A',
      maxDataPoints: '1000',
      intervalMS: '60000',
      timeRange: { fromEpochMS: String(q.from), toEpochMS: String(q.to) },
      json: Buffer.from(JSON.stringify({
        refId: q.refId ?? 'A', rawQuery: q.sql, isRawQuery: true, format: q.format ?? 'table',
        alias: q.alias ?? '', offset: q.offset ?? '',
      })),
      queryType: '',
    })),
  };
}

function plainValue(v) {
  if (typeof v === 'bigint') return Number(v);
  return v;
}

// One Arrow IPC file as { name, refId, meta, fields: [{ name, type, labels, config, values }] }.
export function decodeFrame(bytes) {
  const table = arrow.tableFromIPC(bytes);
  const meta = table.schema.metadata;
  return {
    name: meta.get('name') ?? '',
    refId: meta.get('refId') ?? '',
    meta: meta.has('meta') ? JSON.parse(meta.get('meta')) : null,
    fields: table.schema.fields.map((f, i) => {
      const column = table.getChildAt(i);
      const values = [];
      for (let r = 0; r < table.numRows; r++) values.push(plainValue(column.get(r)));
      return {
        name: f.name,
        type: String(f.type),
        nullable: f.nullable,
        labels: f.metadata.has('labels') ? JSON.parse(f.metadata.get('labels')) : {},
        config: f.metadata.has('config') ? JSON.parse(f.metadata.get('config')) : null,
        values,
      };
    }),
  };
}

// Every entry of a QueryDataResponse with its frames decoded, keyed by refId.
export function decodeResponse(response) {
  const out = {};
  for (const [refId, entry] of Object.entries(response.responses ?? {})) {
    out[refId] = { error: entry.error, frames: entry.frames.map((b) => decodeFrame(b)) };
  }
  return out;
}

function cellText(field, v) {
  if (v === null || v === undefined) return '';
  if (field.type.startsWith('Timestamp')) return new Date(v).toISOString();
  return String(v);
}

// "1 row", "0 rows", "2 rows".
export function rowCount(n) {
  return `${n} ${n === 1 ? 'row' : 'rows'}`;
}

// A frame as a text table: the frame's name, then a header row of field names (with the
// display name and labels below when set) and one row per value.
export function formatFrame(frame, { maxRows = 20 } = {}) {
  const head = frame.fields.map((f) => f.config?.displayName ?? f.name);
  const rows = [];
  const n = frame.fields.length ? frame.fields[0].values.length : 0;
  for (let r = 0; r < Math.min(n, maxRows); r++) {
    rows.push(frame.fields.map((f) => cellText(f, f.values[r])));
  }
  const widths = head.map((h, i) => Math.max(h.length, ...rows.map((row) => row[i].length)));
  const line = (cells) => cells.map((c, i) => c.padEnd(widths[i])).join(' | ');
  const out = [];
  out.push(`frame ${JSON.stringify(frame.name)} (refId ${frame.refId}, ${rowCount(n)})`);
  const labels = frame.fields.find((f) => Object.keys(f.labels).length)?.labels;
  if (labels) out.push(`labels ${JSON.stringify(labels)}`);
  out.push(line(head));
  out.push(widths.map((w) => '-'.repeat(w)).join('-+-'));
  for (const row of rows) out.push(line(row));
  if (n > maxRows) out.push(`... ${n - maxRows} more ${n - maxRows === 1 ? 'row' : 'rows'}`);
  return out.join('\n');
}

// Starts the sample Tarnvik endpoint of the build on a free loopback port, with `args` added
// (e.g. ['--user', 'u', '--password', 'p']). It ends with its standard input, so it cannot
// outlive the process that started it.
export function startSampleEndpoint({ executable = path.join(buildDir(),
    'tools/sample_endpoint/sample_endpoint'), args = [] } = {}) {
  const child = spawn(executable,
                      ['--host', '127.0.0.1', '--port', '0', '--exit-with-stdin', ...args],
                      { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`sample endpoint ended with status ${code}`)));
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^listening (\S+)\n/.exec(out);
      if (m) {
        resolve({ url: `http://${m[1]}`, stop() { child.stdin.end(); child.kill(); } });
      }
    });
  });
}
