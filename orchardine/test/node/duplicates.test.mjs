// A hand-made document may give two tracks or playlists one persistent id.
// The first of each id is the one listed, whichever query runs first; no
// record comes back twice, and the duplicates are logged once an opening.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useLibrary, runChild, song } from './library.mjs';

test('the first of a persistent id is kept, whichever query runs first', async () => {
  useLibrary({
    tracks: [song(1, 'Alpha'), song(1, 'Beta'), song(2, 'Gamma'), { title: 'No id', mediaKind: 2 },
      { title: 'No id either', mediaKind: 2 }, song(2, 'Gamma again'), song(1, 'Beta again')],
    playlists: [{ persistentID: 9, name: 'First nine', items: [1, 2] }, { persistentID: 9, name: 'Second nine' },
      { persistentID: 10, name: 'Ten', items: [2, 1, 1] }],
  });
  const orders = {
    tracksFirst: ['tracks', 'items', 'search', 'playlists'],
    itemsFirst: ['items', 'search', 'tracks', 'playlists'],
  };
  const runs = await Promise.all(Object.values(orders).map((order) => runChild(`
    import { createRequire } from 'node:module';
    const lib = createRequire(import.meta.url)(process.env.ORCHARDINE_ADDON);
    const calls = {
      tracks: () => lib.getAllTracks(),
      items: () => lib.getPlaylistItems('9'),
      search: () => lib.searchByQuery('a'),
      playlists: () => lib.getPlaylists(),
    };
    const out = {};
    for (const name of ${JSON.stringify(order)}) out[name] = (await calls[name]()).results;
    out.count = (await lib.countAllTracks()).total;
    out.ten = (await lib.getPlaylistItems('10')).results.map((t) => t.title);
    process.stderr.write('reloading\\n');
    await lib.reloadData();
    out.again = (await lib.getAllTracks()).results.map((t) => t.title);
    console.log(JSON.stringify(out));
  `)));
  for (const [i, name] of Object.keys(orders).entries()) {
    const run = runs[i];
    assert.equal(run.code, 0, `${name}: ${run.stderr}`);
    const out = JSON.parse(run.stdout);
    const tracks = ['Alpha', 'Gamma', 'No id', 'No id either'];
    assert.deepEqual(out.tracks.map((t) => t.title), tracks, name);
    assert.deepEqual(out.again, tracks, name);
    assert.deepEqual(out.tracks.map((t) => t.persistentID), ['1', '2', '', ''], name);
    assert.deepEqual(out.items.map((t) => t.title), ['Alpha', 'Gamma'], name);
    assert.deepEqual(out.search.map((t) => t.title), ['Alpha', 'Gamma'], name);
    assert.deepEqual(out.ten, ['Gamma', 'Alpha', 'Alpha'], name);
    assert.equal(out.count, 4, name);
    assert.deepEqual(out.playlists.map((p) => [p.name, p.persistentID, p.itemCount]),
      [['First nine', '9', 2], ['Ten', '10', 3]], name);
    // Once for each opening: the first one and the one after the reload.
    for (const line of [
      '[WARN] Library holds 3 tracks with the persistent id of an earlier one (ids 1, 2, 1); '
        + 'only the first of each id is listed\n',
      '[WARN] Library holds 1 playlist with the persistent id of an earlier one (id 9); '
        + 'only the first of each id is listed\n']) {
      const [before, after] = run.stderr.split('reloading\n');
      assert.equal(before.split(line).length - 1, 1, `${name}: ${run.stderr}`);
      assert.equal(after.split(line).length - 1, 1, `${name}: ${run.stderr}`);
    }
  }
});
