// ledrix-mcp end to end: the official MCP TypeScript SDK client spawns it
// over stdio against a real ledrix-headless in a temporary HOME, and judges
// every message it sends back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

let sdk;
try {
  sdk = {
    ...(await import('@modelcontextprotocol/sdk/client/index.js')),
    ...(await import('@modelcontextprotocol/sdk/client/stdio.js')),
    ...(await import('@modelcontextprotocol/sdk/types.js')),
    ...(await import('@modelcontextprotocol/sdk/validation/ajv')),
  };
} catch (e) {
  throw new Error(`the MCP SDK is not installed in ${import.meta.dirname}/node_modules: run scripts/setup (${e.message})`);
}
const { Client, StdioClientTransport, ToolSchema, McpError, ErrorCode, AjvJsonSchemaValidator } = sdk;

const MCP = process.env.LEDRIX_MCP_BINARY;
const HEADLESS = process.env.LEDRIX_HEADLESS_BINARY;
const IDENT = process.env.LEDRIX_APP_IDENTIFIER;
assert.ok(MCP && HEADLESS && IDENT, 'LEDRIX_MCP_BINARY, LEDRIX_HEADLESS_BINARY and LEDRIX_APP_IDENTIFIER must be set');

const NOT_RUNNING =
  'Ledrix is not running, or agent access is disabled in Settings. Launch Ledrix and enable agent access.';
const WRITES = ['create_note', 'update_note', 'append_to_note', 'edit_active_note', 'replace_in_note', 'patch_note',
  'move_note', 'delete_note'];

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'ledrix-mcp-e2e-'));
const home = path.join(tmp, 'home');
const vault = path.join(tmp, 'Notes');
const discovery = path.join(home, '.config', IDENT, 'cli.json');
const env = { ...process.env, HOME: home };
delete env.XDG_CONFIG_HOME;

function writeNote(rel, text) {
  fs.mkdirSync(path.dirname(path.join(vault, rel)), { recursive: true });
  fs.writeFileSync(path.join(vault, rel), text);
}
const readNote = (rel) => fs.readFileSync(path.join(vault, rel), 'utf8');

// A running ledrix-headless; resolves once its discovery file is there.
let server = null;
async function startServer(args) {
  const child = spawn(HEADLESS, ['--vault', vault, ...args], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  for (let i = 0; i < 500; i++) {
    if (fs.existsSync(discovery)) {
      server = child;
      return;
    }
    if (child.exitCode !== null) break;
    await sleep(20);
  }
  child.kill('SIGKILL');
  throw new Error(`ledrix-headless did not start: ${stderr}`);
}
async function stopServer() {
  if (!server) return;
  const exited = new Promise((resolve) => server.once('exit', resolve));
  server.kill('SIGTERM');
  await exited;
  server = null;
  assert.ok(!fs.existsSync(discovery), 'the discovery file is gone once the server stopped');
}

const clients = [];
async function connect(args = []) {
  const client = new Client({ name: 'ledrix-e2e', version: '1.0.0' });
  const transport = new StdioClientTransport({ command: MCP, args, env, stderr: 'pipe' });
  await client.connect(transport);
  clients.push(client);
  return client;
}

// A tool call's text, after checking the result's shape and error flag.
async function callText(client, name, args, { isError = false } = {}) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError ?? false, isError, `${name}: ${JSON.stringify(result)}`);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result;
}

let client;
let vaultId;

before(async () => {
  fs.mkdirSync(home, { recursive: true });
  writeNote('Welcome.md', '# Welcome\n\nHello there.\n\n## Next\n\nSee the roadmap.\n');
  writeNote('Projects/Roadmap.md', '# Roadmap\n\n- search is fast\n- Search whole words\n');
  writeNote('Projects/Draft.md', '# Draft\n\ntext on disk\n');
  writeNote('Daily/a b+c.md', '# Spaces and plus\n');
  await startServer(['--write', '--active', 'Projects/Draft.md', '--unsaved', 'Projects/Draft.md',
    '--select', 'Draft']);
  client = await connect();
});

after(async () => {
  for (const c of clients) await c.close();
  await stopServer();
  fs.rmSync(tmp, { recursive: true, force: true });
});

test('initialize names the server and its capabilities', () => {
  assert.equal(client.getServerVersion().name, 'ledrix-mcp');
  assert.match(client.getServerVersion().version, /^\d+\.\d+\.\d+/);
  assert.ok(client.getServerCapabilities().tools);
  assert.ok(client.getServerCapabilities().resources);
});

