// Playlist members against the stand-in service: pages of playlists and of
// a playlist's tracks with their ETags and the page cache (a cached page
// resolves with that page), the bulk changes with their bodies as the
// service received them, renaming and deleting, and the argument errors.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { loadAddon } from '../../../testing/node/harness.mjs';
import { startService } from '../../../testing/service/start.mjs';

const { DudovoziClient } = loadAddon('quillon');
let service;
let apiPath;

before(async () => {
  service = await startService();
  apiPath = new URL(service.api).pathname;
  process.env.QUILLON_API_URL_DUDOVOZI_PRODUCTION = service.api;
});
after(async () => {
  DudovoziClient.release();
  await service.stop();
});

// Paths below the API base, and the "If-None-Match" of each request.
async function sent() {
  return (await service.takeRequests()).map((r) => ({ ...r, path: r.path.slice(apiPath.length), ifNoneMatch: r.header('if-none-match') }));
}

const notLoggedIn = { name: 'Error', message: 'Client is not valid or user is not logged in.' };
const counters = (result) => [result.numResults, result.numResultsOnPage, result.pageIndex, result.pageCount];

test('before sign-in every member rejects and sends nothing', async () => {
  await assert.rejects(DudovoziClient.getPlaylists(), notLoggedIn);
  assert.equal(await DudovoziClient.init('app://cb', fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-playlists-'))), true);
  await service.clearRequests();
  await assert.rejects(DudovoziClient.getPlaylists(), notLoggedIn);
  await assert.rejects(DudovoziClient.getPlaylistTracks(7), notLoggedIn);
  await assert.rejects(DudovoziClient.addPlaylistTracks(7, [1001]), notLoggedIn);
  await assert.rejects(DudovoziClient.removePlaylistTracks(7, [1]), notLoggedIn);
  await assert.rejects(DudovoziClient.createPlaylist('x'), notLoggedIn);
  await assert.rejects(DudovoziClient.deletePlaylist(7), notLoggedIn);
  await assert.rejects(DudovoziClient.renamePlaylist(7, 'x'), notLoggedIn);
  assert.deepEqual(await sent(), []);
  assert.equal((await DudovoziClient.login('test-code')).success, true);
  await sent();
});

test('wrong arguments throw at once and send nothing', async () => {
  const cases = [
    ['getPlaylistTracks', [], 'Argument 0 is missing or not a number'],
    ['getPlaylistTracks', ['7'], 'Argument 0 is missing or not a number'],
    ['addPlaylistTracks', [7], 'Argument 1 is missing or not an array'],
    ['addPlaylistTracks', [null, [1001]], 'Argument 0 is missing or not a number'],
    ['removePlaylistTracks', [7, 5], 'Argument 1 is missing or not an array'],
    ['removePlaylistTracks', [7, '5'], 'Argument 1 is missing or not an array'],
    ['createPlaylist', [], 'Argument 0 is missing or not a string'],
    ['createPlaylist', [7], 'Argument 0 is missing or not a string'],
    ['deletePlaylist', [], 'Argument 0 is missing or not a number'],
    ['renamePlaylist', [7], 'Argument 1 is missing or not a string'],
    ['renamePlaylist', ['7', 'name'], 'Argument 0 is missing or not a number'],
  ];
  for (const [member, args, message] of cases) {
    assert.throws(() => DudovoziClient[member](...args), { name: 'TypeError', message }, `${member}(${JSON.stringify(args)})`);
  }
  await new Promise((resolve) => setTimeout(resolve, 100));
  assert.deepEqual(await sent(), []);
});

test('id lists with anything but numbers reject and send nothing', async () => {
  // eslint-disable-next-line no-sparse-arrays
  for (const ids of [[1001, 'x'], [1001, , 1002], [{}], [1001n]]) {
    await assert.rejects(DudovoziClient.addPlaylistTracks(7, ids), { name: 'Error', message: 'Array elements must be numbers' });
    await assert.rejects(DudovoziClient.removePlaylistTracks(7, ids), { message: 'Array elements must be numbers' });
  }
  assert.deepEqual(await sent(), []);
});

test('a page of playlists: fresh, then from the cache while offline', async () => {
  const first = await DudovoziClient.getPlaylists();
  assert.deepEqual(first, { status: 0, result: [{ id: 7, name: 'Warm-up', track_count: 2 }], numResults: 1, numResultsOnPage: 1, pageIndex: 1, pageCount: 1 });
  await DudovoziClient.getPlaylists('2');
  assert.deepEqual((await sent()).map((r) => [r.method, r.path, r.params]), [
    ['GET', '/my/playlists/', [['page', '1'], ['per_page', '20']]],
    ['GET', '/my/playlists/', [['page', '1'], ['per_page', '20']]],
  ], 'a page that is not a number is page 1');

  assert.equal(await DudovoziClient.goOffline(), true);
  const cached = await DudovoziClient.getPlaylists(1);
  assert.deepEqual(cached, { ...first, status: DudovoziClient.QueryStatus.NotModified }, 'the cached page, as fresh');
  await assert.rejects(DudovoziClient.getPlaylists(3), { message: 'Client is Offline' }, 'no cached page 3');
  await assert.rejects(DudovoziClient.createPlaylist('offline'), { message: 'Client is Offline' });
  assert.deepEqual(await sent(), [], 'nothing asked while offline');
  assert.equal(await DudovoziClient.goOnline(), true);
});

test('a playlist\'s tracks carry the stored ETag and an unchanged page comes from the cache', async () => {
  const fresh = await DudovoziClient.getPlaylistTracks(7);
  assert.equal(fresh.status, 0);
  assert.deepEqual(fresh.result.map((item) => item.track.id), [1001, 1002]);
  assert.deepEqual(counters(fresh), [2, 2, 1, 1]);
  const unchanged = await DudovoziClient.getPlaylistTracks(7, 1);
  assert.deepEqual(unchanged, { ...fresh, status: -1 }, 'a 304 resolves with the cached page');
  const [first, second] = await sent();
  assert.deepEqual([first.path, first.params, first.ifNoneMatch], ['/my/playlists/7/tracks/', [['page', '1'], ['per_page', '20']], undefined]);
  assert.match(second.ifNoneMatch, /^W\/"playlists-\d+"$/);

  // A change makes the tag stale: the next page is fresh again.
  await DudovoziClient.addPlaylistTracks(7, [1003]);
  const changed = await DudovoziClient.getPlaylistTracks(7);
  assert.equal(changed.status, 0);
  assert.deepEqual(changed.result.map((item) => item.track.id), [1001, 1002, 1003]);
  const [, refetch] = await sent();
  assert.equal(refetch.ifNoneMatch, second.ifNoneMatch, 'asked with the old tag, answered fresh');
  await assert.rejects(DudovoziClient.getPlaylistTracks(404), { message: '404 Not Found' });
});

test('create, fill, empty, rename and delete a playlist', async () => {
  const created = await DudovoziClient.createPlaylist('Peak "time" \\ set');
  assert.deepEqual(Object.keys(created), ['status', 'result', 'numResults', 'numResultsOnPage', 'pageIndex', 'pageCount']);
  assert.equal(created.result.name, 'Peak "time" \\ set');
  const id = created.result.id;

  const added = await DudovoziClient.addPlaylistTracks(id, [1001, 1002, 1001]);
  assert.deepEqual(added.result.map((item) => item.track_id), [1001, 1002, 1001]);
  // A track id is a whole number: a fraction is refused, never cut.
  await assert.rejects(async () => DudovoziClient.addPlaylistTracks(id, [1001.7]),
    { message: 'Array elements must be whole numbers (got 1001.7)' });
  const none = await DudovoziClient.addPlaylistTracks(id, []);
  assert.equal(none.status, 0);
  const page = await DudovoziClient.getPlaylistTracks(id);
  const itemIds = page.result.map((item) => item.id);
  const removed = await DudovoziClient.removePlaylistTracks(id, itemIds.slice(0, 2));
  assert.deepEqual(removed, { status: 0, numResults: 0, numResultsOnPage: 0, pageIndex: 0, pageCount: 0 }, 'no body, no result');
  assert.deepEqual((await DudovoziClient.getPlaylistTracks(id)).result.map((item) => item.id), itemIds.slice(2));

  assert.throws(() => DudovoziClient.renamePlaylist(id), { name: 'TypeError', message: 'Argument 1 is missing or not a string' });
  assert.equal((await DudovoziClient.renamePlaylist(id, 'Closing')).result.name, 'Closing');
  assert.deepEqual((await DudovoziClient.getPlaylists()).result.map((list) => [list.id, list.name]), [[7, 'Warm-up'], [id, 'Closing']]);
  assert.deepEqual(await DudovoziClient.deletePlaylist(id), { status: 0, numResults: 0, numResultsOnPage: 0, pageIndex: 0, pageCount: 0 });
  await assert.rejects(DudovoziClient.deletePlaylist(id), { message: '404 Not Found' });

  const changes = (await sent()).filter((r) => r.method !== 'GET').map((r) => [r.method, r.path, r.body]);
  assert.deepEqual(changes, [
    ['POST', '/my/playlists/', '{"name": "Peak \\"time\\" \\\\ set"}'],
    ['POST', `/my/playlists/${id}/tracks/bulk/`, '{"track_ids": [1001,1002,1001]}'],
    ['POST', `/my/playlists/${id}/tracks/bulk/`, '{"track_ids": []}'],
    ['DELETE', `/my/playlists/${id}/tracks/bulk/`, `{"item_ids": [${itemIds.slice(0, 2).join(',')}]}`],
    ['PATCH', `/my/playlists/${id}/`, '{"name": "Closing"}'],
    ['DELETE', `/my/playlists/${id}/`, ''],
    ['DELETE', `/my/playlists/${id}/`, ''],
  ]);
});

test('after logout the members reject again', async () => {
  assert.equal(await DudovoziClient.logout(), true);
  await assert.rejects(DudovoziClient.getPlaylists(), notLoggedIn);
  await assert.rejects(DudovoziClient.renamePlaylist(7, 'x'), notLoggedIn);
});
