// Catalogue and account members against the stand-in service: searches and
// the order of their parameters as the service received them, paths,
// genres, the guest members and the guest-mode switch, the streaming
// quality, and the offline locker filled with a real audio file.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { fixture, loadAddon } from '../../../testing/node/harness.mjs';
import { startService } from '../../../testing/service/start.mjs';

const { DudovoziClient, BeatsourceClient } = loadAddon('quillon');
const mp3 = fixture('stereo_44100.mp3');
let service;
let apiPath;

before(async () => {
  service = await startService();
  apiPath = new URL(service.api).pathname;
  process.env.QUILLON_API_URL_DUDOVOZI_PRODUCTION = service.api;
  await service.setMedia(1001, mp3);
});
after(async () => {
  DudovoziClient.release();
  await service.stop();
});

const sent = () => service.takeRequests();

const notLoggedIn = { name: 'Error', message: 'Client is not valid or user is not logged in.' };

test('before init the members reject and send nothing', async () => {
  await service.clearRequests();
  await assert.rejects(DudovoziClient.search('night', 0), notLoggedIn);
  await assert.rejects(DudovoziClient.query('/catalog/genres/'), notLoggedIn);
  await assert.rejects(DudovoziClient.getOfflineTracks(), notLoggedIn);
  await assert.rejects(DudovoziClient.getAvailableStreamingQuality(), notLoggedIn);
  await assert.rejects(DudovoziClient.getGenres(), { message: 'Client is not valid.' });
  await assert.rejects(DudovoziClient.getTopNTracksForGenre(5), { message: 'Client is not valid.' });
  await assert.rejects(DudovoziClient.guestSearch('night', 0), { message: 'Client is not valid.' });
  await assert.rejects(DudovoziClient.guestQuery('/catalog/genres/'), { message: 'Client is not valid.' });
  assert.deepEqual(await sent(), []);
});

