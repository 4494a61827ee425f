// The stand-in music service itself: the grants, pages, ETags, downloads,
// scripted failures and the request record that the client tests rely on.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startService } from '../start.mjs';

const logFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'stand-in-')), 'requests.jsonl');
let service;
const bearer = (token) => ({ Authorization: `Bearer ${token}` });

before(async () => {
  service = await startService(['--log', logFile]);
});
after(async () => {
  await service.stop();
});

test('listens on 127.0.0.1 on the port it prints', () => {
  assert.equal(service.url, `http://127.0.0.1:${service.port}`);
  assert.ok(service.port > 0);
});

test('token grants from the form body or the query string', async () => {
  const form = await fetch(`${service.api}/auth/o/token/`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: 'grant_type=password&username=mixer&password=secret-pass',
  });
  assert.equal(form.status, 200);
  const tokens = await form.json();
  const profile = await fetch(`${service.api}/my/account/`, { headers: bearer(tokens.access_token) });
  assert.deepEqual(await profile.json(), { id: 4711, username: 'mixer' });

  const refreshed = await fetch(`${service.api}/auth/o/token/?grant_type=refresh_token&refresh_token=${tokens.refresh_token}`, { method: 'POST' });
  assert.equal(refreshed.status, 200);
  const reused = await fetch(`${service.api}/auth/o/token/?grant_type=refresh_token&refresh_token=${tokens.refresh_token}`, { method: 'POST' });
  assert.equal(reused.status, 400);
  assert.equal((await reused.json()).error, 'invalid_grant');

  const code = await fetch(`${service.api}/auth/o/token/?grant_type=authorization_code&code=wrong`, { method: 'POST' });
  assert.equal(code.status, 400);
  const guestGrant = (body, query = '') => fetch(`${service.api}/auth/o/token/${query}`, {
    method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body,
  });
  const guest = await (await guestGrant('client_id=c&client_secret=guest-client-secret&grant_type=client_credentials')).json();
  assert.match(guest.scope, /user:anon/);
  assert.equal((await fetch(`${service.api}/my/account/`, { headers: bearer(guest.access_token) })).status, 401);
  assert.equal((await guestGrant('client_id=c&client_secret=wrong&grant_type=client_credentials')).status, 401);
  const inUrl = await guestGrant('client_id=c&grant_type=client_credentials', '?client_secret=guest-client-secret');
  assert.equal(inUrl.status, 400);
  assert.equal((await inUrl.json()).error, 'invalid_request');
});

test('guest tokens are honoured only with the guest-mode headers', async () => {
  const headers = { ...bearer('guest-access-token'), 'X-LINK-MODE': 'guest', 'X-LINK-GUEST-MODE-VERSION': '0.0.1', 'X-LINK-APPID': 'c' };
  assert.equal((await fetch(`${service.api}/catalog/genres/`, { headers })).status, 200);
  for (const name of ['X-LINK-MODE', 'X-LINK-GUEST-MODE-VERSION', 'X-LINK-APPID']) {
    const without = { ...headers };
    delete without[name];
    assert.equal((await fetch(`${service.api}/catalog/genres/`, { headers: without })).status, 401, name);
  }
  const top = await (await fetch(`${service.api}/catalog/genres/5/top/25/?page=1&per_page=10`, { headers })).json();
  assert.deepEqual(top.results.map((t) => t.id), [1001]);
});

test('single playlist items are added by a text id and removed by item id', async () => {
  const headers = { ...bearer('test-access-token'), 'Content-Type': 'application/json' };
  const added = await fetch(`${service.api}/my/playlists/7/tracks/`, { method: 'POST', headers, body: '{"track_id": "1003"}' });
  assert.equal(added.status, 201);
  const item = await added.json();
  assert.equal(item.track_id, 1003);
  const numeric = await fetch(`${service.api}/my/playlists/7/tracks/`, { method: 'POST', headers, body: '{"track_id": 1003}' });
  assert.equal(numeric.status, 400);
  assert.equal((await fetch(`${service.api}/my/playlists/7/tracks/${item.item_id}/`, { method: 'DELETE', headers })).status, 204);
  assert.equal((await fetch(`${service.api}/my/playlists/7/tracks/${item.item_id}/`, { method: 'DELETE', headers })).status, 404);
});

test('authorize redirects to the redirect URI with a code', async () => {
  const reply = await fetch(`${service.api}/auth/o/authorize/?client_id=c&response_type=code&redirect_uri=mixloom://done`, { redirect: 'manual' });
  assert.equal(reply.status, 302);
  assert.equal(reply.headers.get('location'), 'mixloom://done?code=test-code');
});

