// plugin-host mcp as real MCP clients see it: the official TypeScript SDK's Client over its stdio
// transport, in both generations (1.x, @modelcontextprotocol/sdk, and 2.x,
// @modelcontextprotocol/client), connected to `plugin-host mcp -- plotra-plugin` in front of
// plotra-devservice on 127.0.0.1 (and, for the slow call, an HTTP server of this file that holds
// its answer back), or to the small test plugin of tests/tools/mcp. Every wait is bounded.
//
// Run by ctest from the build tree, where npm installed the SDK beside this file; the programs
// come from OVRIN_BINARY_DIR.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import {
  ErrorCode,
  LoggingMessageNotificationSchema,
  McpError,
  ToolListChangedNotificationSchema,
} from '@modelcontextprotocol/sdk/types.js';
import { Client as Client2 } from '@modelcontextprotocol/client';
import { StdioClientTransport as StdioClientTransport2 } from '@modelcontextprotocol/client/stdio';
import { within, Collected } from './waits.mjs';

const binaries = process.env.OVRIN_BINARY_DIR;
assert.ok(binaries, 'OVRIN_BINARY_DIR names the build tree');
const bin = (name) => path.join(binaries, name);
const TOKEN = 'mcp-client-token-0123';

let service;
let serviceUrl;
let tempDir;