test('every tool has a valid schema that rejects extra members', async () => {
  const { tools } = await client.listTools();
  assert.equal(tools.length, 27);
  const ajv = new AjvJsonSchemaValidator();
  for (const tool of tools) {
    ToolSchema.parse(tool);
    assert.equal(tool.inputSchema.type, 'object');
    assert.equal(tool.inputSchema.additionalProperties, false);
    assert.equal(tool.annotations.readOnlyHint, !WRITES.includes(tool.name), tool.name);
    const validate = ajv.getValidator(tool.inputSchema);
    const args = {};
    for (const member of tool.inputSchema.required ?? []) {
      const { type } = tool.inputSchema.properties[member];
      args[member] = type === 'boolean' ? true : type === 'integer' ? 1 : 'x';
    }
    assert.equal(validate(args).valid, true, tool.name);
    assert.equal(validate({ ...args, extra: 1 }).valid, false, tool.name);
  }
  await client.ping();
});

test('the read tools return the app\'s replies', async () => {
  const vaults = await callText(client, 'list_vaults', {});
  assert.equal(vaults.structuredContent.vaults.length, 1);
  vaultId = vaults.structuredContent.vaults[0].id;
  assert.deepEqual(JSON.parse(vaults.content[0].text), vaults.structuredContent.vaults);

  const notes = await callText(client, 'list_notes', { vault: vaultId });
  assert.deepEqual([...notes.structuredContent.notes].sort(),
    ['Daily/a b+c.md', 'Projects/Draft.md', 'Projects/Roadmap.md', 'Welcome.md']);

  const welcome = await callText(client, 'read_note', { vault: vaultId, path: 'Welcome.md' });
  assert.equal(welcome.structuredContent.content, readNote('Welcome.md'));
  assert.equal(welcome.structuredContent.dirty, false);
  const plus = await callText(client, 'read_note', { vault: vaultId, path: 'Daily/a b+c.md' });
  assert.equal(plus.structuredContent.content, '# Spaces and plus\n');
  const draft = await callText(client, 'read_note', { vault: vaultId, path: 'Projects/Draft.md' });
  assert.equal(draft.structuredContent.dirty, true);

  const outline = await callText(client, 'get_outline', { vault: vaultId, path: 'Welcome.md' });
  assert.match(outline.content[0].text, /Next/);

  const search = await callText(client, 'search_notes', { query: 'search', vault: vaultId });
  assert.equal(search.structuredContent.results[0].relativePath, 'Projects/Roadmap.md');
  assert.equal(search.structuredContent.results[0].hits.length, 2);
  const exact = await callText(client, 'search_notes', { query: 'Search', caseSensitive: true, wholeWord: true });
  assert.equal(exact.structuredContent.results[0].hits.length, 1);
  const regex = await callText(client, 'search_notes', { query: '^- s', regex: true });
  assert.equal(regex.structuredContent.results.length, 1);

  const active = await callText(client, 'get_active_note', {});
  assert.equal(active.structuredContent.relativePath, 'Projects/Draft.md');
  const tabs = await callText(client, 'list_tabs', {});
  assert.equal(tabs.structuredContent.tabs[0].relativePath, 'Projects/Draft.md');
  const selection = await callText(client, 'get_selection', {});
  assert.equal(selection.structuredContent.text, 'Draft');
  await callText(client, 'list_recent', {});
  const info = await callText(client, 'get_info', {});
  assert.equal(info.structuredContent.writeEnabled, true);
  const ping = await callText(client, 'ping', {});
  assert.equal(ping.content[0].text, '"pong"');
  assert.equal(ping.structuredContent, undefined);
});