test('heartbeat needs the device id and answers 409 while another device plays', async () => {
  const headers = { ...bearer('test-access-token'), 'X-LINK-DEVICE-ID': 'dev-1' };
  assert.equal((await fetch(`${service.api}/my/link/heartbeat/`, { headers })).status, 200);
  assert.equal((await fetch(`${service.api}/my/link/heartbeat/`, { headers: bearer('test-access-token') })).status, 400);
  await service.setState({ playingElsewhere: true });
  assert.equal((await fetch(`${service.api}/my/link/heartbeat/`, { headers })).status, 409);
  await service.setState({ playingElsewhere: false });
});

test('pages carry results, figures and links', async () => {
  const first = await (await fetch(`${service.api}/catalog/genres/?per_page=2`)).json();
  assert.equal(first.count, 5);
  assert.equal(first.page, '1/3');
  assert.equal(first.results.length, 2);
  assert.equal(first.previous, null);
  const second = await (await fetch(first.next)).json();
  assert.equal(second.page, '2/3');
  assert.ok(second.previous.startsWith(`${service.api}/catalog/genres/?`));
  const third = new URL(first.next);
  third.searchParams.set('page', '3');
  const last = await (await fetch(third)).json();
  assert.equal(last.page, '3/3');
  assert.equal(last.next, null);
  assert.deepEqual(last.results, [{ id: 9, name: 'Breaks' }]);
});

test('playlists answer 304 to a current ETag and change it on every edit', async () => {
  const headers = bearer('test-access-token');
  const first = await fetch(`${service.api}/my/playlists/`, { headers });
  const etag = first.headers.get('etag');
  assert.ok(etag);
  assert.equal((await fetch(`${service.api}/my/playlists/`, { headers: { ...headers, 'If-None-Match': etag } })).status, 304);
  const created = await fetch(`${service.api}/my/playlists/`, { method: 'POST', headers, body: JSON.stringify({ name: 'Peak' }) });
  assert.equal(created.status, 201);
  const { id } = await created.json();
  const bulk = await fetch(`${service.api}/my/playlists/${id}/tracks/bulk/`, { method: 'POST', headers, body: JSON.stringify({ track_ids: [1001, 1003] }) });
  assert.equal(bulk.status, 201);
  const tracks = await (await fetch(`${service.api}/my/playlists/${id}/tracks/`, { headers })).json();
  assert.deepEqual(tracks.results.map((item) => item.track.id), [1001, 1003]);
  const after = await fetch(`${service.api}/my/playlists/`, { headers: { ...headers, 'If-None-Match': etag } });
  assert.equal(after.status, 200);
  assert.notEqual(after.headers.get('etag'), etag);
});

test('download metadata points at media served without a token', async () => {
  const meta = await (await fetch(`${service.api}/catalog/tracks/1003/download/`, { headers: bearer('test-access-token') })).json();
  assert.equal(meta.location, `${service.url}/media/1003`);
  assert.equal(meta.name, undefined);
  const withMeta = await (await fetch(`${service.api}/catalog/tracks/1003/download/?meta=true`, { headers: bearer('test-access-token') })).json();
  assert.equal(withMeta.name, 'Tidal');
  assert.equal(withMeta.location, meta.location);
  const head = await fetch(meta.location, { method: 'HEAD' });
  assert.equal(head.headers.get('content-length'), '32768');
  const bytes = new Uint8Array(await (await fetch(meta.location)).arrayBuffer());
  assert.equal(bytes.length, 32768);
  assert.equal(bytes[100], (100 * 31 + 1003) & 0xff);
});

test('chunked media goes out without a length, whole and in order', async () => {
  for (const method of ['HEAD', 'GET']) await service.script({ method, path: '/media/1002', chunked: true });
  const head = await fetch(`${service.url}/media/1002`, { method: 'HEAD' });
  assert.equal(head.headers.get('content-length'), null);
  const reply = await fetch(`${service.url}/media/1002`);
  assert.equal(reply.headers.get('content-length'), null);
  assert.equal(reply.headers.get('transfer-encoding'), 'chunked');
  const bytes = new Uint8Array(await reply.arrayBuffer());
  assert.equal(bytes.length, 131072);
  assert.equal(bytes[131071], (131071 * 31 + 1002) & 0xff);
  // Without the script the length is back.
  assert.equal((await fetch(`${service.url}/media/1002`, { method: 'HEAD' })).headers.get('content-length'), '131072');
});

test('scripted replies apply to the next matching requests only', async () => {
  await service.script({ method: 'GET', path: '/v4/catalog/genres/', status: 429, body: { detail: 'slow down' }, times: 2 });
  assert.equal((await fetch(`${service.api}/catalog/genres/`)).status, 429);
  assert.equal((await fetch(`${service.api}/catalog/genres/`)).status, 429);
  assert.equal((await fetch(`${service.api}/catalog/genres/`)).status, 200);
  await service.script({ path: '/v4/catalog/genres/', drop: 'before-reply' });
  await assert.rejects(fetch(`${service.api}/catalog/genres/`));
});

