// Opening a realistic 100,000-track library document and a selective search over it
// (limit 100), each through the addon's promise calls. The peer figures are
// V8's JSON.parse of the same document and a plain JavaScript filter with
// the same folding, measured in the same run. Target: under 100 ms each.
// Also how long checkLibraryAccess holds the JavaScript thread: it opens a
// library of its own there, which reads the whole document.
import { mkdtempSync, writeFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { loadAddon } from '../../testing/node/harness.mjs';

const TRACKS = 100000;
const RUNS = 7;

// Shaped like a DJ's exported library rather than a uniform one: long names,
// many of them outside ASCII (accents, CJK, Cyrillic, emoji), artwork paths,
// 2,000 playlists holding about 244,000 items, ids written as decimal text
// above 2^53 as the platform's are. About 52 MB.
function libraryDocument() {
  const genres = ['House', 'Techno', 'Drum & Bass', 'Disco', 'Électronique', 'Hip-Hop', 'Deep House', 'Afro House'];
  const words = ['Midnight', 'Rêverie', 'Sonnenaufgang', 'Пульс', '夜明け', 'Corazón', 'Ölüdeniz', 'Fête',
    'Lumière', 'Kärlek', 'Żółw', 'Saudade', 'Nuit Blanche', 'Głębia', 'Ἀρχή', '🔥 Heat'];
  const names = ['Sébastien Léger', 'Âme', 'Röyksopp', 'Kölsch', 'Mathame', 'Ólafur Arnalds', 'Бабаев',
    '坂本龍一', 'Björk', 'Dixon', 'Nicolas Jaar', 'Solomun'];
  const word = (i, k) => words[(i * 7 + k * 3) % words.length];
  const tracks = [];
  const id = (n) => String(BigInt('9007199254740993') + BigInt(n));
  for (let i = 0; i < TRACKS; i++) {
    const artist = `${names[i % names.length]} & ${names[(i * 5 + 3) % names.length]} ${i % 2477}`;
    const album = `${word(i, 1)} ${word(i, 2)} Vol. ${i % 9001}`;
    const title = `${word(i, 3)} ${word(i, 4)} ${word(i, 5)} ${i} (${names[(i * 3) % names.length]} Extended Remix)`;
    tracks.push({
      persistentID: id(i), title, genre: genres[i % genres.length],
      artist: { name: artist }, album: { title: album },
      location: `/Users/dj/Music/${artist}/${album}/${String(i % 20).padStart(2, '0')} ${word(i, 3)}.m4a`,
      artwork: `/Users/dj/Library/Artwork/${id(i)}.jpg`,
      mediaKind: i % 50 === 0 ? 4 : 2, beatsPerMinute: 100 + (i % 60), rating: (i % 6) * 20,
      totalTime: 180000 + (i % 240000), year: 1980 + (i % 45), hasArtworkAvailable: i % 3 !== 0,
      isDRMProtected: false, isCloud: i % 7 === 0, addedDate: 1.6e9 + i * 60, modifiedDate: 1.65e9 + i,
      releaseDate: 1.2e9 + i * 1000,
    });
  }
  // A handful of tracks the search should find, spread over the library.
  for (let i = 0; i < 40; i++) tracks[i * 2400 + 7].title = `Sebastian Legér — Zauberwald ${i}`;
  const playlists = [];
  for (let p = 0; p < 2000; p++) {
    const length = 2 + ((p * 7919) % 242);  // 2 to 243 items, 244,000 in all
    playlists.push({ persistentID: id(5e6 + p), name: `${word(p, 6)} ${word(p, 7)} — Set ${p} 🎧`, kind: 2,
      parentID: p % 10 ? id(5e6 + p - (p % 10)) : undefined, distinguishedKind: 0,
      items: Array.from({ length }, (_, k) => id((p * 997 + k * 13) % TRACKS)) });
  }
  return { tracks, playlists };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function timed(run) {
  const started = process.hrtime.bigint();
  await run();
  return Number(process.hrtime.bigint() - started) / 1e6;
}

async function timeRuns(run) {
  const times = [];
  for (let i = 0; i < RUNS; i++) times.push(await timed(run));
  return times;
}

const format = (times) =>
  `median ${median(times).toFixed(1)} ms (first ${times[0].toFixed(1)}, min ${Math.min(...times).toFixed(1)})`;

const folder = mkdtempSync(path.join(tmpdir(), 'orchardine-bench-'));
try {
  const file = path.join(folder, 'library.json');
  writeFileSync(file, JSON.stringify(libraryDocument()));
  process.env.ORCHARDINE_LIBRARY = file;
  const lib = loadAddon('orchardine');
  console.log(`library document: ${TRACKS} tracks, ${(statSync(file).size / 1e6).toFixed(1)} MB`);

  const open = [];
  const reload = [];
  for (let i = 0; i < RUNS; i++) {
    reload.push(await timed(() => lib.reloadData()));  // drops the library opened by the run before
    open.push(await timed(() => lib.preLoadLibrary()));
  }
  console.log(`open (preLoadLibrary after reloadData): ${format(open)}`);
  console.log(`  reloadData dropping the open library: ${format(reload)}`);
  const peerOpen = await timeRuns(async () => JSON.parse(readFileSync(file, 'utf8')));
  console.log(`  peer: readFileSync + JSON.parse:  ${format(peerOpen)}`);

  let found = 0;
  const search = await timeRuns(async () => { found = (await lib.searchByQuery('ZAUBERWÄLD', 100)).total; });
  console.log(`searchByQuery('ZAUBERWÄLD', 100) -> ${found} tracks: ${format(search)}`);
  const parsed = JSON.parse(readFileSync(file, 'utf8')).tracks;
  const fold = (s) => (s ?? '').normalize('NFD').replace(/\p{Mn}/gu, '').toLowerCase();
  const peerSearch = await timeRuns(async () => parsed.filter((t) => t.mediaKind === 2 &&
    [t.title, t.artist?.name, t.album?.title].some((s) => fold(s).includes('zauberwald'))).slice(0, 100));
  console.log(`  peer: JavaScript filter with the same folding: ${format(peerSearch)}`);
  const access = await timeRuns(async () => lib.checkLibraryAccess());
  console.log(`checkLibraryAccess, all of it on the JavaScript thread: ${format(access)}`);
  // Memory over reloads once every track was fetched (the record caches
  // filled) on the pool's threads; the peer is V8 holding the parsed document.
  const mb = () => (process.memoryUsage().rss / 2 ** 20).toFixed(0);
  const rss = [mb()];
  for (let i = 0; i < 4; i++) {
    await lib.preLoadLibrary();
    await Promise.all([lib.getAllTracks(100000), lib.getAllTracks(50000, 50000), lib.getPlaylists()]);
    await lib.reloadData();
    globalThis.gc?.();  // with --expose-gc: the results' JavaScript objects are gone too
    rss.push(mb());
  }
  console.log(`RSS (MB) before and after each of 4 reloads with every track fetched: ${rss.join(' -> ')}`);
  const before = process.memoryUsage().rss;
  const held = JSON.parse(readFileSync(file, 'utf8'));
  console.log(`  peer: V8 holding the parsed document: +${((process.memoryUsage().rss - before) / 2 ** 20).toFixed(0)} MB `
    + `(${held.tracks.length} tracks)`);
  const verdict = (name, t) => console.log(`${name}: ${median(t) < 100 ? 'under' : 'OVER'} the 100 ms target`);
  verdict('open', open);
  verdict('search', search);
} finally {
  rmSync(folder, { recursive: true, force: true });
}
