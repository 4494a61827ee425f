// What one JavaScript environment does with Orchardine in the environment
// cases (testing/node/environments.mjs). Every environment of a case reads
// the same library document, written by environments.test.mjs before the
// case's process starts (ORCHARDINE_LIBRARY is read when the library opens,
// and a worker thread cannot change the process's environment).
import assert from 'node:assert/strict';
import { loadOrchardine, song } from './library.mjs';

// Large enough that reopening the library and converting all its songs
// keeps the pool busy for a while.
export const songCount = 40000;
const needle = 'Needle in the stack';

export function libraryDocument() {
  const tracks = [];
  for (let i = 0; i < songCount; i++) {
    tracks.push(song(i + 1, i === 31337 ? needle : `Song ${i}`, {
      artist: { name: `Artist ${i % 250}` },
      album: { title: `Album ${i % 1000}` },
      genre: 'House',
      beatsPerMinute: 100 + (i % 40),
      totalTime: 180000 + i,
      location: `/music/${i}.mp3`,
      addedDate: 1700000000 + i,
    }));
  }
  // Not a song: counted by neither the song count nor the search.
  tracks.push({ persistentID: songCount + 1, title: `${needle} (podcast)`, mediaKind: 4 });
  return { tracks, playlists: [{ persistentID: 7, name: 'Set', items: [2, 3] }] };
}

export function load() {
  return loadOrchardine();
}

export async function use(addon) {
  const page = await addon.getAllTracks(3, 1000);
  assert.deepEqual([page.limit, page.offset, page.total], [3, 1000, 3]);
  assert.deepEqual(page.results.map((t) => [t.title, t.persistentID, t.bpm, t.filePath]), [
    ['Song 1000', '1001', 100, '/music/1000.mp3'],
    ['Song 1001', '1002', 101, '/music/1001.mp3'],
    ['Song 1002', '1003', 102, '/music/1002.mp3'],
  ]);
  const found = await addon.searchByQuery('NEEDLE');
  assert.deepEqual(found.results.map((t) => [t.title, t.artist, t.dateAdded]),
    [[needle, 'Artist 87', (1700000000 + 31337) * 1000]]);
  assert.equal((await addon.countAllTracks()).total, songCount);
  const items = await addon.getPlaylistItems('7');
  assert.deepEqual(items.results.map((t) => t.title), ['Song 1', 'Song 2']);
}

// Reopens the library from the document and converts every song: work for
// the pool under the library lock, then a large result for the JavaScript
// thread.
export function startPending(addon) {
  return Promise.all([addon.reloadData(), addon.getAllTracks(songCount)]);
}