test('events are kept, and every request is recorded and logged', async () => {
  await service.clearRequests();
  const reply = await fetch(`${service.api}/events/play/`, { method: 'POST', body: JSON.stringify({ track_id: 1001 }) });
  assert.equal(reply.status, 201);
  assert.equal((await fetch(`${service.api}/events/play/`, { method: 'POST', body: 'not json' })).status, 400);
  assert.deepEqual((await service.events()).at(-1), { kind: 'play', body: { track_id: 1001 } });
  const records = await service.requests();
  assert.deepEqual(records.map((r) => [r.method, r.target, r.body]), [
    ['POST', '/v4/events/play/', '{"track_id":1001}'],
    ['POST', '/v4/events/play/', 'not json'],
  ]);
  const logged = fs.readFileSync(logFile, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
  assert.deepEqual(logged.slice(-2).map((r) => r.body), ['{"track_id":1001}', 'not json']);
});

// Last: it expires the fixed token that the tests above use.
test('expired access tokens answer 401 until a refresh issues new ones', async () => {
  const tokens = await (await fetch(`${service.api}/auth/o/token/`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: 'grant_type=password&username=mixer&password=secret-pass',
  })).json();
  assert.equal((await fetch(`${service.api}/my/account/`, { headers: bearer(tokens.access_token) })).status, 200);
  await service.setState({ expireAccessTokens: true });
  assert.equal((await fetch(`${service.api}/my/account/`, { headers: bearer(tokens.access_token) })).status, 401);
  const guest = await fetch(`${service.api}/catalog/genres/`, {
    headers: { ...bearer('guest-access-token'), 'X-LINK-MODE': 'guest', 'X-LINK-GUEST-MODE-VERSION': '0.0.1', 'X-LINK-APPID': 'c' },
  });
  assert.equal(guest.status, 200);
  const renewed = await (await fetch(`${service.api}/auth/o/token/`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: `grant_type=refresh_token&refresh_token=${tokens.refresh_token}`,
  })).json();
  assert.equal((await fetch(`${service.api}/my/account/`, { headers: bearer(renewed.access_token) })).status, 200);
});

test('a service whose test process dies goes with it', async () => {
  const { spawn } = await import('node:child_process');
  const starter = path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'start.mjs');
  // The parent prints the service's pid and then waits to be killed.
  const parent = spawn(process.execPath, ['--input-type=module', '-e',
    `const { startService } = await import(${JSON.stringify(starter)});\n` +
    `const service = await startService();\n` +
    `process.stdout.write(String(service.child.pid) + '\\n');\n` +
    `setInterval(() => {}, 1000);\n`], { stdio: ['ignore', 'pipe', 'inherit'] });
  const pid = await new Promise((resolve, reject) => {
    parent.stdout.once('data', (chunk) => resolve(Number(String(chunk).trim())));
    parent.once('exit', (code) => reject(new Error(`parent exited with ${code}`)));
  });
  const alive = () => { try { process.kill(pid, 0); return true; } catch { return false; } };
  assert.ok(alive());
  parent.kill('SIGKILL');
  const deadline = Date.now() + 5000;
  while (alive() && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50));
  assert.equal(alive(), false, 'the stand-in service outlived its test process');
});

// Replies that misbehave the way servers and networks do, read with curl.
test('media replies can come without a length, cut short, with a lying length or gzip-coded', async () => {
  const { spawnSync } = await import('node:child_process');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'stand-in-media-'));
  const fetchWithCurl = (args) => {
    const out = path.join(dir, 'body');
    const run = spawnSync('curl', ['-s', '-D', '-', '-o', out, ...args, `${service.url}/media/1002`]);
    return { status: run.status, headers: String(run.stdout).toLowerCase(), body: fs.existsSync(out) ? fs.readFileSync(out) : Buffer.alloc(0) };
  };
  const whole = fetchWithCurl([]).body;
  assert.equal(whole.length, 131072);

  await service.script({ method: 'GET', path: '/media/1002', closeDelimited: true, cutAt: 1000 });
  const cut = fetchWithCurl([]);
  assert.equal(cut.status, 0, 'a close-delimited body ends cleanly, whatever it holds');
  assert.doesNotMatch(cut.headers, /content-length|transfer-encoding/);
  assert.match(cut.headers, /connection: close/);
  assert.deepEqual(cut.body, whole.subarray(0, 1000));

  await service.script({ method: 'HEAD', path: '/media/1002', contentLength: 10 });
  assert.match(fetchWithCurl(['-I']).headers, /content-length: 10\r\n/);

  await service.script({ method: 'GET', path: '/media/1002', cutAt: 5000 });
  const short = fetchWithCurl([]);
  assert.equal(short.status, 18, 'curl: the body ended before its length');
  assert.match(short.headers, /content-length: 131072\r\n/);

  await service.script({ method: 'GET', path: '/media/1002', gzip: true });
  const coded = fetchWithCurl(['--compressed']);
  assert.match(coded.headers, /content-encoding: gzip/);
  assert.deepEqual(coded.body, whole);
  fs.rmSync(dir, { recursive: true, force: true });
});