before(async () => {
  tempDir = fs.mkdtempSync(path.join(os.tmpdir(), 'ovrin-mcp-client-'));
  service = spawn(bin('plotra-devservice'), ['--port', '0', '--token', TOKEN], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const out = new Collected(service.stdout);
  const text = await out.until((t) => t.includes('\n'), 10000, 'plotra-devservice start');
  serviceUrl = text.match(/^listening on (\S+)/)[1];
});

after(async () => {
  if (service && service.exitCode === null) {
    const exited = new Promise((resolve) => service.once('exit', resolve));
    service.kill('SIGTERM');
    await within(exited, 5000, 'plotra-devservice exit');
  }
  fs.rmSync(tempDir, { recursive: true, force: true });
});

// plugin-host's arguments for `plugin`: `config` entries become --config, `configFile`
// --config-file (else --no-config-file), `mcp` the options of the mcp subcommand.
function hostArgs({ config = {}, configFile, trace = false, mcp = [], plugin = 'plotra-plugin' } = {}) {
  const args = configFile ? ['--config-file', configFile] : ['--no-config-file'];
  for (const [key, value] of Object.entries(config)) args.push('--config', `${key}=${value}`);
  if (trace) args.push('--trace');
  args.push('mcp', ...mcp, '--', bin(plugin));
  return args;
}

// A client connected to plugin-host mcp -- plotra-plugin (or `plugin`), as hostArgs has it.
async function connect(options = {}) {
  const args = hostArgs(options);
  // The whole environment, not the SDK's short default list: the sanitizer builds' options too.
  const transport = new StdioClientTransport({ command: bin('plugin-host'), args, stderr: 'pipe', env: { ...process.env } });
  const stderr = new Collected(transport.stderr);
  const client = new Client({ name: 'ovrin-mcp-client-test', version: '1.0.0' });
  const errors = [];
  client.onerror = (error) => errors.push(error);
  await within(client.connect(transport), 15000, 'connect');
  return { client, transport, stderr, errors };
}

function serviceConfig() {
  return { base_url: serviceUrl, token: TOKEN };
}

// The text a result leads with: the whole of a success's, a failure's error line.
function text(result) {
  assert.equal(result.content.length >= 1, true);
  assert.equal(result.content[0].type, 'text');
  if (!result.isError) assert.equal(result.content.length, 1);
  return result.content[0].text;
}

// plugin-host's version, as --version prints it.
function hostVersion() {
  const r = spawnSync(bin('plugin-host'), ['--version'], { encoding: 'utf8', timeout: 10000 });
  return r.stdout.trim().split(' ')[1];
}

// The plugin's tools in order, as plugin-host reads them over the bus: what tools/list must hold.
function busToolNames() {
  const r = spawnSync(
    bin('plugin-host'),
    ['-q', '--no-config-file', 'tools', '--json', '--', bin('plotra-plugin')],
    { encoding: 'utf8', timeout: 20000, env: { ...process.env } },
  );
  assert.equal(r.status, 0, `plugin-host tools --json: ${r.error ?? r.stderr}`);
  return JSON.parse(r.stdout).map((t) => t.name);
}

const call = (client, name, args = {}, options = {}) =>
  within(client.callTool({ name, arguments: args }, undefined, options), 15000, `tools/call ${name}`);

test('initialize names the plugin and lists its tools with their schemas', { timeout: 60000 }, async () => {
  const { client } = await connect({ config: serviceConfig() });
  try {
    assert.deepEqual(client.getServerVersion(), {
      name: 'plotra',
      title: 'Plotra 短剧剧本创作',
      version: hostVersion(),
    });
    assert.deepEqual(client.getServerCapabilities(), { logging: {}, tools: { listChanged: true } });
    // The plugin's guide to its tools for the model: projects, the four stages, the two kinds of
    // version numbers, the token tool.
    const guide = client.getInstructions();
    for (const part of ['plotra_set_token', 'plotra_create_project', 'synopsis', 'outline', 'detail', 'script',
                        'version_number', 'version_id']) {
      assert.ok(guide.includes(part), `instructions without ${part}: ${guide}`);
    }

    const { tools } = await within(client.listTools(), 10000, 'tools/list');
    assert.deepEqual(tools.map((t) => t.name), busToolNames());
    const byName = new Map(tools.map((t) => [t.name, t]));
    assert.equal(tools[0].name, 'plotra_set_token');
    assert.equal(byName.get('plotra_list_projects').description, '分页查询项目列表，可按关键词搜索。');
    assert.deepEqual(byName.get('plotra_list_projects').inputSchema, {
      type: 'object',
      properties: {
        page: { type: 'integer', description: '页码', default: 1 },
        page_size: { type: 'integer', description: '每页条数', default: 10 },
        search: { type: 'string', description: '搜索关键词' },
      },
      additionalProperties: false,
    });
    const create = byName.get('plotra_create_project').inputSchema;
    assert.deepEqual(create.required, ['project_name', 'user_inspiration', 'episode_count']);
    assert.deepEqual(create.properties.episode_count, { type: 'integer', description: '集数' });
    assert.deepEqual(create.properties.scenes, {
      type: 'array',
      description: '场景数组',
      items: { type: 'string' },
    });
    assert.deepEqual(byName.get('plotra_select_project_tags').inputSchema.properties.selected_tags, {
      type: 'array',
      description: '标签对象数组',
      items: { type: 'object' },
    });
    assert.deepEqual(byName.get('plotra_resume_script_generation').inputSchema.properties.create_new_version, {
      type: 'boolean',
      description: '是否新建版本继续生成',
      default: false,
    });
    assert.deepEqual(byName.get('plotra_system_overview').inputSchema, {
      type: 'object',
      properties: {},
      additionalProperties: false,
    });
  } finally {
    await client.close();
  }
});

test('reads and writes go to the service; a refusal is an error result', { timeout: 60000 }, async () => {
  const { client } = await connect({ config: serviceConfig() });
  try {
    const list = await call(client, 'plotra_list_projects', { search: '长安' });
    assert.equal(list.isError, false);
    // The data as the plugin gives it: the operation and the service's answer.
    assert.equal(list.structuredContent.method, 'list_projects');
    assert.equal(list.structuredContent.result.items.length, 1);
    assert.equal(list.structuredContent.result.items[0].project_name, '重生之我在长安当县令');
    // The text is the structured content, compact: a client that passes only the text to its
    // model passes the same data.
    assert.deepEqual(JSON.parse(text(list)), list.structuredContent);
    assert.ok(!text(list).includes('\n'), 'the text is compact JSON');

    // Arguments as a model writes them, and as text: the plugin coerces "4" to 4.
    const created = await call(client, 'plotra_create_project', {
      project_name: 'MCP 测试项目',
      user_inspiration: '从 MCP 客户端创建',
      episode_count: '4',
      scenes: ['码头', '雨夜'],
    });
    assert.equal(created.isError, false, text(created));
    const id = created.structuredContent.result.project_id;
    assert.equal(created.structuredContent.result.episode_count, 4);

    const status = await call(client, 'plotra_project_status', { project_id: id });
    assert.equal(status.isError, false, text(status));
    assert.equal(status.structuredContent.result.project_name, 'MCP 测试项目');

    // A refusal: the status and the service's message first; the detail, also for clients that
    // pass only the structured content to their model.
    const missing = await call(client, 'plotra_project_status', { project_id: 999 });
    assert.equal(missing.isError, true);
    assert.equal(text(missing), '404 项目不存在: 999');
    assert.equal(missing.structuredContent.error, '项目不存在: 999');
    assert.equal(missing.structuredContent.status_code, 404);
    assert.equal(missing.structuredContent.response.message, '项目不存在: 999');
    assert.deepEqual(JSON.parse(missing.content[1].text), missing.structuredContent);
  } finally {
    await client.close();
  }
});

test('an unknown tool is Invalid Params and the session goes on', { timeout: 60000 }, async () => {
  const { client } = await connect({ config: serviceConfig() });
  try {
    await assert.rejects(call(client, 'list_projects'), (error) => {
      assert.ok(error instanceof McpError, String(error));
      assert.equal(error.code, ErrorCode.InvalidParams);
      assert.match(error.message, /Unknown tool: list_projects/);
      return true;
    });
    const overview = await call(client, 'plotra_system_overview');
    assert.equal(overview.isError, false, text(overview));
  } finally {
    await client.close();
  }
});

test('many calls at once are each answered', { timeout: 60000 }, async () => {
  const { client } = await connect({ config: serviceConfig() });
  try {
    const ids = Array.from({ length: 40 }, (_, i) => (i % 2) + 1);
    const results = await Promise.all(ids.map((id) => call(client, 'plotra_project_status', { project_id: id })));
    results.forEach((r, i) => {
      assert.equal(r.isError, false, text(r));
      assert.equal(r.structuredContent.result.project_id, ids[i]);
    });
  } finally {
    await client.close();
  }
});

// The service stand-in here holds GET .../system/overview until told to answer; everything else it
// answers at once.
function slowService() {
  const held = [];
  let arrived;
  const firstArrived = new Promise((resolve) => (arrived = resolve));
  const server = http.createServer((req, res) => {
    if (req.url.startsWith('/v1/agent/system/overview')) {
      held.push(res);
      arrived();
      return;
    }
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ success: true, data: { quota: 10, used: 3 } }));
  });
  return {
    start: () => new Promise((resolve) => server.listen(0, '127.0.0.1', resolve)),
    url: () => `http://127.0.0.1:${server.address().port}`,
    firstArrived,
    release: () => {
      for (const res of held.splice(0)) {
        res.setHeader('Content-Type', 'application/json');
        res.end(JSON.stringify({ success: true, data: { late: true } }));
      }
    },
    stop: () => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

test('a cancelled call is withdrawn from the plugin, its late answer dropped', { timeout: 60000 }, async () => {
  const slow = slowService();
  await slow.start();
  const { client, stderr, errors } = await connect({ config: { base_url: slow.url(), token: TOKEN }, trace: true });
  try {
    const controller = new AbortController();
    const pending = client.callTool({ name: 'plotra_system_overview', arguments: {} }, undefined, {
      signal: controller.signal,
    });
    await within(slow.firstArrived, 10000, 'the slow request reaching the service');
    const execute = stderr.text.match(/^-> \{"jsonrpc":"2\.0","id":"([0-9a-f-]{36})","kind":"REQUEST","method":"tool\.execute"/m);
    assert.ok(execute, 'no traced tool.execute');
    controller.abort('the person changed their mind');
    await assert.rejects(within(pending, 5000, 'the aborted call'));

    // The plugin is sent a CANCEL for exactly that call.
    const busId = execute[1];
    await stderr.until(
      (t) => t.includes(`-> {"jsonrpc":"2.0","id":"${busId}","reply_to":"${busId}","kind":"CANCEL"`),
      10000,
      'the CANCEL frame',
    );

    // Its answer comes late, and goes nowhere.
    slow.release();
    await stderr.until((t) => t.includes(`<- {"jsonrpc":"2.0","id":"${busId}","kind":"RESPONSE"`), 10000, 'the late answer');
    const next = await call(client, 'plotra_current_quotas');
    assert.equal(next.isError, false, text(next));
    assert.deepEqual(next.structuredContent, { method: 'current_quotas', result: { quota: 10, used: 3 } });
    assert.equal(text(next), '{"method":"current_quotas","result":{"quota":10,"used":3}}');
    assert.deepEqual(errors.map(String), []);
    assert.ok(/^mcp <- \{.*"method":"tools\/call"/m.test(stderr.text), 'no traced tools/call');
    // The trace and the answer travel on different pipes: the answer may be read first.
    await stderr.until(
      (t) => /^mcp -> \{"jsonrpc":"2\.0","id":\d+,"result":\{"content":/m.test(t),
      5000,
      'the traced result',
    );
    // The trace masks the token on both sides.
    assert.ok(!stderr.text.includes(TOKEN), 'the token appears in the trace');
  } finally {
    await client.close();
    await slow.stop();
  }
});

test('the token set from inside the client lands in the configuration file', { timeout: 60000 }, async () => {
  const file = path.join(tempDir, 'plotra.json');
  fs.writeFileSync(file, JSON.stringify({ base_url: serviceUrl }) + '\n');
  const { client } = await connect({ configFile: file });
  try {
    const before = await call(client, 'plotra_list_projects');
    assert.equal(before.isError, true);
    assert.match(text(before), /plotra_set_token/);

    const set = await call(client, 'plotra_set_token', { token: TOKEN });
    assert.equal(set.isError, false, text(set));
    assert.ok(!text(set).includes(TOKEN), 'the tool shows the token masked');

    const stored = JSON.parse(fs.readFileSync(file, 'utf8'));
    assert.deepEqual(stored, { base_url: serviceUrl, token: TOKEN });
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);

    const after = await call(client, 'plotra_list_projects');
    assert.equal(after.isError, false, text(after));
  } finally {
    await client.close();
  }
  // A new session reads it from the file.
  const again = await connect({ configFile: file });
  try {
    const list = await call(again.client, 'plotra_list_projects');
    assert.equal(list.isError, false, text(list));
  } finally {
    await again.client.close();
  }
});

// The processes whose parent is `pid`.
function childrenOf(pid) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;
    }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[1]) === pid) out.push(Number(entry));
  }
  return out;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

