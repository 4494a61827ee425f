// Paged queries, search folding, playlists, artwork and the argument rules of
// the library addon, on documents written by the tests.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { loadOrchardine, useLibrary, song, rejectsWith } from './library.mjs';

const lib = loadOrchardine();

// 25 songs and 5 podcasts; playlists: a folder, a child of it holding
// everything, and an empty one.
function mixedLibrary(extraTracks = []) {
  const tracks = [];
  for (let i = 1; i <= 30; i++) tracks.push(song(i, `Song ${i}`, { mediaKind: i <= 25 ? 2 : 4 }));
  return {
    tracks: [...tracks, ...extraTracks],
    playlists: [
      { persistentID: 500, name: 'Folder', kind: 1 },
      { persistentID: 501, name: 'Everything', parentID: 500, items: tracks.map((t) => t.persistentID), kind: 2,
        distinguishedKind: 4 },
      { persistentID: 502, name: 'Nothing', items: [] },
    ],
  };
}

async function withLibrary(document) {
  const folder = useLibrary(document);
  await lib.reloadData();
  return folder;
}

const ids = (page) => page.results.map((t) => t.persistentID);

test('paging of all tracks', async () => {
  await withLibrary(mixedLibrary());
  const cases = [
    { args: [10, 20], limit: 10, offset: 20, ids: ['21', '22', '23', '24', '25'] },
    { args: [10, 25], limit: 10, offset: 25, ids: [] },
    { args: [0], limit: 0, offset: 0, ids: [] },
    { args: [], limit: 10000, offset: 0, count: 25 },
    { args: ['5', null], limit: 10000, offset: 0, count: 25 },
    { args: [2, 23], limit: 2, offset: 23, ids: ['24', '25'] },
    { args: [2 ** 31 - 1, 24], limit: 2 ** 31 - 1, offset: 24, ids: ['25'] },
  ];
  for (const c of cases) {
    const page = await lib.getAllTracks(...c.args);
    assert.deepEqual(Object.keys(page), ['limit', 'offset', 'total', 'results']);
    assert.equal(page.limit, c.limit, JSON.stringify(c.args));
    assert.equal(page.offset, c.offset);
    assert.equal(page.total, page.results.length);
    if (c.ids) assert.deepEqual(ids(page), c.ids);
    else assert.equal(page.results.length, c.count);
  }
  assert.deepEqual(await lib.countAllTracks(), { total: 25 });
  // A limit or an offset no int32 holds, NaN or a fraction is refused with
  // the value it was given, never cut to 32 bits or read as 0.
  for (const [args, message, details] of [
    [[1e20], 'Limit must be a whole number from 0 to 2147483647', 'Provided limit: 100000000000000000000'],
    [[NaN], 'Limit must be a whole number from 0 to 2147483647', 'Provided limit: NaN'],
    [[2.9], 'Limit must be a whole number from 0 to 2147483647', 'Provided limit: 2.9'],
    [[10, 2 ** 32], 'Offset must be a whole number from 0 to 2147483647', 'Provided offset: 4294967296'],
    [[10, -Infinity], 'Offset must be a whole number from 0 to 2147483647', 'Provided offset: -Infinity'],
    [[-1], 'Limit cannot be negative', 'Provided limit: -1'],
  ]) {
    await assert.rejects(lib.getAllTracks(...args), (error) => {
      assert.equal(error.code, 2000, JSON.stringify(args));
      assert.equal(error.errorCode, 'INVALID_PARAMETERS');
      assert.equal(error.message, `${message} Details: ${details}`);
      return true;
    });
  }
  await assert.rejects(lib.searchByQuery('a', 0.5),
    { code: 2000, message: 'Limit must be a whole number from 0 to 2147483647 Details: Provided limit: 0.5' });
  await assert.rejects(lib.getPlaylistItems('x', 1, NaN),
    { code: 2000, message: 'Offset must be a whole number from 0 to 2147483647 Details: Provided offset: NaN' });
});

test('track records', async () => {
  const folder = await withLibrary({
    tracks: [
      song(1, 'Full', { genre: 'House', artist: { name: 'Someone' }, location: 'music/full.flac', beatsPerMinute: 124,
        rating: 100, totalTime: 2 ** 32 + 7, year: 1999, hasArtworkAvailable: true, isDRMProtected: false,
        isCloud: true, addedDate: 1, modifiedDate: 1700000000.25, releaseDate: 0.5 }),
      { title: 'Bare' },
    ],
  });
  const { results } = await lib.getAllTracks();
  assert.deepEqual(results[0], {
    title: 'Full', genre: 'House', artist: 'Someone', filePath: path.join(folder, 'music/full.flac'),
    persistentID: '1', bpm: 124, rating: 100, totalTime: 7, year: 1999, hasArtwork: true, isDRMProtected: false,
    isCloud: true, dateAdded: 1000, dateModified: 1700000000250, releaseDate: 500,
  });
  assert.deepEqual(Object.keys(results[0]), ['title', 'genre', 'artist', 'filePath', 'persistentID', 'bpm', 'rating',
    'totalTime', 'year', 'hasArtwork', 'isDRMProtected', 'isCloud', 'dateAdded', 'dateModified', 'releaseDate']);
  assert.deepEqual(results[1], {
    title: 'Bare', genre: '', artist: '', filePath: '', persistentID: '', bpm: 0, rating: 0, totalTime: 0, year: 0,
    hasArtwork: false, isDRMProtected: false, isCloud: false, dateAdded: 0, dateModified: 0, releaseDate: 0,
  });
});