test('writes go through, and the app\'s refusals are tool errors', async () => {
  const created = await callText(client, 'create_note', { vault: vaultId, path: 'New.md', content: '# New\n' });
  assert.equal(created.structuredContent.ok, true);
  assert.match(created.structuredContent.revision, /^[0-9a-f]{16}$/);
  assert.equal(readNote('New.md'), '# New\n');
  const again = await callText(client, 'create_note', { vault: vaultId, path: 'New.md', content: 'x' },
    { isError: true });
  assert.match(again.content[0].text, /^409 — \{/);
  assert.equal(readNote('New.md'), '# New\n');

  await callText(client, 'update_note', { vault: vaultId, path: 'New.md', content: '# Newer\n' });
  await callText(client, 'append_to_note', { vault: vaultId, path: 'New.md', content: 'tail — é\n' });
  assert.equal(readNote('New.md'), '# Newer\ntail — é\n');

  const disk = readNote('Projects/Draft.md');
  for (const [name, args] of [['update_note', { vault: vaultId, path: 'Projects/Draft.md', content: 'x' }],
    ['append_to_note', { vault: vaultId, path: 'Projects/Draft.md', content: 'x' }],
    ['edit_active_note', { content: 'x' }]]) {
    const refused = await callText(client, name, args, { isError: true });
    assert.match(refused.content[0].text, /^409 — \{"error":/, name);
  }
  assert.equal(readNote('Projects/Draft.md'), disk);
  await callText(client, 'edit_active_note', { content: '# Draft\n\nfrom the agent\n', force: true });
  assert.equal(readNote('Projects/Draft.md'), '# Draft\n\nfrom the agent\n');

  const missing = await callText(client, 'read_note', { vault: vaultId, path: 'Nope.md' }, { isError: true });
  assert.match(missing.content[0].text, /^404 — \{/);
  const unknownVault = await callText(client, 'update_note', { vault: 'nope', path: 'New.md', content: '' },
    { isError: true });
  assert.match(unknownVault.content[0].text, /^404 — /);
});

test('the vault graph: links, backlinks, tags, properties, move and delete', async () => {
  writeNote('Graph/A.md', '---\ntags: [alpha]\nstatus: draft\n---\n# A\n\nSee [[B]] and #beta.\n\n## Part\n\none\ntwo\n');
  writeNote('Graph/B.md', '# B\n\nback to [[A]]\n');
  const note = { vault: vaultId, path: 'Graph/A.md' };
  assert.match((await callText(client, 'get_properties', note)).content[0].text, /draft/);
  assert.match((await callText(client, 'get_links', note)).content[0].text, /Graph\/B\.md/);
  assert.match((await callText(client, 'get_backlinks', note)).content[0].text, /Graph\/B\.md/);
  const tags = (await callText(client, 'list_tags', { vault: vaultId })).content[0].text;
  assert.match(tags, /alpha/);
  assert.match(tags, /beta/);
  assert.match((await callText(client, 'list_tagged_notes', { tag: 'beta' })).content[0].text, /Graph\/A\.md/);

  const moved = await callText(client, 'move_note', { vault: vaultId, from: 'Graph/B.md', to: 'Graph/C.md' });
  assert.equal(moved.structuredContent.moved, 'Graph/C.md');
  assert.match(readNote('Graph/A.md'), /\[\[C\]\]/);
  await callText(client, 'delete_note', { vault: vaultId, path: 'Graph/C.md' });
  assert.ok(!fs.existsSync(path.join(vault, 'Graph/C.md')));
});

test('bounded reads, precise edits with revisions, and pages', async () => {
  const note = { vault: vaultId, path: 'Graph/A.md' };
  const lines = await callText(client, 'read_lines', { ...note, from: 11, to: 40 });
  assert.equal(lines.structuredContent.content, 'one\ntwo\n');
  assert.equal(lines.structuredContent.totalLines, 12);
  const section = await callText(client, 'read_section', { ...note, heading: 'Part' });
  assert.equal(section.structuredContent.content, '## Part\n\none\ntwo\n');
  assert.equal(section.structuredContent.line, 9);

  const replaced = await callText(client, 'replace_in_note',
    { ...note, old: 'one', new: 'uno', ifRevision: section.structuredContent.revision });
  assert.equal(replaced.structuredContent.replaced, 1);
  const stale = await callText(client, 'replace_in_note',
    { ...note, old: 'two', new: 'dos', ifRevision: section.structuredContent.revision }, { isError: true });
  assert.match(stale.content[0].text, /^412 — /);
  await callText(client, 'patch_note',
    { ...note, heading: 'Part', content: 'three\n', ifRevision: replaced.structuredContent.revision });
  assert.match(readNote('Graph/A.md'), /## Part\n\nuno\ntwo\nthree\n$/);

  const page = await callText(client, 'search_notes', { query: 'e', vault: vaultId, limit: 1 });
  assert.equal(page.structuredContent.results.reduce((n, r) => n + r.hits.length, 0), 1);
  assert.equal(typeof page.structuredContent.next, 'number');
  const listed = await callText(client, 'list_notes', { vault: vaultId, prefix: 'Graph/' });
  assert.deepEqual(listed.structuredContent.notes, ['Graph/A.md']);
  const first = await callText(client, 'list_notes', { vault: vaultId, limit: 2 });
  assert.equal(first.structuredContent.notes.length, 2);
  assert.equal(first.structuredContent.next, 2);
});

test('arguments outside the schema and unknown tools are refused', async () => {
  const missing = await callText(client, 'read_note', { vault: vaultId }, { isError: true });
  assert.equal(missing.content[0].text, 'missing required argument "path"');
  const wrong = await callText(client, 'search_notes', { query: 'x', regex: 'yes' }, { isError: true });
  assert.equal(wrong.content[0].text, 'argument "regex" must be a boolean');
  const position = await callText(client, 'patch_note',
    { vault: vaultId, path: 'Welcome.md', heading: 'Next', content: 'x', position: 'top' }, { isError: true });
  assert.equal(position.content[0].text, 'argument "position" must be one of append, prepend, replace');
  const extra = await callText(client, 'ping', { loud: true }, { isError: true });
  assert.equal(extra.content[0].text, 'unknown argument "loud" for ping');
  await assert.rejects(client.callTool({ name: 'delete_everything', arguments: {} }),
    (e) => e instanceof McpError && e.code === ErrorCode.InvalidParams);
});

test('an unknown option is refused with the usage and its own line', () => {
  const r = spawnSync(MCP, ['--read-only', '--bogus'], { env, input: '', encoding: 'utf8', timeout: 20000 });
  assert.equal(r.status, 2);
  assert.equal(r.stdout, '');
  assert.ok(r.stderr.startsWith('usage: ledrix-mcp [--read-only]\n'), r.stderr);
  assert.ok(r.stderr.endsWith('\nledrix-mcp: unknown argument: --bogus\n'), r.stderr);
});

test('a note is readable as a resource', async () => {
  const { resourceTemplates } = await client.listResourceTemplates();
  assert.equal(resourceTemplates[0].uriTemplate, 'ledrix://note/{vault}/{path}');
  for (const rel of ['Welcome.md', 'Daily/a b+c.md']) {
    const uri = `ledrix://note/${encodeURIComponent(vaultId)}/${encodeURIComponent(rel)}`;
    const { contents } = await client.readResource({ uri });
    assert.equal(contents.length, 1);
    assert.equal(contents[0].uri, uri);
    assert.equal(contents[0].mimeType, 'text/markdown');
    assert.equal(contents[0].text, readNote(rel));
  }
  await assert.rejects(client.readResource({ uri: `ledrix://note/${vaultId}/Nope.md` }),
    (e) => e instanceof McpError && e.code === -32002);
});

test('--read-only leaves the writes out and refuses them', async () => {
  const guarded = await connect(['--read-only']);
  const { tools } = await guarded.listTools();
  assert.equal(tools.length, 19);
  assert.ok(tools.every((t) => !WRITES.includes(t.name)));
  const refused = await callText(guarded, 'create_note', { vault: vaultId, path: 'RO.md', content: 'x' },
    { isError: true });
  assert.match(refused.content[0].text, /--read-only/);
  assert.ok(!fs.existsSync(path.join(vault, 'RO.md')));
});

test('the app going away and coming back, without writing', async () => {
  await stopServer();
  const down = await callText(client, 'ping', {}, { isError: true });
  assert.equal(down.content[0].text, NOT_RUNNING);
  await assert.rejects(client.readResource({ uri: `ledrix://note/${vaultId}/Welcome.md` }), McpError);

  // The discovery file is read afresh: the same session finds the new server.
  await startServer([]);
  const info = await callText(client, 'get_info', {});
  assert.equal(info.structuredContent.writeEnabled, false);
  const refused = await callText(client, 'append_to_note', { vault: vaultId, path: 'New.md', content: 'x' },
    { isError: true });
  assert.match(refused.content[0].text, /^403 — /);
});

test('versions are negotiated, malformed lines answered, and the server goes on to the end of input', async () => {
  const child = spawn(MCP, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  let buffered = '';
  child.stdout.on('data', (d) => {
    buffered += d;
    let i;
    while ((i = buffered.indexOf('\n')) >= 0) {
      lines.push(JSON.parse(buffered.slice(0, i)));
      buffered = buffered.slice(i + 1);
    }
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const init = (version) => JSON.stringify({ jsonrpc: '2.0', id: version, method: 'initialize',
    params: { protocolVersion: version, capabilities: {}, clientInfo: { name: 'raw', version: '0' } } });
  child.stdin.write(`${init('2025-06-18')}\n${init('2024-11-05')}\n`);
  child.stdin.write('not json\n[]\n{"id":1,"method":"ping"}\n');
  child.stdin.write(Buffer.from([0x7b, 0xff, 0x0a]));
  child.stdin.write(`${'['.repeat(200000)}\n`);
  // Longer than the 64 MiB limit, with the id after the content: refused by its id.
  child.stdin.write(`{"method":"tools/call","params":{"name":"create_note","arguments":{"vault":"v","path":"p",` +
    `"content":"${'z'.repeat(65 << 20)}"}},"jsonrpc":"2.0","id":"big"}\n`);
  child.stdin.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n');
  child.stdin.end('{"jsonrpc":"2.0","id":"last","method":"ping"}\n');
  assert.equal(await exited, 0);
  assert.deepEqual(lines.map((l) => l.error?.code ?? 'ok'),
    ['ok', 'ok', -32700, -32600, -32600, -32700, -32700, -32600, 'ok']);
  assert.equal(lines.at(-2).id, 'big');
  assert.deepEqual(lines.slice(0, 2).map((l) => l.result.protocolVersion), ['2025-06-18', '2025-11-25']);
  assert.equal(lines.at(-1).id, 'last');
});