test('closing the client ends plugin-host and the plugin', { timeout: 60000 }, async () => {
  const { client, transport } = await connect({ config: serviceConfig() });
  const host = transport.pid;
  const exited = new Promise((resolve) => {
    transport.onclose = resolve;
  });
  const plugins = childrenOf(host);
  assert.equal(plugins.length, 1, `children of plugin-host ${host}: ${plugins}`);
  const started = Date.now();
  await within(client.close(), 10000, 'client.close');
  await within(exited, 10000, 'plugin-host exit');
  // Well inside the 2 seconds the SDK waits before it sends SIGTERM.
  assert.ok(Date.now() - started < 2000, `closing took ${Date.now() - started} ms`);
  assert.ok(!alive(host), 'plugin-host still runs');
  assert.ok(!alive(plugins[0]), 'the plugin still runs');
});

test('the list_changed notification reaches the client', { timeout: 60000 }, async () => {
  // plotra-plugin registers its tools once; the test plugin changes them on request.
  const transport = new StdioClientTransport({
    command: bin('plugin-host'),
    args: ['--no-config-file', 'mcp', '--', bin('tools-mcp-plugin')],
    stderr: 'pipe',
    env: { ...process.env },
  });
  new Collected(transport.stderr);
  const client = new Client({ name: 'ovrin-mcp-client-test', version: '1.0.0' });
  let notified;
  const changed = new Promise((resolve) => (notified = resolve));
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => notified());
  await within(client.connect(transport), 15000, 'connect');
  try {
    assert.equal(text(await call(client, 'grow')), 'grown');
    await within(changed, 10000, 'notifications/tools/list_changed');
    const { tools } = await within(client.listTools(), 10000, 'tools/list');
    assert.ok(tools.some((t) => t.name === 'extra'));
    assert.equal(text(await call(client, 'extra')), 'extra ran');
  } finally {
    await client.close();
  }
});

