// Damaged and unusual library documents, each opened in a child process so a
// crash shows as a signal: an unusable document fails the opening with
// LIBRARY_INIT_FAILED, values of the wrong type read as missing, and the
// process ends normally either way.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { runChild } from './library.mjs';

const folder = mkdtempSync(path.join(tmpdir(), 'orchardine-damaged-'));
const write = (name, bytes) => {
  const file = path.join(folder, name);
  writeFileSync(file, bytes);
  return file;
};

const probe = `
  import { createRequire } from 'node:module';
  const lib = createRequire(import.meta.url)(process.env.ORCHARDINE_ADDON);
  const outcome = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ code: e.code, message: e.message }));
  const preload = await outcome(lib.preLoadLibrary());
  const tracks = await outcome(lib.getAllTracks());
  const playlists = await outcome(lib.getPlaylists());
  const search = await outcome(lib.searchByQuery('a'));
  console.log(JSON.stringify({ preload, tracks, playlists, search }));
`;

test('unusable documents fail the opening', async () => {
  const deep = '['.repeat(100000) + ']'.repeat(100000);
  const cases = {
    truncated: write('truncated.json', '{"tracks": [{"title": "A"'),
    notAnObject: write('array.json', '[1, 2, 3]'),
    empty: write('empty.json', ''),
    garbage: write('garbage.bin', Buffer.from(Array.from({ length: 4096 }, (_, i) => (i * 131 + 7) % 256))),
    badUtf8: write('utf8.json', Buffer.concat([Buffer.from('{"tracks": [{"title": "'), Buffer.from([0xc3, 0x28]),
      Buffer.from('"}]}')])),
    deep: write('deep.json', `{"tracks": ${deep}}`),
    directory: folder,
    missing: path.join(folder, 'nothing-here.json'),
  };
  // Each failed opening costs three attempts a second apart: run them side by side.
  const runs = await Promise.all(Object.values(cases)
    .map((file) => runChild(probe, { env: { ORCHARDINE_LIBRARY: file } })));
  for (const [i, name] of Object.keys(cases).entries()) {
    const run = runs[i];
    assert.equal(run.signal, null, `${name}: ${run.stderr}`);
    assert.equal(run.code, 0, `${name}: ${run.stderr}`);
    const r = JSON.parse(run.stdout);
    assert.deepEqual([r.preload.code, r.preload.message], [1000, 'Failed to initialize iTunes library'], name);
    assert.equal(r.tracks.code, 1000, name);
    assert.equal(r.playlists.code, 1000, name);
  }
});

test('values of the wrong type read as missing', async () => {
  const file = write('odd.json', JSON.stringify({
    tracks: [
      { persistentID: 'abc', title: 5, genre: ['x'], artist: 'not an object', album: { title: 9 },
        location: 7, mediaKind: '2', beatsPerMinute: 'fast', rating: 1e30, totalTime: -5, year: null,
        hasArtworkAvailable: 'yes', addedDate: 'today', artwork: false },
      { persistentID: -1, title: 'Negative id', artist: { name: { first: 'x' } } },
      { persistentID: 1.5, title: 'Fraction id', mediaKind: 2.9 },
      42, 'string', null, [],
    ],
    playlists: [{ persistentID: 3, name: 4, parentID: 'x', items: 'all' }, 7, { items: [{}, 'zz', 1e40] }],
  }));
  const run = await runChild(probe, { env: { ORCHARDINE_LIBRARY: file } });
  assert.equal(run.signal, null, run.stderr);
  assert.equal(run.code, 0, run.stderr);
  const r = JSON.parse(run.stdout);
  assert.equal(r.preload.ok, true, JSON.stringify(r.preload));
  const titles = r.tracks.v.results.map((t) => t.title);
  // The first item's mediaKind is a string: not a song. The third's 2.9 reads as 2.
  assert.deepEqual(titles, ['Negative id', 'Fraction id']);
  assert.deepEqual(r.tracks.v.results.map((t) => [t.persistentID, t.artist]), [['', ''], ['', '']]);
  assert.deepEqual(r.playlists.v.results.map((p) => [p.name, p.persistentID, p.parentID, p.itemCount]),
    [['', '3', null, 0], ['', '', null, 0]]);
  assert.equal(r.search.v.total, 2);
});
