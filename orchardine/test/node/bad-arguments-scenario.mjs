// Every exported function of Orchardine with good arguments, for the shared
// table of bad arguments (testing/node/bad-arguments.mjs). The library is a
// small document written for the child that runs the row.
import { mkdtempSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { loadAddon } from '../../../testing/node/harness.mjs';
import { otherKinds } from '../../../testing/node/bad-arguments.mjs';

export function load() {
  const folder = mkdtempSync(path.join(os.tmpdir(), 'orchardine-bad-arguments-'));
  const file = path.join(folder, 'library.json');
  const tracks = [1, 2, 3].map((id) => ({ persistentID: id, title: `Song ${id}`, mediaKind: 2,
    location: path.join(folder, `${id}.mp3`) }));
  writeFileSync(file, JSON.stringify({ tracks, playlists: [{ persistentID: 9, name: 'P', items: [1, 2] }] }));
  process.env.ORCHARDINE_LIBRARY = file;
  return loadAddon('orchardine');
}

// Limit and offset are optional: anything but a number leaves the default.
const paging = (from) => (label, index) => index >= from && otherKinds.includes(label);

export const functions = {
  preLoadLibrary: { kinds: [], args: () => [] },
  reloadData: { kinds: [], args: () => [] },
  getAllTracks: { kinds: ['number', 'number'], args: () => [10, 0], tolerate: paging(0) },
  getPlaylists: { kinds: [], args: () => [] },
  getPlaylistItems: { kinds: ['string', 'number', 'number'], args: () => ['9', 10, 0], tolerate: paging(1) },
  searchByQuery: { kinds: ['string', 'number', 'number'], args: () => ['Song', 10, 0], tolerate: paging(1) },
  countAllTracks: { kinds: [], args: () => [] },
  // A location is looked up in the library, not opened: one it does not
  // hold has no artwork (null).
  getArtworkForLocation: {
    kinds: ['path'],
    args: () => ['/nonexistent/1.mp3'],
    tolerate: (label) => ['a missing path', 'a folder', 'an empty file', 'a FIFO', 'garbage'].includes(label),
  },
  checkLibraryAccess: { kinds: [], args: () => [] },
  heartbeat: { kinds: [], args: () => [] },
};
