// ledrix-mcp in each protocol revision it speaks, over raw lines against a
// real ledrix-headless: every line it sends is checked against the JSON
// schema of that revision (tests/mcp/schemas), result by result.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import Ajv from 'ajv';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';

const MCP = process.env.LEDRIX_MCP_BINARY;
const HEADLESS = process.env.LEDRIX_HEADLESS_BINARY;
const IDENT = process.env.LEDRIX_APP_IDENTIFIER;
assert.ok(MCP && HEADLESS && IDENT, 'LEDRIX_MCP_BINARY, LEDRIX_HEADLESS_BINARY and LEDRIX_APP_IDENTIFIER must be set');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'ledrix-mcp-revisions-'));
const home = path.join(tmp, 'home');
const vault = path.join(tmp, 'Notes');
const discovery = path.join(home, '.config', IDENT, 'cli.json');
const env = { ...process.env, HOME: home };
delete env.XDG_CONFIG_HOME;

// The validator of one revision: `check(def, value)` judges a value as the
// schema's definition `def`.
function validator(revision) {
  const file = path.join(import.meta.dirname, 'schemas', revision, 'schema.json');
  const schema = JSON.parse(fs.readFileSync(file, 'utf8'));
  const draft7 = Boolean(schema.definitions);
  const ajv = draft7 ? new Ajv({ strict: false, allErrors: true }) : new Ajv2020({ strict: false, allErrors: true });
  addFormats(ajv);
  ajv.addSchema(schema, 'mcp');
  const defs = draft7 ? 'definitions' : '$defs';
  return (def, value) => {
    const validate = ajv.getSchema(`mcp#/${defs}/${def}`);
    assert.ok(validate, `${revision} has no ${def}`);
    assert.ok(validate(value), `${revision} ${def}: ${ajv.errorsText(validate.errors)}\n${JSON.stringify(value).slice(0, 2000)}`);
  };
}

// The result definition of each method's answer.
const RESULTS = {
  initialize: 'InitializeResult',
  ping: 'EmptyResult',
  'server/discover': 'DiscoverResult',
  'tools/list': 'ListToolsResult',
  'tools/call': 'CallToolResult',
  'resources/list': 'ListResourcesResult',
  'resources/templates/list': 'ListResourceTemplatesResult',
  'resources/read': 'ReadResourceResult',
  'completion/complete': 'CompleteResult',
};

// A ledrix-mcp run fed `requests`, one line each; gives its lines, parsed.
async function exchange(requests) {
  const child = spawn(MCP, [], { env, stdio: ['pipe', 'pipe', 'ignore'] });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.stdin.end(requests.map((r) => JSON.stringify(r)).join('\n') + '\n');
  assert.equal(await exited, 0);
  return out.split('\n').filter((l) => l).map((l) => JSON.parse(l));
}

