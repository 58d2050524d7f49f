// plugin-host mcp as a real MCP client sees it: the official TypeScript SDK's Client over its
// stdio transport, connected to `plugin-host mcp -- plotra-plugin` in front of
// plotra-devservice on 127.0.0.1 (and, for the slow call, an HTTP server of this file that holds
// its answer back). Every wait is bounded.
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
import { ErrorCode, McpError, ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';

const binaries = process.env.OVRIN_BINARY_DIR;
assert.ok(binaries, 'OVRIN_BINARY_DIR names the build tree');
const bin = (name) => path.join(binaries, name);
const TOKEN = 'mcp-client-token-0123';

// `promise`, or a rejection naming `what` after `ms`.
function within(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Text collected from a stream, with bounded waits for what it should come to hold.
class Collected {
  constructor(stream) {
    this.text = '';
    this.waiters = [];
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      this.text += chunk;
      this.waiters = this.waiters.filter((w) => !w());
    });
  }
  until(predicate, ms, what) {
    if (predicate(this.text)) return Promise.resolve(this.text);
    return within(
      new Promise((resolve) => {
        this.waiters.push(() => {
          if (!predicate(this.text)) return false;
          resolve(this.text);
          return true;
        });
      }),
      ms,
      `${what}; the last of it:\n${this.text.slice(-2000)}`,
    );
  }
}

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

// A client connected to plugin-host mcp -- plotra-plugin. `config` entries become --config,
// `configFile` --config-file (else --no-config-file).
async function connect({ config = {}, configFile, trace = false } = {}) {
  const args = configFile ? ['--config-file', configFile] : ['--no-config-file'];
  for (const [key, value] of Object.entries(config)) args.push('--config', `${key}=${value}`);
  if (trace) args.push('--trace');
  args.push('mcp', '--', bin('plotra-plugin'));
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

function text(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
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
    assert.deepEqual(client.getServerVersion(), { name: 'plotra', version: 'unknown' });
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: true } });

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
    assert.deepEqual(byName.get('plotra_system_overview').inputSchema, { type: 'object', properties: {} });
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
    assert.match(text(list), /"project_name": "重生之我在长安当县令"/);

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

    const missing = await call(client, 'plotra_project_status', { project_id: 999 });
    assert.equal(missing.isError, true);
    assert.equal(text(missing), '项目不存在: 999');
    assert.equal(missing.structuredContent.status_code, 404);
    assert.equal(missing.structuredContent.response.message, '项目不存在: 999');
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
    assert.deepEqual(errors.map(String), []);
    // The trace masks the token on both sides.
    assert.ok(!stderr.text.includes(TOKEN), 'the token appears in the trace');
    assert.ok(/^mcp <- \{.*"method":"tools\/call"/m.test(stderr.text), 'no traced tools/call');
    assert.ok(/^mcp -> \{"jsonrpc":"2\.0","id":\d+,"result":\{"content":/m.test(stderr.text), 'no traced result');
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