test('every tool has a title and its hints; the reads are read-only', { timeout: 60000 }, async () => {
  const { client } = await connect({ config: serviceConfig() });
  try {
    const { tools } = await within(client.listTools(), 10000, 'tools/list');
    const names = busToolNames();
    for (const tool of tools) {
      assert.ok(tool.title, `${tool.name} has no title`);
      for (const hint of ['readOnlyHint', 'destructiveHint', 'idempotentHint', 'openWorldHint']) {
        assert.equal(typeof tool.annotations[hint], 'boolean', `${tool.name}: ${hint}`);
      }
      assert.equal(tool.annotations.openWorldHint, false, tool.name);
    }
    // The catalogue's first 27 rows (after plotra_set_token) are its reads.
    const readOnly = tools.filter((t) => t.annotations.readOnlyHint).map((t) => t.name);
    assert.deepEqual(readOnly, names.slice(1, 28));
    const destructive = tools.filter((t) => t.annotations.destructiveHint).map((t) => t.name);
    assert.deepEqual(destructive, [
      'plotra_set_token', 'plotra_rollback_version', 'plotra_manual_synopsis', 'plotra_manual_outline',
      'plotra_manual_outline_module', 'plotra_manual_outline_modules', 'plotra_manual_detail',
      'plotra_manual_detail_episode', 'plotra_manual_script', 'plotra_manual_script_episode',
    ]);
    const byName = new Map(tools.map((t) => [t.name, t]));
    assert.equal(byName.get('plotra_list_projects').title, '项目列表');
    assert.deepEqual(byName.get('plotra_create_project').annotations, {
      readOnlyHint: false, destructiveHint: false, idempotentHint: false, openWorldHint: false,
    });
  } finally {
    await client.close();
  }
});