let server;
before(async () => {
  fs.mkdirSync(path.join(vault, 'Projects'), { recursive: true });
  fs.writeFileSync(path.join(vault, 'Welcome.md'), '# Welcome\n\nHello.\n');
  fs.writeFileSync(path.join(vault, 'Projects', 'Plan.md'), '# Plan\n\n- one\n');
  server = spawn(HEADLESS, ['--vault', vault], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  for (let i = 0; i < 500 && !fs.existsSync(discovery); i++) await sleep(20);
  assert.ok(fs.existsSync(discovery), 'ledrix-headless started');
});
after(async () => {
  if (server) {
    const exited = new Promise((resolve) => server.once('exit', resolve));
    server.kill('SIGTERM');
    await exited;
  }
  fs.rmSync(tmp, { recursive: true, force: true });
});

// The requests of one session, each with the _meta of `meta` (the stateless
// revision) or after an initialize of `handshake`.
async function session({ handshake, meta }) {
  const withMeta = (params = {}) => (meta ? { ...params, _meta: meta } : params);
  const vaults = await exchange([{ jsonrpc: '2.0', id: 0, method: 'tools/call',
    params: withMeta({ name: 'list_vaults', arguments: {} }) }]);
  const vaultId = JSON.parse(vaults[0].result.content[0].text)[0].id;
  const requests = [
    ...(handshake ? [{ method: 'initialize', params: { protocolVersion: handshake, capabilities: {},
      clientInfo: { name: 'raw', version: '0' } } }] : [{ method: 'server/discover', params: withMeta() }]),
    ...(handshake ? [{ method: 'ping', params: {} }] : []),
    { method: 'tools/list', params: withMeta() },
    { method: 'tools/call', params: withMeta({ name: 'read_note', arguments: { vault: vaultId, path: 'Welcome.md' } }) },
    { method: 'tools/call', params: withMeta({ name: 'read_note', arguments: { vault: vaultId, path: 'gone.md' } }) },
    { method: 'tools/call', params: withMeta({ name: 'list_notes', arguments: { vault: vaultId } }) },
    { method: 'resources/list', params: withMeta() },
    { method: 'resources/templates/list', params: withMeta() },
    { method: 'resources/read', params: withMeta({ uri: `ledrix://note/${vaultId}/Projects/Plan.md` }) },
    { method: 'resources/read', params: withMeta({ uri: `ledrix://note/${vaultId}/gone.md` }) },
    { method: 'completion/complete', params: withMeta({ ref: { type: 'ref/resource', uri: 'ledrix://note/{vault}/{path}' },
      argument: { name: 'path', value: 'Pro' }, context: { arguments: { vault: vaultId } } }) },
    { method: 'tools/list', params: withMeta({ cursor: 'nope' }) },
    { method: 'no/such/method', params: withMeta() },
  ].map((r, i) => ({ jsonrpc: '2.0', id: i + 1, ...r }));
  const lines = await exchange(requests);
  return { requests, lines };
}

for (const [revision, how] of [
  ['2025-06-18', { handshake: '2025-06-18' }],
  ['2025-11-25', { handshake: '2025-11-25' }],
  ['2026-07-28', { meta: { 'io.modelcontextprotocol/protocolVersion': '2026-07-28',
    'io.modelcontextprotocol/clientCapabilities': {}, 'io.modelcontextprotocol/clientInfo': { name: 'raw', version: '0' } } }],
]) {
  test(`every answer in ${revision} follows its schema`, async () => {
    const check = validator(revision);
    const { requests, lines } = await session(how);
    assert.equal(lines.length, requests.length);
    const byId = new Map(lines.map((l) => [l.id, l]));
    for (const request of requests) {
      const line = byId.get(request.id);
      assert.ok(line, `an answer to ${request.method}`);
      check('JSONRPCMessage', line);
      if (line.result) check(RESULTS[request.method], line.result);
    }
    const answer = (method) => byId.get(requests.find((r) => r.method === method).id);
    if (how.handshake) assert.equal(answer('initialize').result.protocolVersion, revision);
    const read = answer('resources/read');
    assert.equal(read.result.contents[0].text, '# Plan\n\n- one\n');
    assert.deepEqual(answer('completion/complete').result.completion.values, ['Projects/']);
    // Answers come as they are ready, so they are found by id.
    assert.equal(byId.get(requests.at(-2).id).error.code, -32602);
    assert.equal(byId.get(requests.at(-1).id).error.code, -32601);
  });
}

test('an unsupported version is refused with the versions spoken', async () => {
  const check = validator('2026-07-28');
  const [line] = await exchange([{ jsonrpc: '2.0', id: 'x', method: 'tools/list',
    params: { _meta: { 'io.modelcontextprotocol/protocolVersion': '2099-01-01', 'io.modelcontextprotocol/clientCapabilities': {} } } }]);
  check('UnsupportedProtocolVersionError', line);
  assert.deepEqual(line.error.data.supported, ['2026-07-28', '2025-11-25', '2025-06-18']);
});
