// plugin-host mcp --http as real remote MCP clients see it: the official TypeScript SDK's Client
// over its Streamable HTTP transport (both generations), with the bearer secret in its headers,
// connected to `plugin-host mcp --http 127.0.0.1:0 -- tools-mcp-plugin` (the small test plugin of
// tests/tools/mcp). Every wait is bounded.
//
// Run by ctest from the build tree, where npm installed the SDK beside this file; the programs
// come from OVRIN_BINARY_DIR.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import {
  LoggingMessageNotificationSchema,
  ToolListChangedNotificationSchema,
} from '@modelcontextprotocol/sdk/types.js';
import { Client as Client2, StreamableHTTPClientTransport as StreamableHTTPClientTransport2 } from '@modelcontextprotocol/client';
import { within, Collected } from './waits.mjs';

const binaries = process.env.OVRIN_BINARY_DIR;
assert.ok(binaries, 'OVRIN_BINARY_DIR names the build tree');
const bin = (name) => path.join(binaries, name);
const SECRET = 'mcp-http-secret-2718';

// plugin-host mcp --http on a free loopback port in front of the test plugin; its URL and stderr.
async function serve(mcp = ['--bearer-env', 'MCP_HTTP_SECRET']) {
  const proc = spawn(
    bin('plugin-host'),
    ['--no-config-file', 'mcp', '--http', '127.0.0.1:0', ...mcp, '--', bin('tools-mcp-plugin')],
    { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, MCP_HTTP_SECRET: SECRET } },
  );
  const stderr = new Collected(proc.stderr);
  const text = await stderr.until((t) => /listening on \S+/.test(t), 15000, 'plugin-host --http start');
  const url = new URL(text.match(/listening on (\S+)/)[1]);
  return {
    url,
    stderr,
    stop: async () => {
      if (proc.exitCode !== null) return proc.exitCode;
      const exited = new Promise((resolve) => proc.once('exit', (code) => resolve(code)));
      proc.kill('SIGTERM');
      return within(exited, 30000, 'plugin-host exit');
    },
  };
}

async function connect(url, { headers = { Authorization: `Bearer ${SECRET}` }, generation = 1 } = {}) {
  const [ClientClass, Transport] =
    generation === 1 ? [Client, StreamableHTTPClientTransport] : [Client2, StreamableHTTPClientTransport2];
  const transport = new Transport(url, { requestInit: { headers } });
  const client = new ClientClass({ name: 'ovrin-mcp-http-test', version: '1.0.0' });
  const errors = [];
  client.onerror = (error) => errors.push(error);
  await within(client.connect(transport), 15000, 'connect');
  return { client, transport, errors };
}

// tools/call with request options: the second argument of the 2.x Client, the third of the 1.x.
const callTool = (client, params, options) =>
  client instanceof Client2 ? client.callTool(params, options) : client.callTool(params, undefined, options);
const call = (client, name, args = {}, options = {}) =>
  within(callTool(client, { name, arguments: args }, options), 15000, `tools/call ${name}`);

// One raw request (node's http, where Origin and Host may be set): its status and headers.
function raw(url, { method = 'POST', headers = {}, body } = {}) {
  return within(
    new Promise((resolve, reject) => {
      const req = http.request(url, { method, headers }, (res) => {
        res.resume();
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers }));
      });
      req.on('error', reject);
      if (body !== undefined) req.write(body);
      req.end();
    }),
    10000,
    `${method} ${url}`,
  );
}

const PING = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' });
const INIT = JSON.stringify({
  jsonrpc: '2.0',
  id: 1,
  method: 'initialize',
  params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
});
const JSON_HEADERS = { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };

test('a client initializes, lists, calls and cancels over HTTP with the bearer', { timeout: 90000 }, async () => {
  const server = await serve();
  try {
    for (const generation of [1, 2]) {
      const { client, transport, errors } = await connect(server.url, { generation });
      try {
        assert.match(transport.sessionId, /^[0-9a-f]{32}$/);
        assert.equal(client.getServerVersion().name, 'mcptest');
        assert.deepEqual(client.getServerCapabilities(), { logging: {}, tools: { listChanged: true } });
        const { tools } = await within(client.listTools(), 10000, 'tools/list');
        assert.deepEqual(tools.map((t) => t.name).sort(), ['die', 'echo', 'fail', 'grow', 'log', 'shrink', 'slow']);

        const echoed = await call(client, 'echo', { text: '你好' });
        assert.equal(echoed.isError, false);
        assert.deepEqual(echoed.structuredContent, { text: '你好' });
        const failed = await call(client, 'fail');
        assert.equal(failed.isError, true);
        assert.equal(failed.structuredContent.status_code, 404);

        // Cancelled while it runs, with progress asked for (its own event stream): the plugin
        // hears of it, and the session goes on.
        const tag = `cancel-${generation}`;
        const controller = new AbortController();
        let progressed;
        const firstProgress = new Promise((resolve) => (progressed = resolve));
        const pending = callTool(client, { name: 'slow', arguments: { tag } }, {
          signal: controller.signal,
          onprogress: (p) => progressed(p),
        });
        await server.stderr.until((t) => t.includes(`slow started ${tag}`), 10000, 'the slow call');
        // Progress rides on the call's own event stream while it runs.
        const progress = await within(firstProgress, 10000, 'notifications/progress');
        assert.match(progress.message, /^slow: waiting for the plugin's answer/);
        controller.abort('changed my mind');
        await assert.rejects(within(pending, 5000, 'the aborted call'));
        await server.stderr.until((t) => t.includes(`slow cancelled ${tag}`), 10000, 'the CANCEL reaching the plugin');
        assert.equal((await call(client, 'echo', { text: 'after' })).structuredContent.text, 'after');
        // The client lets go of the call's progress token when it aborts, and only then posts
        // notifications/cancelled: a heartbeat the server sent before reading that post may still
        // arrive, and the client reports it as an error. That race is the client's own; after
        // the cancellation is read nothing about the call follows (the C++ MCP tests pin it).
        const late = /progress notification for an unknown token/;
        assert.deepEqual(errors.map(String).filter((e) => !late.test(e)), []);
      } finally {
        await client.close();
      }
    }
    // An access-log line per request, the secret in none of them.
    assert.match(server.stderr.text, /^http POST \/mcp 200 session=[0-9a-f]{8} \d+\.\dms$/m);
    assert.ok(!server.stderr.text.includes(SECRET));
  } finally {
    assert.equal(await server.stop(), 0);
  }
});

test('without the bearer or with a wrong one: 401; a foreign Origin: 403', { timeout: 60000 }, async () => {
  const server = await serve();
  try {
    for (const headers of [{}, { Authorization: 'Bearer wrong' }, { Authorization: `Bearer ${SECRET}x` }]) {
      await assert.rejects(connect(server.url, { headers }), (error) => {
        assert.equal(error.code, 401, String(error));
        return true;
      });
      const r = await raw(server.url, { headers: { ...JSON_HEADERS, ...headers }, body: INIT });
      assert.equal(r.status, 401);
      assert.equal(r.headers['www-authenticate'], 'Bearer');
    }
    const auth = { Authorization: `Bearer ${SECRET}` };
    for (const [headers, status] of [
      [{ Origin: 'https://attacker.example' }, 403],
      [{ Host: 'attacker.example' }, 403],
      [{ Origin: `http://localhost:${server.url.port}` }, 200],
      [{}, 200],
    ]) {
      const r = await raw(server.url, { headers: { ...JSON_HEADERS, ...auth, ...headers }, body: INIT });
      assert.equal(r.status, status, JSON.stringify(headers));
    }
    // Health needs no bearer.
    assert.equal((await raw(new URL('/healthz', server.url), { method: 'GET' })).status, 200);
  } finally {
    await server.stop();
  }
});

test('two sessions at once keep their cancellations apart', { timeout: 60000 }, async () => {
  const server = await serve();
  const a = await connect(server.url);
  const b = await connect(server.url);
  try {
    assert.notEqual(a.transport.sessionId, b.transport.sessionId);
    const controller = new AbortController();
    const pendingA = a.client.callTool({ name: 'slow', arguments: { tag: 'A' } }, undefined, { signal: controller.signal });
    // B's call ends by itself after a while, unless someone cancels it.
    const pendingB = b.client.callTool({ name: 'slow', arguments: { tag: 'B', ms: 1500 } }, undefined, { timeout: 30000 });
    await server.stderr.until((t) => t.includes('slow started A') && t.includes('slow started B'), 10000, 'both calls');
    // The same request id in both sessions (each client counts from 0): cancelling A's must not
    // touch B's.
    controller.abort('only A');
    await assert.rejects(within(pendingA, 5000, 'A'));
    const resultB = await within(pendingB, 20000, 'B');
    assert.equal(resultB.isError, false, JSON.stringify(resultB));
    assert.ok(server.stderr.text.includes('slow cancelled A'));
    assert.ok(!server.stderr.text.includes('slow cancelled B'));
  } finally {
    await a.client.close();
    await b.client.close();
    await server.stop();
  }
});

test('list_changed and log records arrive on the session stream (GET)', { timeout: 60000 }, async () => {
  const server = await serve();
  const { client } = await connect(server.url);
  try {
    let changed;
    const listChanged = new Promise((resolve) => (changed = resolve));
    client.setNotificationHandler(ToolListChangedNotificationSchema, () => changed());
    const logs = [];
    let logged;
    const gotLog = new Promise((resolve) => (logged = resolve));
    client.setNotificationHandler(LoggingMessageNotificationSchema, (n) => {
      logs.push(n.params);
      logged();
    });
    // Whether or not the session stream is open yet: what comes before it waits for it.
    assert.equal((await call(client, 'grow')).content[0].text, 'grown');
    await within(listChanged, 10000, 'notifications/tools/list_changed');
    const { tools } = await within(client.listTools(), 10000, 'tools/list');
    assert.ok(tools.some((t) => t.name === 'extra'));

    await within(client.setLoggingLevel('warning'), 10000, 'logging/setLevel');
    await call(client, 'log', { level: 'info', message: 'quiet' });
    await call(client, 'log', { level: 'error', message: 'loud' });
    await within(gotLog, 10000, 'notifications/message');
    assert.equal(logs.length, 1);
    assert.equal(logs[0].level, 'error');
    assert.equal(logs[0].logger, 'mcptest');
  } finally {
    await client.close();
    await server.stop();
  }
});

test('DELETE ends a session; it is unknown (404) afterwards', { timeout: 60000 }, async () => {
  const server = await serve();
  const { client, transport } = await connect(server.url);
  try {
    const session = transport.sessionId;
    await within(transport.terminateSession(), 10000, 'DELETE');
    const r = await raw(server.url, {
      headers: { ...JSON_HEADERS, Authorization: `Bearer ${SECRET}`, 'Mcp-Session-Id': session },
      body: PING,
    });
    assert.equal(r.status, 404);
    // The access-log line is written once the answer has gone out, so it may reach stderr after
    // the client has its answer.
    await server.stderr.until((t) => /^http DELETE \/mcp 200 session=/m.test(t), 10000, 'the DELETE access-log line');
    assert.match(server.stderr.text, /^http DELETE \/mcp 200 session=/m);
  } finally {
    await client.close();
    await server.stop();
  }
});

test('--no-auth is refused on an address that is not loopback', { timeout: 30000 }, () => {
  const r = spawnSync(
    bin('plugin-host'),
    ['--no-config-file', 'mcp', '--http', '0.0.0.0:0', '--no-auth', '--', bin('tools-mcp-plugin')],
    { encoding: 'utf8', timeout: 20000, env: { ...process.env } },
  );
  assert.equal(r.status, 1, r.stderr);
  assert.match(r.stderr, /--no-auth is refused on 0\.0\.0\.0, which is not a loopback address/);
});
