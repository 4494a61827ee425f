// Orchardine: the music library. On this platform it is a JSON document named by ORCHARDINE_LIBRARY.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { requireAddon } from './addons.mjs';

const folder = mkdtempSync(path.join(os.tmpdir(), 'quickstart-'));
const library = path.join(folder, 'library.json');   // relative locations are taken from its folder
writeFileSync(library, JSON.stringify({
  tracks: [{ persistentID: 1, title: 'Night Drive', artist: { name: 'Ada' }, location: 'music/a.mp3', beatsPerMinute: 124 },
           { persistentID: 2, title: 'Morning', artist: { name: 'Bea' }, location: 'music/b.mp3' }],
  playlists: [{ persistentID: 9, name: 'Warm-up', items: [2] }],
}));
process.env.ORCHARDINE_LIBRARY = library;   // read each time the library opens

const orchardine = requireAddon('orchardine');
await orchardine.preLoadLibrary();
const found = await orchardine.searchByQuery('night');
assert.equal(found.total, 1);
assert.equal(found.results[0].filePath, path.join(folder, 'music/a.mp3'));
console.log(found.results.map((track) => `${track.title}, ${track.bpm} BPM: ${track.filePath}`));
console.log((await orchardine.getPlaylists()).results.map((list) => `${list.name}, ${list.itemCount} item(s)`));
rmSync(folder, { recursive: true });
