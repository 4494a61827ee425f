// Damaged and unusual library documents, each opened in a child process so a
// crash shows as a signal: an unusable document fails the opening with
// LIBRARY_INIT_FAILED, values of the wrong type read as missing, and the
// process ends normally either way.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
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

// What Python's reader says of file: its JSONDecodeError text, or for a file
// that is not UTF-8 the byte where decoding stopped.
const python = (file) => execFileSync('/usr/bin/python3', ['-c', `
import json, sys
try:
    json.load(open(sys.argv[1], encoding='utf-8'))
    print('read')
except json.JSONDecodeError as e:
    print(e)
except UnicodeDecodeError as e:
    print('byte', e.start)
`, file], { encoding: 'utf8' }).trim();

test('unusable documents fail the opening and say where', async () => {
  const deep = '['.repeat(100000) + ']'.repeat(100000);
  // JSON faults: the reason is Python's message, line, column and char.
  const faults = {
    truncated: '{"tracks": [{"title": "A"',
    empty: '',
    spaces: ' \n\t ',
    trailing: '{"tracks": []} x',
    nulInString: '{"tracks": [{"title": "a\u0000b"}]}',
    nulOutside: '{"tracks": \u0000}',
    missingComma: '{\n  "tracks": [\n    {"title": "Ça va", "genre": "Pop" "year": 1}\n  ]\n}',
    crlfLines: '{"tracks": [],\r\n"playlists": []\r\n]',
    badEscape: '{"tracks": [{"title": "a\\qb"}]}',
    shortUnicodeEscape: '{"tracks": [{"title": "\\u12"}]}',
    unterminated: '{"tracks": [{"title": "never ends',
    missingColon: '{"tracks" []}',
    bareKey: '{tracks: []}',
    trailingComma: '{"tracks": [],}',
    leadingZero: '{"tracks": [], "n": 012}',
    emoji: '{"title": "🎵🎶", "x" 1}',
  };
  const files = {};
  for (const [name, text] of Object.entries(faults)) files[name] = write(`${name}.json`, text);
  const other = {
    notAnObject: [write('array.json', '[1, 2, 3]'), 'The library document is not a JSON object: %f holds an array'],
    number: [write('number.json', '42'), 'The library document is not a JSON object: %f holds a single value'],
    badUtf8: [write('utf8.json', Buffer.concat([Buffer.from('{"tracks": [{"title": "'), Buffer.from([0xc3, 0x28]),
      Buffer.from('"}]}')])),
    'The library document is not valid JSON: %f: Invalid UTF-8 byte 0xc3: line 1 column 24 (char 23)'],
    deep: [write('deep.json', `{"tracks": ${deep}}`),
      'The library document is not valid JSON: %f: Nesting deeper than 1024 levels: line 1 column 1035 (char 1034)'],
    garbage: [write('garbage.bin', Buffer.from(Array.from({ length: 4096 }, (_, i) => (i * 131 + 7) % 256))),
      'The library document is not valid JSON: %f: Invalid UTF-8 byte 0x8a: line 1 column 2 (char 1)'],
    directory: [folder, 'The library document cannot be read: %f is a folder, not a regular file'],
    missing: [path.join(folder, 'nothing-here.json'),
      'The library document cannot be read: %f: No such file or directory'],
  };
  const expected = {};
  for (const [name, file] of Object.entries(files)) {
    expected[name] = `The library document is not valid JSON: ${file}: ${python(file)}`;
  }
  for (const [name, [file, reason]] of Object.entries(other)) {
    files[name] = file;
    expected[name] = reason.replace('%f', file);
  }
  // The independent reader agrees on the bytes Python can speak of.
  assert.equal(python(other.badUtf8[0]), 'byte 23');
  assert.equal(python(other.garbage[0]), 'byte 1');
  assert.equal(python(other.notAnObject[0]), 'read');
  const names = Object.keys(files);
  const runs = await Promise.all(names.map((name) => runChild(probe, { env: { ORCHARDINE_LIBRARY: files[name] } })));
  for (const [i, name] of names.entries()) {
    const run = runs[i];
    assert.equal(run.signal, null, `${name}: ${run.stderr}`);
    assert.equal(run.code, 0, `${name}: ${run.stderr}`);
    const r = JSON.parse(run.stdout);
    assert.deepEqual([r.preload.code, r.preload.message],
      [1000, `Failed to initialize iTunes library Details: ${expected[name]}`], name);
    assert.deepEqual([r.tracks.code, r.tracks.message],
      [1000, `Failed to get media items from library Details: ${expected[name]}`], name);
    assert.deepEqual([r.playlists.code, r.playlists.message],
      [1000, `iTunes library not initialized Details: ${expected[name]}`], name);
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
      { persistentID: 4, title: 'Numbers as text', mediaKind: '2', year: '1999', rating: ' 80', totalTime: '2.5e3' },
      { persistentID: 5, title: 'Not a song by text', mediaKind: '1' },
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
  // A number written as text reads as that number ("2": a song; " 80" is no
  // number), 2.9 as 2; 1e30 fits no integer field and reads as absent.
  assert.deepEqual(titles, ['', 'Negative id', 'Fraction id', 'Numbers as text']);
  assert.deepEqual(r.tracks.v.results.map((t) => [t.persistentID, t.artist, t.year, t.rating, t.totalTime]),
    [['', '', 0, 0, -5], ['', '', 0, 0, 0], ['', '', 0, 0, 0], ['4', '', 1999, 0, 2500]]);
  assert.deepEqual(r.playlists.v.results.map((p) => [p.name, p.persistentID, p.parentID, p.itemCount]),
    [['', '3', null, 0], ['', '', null, 0]]);
  assert.equal(r.search.v.total, 3);
});

// What JSON.stringify writes for -1e20 and for a lone surrogate, both of
// which Python's and V8's readers take: the library opens, the number reads
// as absent for its field and the surrogate as U+FFFD, and nothing else of
// the track changes.
test('integers past 64 bits and lone surrogates are read', async () => {
  const tracks = [
    { persistentID: 7, title: 'Lone \udc80 low', artist: { name: 'Pair 🎵' }, year: -1e20, rating: 80,
      totalTime: 1e21, mediaKind: 2 },
    { persistentID: 1e20, title: 'Lone \ud800', genre: '12345678901234567890123', year: 1999, mediaKind: 2 },
  ];
  const text = JSON.stringify({ tracks });
  assert.ok(text.includes('-100000000000000000000') && text.includes('\\udc80'), text);
  const file = write('other-readers.json', text);
  assert.equal(python(file), 'read');
  const run = await runChild(probe, { env: { ORCHARDINE_LIBRARY: file } });
  assert.equal(run.code, 0, run.stderr);
  const r = JSON.parse(run.stdout);
  assert.equal(r.preload.ok, true, JSON.stringify(r.preload));
  assert.deepEqual(r.tracks.v.results.map((t) => [t.persistentID, t.title, t.artist, t.genre, t.year, t.rating,
    t.totalTime]), [
    ['7', 'Lone \ufffd low', 'Pair 🎵', '', 0, 80, 0],
    ['', 'Lone \ufffd', '', '12345678901234567890123', 1999, 0, 0],
  ]);
});

// Numbers past a double's range, which Python and V8 read as infinities, and
// a key written twice, where both keep the last value: the library opens as
// they read it, such a number absent for its field.
test('numbers past a double and repeated top-level keys are read as other readers read them', async () => {
  const song = (id, title, extra = '') => `{"persistentID": ${id}, "title": "${title}", "mediaKind": 2${extra}}`;
  const documents = [
    // [text, the tracks expected as [id, title, year, rating]]
    [`{"unknown": 1e400, "tracks": [${song(1, 'A', ', "year": 1e400, "rating": -1e400')}, ${song(2, 'B')}]}`,
      [['1', 'A', 0, 0], ['2', 'B', 0, 0]]],
    [`{"tracks": [${song(3, 'C', ', "totalTime": 1.8e308, "year": 1998')}], "playlists": [], "x": [-1e99999]}`,
      [['3', 'C', 1998, 0]]],
    [`{"tracks": [${song(1, 'first')}], "tracks": [${song(2, 'last')}, ${song(4, 'also last')}]}`,
      [['2', 'last', 0, 0], ['4', 'also last', 0, 0]]],
    [`{"tracks": 7, "tracks": [${song(5, 'E', ', "year": 1e400')}], "unknown": 1e400}`, [['5', 'E', 0, 0]]],
  ];
  for (const [text, expected] of documents) {
    const file = write('other-readers-2.json', text);
    assert.equal(python(file), 'read', text);
    // Python's reading of the same text: the titles of the tracks it keeps.
    const titles = execFileSync('/usr/bin/python3', ['-c',
      'import json,sys; print(json.dumps([t["title"] for t in json.load(open(sys.argv[1]))["tracks"]]))', file],
    { encoding: 'utf8' }).trim();
    assert.deepEqual(JSON.parse(titles), expected.map(([, title]) => title), text);
    const run = await runChild(probe, { env: { ORCHARDINE_LIBRARY: file } });
    assert.equal(run.code, 0, run.stderr);
    const r = JSON.parse(run.stdout);
    assert.equal(r.preload.ok, true, `${text}: ${JSON.stringify(r.preload)}`);
    assert.deepEqual(r.tracks.v.results.map((t) => [t.persistentID, t.title, t.year, t.rating]), expected, text);
  }
});