test('bad arguments are error results that name the parameter', { timeout: 60000 }, async () => {
  const { client } = await connect({ config: serviceConfig(), trace: true });
  const cases = [
    ['plotra_project_status', { project_id: 1.5 }, 'project_id: expected an integer, got 1.5', 'project_id'],
    ['plotra_project_status', { project_id: 1, bogus: 2 },
      'plotra_project_status has no parameter "bogus"; its parameters: project_id', 'bogus'],
    ['plotra_list_projects', { page: 'x' }, 'page: expected an integer, got "x"', 'page'],
    ['plotra_list_projects', { pgae: 2 }, 'plotra_list_projects has no parameter "pgae"; did you mean page?', 'pgae'],
    ['plotra_project_status', {}, 'project_id: required but not given', 'project_id'],
    ['plotra_create_project', { project_name: 'x', user_inspiration: 'y', episode_count: 3, scenes: '["a",2]' },
      'scenes[1]: expected a string, got 2', 'scenes[1]'],
    ['plotra_resume_script_generation', { version_id: 1, create_new_version: 'maybe' },
      'create_new_version: expected true or false, got "maybe"', 'create_new_version'],
  ];
  try {
    for (const [name, args, message, parameter] of cases) {
      const result = await call(client, name, args);
      assert.equal(result.isError, true, JSON.stringify(args));
      assert.equal(text(result), message);
      assert.deepEqual(result.structuredContent, { error: message, parameter });
    }
    // "4" and 4.0 are integers.
    const status = await call(client, 'plotra_project_status', { project_id: 1.0 });
    assert.equal(status.isError, false, text(status));
  } finally {
    await client.close();
  }
});

