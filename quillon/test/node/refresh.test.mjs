// The members against an expired or refused token: one refresh per request,
// none for a request that went without the token, the status as the message
// of a refused request, and a release during a refresh that sends nothing
// more and ends its process cleanly.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { loadAddon } from '../../../testing/node/harness.mjs';
import { within } from '../../../testing/node/environments.mjs';
import { startService } from '../../../testing/service/start.mjs';

const { DudovoziClient } = loadAddon('quillon');
let service;
let other;

before(async () => {
  [service, other] = await Promise.all([startService(), startService()]);
  process.env.QUILLON_API_URL_DUDOVOZI_PRODUCTION = service.api;
  assert.equal(await DudovoziClient.init('app://cb', fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-refresh-'))), true);
  assert.equal((await DudovoziClient.login('test-code')).success, true);
  await service.clearRequests();
});
after(async () => {
  DudovoziClient.release();
  await Promise.all([service.stop(), other.stop()]);
});

const refreshGrants = (records) =>
  records.filter((r) => r.path === '/v4/auth/o/token/' && new URLSearchParams(r.body).get('grant_type') === 'refresh_token');

// Byte i of track t as the stand-in serves it.
const servedSha256 = (track, length) => {
  const bytes = Buffer.alloc(length);
  for (let i = 0; i < length; i++) bytes[i] = (i * 31 + track) & 0xff;
  return crypto.createHash('sha256').update(bytes).digest('hex');
};

test('a 401 from another origin is the answer, without a refresh', async () => {
  await other.script({ path: '/v4/catalog/genres/', status: 401, times: 1000, body: { detail: 'Authentication credentials were not provided.' } });
  await assert.rejects(within(10000, DudovoziClient.query(`${other.api}/catalog/genres/`), 'the query'), { message: '401 Unauthorized' });
  const elsewhere = await other.takeRequests();
  assert.equal(elsewhere.length, 1);
  assert.equal(elsewhere[0].header('authorization'), undefined);
  // Nothing to refresh: the next search goes straight out.
  assert.equal((await DudovoziClient.search('night', 0)).status, 0);
  assert.deepEqual(refreshGrants(await service.takeRequests()), []);
});

test('track bytes and playlists meeting an expired token are served after one refresh', async () => {
  await service.setState({ expireAccessTokens: true });
  const bytes = Buffer.from(await within(20000, DudovoziClient.getTrackBytes(1001), 'the track'));
  const playlists = await within(10000, DudovoziClient.getPlaylists(), 'the playlists');
  assert.equal(playlists.status, 0);
  const sent = await service.takeRequests();
  assert.equal(refreshGrants(sent).length, 1);
  assert.equal(sent.filter((r) => r.path === '/v4/catalog/tracks/1001/download/').length, 2, 'the 401, then the one after the refresh');
  assert.equal(crypto.createHash('sha256').update(bytes).digest('hex'), servedSha256(1001, bytes.length));
  assert.equal(bytes.length, 65536);
  assert.equal(await DudovoziClient.releaseAllTrackReaders(), true);
});

test('refused requests reject with the status they got, after one refresh at most', async () => {
  await service.script({ path: '/v4/my/streaming-quality/', status: 401, times: 1000, body: { detail: 'Invalid token.' } });
  await assert.rejects(within(10000, DudovoziClient.getAvailableStreamingQuality(), 'the quality'), { message: '401 Unauthorized' });
  await service.script({ method: 'GET', path: '/v4/my/playlists/', status: 502, times: 1000,
    headers: { 'Content-Type': 'text/html' }, body: '<html><body><h1>502 Bad Gateway</h1><p>nginx</p></body></html>' });
  await assert.rejects(within(10000, DudovoziClient.getPlaylists(3), 'the playlists'), { message: '502 Bad Gateway' });
  await fetch(`${service.url}/__script`, { method: 'DELETE' });
  const sent = await service.takeRequests();
  assert.equal(refreshGrants(sent).length, 1);
  assert.equal(sent.filter((r) => r.path === '/v4/my/streaming-quality/').length, 2);
});

test('a release during a refresh sends nothing more and its process ends cleanly', async () => {
  const harness = new URL('../../../testing/node/harness.mjs', import.meta.url).href;
  for (const waitMs of [0, 300]) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-release-'));
    const script = `
      const { loadAddon } = await import(${JSON.stringify(harness)});
      const { DudovoziClient } = loadAddon('quillon');
      const url = ${JSON.stringify(service.url)};
      const control = (method, where, body) => fetch(url + where, { method, body: body && JSON.stringify(body) }).then((r) => r.json());
      const seqs = async () => Math.max(0, ...(await control('GET', '/__requests')).map((r) => r.seq));
      const start = await seqs();
      await DudovoziClient.init('app://cb', ${JSON.stringify(folder)});
      if (!(await DudovoziClient.login('test-code')).success) throw new Error('sign-in');
      const profile = (await control('GET', '/__requests?since=' + start)).find((r) => r.path === '/v4/my/account/');
      const device = profile.headers.find(([name]) => name.toLowerCase() === 'x-link-device-id')[1];
      await control('POST', '/__state', { expireAccessTokens: true });
      await control('POST', '/__script', { path: '/v4/auth/o/token/', delayMs: 800 });
      const since = await seqs();
      const outcome = DudovoziClient.getAvailableStreamingQuality().then(() => 'resolved', (error) => error.message);
      for (;;) {
        const sent = await control('GET', '/__requests?since=' + since);
        if (sent.some((r) => r.path === '/v4/auth/o/token/')) break;
        await new Promise((resolve) => setTimeout(resolve, 5));
      }
      await new Promise((resolve) => setTimeout(resolve, ${waitMs}));
      const last = await seqs();
      DudovoziClient.release();
      console.log(JSON.stringify({ last, device, outcome: await outcome }));
      // Past the grant's answer, the rotated token is the stored one.
      await new Promise((resolve) => setTimeout(resolve, 1500));
      const before = await seqs();
      await DudovoziClient.init('app://cb', ${JSON.stringify(folder)});
      console.log(JSON.stringify({ before, resumed: (await DudovoziClient.login()).success }));
      DudovoziClient.release();`;
    const child = spawnSync(process.execPath, ['--input-type=module', '-e', script], { env: process.env, timeout: 60000 });
    assert.equal(child.signal, null, `wait ${waitMs}: ${child.stderr}`);
    assert.equal(child.status, 0, `wait ${waitMs}: ${child.stderr}`);
    const [released, resumed] = String(child.stdout).trim().split('\n').slice(-2).map((line) => JSON.parse(line));
    const { last, device, outcome } = released;
    assert.equal(outcome, 'Login required.');
    assert.equal(resumed.resumed, true, `wait ${waitMs}: the login survives`);
    const fromChild = (r) => r.headers.some(([name, value]) => name.toLowerCase() === 'x-link-device-id' && value === device);
    const after = (await service.requests()).filter((r) => r.seq > last && r.seq <= resumed.before && fromChild(r));
    assert.deepEqual(after.map((r) => r.path), [], `wait ${waitMs}: nothing after release`);
    await fetch(`${service.url}/__script`, { method: 'DELETE' });
  }
});