test('search folds case and accents over title, artist and album of songs only', async () => {
  await withLibrary({
    tracks: [
      song(1, 'CAFÉ DEL MAR'),
      song(2, 'Two', { artist: { name: 'Café Tacvba' } }),
      song(3, 'Three', { album: { title: 'Le Café Noir' } }),
      song(4, 'Café podcast', { mediaKind: 4 }),
      song(5, 'Cafeteria'),
      song(6, 'Nothing here', { artist: null, album: { title: null } }),
      song(7, 'Übermensch'),
    ],
  });
  const cases = [
    { query: 'cafe', ids: ['1', '2', '3', '5'] },
    { query: 'CAFÉ', ids: ['1', '2', '3', '5'] },
    { query: 'noir', ids: ['3'] },
    { query: 'uber', ids: ['7'] },
    { query: 'zzz', ids: [] },
  ];
  for (const c of cases) {
    const page = await lib.searchByQuery(c.query);
    assert.deepEqual(ids(page), c.ids, c.query);
  }
  const paged = await lib.searchByQuery('cafe', 2, 1);
  assert.deepEqual([paged.limit, paged.offset, paged.total, ids(paged)], [2, 1, 2, ['2', '3']]);
});

test('playlists with parents, and their items of every media kind', async () => {
  await withLibrary(mixedLibrary());
  const list = await lib.getPlaylists();
  assert.equal(list.total, 3);
  assert.deepEqual(list.results[0], { name: 'Folder', persistentID: '500', itemCount: 0, kind: 1,
    distinguishedKind: 0, parentID: null });
  assert.deepEqual(list.results[1], { name: 'Everything', persistentID: '501', itemCount: 30, kind: 2,
    distinguishedKind: 4, parentID: '500' });
  const page = await lib.getPlaylistItems('501', 4, 24);
  assert.deepEqual(ids(page), ['25', '26', '27', '28']);
  assert.equal((await lib.getPlaylistItems('501')).total, 30);
  const empty = await lib.getPlaylistItems('502');
  assert.deepEqual([empty.total, empty.results], [0, []]);
  await rejectsWith(assert, lib.getPlaylistItems('777'), 2001, 'INVALID_PLAYLIST_ID',
    'Playlist not found Details: No playlist found with ID: 777');

  await withLibrary({ tracks: [] });
  assert.deepEqual(await lib.getPlaylists(), { total: 0, results: [] });
  assert.deepEqual(await lib.getAllTracks(), { limit: 10000, offset: 0, total: 0, results: [] });
});

test('reload reads the library afresh', async () => {
  await withLibrary({ tracks: [song(1, 'Old')], playlists: [{ persistentID: 9, name: 'Old list' }] });
  assert.equal((await lib.getPlaylists()).results[0].name, 'Old list');
  assert.equal((await lib.getAllTracks()).results[0].title, 'Old');
  useLibrary({ tracks: [song(1, 'New')], playlists: [{ persistentID: 9, name: 'New list' }] });
  assert.equal((await lib.getAllTracks()).results[0].title, 'Old', 'the open library is kept until a reload');
  assert.deepEqual(await lib.reloadData(), { success: true });
  assert.equal((await lib.getPlaylists()).results[0].name, 'New list');
  assert.equal((await lib.getAllTracks()).results[0].title, 'New');
});