test('signed out, the signed-in members reject; the other service stays apart', async () => {
  assert.equal(await DudovoziClient.init('app://cb', fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-catalogue-'))), true);
  await assert.rejects(DudovoziClient.search('night', 0), notLoggedIn);
  await assert.rejects(DudovoziClient.searchOfflineTracks('night'), notLoggedIn);
  assert.equal((await DudovoziClient.login('test-code')).success, true);
  await assert.rejects(BeatsourceClient.search('night', 0), notLoggedIn, 'the second object has its own context');
  await sent();
});

test('wrong arguments throw at once and send nothing, also while signed in', async () => {
  const cases = [
    ['search', [], 'Argument 0 is missing or not a string'],
    ['search', [5, 0], 'Argument 0 is missing or not a string'],
    ['search', ['night'], 'Argument 1 is missing or of incorrect type'],
    ['search', ['night', '0'], 'Argument 1 is missing or of incorrect type'],
    ['query', [], 'Argument 0 is missing or not a string'],
    ['guestSearch', ['night'], 'Argument 1 is missing or of incorrect type'],
    ['guestQuery', [{}], 'Argument 0 is missing or not a string'],
    ['getTopNTracksForGenre', [], 'Argument 0 is missing or of incorrect type'],
    ['getTopNTracksForGenre', ['5', true], 'Argument 0 is missing or of incorrect type'],
    ['searchOfflineTracks', [42], 'Argument 0 is missing or not a string'],
    ['setCurrentStreamingQuality', [], 'Argument 0 is missing or not a string'],
  ];
  for (const [member, args, message] of cases) {
    for (const client of [DudovoziClient, BeatsourceClient]) {
      assert.throws(() => client[member](...args), { name: 'TypeError', message }, `${member}(${JSON.stringify(args)})`);
    }
  }
  // The plain conversions of the advanced guest search.
  assert.throws(() => DudovoziClient.advancedGuestSearch('night', 0), { message: 'A number was expected' });
  assert.throws(() => DudovoziClient.advancedGuestSearch(1, 0, 20), { message: 'A string was expected' });
  assert.throws(() => DudovoziClient.advancedGuestSearch('night', '0', 20), { message: 'A number was expected' });
  await new Promise((resolve) => setTimeout(resolve, 100));
  assert.deepEqual(await sent(), []);
});

test('search sends the query, the count and the filters in name order', async () => {
  const plain = await DudovoziClient.search('night', DudovoziClient.SearchType.Tracks);
  assert.deepEqual(Object.keys(plain), ['status', 'result', 'numResults', 'numResultsOnPage', 'pageIndex', 'pageCount']);
  assert.equal(plain.status, 0);
  assert.deepEqual(plain.result.map((track) => [track.id, track.name]), [[1001, 'Night Drive']]);
  assert.deepEqual([plain.numResults, plain.numResultsOnPage, plain.pageIndex, plain.pageCount], [1, 1, 1, 1]);
  const fixed = [['label_name_weight', '1'], ['mix_name_weight', '1'], ['preorder', 'false']];
  const cases = [
    [['night', 0], 'tracks', [['q', 'night'], ['count', '20'], ...fixed]],
    [['night', 0, 20, '', 0, -4, ''], 'tracks', [['q', 'night'], ['count', '20'], ...fixed]],
    [['i', 1, 50, '5,6', 120, 128, '1A'], 'releases', [['q', 'i'], ['count', '50'], ['from_bpm', '120'], ['genre_ids', '5,6'],
      ['keys', '1A'], ...fixed, ['to_bpm', '128']]],
    // Wrong optional arguments take their defaults.
    [['a&b=c', 2, '50', 7, '120', null, ['1A']], 'artists', [['q', 'a&b=c'], ['count', '20'], ...fixed]],
    [['i', 5, 3, '', 0, 126], 'all', [['q', 'i'], ['count', '3'], ...fixed, ['to_bpm', '126']]],
  ];
  for (const [args, type, params] of cases) {
    await DudovoziClient.search(...args);
    const [request] = await sent();
    assert.equal(request.method, 'GET');
    assert.equal(request.path, `/search/v1/${type}`, JSON.stringify(args));
    assert.deepEqual(request.params, params, JSON.stringify(args));
  }
  const all = await DudovoziClient.search('i', 5);
  assert.deepEqual(Object.keys(all.result), ['tracks'], 'a reply without results comes whole');
  await sent();
});

test('a search type outside the table is refused before anything is sent', async () => {
  await assert.rejects(DudovoziClient.search('night', 6), { message: "Unknown search type: '6'" });
  await assert.rejects(DudovoziClient.search('night', -1), { message: "Unknown search type: '4294967295'" });
  assert.deepEqual(await sent(), []);
});

test('query follows the links of an earlier page', async () => {
  const first = await DudovoziClient.query('/catalog/genres/?per_page=2');
  assert.deepEqual(first.result.map((genre) => genre.name), ['House', 'Techno']);
  assert.deepEqual([first.numResults, first.numResultsOnPage, first.pageIndex, first.pageCount], [5, 2, 1, 3]);
  assert.equal(first.prevUrl, undefined, 'no empty link');
  assert.ok(first.nextUrl.startsWith('/catalog/genres/?'), first.nextUrl);
  const second = await DudovoziClient.query(first.nextUrl);
  assert.deepEqual(second.result.map((genre) => genre.id), [7, 8]);
  assert.equal(second.pageIndex, 2);
  assert.ok(second.prevUrl && second.nextUrl);
  const requests = await sent();
  assert.deepEqual(requests.map((r) => r.path), [`${apiPath}/catalog/genres/`, `${apiPath}/catalog/genres/`]);
  assert.equal(new URLSearchParams(requests[1].params).get('page'), '2');
  assert.equal(requests[0].header('authorization')?.startsWith('Bearer 4711-access-'), true, 'the user\'s token');

  await assert.rejects(DudovoziClient.query('/catalog/tracks/999999/'), { message: '404 Not Found' });
  await sent();
});

test('the streaming quality is read and set', async () => {
  const current = await DudovoziClient.getAvailableStreamingQuality();
  assert.deepEqual(current, { status: 0, result: { quality: 'high' }, numResults: 0, numResultsOnPage: 0, pageIndex: 0, pageCount: 0 });
  assert.deepEqual((await DudovoziClient.getAvailableStreamingQuality('yes')).result, { quality: 'high' });
  assert.deepEqual((await DudovoziClient.getAvailableStreamingQuality(true)).result, ['low', 'medium', 'high', 'lossless']);
  assert.deepEqual((await sent()).map((r) => [r.method, r.path, r.params]), [
    ['GET', `${apiPath}/my/streaming-quality/`, [['available', 'False']]],
    ['GET', `${apiPath}/my/streaming-quality/`, [['available', 'False']]],
    ['GET', `${apiPath}/my/streaming-quality/`, [['available', 'True']]],
  ]);

  assert.deepEqual((await DudovoziClient.setCurrentStreamingQuality('lossless')).result, { quality: 'lossless' });
  await assert.rejects(DudovoziClient.setCurrentStreamingQuality('ultra "hd"\\'), { message: '400 Bad Request' });
  const [set, refused] = await sent();
  assert.deepEqual([set.method, set.path, set.body], ['PATCH', `${apiPath}/my/streaming-quality/`, '{ "quality": "lossless" }']);
  assert.equal(refused.body, '{ "quality": "ultra \\"hd\\"\\\\" }');
  assert.deepEqual(JSON.parse(refused.body), { quality: 'ultra "hd"\\' });
  assert.deepEqual((await DudovoziClient.getAvailableStreamingQuality(false)).result, { quality: 'lossless' });
});

test('the offline locker lists and searches the stored tracks', async () => {
  assert.deepEqual((await DudovoziClient.getOfflineTracks()).result, []);
  const reader = await DudovoziClient.addOfflineFile(1001);
  assert.ok([0, 1].includes(reader.status), `status ${reader.status}`);
  assert.equal(reader.totalBytes, fs.statSync(mp3).size);
  // The whole file, read through a signed-in reader of the same track.
  const bytes = Buffer.from(await DudovoziClient.getTrackBytes(1001));
  assert.deepEqual(bytes, fs.readFileSync(mp3));
  const listed = await DudovoziClient.getOfflineTracks();
  assert.deepEqual(Object.keys(listed), ['status', 'result', 'numResults', 'numResultsOnPage', 'pageIndex', 'pageCount']);
  assert.deepEqual([listed.numResults, listed.numResultsOnPage, listed.pageIndex, listed.pageCount], [1, 1, 1, 1]);
  assert.deepEqual(listed.result.map((entry) => Object.keys(entry)), [['track']]);
  assert.equal(listed.result[0].track.id, 1001);
  assert.equal(listed.result[0].track.name, 'Night Drive');
  for (const [text, ids] of [['Night', [1001]], ['drive', [1001]], ['Stand-in Artist', [1001]], ['Orbit', []]]) {
    const found = await DudovoziClient.searchOfflineTracks(text);
    assert.deepEqual(found.result.map((entry) => entry.track.id), ids, text);
    assert.equal(found.numResults, ids.length);
  }
  const stored = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name,sample_rate', '-of', 'csv=p=0', '-'],
    { input: bytes });
  assert.equal(String(stored.stdout).trim(), 'mp3,44100');
  assert.equal(await DudovoziClient.releaseAllTrackReaders(), true);
});

test('while offline the service is not asked', async () => {
  assert.equal(await DudovoziClient.goOffline(), true);
  await sent();
  await assert.rejects(DudovoziClient.search('night', 0), { message: 'Client is Offline' });
  assert.equal((await DudovoziClient.getOfflineTracks()).numResults, 1, 'the locker answers from the store');
  assert.deepEqual(await sent(), []);
  assert.equal(await DudovoziClient.goOnline(), true);
});

test('guest members: a refused secret rejects with the reason, the right one switches guest mode on', async () => {
  process.env.DUDOVOZI_CLIENT_SECRET_PROD_MAC = 'not-the-secret';
  await assert.rejects(DudovoziClient.guestSearch('night', 0), { message: 'Cannot get anonymous token! Unauthorized (wrong credentials)' });
  await assert.rejects(DudovoziClient.getGenres(), { message: 'Cannot get anonymous token! Unauthorized (wrong credentials)' });
  assert.deepEqual((await sent()).map((r) => r.path), [`${apiPath}/auth/o/token/`, `${apiPath}/auth/o/token/`], 'only the token was asked for');

  process.env.DUDOVOZI_CLIENT_SECRET_PROD_MAC = 'guest-client-secret';
  const [found, again] = await Promise.all([DudovoziClient.guestSearch('night', 0), DudovoziClient.guestSearch('i', 0, 2)]);
  assert.deepEqual(found.result.map((track) => track.id), [1001]);
  assert.equal(again.numResults, 3);
  const requests = await sent();
  assert.equal(requests.filter((r) => r.path.endsWith('/auth/o/token/')).length, 1, 'one switch for both');
  const searches = requests.filter((r) => r.path === '/search/v1/tracks');
  assert.deepEqual(searches.map((r) => r.params).sort(), [[['q', 'i'], ['count', '2']], [['q', 'night'], ['count', '20']]]);
  for (const search of searches) {
    assert.equal(search.header('x-link-mode'), 'guest');
    assert.match(search.header('authorization'), /^Bearer guest-access-/);
  }
  await assert.rejects(DudovoziClient.guestSearch('night', 9), { message: "Unknown search type: '9'" });
  assert.deepEqual(await sent(), []);
});

test('the advanced guest search sends the string properties of its fourth argument in name order', async () => {
  const inherited = Object.assign(Object.create({ inherited: 'yes' }), { zeta: 'z', label: '7', bpm: 120, q: 'again', flag: true });
  const cases = [
    [['night', 0, 5, inherited], [['q', 'night'], ['count', '5'], ['inherited', 'yes'], ['label', '7'], ['q', 'again'], ['zeta', 'z']]],
    [['night', 0, 5, 'label=7'], [['q', 'night'], ['count', '5']]],
    [['night', 0, 5], [['q', 'night'], ['count', '5']]],
    [['night', 0, 5, Object.assign(() => {}, { keys: '1A' })], [['q', 'night'], ['count', '5'], ['keys', '1A']]],
  ];
  for (const [args, params] of cases) {
    const result = await DudovoziClient.advancedGuestSearch(...args);
    assert.equal(result.status, 0);
    const [request] = await sent();
    assert.equal(request.path, '/search/v1/tracks');
    assert.deepEqual(request.params, params, String(args[3]));
  }
});

test('genres, a genre\'s top list and guest paths', async () => {
  const genres = await DudovoziClient.getGenres();
  assert.deepEqual(genres.result.map((genre) => genre.name), ['House', 'Techno', 'Drum & Bass', 'Trance', 'Breaks']);
  assert.deepEqual([genres.numResults, genres.numResultsOnPage, genres.pageIndex, genres.pageCount], [5, 5, 1, 1]);
  const second = await DudovoziClient.getGenres(2, 2);
  assert.deepEqual(second.result.map((genre) => genre.id), [7, 8]);
  assert.equal(second.pageIndex, 2);
  await DudovoziClient.getGenres('2', 'x');
  const top = await DudovoziClient.getTopNTracksForGenre(5, true);
  assert.deepEqual(top.result.map((track) => track.id), [1001]);
  await DudovoziClient.getTopNTracksForGenre(6, 'no', 3, 40, 15);
  const path = await DudovoziClient.guestQuery('/catalog/tracks/1002/');
  assert.equal(path.result.name, 'Low Orbit');
  assert.deepEqual((await sent()).map((r) => [r.path, r.params]), [
    [`${apiPath}/catalog/genres/`, [['page', '1'], ['per_page', '10']]],
    [`${apiPath}/catalog/genres/`, [['page', '2'], ['per_page', '2']]],
    [`${apiPath}/catalog/genres/`, [['page', '1'], ['per_page', '10']]],
    [`${apiPath}/catalog/genres/5/top/25/`, [['page', '1'], ['per_page', '10'], ['type', 'release']]],
    [`${apiPath}/catalog/genres/6/top/15/`, [['page', '3'], ['per_page', '15']]],
    [`${apiPath}/catalog/tracks/1002/`, []],
  ]);
  await assert.rejects(DudovoziClient.guestQuery('/catalog/tracks/999999/'), { message: '404 Not Found' });
});

test('after logout the signed-in members reject, the guest ones still work', async () => {
  assert.equal(await DudovoziClient.logout(), true);
  await assert.rejects(DudovoziClient.search('night', 0), notLoggedIn);
  await assert.rejects(DudovoziClient.getOfflineTracks(), notLoggedIn);
  assert.equal((await DudovoziClient.guestSearch('night', 0)).numResults, 1);
});

test('many members at once each settle', async () => {
  const calls = Array.from({ length: 24 }, (_, i) => (i % 3 === 0 ? DudovoziClient.getGenres(1, 1 + (i % 5))
    : i % 3 === 1 ? DudovoziClient.guestSearch('i', 0) : DudovoziClient.search('i', 0)));
  const outcomes = await Promise.allSettled(calls);
  outcomes.forEach((outcome, i) => {
    if (i % 3 === 2) assert.equal(outcome.reason?.message, notLoggedIn.message);
    else assert.equal(outcome.value.status, 0);
  });
});