test('a failure the person would get advice on gives the model the same hint', { timeout: 60000 }, async () => {
  // A port nothing listens on.
  const closed = http.createServer();
  await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${closed.address().port}`;
  await new Promise((resolve) => closed.close(resolve));
  const { client } = await connect({ config: { base_url: url, token: TOKEN } });
  try {
    const result = await call(client, 'plotra_system_overview');
    assert.equal(result.isError, true);
    assert.match(text(result), /^network error: /);
    assert.match(result.structuredContent.error, /^network error: /);
    assert.match(result.structuredContent.hint, /no answer from the service; is it running at http:\/\/127\.0\.0\.1:/);
    assert.equal(result.structuredContent.status_code, 0);
  } finally {
    await client.close();
  }
});

test('a cursor that was never issued is Invalid Params', { timeout: 60000 }, async () => {
  const { client } = await connect({ config: serviceConfig() });
  try {
    await assert.rejects(within(client.listTools({ cursor: 'page-2' }), 10000, 'tools/list'), (error) => {
      assert.ok(error instanceof McpError, String(error));
      assert.equal(error.code, ErrorCode.InvalidParams);
      return true;
    });
  } finally {
    await client.close();
  }
});

test('--read-only and --tools choose the tools served', { timeout: 60000 }, async () => {
  const names = busToolNames();
  const readOnly = await connect({ config: serviceConfig(), mcp: ['--read-only'] });
  try {
    const { tools } = await within(readOnly.client.listTools(), 10000, 'tools/list');
    assert.deepEqual(tools.map((t) => t.name), names.slice(1, 28));
    await assert.rejects(call(readOnly.client, 'plotra_create_project', { project_name: 'x' }), (error) => {
      assert.equal(error.code, ErrorCode.InvalidParams);
      assert.match(error.message, /--read-only/);
      return true;
    });
    assert.equal((await call(readOnly.client, 'plotra_system_overview')).isError, false);
  } finally {
    await readOnly.client.close();
  }
  const some = await connect({ config: serviceConfig(), mcp: ['--tools', 'plotra_project_status,plotra_set_token'] });
  try {
    const { tools } = await within(some.client.listTools(), 10000, 'tools/list');
    assert.deepEqual(tools.map((t) => t.name), ['plotra_set_token', 'plotra_project_status']);
  } finally {
    await some.client.close();
  }
  // A name the plugin does not have stops the start, with the nearest one.
  const r = spawnSync(bin('plugin-host'), hostArgs({ mcp: ['--tools', 'plotra_list_project'] }), {
    encoding: 'utf8', timeout: 20000, env: { ...process.env }, input: '',
  });
  assert.equal(r.status, 2, r.stderr);
  assert.match(r.stderr, /--tools: the plugin has no tool "plotra_list_project"; did you mean plotra_list_projects\?/);
});

// A client connected to plugin-host mcp -- tools-mcp-plugin (tests/tools/mcp).
// With `trace`, plugin-host shows every MCP message on the stderr returned.
function testPluginClient(ClientClass = Client, TransportClass = StdioClientTransport, clientOptions = {},
                          { trace = false } = {}) {
  const transport = new TransportClass({
    command: bin('plugin-host'),
    args: ['--no-config-file', ...(trace ? ['--trace'] : []), 'mcp', '--', bin('tools-mcp-plugin')],
    stderr: 'pipe',
    env: { ...process.env },
  });
  const stderr = new Collected(transport.stderr);
  const client = new ClientClass({ name: 'ovrin-mcp-client-test', version: '1.0.0' }, clientOptions);
  return { client, transport, stderr };
}

test('the plugin\'s log records reach the client at the level it set', { timeout: 60000 }, async () => {
  const { client, transport } = testPluginClient();
  const records = [];
  let got;
  const arrived = new Promise((resolve) => (got = resolve));
  client.setNotificationHandler(LoggingMessageNotificationSchema, (n) => {
    records.push(n.params);
    got();
  });
  await within(client.connect(transport), 15000, 'connect');
  try {
    await within(client.setLoggingLevel('warning'), 10000, 'logging/setLevel');
    assert.equal(text(await call(client, 'log', { level: 'info', message: 'too quiet' })), 'logged');
    assert.equal(text(await call(client, 'log', { level: 'error', message: 'it broke' })), 'logged');
    await within(arrived, 10000, 'notifications/message');
    assert.deepEqual(records, [{ level: 'error', logger: 'mcptest', data: { message: 'it broke', tool: 'log' } }]);
  } finally {
    await client.close();
  }
});

test('progress keeps a call alive past a short client time limit', { timeout: 60000 }, async () => {
  const { client, transport } = testPluginClient();
  await within(client.connect(transport), 15000, 'connect');
  try {
    // Without progress the client gives up after its 1.2 seconds...
    await assert.rejects(
      client.callTool({ name: 'slow', arguments: { tag: 'cut', ms: 3000 } }, undefined, { timeout: 1200 }),
      (error) => {
        assert.equal(error.code, ErrorCode.RequestTimeout, String(error));
        return true;
      },
    );
    // ...with it, every heartbeat starts the limit again, and the answer comes after 3 seconds.
    const beats = [];
    const started = Date.now();
    const result = await within(
      client.callTool({ name: 'slow', arguments: { tag: 'kept', ms: 3000 } }, undefined, {
        timeout: 1200,
        resetTimeoutOnProgress: true,
        onprogress: (p) => beats.push(p.progress),
      }),
      20000,
      'the slow call',
    );
    assert.equal(text(result), 'slept');
    assert.ok(Date.now() - started >= 3000);
    assert.ok(beats.length >= 3, `progress: ${beats}`);
    beats.forEach((p, i) => assert.equal(p, i + 1));
  } finally {
    await client.close();
  }
});

// A client that writes its own lines: what an SDK would never send (batches of 2025-03-26, an id
// beyond 2^53) and the exact text of what comes back.
async function rawSession() {
  const child = spawn(bin('plugin-host'), hostArgs({ config: serviceConfig() }), {
    stdio: ['pipe', 'pipe', 'ignore'],
    env: { ...process.env },
  });
  const out = new Collected(child.stdout);
  const lines = () => out.text.split('\n').filter((l) => l !== '');
  const send = (message) => child.stdin.write((typeof message === 'string' ? message : JSON.stringify(message)) + '\n');
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return {
    send,
    lines,
    until: (n, what) => out.until(() => lines().length >= n, 15000, what),
    close: async () => {
      child.stdin.end();
      return within(exited, 10000, 'plugin-host exit');
    },
  };
}

test('a 2025-03-26 batch is answered as one array, ids exactly as sent', { timeout: 60000 }, async () => {
  const raw = await rawSession();
  try {
    raw.send({ jsonrpc: '2.0', id: 1, method: 'initialize',
      params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } });
    await raw.until(1, 'initialize');
    assert.equal(JSON.parse(raw.lines()[0]).result.protocolVersion, '2025-03-26');
    raw.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    // JSON.stringify cannot write 9007199254740993: the line is written by hand.
    raw.send('[{"jsonrpc":"2.0","id":9007199254740993,"method":"ping"},' +
             '{"jsonrpc":"2.0","id":"s","method":"tools/call","params":{"name":"plotra_project_status","arguments":{"project_id":1}}},' +
             '{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":404}}]');
    await raw.until(2, 'the batch answer');
    const answer = raw.lines()[1];
    assert.ok(answer.startsWith('[{"jsonrpc":"2.0","id":9007199254740993,"result":{}},{"jsonrpc":"2.0","id":"s","result":'), answer);
    assert.equal(JSON.parse(answer).length, 2);
  } finally {
    assert.equal(await raw.close(), 0);
  }
});

test('the 2.x SDK client probes with server/discover, falls back to initialize and calls tools', { timeout: 60000 }, async () => {
  // On the SDK's own stdio transport the probe goes to a sibling process whose stderr is dropped;
  // a subclass probes on the connection itself, where the trace shows it.
  class ProbeInPlace extends StdioClientTransport2 {}
  const { client, transport, stderr } = testPluginClient(Client2, ProbeInPlace, {
    versionNegotiation: { mode: 'auto' },
  }, { trace: true });
  await within(client.connect(transport), 20000, 'connect');
  try {
    // The probe came first and was Method not found; initialize followed. (The trace may reach
    // us after the connection is made.)
    const trace = await stderr.until((t) => t.includes('"method":"initialize"'), 10000, 'the trace');
    const probe = trace.indexOf('"method":"server/discover"');
    const notFound = trace.indexOf('"code":-32601');
    const init = trace.indexOf('"method":"initialize"');
    assert.ok(probe >= 0 && notFound > probe && init > notFound, trace);
    assert.equal(client.getProtocolEra(), 'legacy');
    assert.equal(client.getNegotiatedProtocolVersion(), '2025-11-25');
    assert.equal(client.getServerVersion().title, 'MCP test plugin');
    const { tools } = await within(client.listTools(), 10000, 'tools/list');
    const echo = tools.find((t) => t.name === 'echo');
    assert.equal(echo.title, 'Echo');
    assert.equal(echo.annotations.readOnlyHint, true);
    const result = await within(client.callTool({ name: 'echo', arguments: { text: '你好' } }), 10000, 'echo');
    assert.deepEqual(result.structuredContent, { text: '你好' });
    const refused = await within(client.callTool({ name: 'echo', arguments: { text: 1 } }), 10000, 'echo 1');
    assert.equal(refused.isError, true);
    assert.equal(refused.content[0].text, 'text: expected a string, got 1');
  } finally {
    await client.close();
  }
});

test('the 2.x SDK client against plotra-plugin', { timeout: 60000 }, async () => {
  const transport = new StdioClientTransport2({
    command: bin('plugin-host'),
    args: hostArgs({ config: serviceConfig() }),
    stderr: 'pipe',
    env: { ...process.env },
  });
  new Collected(transport.stderr);
  const client = new Client2({ name: 'ovrin-mcp-client-test', version: '2.0.0' });
  await within(client.connect(transport), 20000, 'connect');
  try {
    const { tools } = await within(client.listTools(), 10000, 'tools/list');
    assert.deepEqual(tools.map((t) => t.name), busToolNames());
    const status = await within(client.callTool({ name: 'plotra_project_status', arguments: { project_id: 1 } }), 10000, 'call');
    assert.equal(status.isError, false);
    assert.equal(status.structuredContent.result.project_id, 1);
    const missing = await within(client.callTool({ name: 'plotra_project_status', arguments: { project_id: 999 } }), 10000, 'call');
    assert.equal(missing.content[0].text, '404 项目不存在: 999');
  } finally {
    await client.close();
  }
});