test('artwork bytes are the source image', async () => {
  const folder = useLibrary({ tracks: [] });
  const cover = path.join(folder, 'cover.jpg');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=64x64', '-frames:v', '1', cover]);
  writeFileSync(path.join(folder, 'tiny.bin'), Buffer.from([0x00, 0xff]));
  writeFileSync(path.join(folder, 'empty.bin'), Buffer.alloc(0));
  await withLibrary({
    tracks: [
      song(1, 'With art', { location: '/music/a.mp3', artwork: cover }),
      song(2, 'Tiny', { location: '/music/b.mp3', artwork: path.join(folder, 'tiny.bin') }),
      song(3, 'Empty', { location: '/music/c.mp3', artwork: path.join(folder, 'empty.bin') }),
      song(4, 'None', { location: '/music/d.mp3' }),
      song(5, 'Folder', { location: '/music/e.mp3', artwork: folder }),
      song(6, 'Gone', { location: '/music/f.mp3', artwork: path.join(folder, 'gone.jpg') }),
    ],
  });
  const art = await lib.getArtworkForLocation('/music/a.mp3');
  assert.ok(Buffer.isBuffer(art));
  const copy = path.join(folder, 'copy.jpg');
  writeFileSync(copy, art);
  execFileSync('cmp', [cover, copy]);
  assert.deepEqual([...(await lib.getArtworkForLocation('/music/other/../b.mp3'))], [0x00, 0xff]);
  await rejectsWith(assert, lib.getArtworkForLocation('/music/c.mp3'), 6000, 'ARTWORK_NOT_FOUND',
    'Artwork data is empty Details: /music/c.mp3');
  for (const file of ['/music/d.mp3', '/nowhere.mp3']) {
    await rejectsWith(assert, lib.getArtworkForLocation(file), 6000, 'ARTWORK_NOT_FOUND',
      `No artwork found for file Details: ${file}`);
  }
  // An artwork path that names no image file: not found, with the reason.
  await rejectsWith(assert, lib.getArtworkForLocation('/music/e.mp3'), 6000, 'ARTWORK_NOT_FOUND',
    `No artwork found for file Details: /music/e.mp3 (${folder} is a folder, not a regular file)`);
  await rejectsWith(assert, lib.getArtworkForLocation('/music/f.mp3'), 6000, 'ARTWORK_NOT_FOUND',
    `No artwork found for file Details: /music/f.mp3 (${path.join(folder, 'gone.jpg')}: No such file or directory)`);
  await rejectsWith(assert, lib.getArtworkForLocation('/music/a\0.mp3'), 2002, 'INVALID_FILE_PATH',
    'Invalid file path Details: /music/a\0.mp3');
});

test('argument and parameter errors', async () => {
  await withLibrary(mixedLibrary());
  const cases = [
    [() => lib.searchByQuery(), 2000, 'INVALID_PARAMETERS', 'Search query must be a string'],
    [() => lib.searchByQuery(5), 2000, 'INVALID_PARAMETERS', 'Search query must be a string'],
    [() => lib.searchByQuery(''), 2000, 'INVALID_PARAMETERS', 'Search query cannot be empty'],
    [() => lib.getPlaylistItems(5), 2001, 'INVALID_PLAYLIST_ID', 'Playlist ID must be a string'],
    [() => lib.getPlaylistItems(''), 2000, 'INVALID_PARAMETERS', 'Playlist ID cannot be empty'],
    [() => lib.getArtworkForLocation(), 2002, 'INVALID_FILE_PATH', 'File path must be a string'],
    [() => lib.getArtworkForLocation(''), 2000, 'INVALID_PARAMETERS', 'File path cannot be empty'],
    [() => lib.getAllTracks(-1), 2000, 'INVALID_PARAMETERS', 'Limit cannot be negative Details: Provided limit: -1'],
    [() => lib.getAllTracks(-1, -1), 2000, 'INVALID_PARAMETERS',
      'Limit cannot be negative Details: Provided limit: -1'],
    [() => lib.searchByQuery('x', 1, -2), 2000, 'INVALID_PARAMETERS',
      'Offset cannot be negative Details: Provided offset: -2'],
    [() => lib.getPlaylistItems('501', 1, -2), 2000, 'INVALID_PARAMETERS',
      'Offset cannot be negative Details: Provided offset: -2'],
  ];
  for (const [call, code, name, message] of cases) {
    const promise = call();
    assert.ok(promise instanceof Promise, message);
    await rejectsWith(assert, promise, code, name, message);
  }
});

test('error codes, heartbeat and library access', async () => {
  assert.deepEqual(lib.ErrorCodes, {
    SUCCESS: 0, LIBRARY_INIT_FAILED: 1000, LIBRARY_ACCESS_DENIED: 1001, LIBRARY_NOT_FOUND: 1002,
    INVALID_PARAMETERS: 2000, INVALID_PLAYLIST_ID: 2001, INVALID_FILE_PATH: 2002, OPERATION_CANCELLED: 3000,
    OPERATION_TIMEOUT: 3001, MEMORY_ALLOCATION_FAILED: 4000, INTERNAL_ERROR: 5000, ARTWORK_NOT_FOUND: 6000,
    TRACKS_NOT_FOUND: 6001,
  });
  assert.deepEqual(Object.keys(lib.ErrorCodes).slice(-2), ['ARTWORK_NOT_FOUND', 'TRACKS_NOT_FOUND']);

  const beats = lib.heartbeat();
  assert.equal(beats.length, 10000);
  const expected = Object.fromEntries(Array.from({ length: 20 }, (_, k) => [`key${k}`, `value${k}`]));
  assert.deepEqual(beats[9999], expected);
  assert.deepEqual(Object.keys(beats[0]), Object.keys(expected));

  await withLibrary(mixedLibrary());
  assert.equal(lib.checkLibraryAccess(), true);
  assert.equal((await lib.countAllTracks()).total, 25);
  useLibrary({ testHooks: { failOpen: true } });
  assert.equal(lib.checkLibraryAccess(), false);
  assert.equal((await lib.countAllTracks()).total, 25, 'the held library is not touched');
  process.env.ORCHARDINE_LIBRARY = '/nonexistent/library.json';
  assert.equal(lib.checkLibraryAccess(), false);
});
