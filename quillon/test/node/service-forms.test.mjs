// The client against a service that is written differently from our own
// stand-in: an API base of another path, a search served beside it, page
// links in absolute and relative form, the ETag header in other spellings,
// 200 replies that are no JSON, and a token refresh that finds no service.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { loadAddon } from '../../../testing/node/harness.mjs';
import { startService } from '../../../testing/service/start.mjs';

const { DudovoziClient } = loadAddon('quillon');
const apiPath = '/api/v9';
let service;

before(async () => {
  service = await startService(['--api-base', apiPath]);
  process.env.QUILLON_API_URL_DUDOVOZI_PRODUCTION = service.api;
  assert.equal(await DudovoziClient.init('app://cb', fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-forms-'))), true);
  assert.equal((await DudovoziClient.login('test-code')).success, true);
  await service.clearRequests();
});
after(async () => {
  DudovoziClient.release();
  await service.stop();
});

// What the client sent since the last call (curl's own requests left out).
const clientRequests = async () => (await service.takeRequests()).filter((r) => r.header('user-agent') === 'devadurerur/v2.8.6');

const curlJson = (url) => {
  const run = spawnSync('curl', ['-sS', '--max-time', '10', url], { timeout: 15000 });
  assert.equal(run.status, 0, String(run.stderr));
  return JSON.parse(String(run.stdout));
};

test('the stand-in serves the API below the other base only', async () => {
  assert.equal(service.api, `${service.url}${apiPath}`);
  assert.equal(curlJson(`${service.url}${apiPath}/catalog/genres/`).count > 0, true);
  assert.equal(curlJson(`${service.url}/v4/catalog/genres/`).detail, 'Not found.');
});

test('absolute links of a search beside the API base are followed as they stand', async () => {
  await service.setState({ linkForm: 'absolute' });
  // The search member's request, with a page of one track so there is a
  // next page (its count is no page size to the service).
  const first = await DudovoziClient.query('<@base>/search/v1/tracks?q=i&per_page=1');
  assert.equal(first.pageIndex, 1);
  assert.ok(first.nextUrl.startsWith(`${service.url}/search/v1/tracks?`), first.nextUrl);
  const second = await DudovoziClient.query(first.nextUrl);
  assert.equal(second.pageIndex, 2);
  // curl asks the same link: the same page.
  assert.deepEqual(second.result, curlJson(first.nextUrl).results);
  const [search, next] = await clientRequests();
  assert.equal(search.path, '/search/v1/tracks');
  assert.equal(next.target, first.nextUrl.slice(service.url.length));
  assert.match(next.header('authorization'), /^Bearer /, 'the API host gets the token');

  // The same search on a host that is not the API's: requested as it
  // stands, without the user's token.
  const elsewhere = first.nextUrl.replace('//127.0.0.1:', '//localhost:');
  assert.equal((await DudovoziClient.query(elsewhere)).pageIndex, 2);
  const [foreign] = await clientRequests();
  assert.equal(foreign.target, next.target);
  assert.equal(foreign.header('authorization'), undefined);
  assert.equal(foreign.header('user-agent'), 'devadurerur/v2.8.6');
});

test('relative links are paths below the API base', async () => {
  await service.setState({ linkForm: 'relative' });
  const first = await DudovoziClient.query('/catalog/genres/?per_page=2');
  assert.ok(first.nextUrl.startsWith('/catalog/genres/?'), first.nextUrl);
  const second = await DudovoziClient.query(first.nextUrl);
  assert.equal(second.pageIndex, 2);
  assert.deepEqual(second.result, curlJson(`${service.api}${first.nextUrl}`).results);
  const search = await DudovoziClient.query('<@base>/search/v1/tracks?q=i&per_page=1');
  assert.ok(search.nextUrl.startsWith('/search/v1/tracks?'), search.nextUrl);
  await DudovoziClient.query(search.nextUrl).catch(() => {});
  const targets = (await clientRequests()).map((r) => r.target);
  assert.deepEqual(targets.map((t) => t.split('?')[0]), [
    `${apiPath}/catalog/genres/`, `${apiPath}/catalog/genres/`, '/search/v1/tracks', `${apiPath}/search/v1/tracks`,
  ]);
  assert.ok(targets.every((t) => !t.includes('http')), targets.join(' '));
  await service.setState({ linkForm: 'absolute' });
});

test('a 200 reply that is no JSON rejects the search', async () => {
  const cases = [
    ['an HTML page', '<!DOCTYPE html><html><body><h1>502 Bad Gateway</h1></body></html>', { 'Content-Type': 'text/html' }],
    ['JSON cut short', '{"results": [{"id": 1001, "name": "Night', { 'Content-Type': 'application/json' }],
  ];
  for (const [name, body, headers] of cases) {
    await service.script({ path: '/search/v1/tracks', status: 200, headers, body });
    await assert.rejects(DudovoziClient.search('night', DudovoziClient.SearchType.Tracks),
      { name: 'Error', message: "The service's reply could not be read" }, name);
  }
  assert.equal((await DudovoziClient.search('night', DudovoziClient.SearchType.Tracks)).result[0].id, 1001, 'the next one reads');
  await service.clearRequests();
});

test('the ETag header is read in every spelling', async () => {
  for (const spelling of ['etag', 'Etag', 'ETag']) {
    await service.setState({ etagHeader: spelling });
    await DudovoziClient.addPlaylistTracks(7, [1003]);
    const fresh = await DudovoziClient.getPlaylistTracks(7);
    assert.equal(fresh.status, 0, spelling);
    const unchanged = await DudovoziClient.getPlaylistTracks(7);
    assert.equal(unchanged.status, DudovoziClient.QueryStatus.NotModified, spelling);
    assert.deepEqual(unchanged.result, fresh.result);
    // curl sees the name on the wire as spelled, and the tag the client sent back.
    const head = spawnSync('curl', ['-sS', '-D', '-', '-o', '/dev/null', '--max-time', '10', '-H',
      'Authorization: Bearer test-access-token', `${service.api}/my/playlists/7/tracks/`], { timeout: 15000 });
    const tag = new RegExp(`\\r\\n${spelling}: (W/"playlists-\\d+")\\r\\n`).exec(String(head.stdout));
    assert.ok(tag, String(head.stdout));
    const asked = await clientRequests();
    assert.deepEqual(asked.map((r) => r.method), ['POST', 'GET', 'GET']);
    assert.equal(asked[2].header('if-none-match'), tag[1], spelling);
  }
});

test('after 401s and a refresh that finds no service the playlist members say Offline', async () => {
  await service.setState({ expireAccessTokens: true });
  await service.script({ method: 'POST', path: `${apiPath}/auth/o/token/`, status: 502, body: 'gateway', times: 5 });
  await assert.rejects(DudovoziClient.createPlaylist('after expiry'), { message: 'Client is Offline' });
  assert.equal(await DudovoziClient.getState(), DudovoziClient.UserState.Offline);
  await assert.rejects(DudovoziClient.getPlaylists(9), { message: 'Client is Offline' }, 'no cached page 9');
  await assert.rejects(DudovoziClient.renamePlaylist(7, 'x'), { message: 'Client is Offline' });
  await fetch(`${service.url}/__script`, { method: 'DELETE' });
});
