import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Buffer } from 'node:buffer';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadAddon, fixture, fixtureArrayBuffer, ffprobe } from '../../testing/node/harness.mjs';

const amberlode = loadAddon('amberlode');
const tagtool = path.join(path.dirname(fileURLToPath(import.meta.url)), 'tagtool.py');
const work = mkdtempSync(path.join(tmpdir(), 'amberlode-tags-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));

const png = readFileSync(fixture('cover.png'));
const jpeg = readFileSync(fixture('cover.jpg'));

let copies = 0;
function copyOf(name) {
  const target = path.join(work, `${copies++}-${name}`);
  copyFileSync(fixture(name), target);
  return target;
}

function mutagen(...args) {
  return execFileSync('/usr/bin/python3', [tagtool, ...args]).toString();
}
const dump = (file) => JSON.parse(mutagen('dump', file));
const hex = (bytes) => Buffer.from(bytes).toString('hex');

// ffprobe puts Ogg comments on the stream, the other containers' tags on the format.
function probedTags(file) {
  const probe = ffprobe(file);
  const tags = { ...(probe.streams[0].tags ?? {}), ...(probe.format.tags ?? {}) };
  return Object.fromEntries(Object.entries(tags).map(([k, v]) => [k.toLowerCase(), v]));
}

function assertFields(tags, expected, what) {
  for (const [key, value] of Object.entries(expected)) assert.equal(tags[key], value, `${what}: ${key}`);
}

async function rejection(promise) {
  return promise.then(
    () => assert.fail('resolved'),
    (e) => e,
  );
}

const kinds = [
  ['mp3', 'ID3'],
  ['flac', 'VORBIS'],
  ['m4a', 'MP4'],
  ['ogg', 'VORBIS'],
  ['wav', 'ID3'],
];

test('argument errors throw a TypeError at once', () => {
  const read = 'Expected file path (string) or buffer';
  const write = 'Expected file path (string) or buffer and tags (object)';
  const cases = [
    [() => amberlode.readTags(), read],
    [() => amberlode.readTags(42), read],
    [() => amberlode.readTags({}), read],
    [() => amberlode.writeTags(fixture('untagged.mp3')), write],
    [() => amberlode.writeTags(fixture('untagged.mp3'), null), write],
    [() => amberlode.writeTags(fixture('untagged.mp3'), 'title'), write],
    [() => amberlode.writeTags(42, {}), write],
  ];
  for (const [call, message] of cases) assert.throws(call, { name: 'TypeError', message });
});

test('failures reject with the reason', async () => {
  const missing = path.join(work, 'missing.mp3');
  const garbage = fixture('garbage.bin');
  const empty = path.join(work, 'empty.mp3');
  writeFileSync(empty, '');
  const noWav = path.join(work, 'garbage.wav');
  writeFileSync(noWav, Buffer.alloc(4096, 0x5a));
  const noAiff = path.join(work, 'garbage.aiff');
  writeFileSync(noAiff, Buffer.alloc(4096, 0x5a));
  const cases = [
    [() => amberlode.readTags(missing), `Invalid or unsupported audio file (${missing})`],
    [() => amberlode.readTags(garbage), `Invalid or unsupported audio file (${garbage})`],
    // An empty file is no audio file either, never one without tags.
    [() => amberlode.readTags(empty), `Invalid or unsupported audio file (${empty})`],
    // Nor is garbage named as a WAV or AIFF file.
    ...[noWav, noAiff].map((file) => [() => amberlode.readTags(file), `Invalid or unsupported audio file (${file})`]),
    [() => amberlode.writeTags(missing, { title: 'x' }), `Invalid or unsupported audio file (${missing})`],
    [() => amberlode.writeTags(garbage, { title: 'x' }), `Invalid or unsupported audio file (${garbage})`],
    [() => amberlode.readTags(new ArrayBuffer(0)), 'Input buffer is empty or invalid'],
    [() => amberlode.writeTags(Buffer.alloc(0), { title: 'x' }), 'Input buffer is empty or invalid'],
    [() => amberlode.readTags(readFileSync(garbage)), 'Unable to parse audio buffer'],
    [() => amberlode.writeTags(fixtureArrayBuffer('garbage.bin'), { title: 'x' }), 'Unable to parse audio buffer'],
  ];
  for (const [call, message] of cases) {
    const reason = await rejection(call());
    assert.ok(reason instanceof Error);
    assert.equal(reason.message, message);
  }
});

test('files tagged by ffmpeg read back', async () => {
  for (const [ext, tagType] of kinds) {
    const tags = await amberlode.readTags(fixture(`tagged_ffmpeg.${ext}`));
    const expected = {
      title: 'Tagged Title', artist: 'Tagged Artist', album: 'Tagged Album', genre: 'House',
      year: 2019, track: 7, tag_type: tagType, sampleRate: 44100, duration: 1,
      // ffmpeg keeps an MP3 comment in a TXXX frame, not in the comment frame
      ...(ext === 'mp3' ? {} : { comment: 'Tagged Comment' }),
    };
    assertFields(tags, expected, ext);
    assert.ok(tags.bitrate > 0, ext);
    assert.equal(tags.rating, 0, ext);
    assert.equal('success' in tags, false);
  }
});

test('files tagged by metaflac read back, cover byte for byte', async () => {
  const file = copyOf('untagged.flac');
  execFileSync('metaflac', [
    '--set-tag=TITLE=Metaflac Title', '--set-tag=ARTIST=Metaflac Artist', '--set-tag=BPM=126',
    '--set-tag=INITIAL KEY=Am', '--set-tag=KEY=8A', '--set-tag=ISRC=USFLAC000001', '--set-tag=PUBLISHER=Flac Label',
    '--set-tag=RATING=60', '--set-tag=RELEASE_DATE=2018-02-03', '--set-tag=YEAR=2018',
    '--set-tag=ARTISTS=One', '--set-tag=ARTISTS=Two', `--import-picture-from=3|image/png|Front||${fixture('cover.png')}`,
    file,
  ]);
  const tags = await amberlode.readTags(file);
  assertFields(tags, {
    title: 'Metaflac Title', artist: 'Metaflac Artist', bpm: 126, key: '8A', isrc: 'USFLAC000001',
    label: 'Flac Label', rating: 3, releaseDate: '2018-02-03',
  }, 'flac');
  assert.deepEqual(tags.other, { ARTISTS: 'One Two', ENCODER: 'Lavf59.27.100', YEAR: '2018' });
  assert.equal(hex(tags.coverArt.data), hex(png));
  assert.deepEqual({ ...tags.coverArt, data: null }, { data: null, mimeType: 'image/png', description: 'Front', type: 3 });
});

test('a FLAC file without a comment block reads no picture, and a write adds the block', async () => {
  const file = copyOf('untagged.flac');
  execFileSync('metaflac', ['--remove', '--block-type=VORBIS_COMMENT', file]);
  execFileSync('metaflac', [`--import-picture-from=3|image/png|Front||${fixture('cover.png')}`, file]);
  assert.doesNotMatch(execFileSync('metaflac', ['--list', file]).toString(), /VORBIS_COMMENT/);
  const before = await amberlode.readTags(file);
  assert.equal(before.coverArt, undefined);
  assert.equal(before.tag_type, 'VORBIS');

  await amberlode.writeTags(file, { isrc: 'USNOC0000001' });
  assert.match(execFileSync('metaflac', ['--list', '--block-type=VORBIS_COMMENT', file]).toString(),
    /comment\[\d+\]: ISRC=USNOC0000001/);
  const after = await amberlode.readTags(file);
  assert.equal(hex(after.coverArt.data), hex(png));
});

test('files tagged by mutagen read back', async () => {
  const expected = {
    title: 'Mutagen Title', artist: 'Mutagen Ärtist', label: 'Mutagen Label', bpm: 124, key: '5A',
    isrc: 'USMUT0000001', rating: 3, releaseDate: '2021-05-06',
  };
  for (const [name, writer] of [['untagged.mp3', 'id3'], ['untagged.wav', 'wav']]) {
    const file = copyOf(name);
    mutagen('write', file, fixture('cover.png'), writer);
    const firstPicture = dump(file).frames.find((f) => f.id === 'APIC');
    const tags = await amberlode.readTags(file);
    assertFields(tags, { ...expected, tag_type: 'ID3' }, name);
    assert.equal(hex(tags.coverArt.data), firstPicture.data, `${name}: the first picture is the cover`);
    assert.equal(tags.coverArt.type, firstPicture.type);
    assert.equal(tags.geob.length, 1);
    assert.deepEqual({ ...tags.geob[0], data: hex(tags.geob[0].data) },
      { data: '000102ff', mimeType: 'application/x-cues', name: 'cues.bin', description: 'Cue points' });
  }

  const m4a = copyOf('untagged.m4a');
  mutagen('write', m4a, fixture('cover.png'), 'mp4');
  const tags = await amberlode.readTags(m4a);
  assertFields(tags, { ...expected, tag_type: 'MP4' }, 'm4a');
  assert.equal(hex(tags.coverArt.data), hex(png));
  assert.deepEqual({ ...tags.coverArt, data: null }, { data: null, mimeType: 'image/png', description: 'Cover', type: 3 });
  assert.deepEqual(tags.geob.map((g) => [g.name, hex(g.data), g.mimeType]),
    [['unknown', '07', 'application/octet-stream'], ['markers', '000102ff', 'application/octet-stream']]);
  assert.equal(tags.other['com.apple.iTunes:MOOD'], 'Happy');
  assert.equal(tags.other.encoder, 'Mutagen Encoder');
  assert.equal('©nam' in tags.other, false);

  const freeform = copyOf('untagged.m4a');
  mutagen('write', freeform, fixture('cover.png'), 'mp4-freeform-rating');
  const freeformTags = await amberlode.readTags(freeform);
  assert.equal(freeformTags.rating, 5, 'freeform RATING 100 on the 0..100 scale');
  assert.equal(freeformTags.bpm, 99, 'freeform BPM when there is no tmpo');
});

const fullTags = () => ({
  title: 'Written Tïtle', artist: 'Written Artist', album: 'Written Album', comment: 'Written Comment',
  genre: 'Techno', year: 2024, track: 5, label: 'Written Label', bpm: 132, key: '11B', isrc: 'DEWRI2400001',
  rating: 4, releaseDate: '2024-03-04',
  coverArt: { data: png, mimeType: 'image/png', description: 'Written Cover', type: 3 },
  geob: [{ data: Buffer.from([9, 8, 7]), mimeType: 'application/x-test', name: 'DJDATA', description: 'Markers' }],
});

test('files written here are read by ffprobe, metaflac and mutagen', async () => {
  const written = {};
  for (const [ext] of kinds) {
    const file = copyOf(`untagged.${ext}`);
    const result = await amberlode.writeTags(file, fullTags());
    assert.deepEqual(result, { success: true });
    written[ext] = file;
    // ffprobe reads only the INFO list of a WAV file; its ID3 chunk is checked through mutagen below.
    if (ext === 'wav') continue;
    const probed = probedTags(file);
    assert.equal(probed.title, 'Written Tïtle', ext);
    assert.equal(probed.artist, 'Written Artist', ext);
    assert.equal(probed.album, 'Written Album', ext);
    assert.equal(probed.genre, 'Techno', ext);
    assert.match(probed.track, /^5(\/0)?$/, ext);
  }

  const flacList = execFileSync('metaflac', ['--list', written.flac]).toString();
  for (const comment of ['TITLE=Written Tïtle', 'PUBLISHER=Written Label', 'BPM=132', 'KEY=11B', 'ISRC=DEWRI2400001',
    'RATING=4', 'RELEASEDATE=2024-03-04', `DJDATA=${Buffer.from([9, 8, 7]).toString('base64')}`]) {
    assert.ok(flacList.includes(`comment[`) && flacList.includes(comment), comment);
  }
  assert.match(flacList, /type: 3 \(Cover \(front\)\)\n\s+MIME type: image\/png\n\s+description: Written Cover/);
  assert.equal(dump(written.flac).pictures[0].data, hex(png));
  assert.equal(dump(written.ogg).pictures[0].data, hex(png));
  assert.deepEqual(dump(written.ogg).comments.filter(([k]) => k === 'RATING'), [['RATING', '4']]);

  for (const ext of ['mp3', 'wav']) {
    const frames = dump(written[ext]).frames;
    const text = (id) => frames.find((f) => f.id === id)?.text;
    assert.deepEqual(text('TPUB'), ['Written Label'], ext);
    assert.deepEqual(text('TBPM'), ['132'], ext);
    assert.deepEqual(text('TKEY'), ['11B'], ext);
    assert.deepEqual(text('TSRC'), ['DEWRI2400001'], ext);
    assert.deepEqual(text('TDRL'), ['2024-03-04'], ext);
    assert.deepEqual(frames.filter((f) => f.id === 'TXXX' && f.desc === 'RATING').map((f) => f.text), [['4']]);
    const apic = frames.find((f) => f.id === 'APIC');
    assert.deepEqual(apic, { id: 'APIC', type: 3, mime: 'image/png', desc: 'Written Cover', data: hex(png) }, ext);
    const geob = frames.find((f) => f.id === 'GEOB');
    assert.deepEqual(geob, { id: 'GEOB', mime: 'application/x-test', filename: 'DJDATA', desc: 'Markers', data: '090807' });
  }

  const items = dump(written.m4a).items;
  assert.deepEqual(items.tmpo, [132]);
  assert.deepEqual(items.rtng, [80]);
  assert.deepEqual(items['©day'], ['2024-03-04']);
  assert.deepEqual(items.covr, [{ format: 'png', data: hex(png) }], 'a PNG cover stays PNG');
  assert.equal(Buffer.from(items['----:com.apple.iTunes:KEY'][0].data, 'hex').toString(), '11B');
  assert.equal(Buffer.from(items['----:com.apple.iTunes:DJDATA'][0].data, 'hex').toString(), 'CQgH');

  const reread = await amberlode.readTags(written.m4a);
  assert.equal(reread.rating, 4);
  assert.equal(reread.coverArt.mimeType, 'image/png');
  assert.equal(reread.other['com.apple.iTunes:DJDATA'], 'CQgH');
});

test('a byte-image write gives the same bytes as a path write', async () => {
  for (const [ext] of [...kinds, ['aiff']]) {
    const file = copyOf(`untagged.${ext}`);
    const input = readFileSync(file);
    const before = Buffer.from(input);
    const fromBuffer = await amberlode.writeTags(input, fullTags());
    const fromArrayBuffer = await amberlode.writeTags(fixtureArrayBuffer(`untagged.${ext}`), fullTags());
    await amberlode.writeTags(file, fullTags());
    assert.deepEqual(Object.keys(fromBuffer), ['buffer', 'success']);
    assert.ok(Buffer.isBuffer(fromBuffer.buffer));
    assert.ok(fromBuffer.buffer.equals(readFileSync(file)), ext);
    assert.ok(fromArrayBuffer.buffer.equals(readFileSync(file)), ext);
    assert.ok(input.equals(before), `${ext}: the caller's buffer is untouched`);
    assert.equal((await amberlode.readTags(fromBuffer.buffer)).title, 'Written Tïtle');
  }
});

test('a write without a rating keeps the stored rating; rating 0 writes 0', async () => {
  for (const [ext] of kinds) {
    const file = copyOf(`untagged.${ext}`);
    await amberlode.writeTags(file, { rating: 4 });
    for (const keep of [{ title: 'Other' }, { rating: undefined }, { rating: null }, { rating: 'five' }]) {
      await amberlode.writeTags(file, keep);
      assert.equal((await amberlode.readTags(file)).rating, 4, `${ext} ${JSON.stringify(keep)}`);
    }
    await amberlode.writeTags(file, { rating: 0 });
    assert.equal((await amberlode.readTags(file)).rating, 0, ext);
  }
  const mp3 = copyOf('untagged.mp3');
  await amberlode.writeTags(mp3, { rating: 0 });
  assert.deepEqual(dump(mp3).frames.filter((f) => f.id === 'TXXX'), [{ id: 'TXXX', desc: 'RATING', text: ['0'] }]);
});

test('undefined and null count as absent, never as text', async () => {
  const file = copyOf('tagged_ffmpeg.mp3');
  await amberlode.writeTags(file, {
    title: undefined, artist: null, album: 'New Album',
    coverArt: { data: png, mimeType: undefined, description: null },
    geob: [{ data: Buffer.from([1]), name: null, description: undefined, mimeType: null }],
  });
  const tags = await amberlode.readTags(file);
  assert.equal(tags.title, 'Tagged Title');
  assert.equal(tags.artist, 'Tagged Artist');
  assert.equal(tags.album, 'New Album');
  assert.deepEqual({ ...tags.coverArt, data: null }, { data: null, mimeType: 'image/jpeg', description: 'Cover', type: 3 });
  assert.deepEqual(tags.geob.map((g) => [g.name, g.description, g.mimeType]),
    [[undefined, 'Generic Object', 'application/octet-stream']]);
});

test('the writer removes the freeform RATING that rtng would shadow', async () => {
  const file = copyOf('untagged.m4a');
  mutagen('write', file, fixture('cover.png'), 'mp4-freeform-rating');
  await amberlode.writeTags(file, { rating: 2 });
  const items = dump(file).items;
  assert.deepEqual(items.rtng, [40]);
  assert.equal('----:com.apple.iTunes:RATING' in items, false);
  assert.equal((await amberlode.readTags(file)).rating, 2);
});

test('a new cover replaces the picture of its type, goes first, and the others stay', async () => {
  const mp3 = copyOf('untagged.mp3');
  mutagen('write', mp3, fixture('cover.png'), 'id3');
  await amberlode.writeTags(mp3, { coverArt: { data: jpeg, type: 3 } });
  const pictures = dump(mp3).frames.filter((f) => f.id === 'APIC').map((f) => [f.type, f.data]);
  assert.deepEqual(pictures, [[3, hex(jpeg)], [4, hex('back-cover-bytes')]]);
  assert.equal(hex((await amberlode.readTags(mp3)).coverArt.data), hex(jpeg));

  for (const ext of ['flac', 'ogg']) {
    const file = copyOf(`untagged.${ext}`);
    await amberlode.writeTags(file, { coverArt: { data: Buffer.from('back'), type: 4 } });
    await amberlode.writeTags(file, { coverArt: { data: png, type: 3 } });
    await amberlode.writeTags(file, { coverArt: { data: jpeg, type: 4 } });
    assert.deepEqual(dump(file).pictures.map((p) => [p.type, p.data]), [[4, hex(jpeg)], [3, hex(png)]], ext);
    const cover = (await amberlode.readTags(file)).coverArt;
    assert.equal(hex(cover.data), hex(jpeg), ext);
    assert.equal(cover.type, 4, ext);
  }

  const m4a = copyOf('untagged.m4a');
  mutagen('write', m4a, fixture('cover.png'), 'mp4-cover');
  await amberlode.writeTags(m4a, { coverArt: { data: jpeg, mimeType: 'image/png' } });
  assert.deepEqual(dump(m4a).items.covr, [{ format: 'jpeg', data: hex(jpeg) }], 'the bytes decide the type');
});

test('MP4 objects are stored under names that read back, or rejected', async () => {
  const file = copyOf('untagged.m4a');
  await amberlode.writeTags(file, { track: 3 });
  const data = Buffer.from([1, 2]);
  await amberlode.writeTags(file, {
    geob: [{ data, name: 'abcd' }, { data, name: 'trkn' }, { data, name: '' }, { data, name: '----:org.example:cues' }],
  });
  const items = dump(file).items;
  assert.deepEqual(items.abcd, ['AQI=']);
  assert.equal(Buffer.from(items['----:com.apple.iTunes:trkn'][0].data, 'hex').toString(), 'AQI=');
  assert.equal(Buffer.from(items['----:com.apple.iTunes:object'][0].data, 'hex').toString(), 'AQI=');
  assert.equal(Buffer.from(items['----:org.example:cues'][0].data, 'hex').toString(), 'AQI=');
  assert.deepEqual(items.trkn, [[3, 0]], 'the track number is not overwritten');

  const before = readFileSync(file);
  const reason = await rejection(amberlode.writeTags(file, { title: 'lost?', geob: [{ data, name: 'cue:points' }] }));
  assert.equal(reason.message, "Cannot store the object 'cue:points' in an MP4 file: item names are four characters or ----:mean:name");
  assert.ok(readFileSync(file).equals(before), 'nothing was written');
  const flac = copyOf('untagged.flac');
  const flacReason = await rejection(amberlode.writeTags(flac, { geob: [{ data, name: 'a=b' }] }));
  assert.match(flacReason.message, /^Cannot store the object 'a=b' in a Vorbis comment/);
});

test('concurrent writes to one file, under any of its names, all land', async () => {
  const file = copyOf('untagged.mp3');
  const link = path.join(work, 'link-to-mp3.mp3');
  symlinkSync(file, link);
  const names = Array.from({ length: 16 }, (_, i) => `object-${i}`);
  await Promise.all(names.map((name, i) =>
    amberlode.writeTags(i % 2 ? link : file, { geob: [{ data: Buffer.from(name), name }] })));
  const stored = (await amberlode.readTags(file)).geob.map((g) => g.name).sort();
  assert.deepEqual(stored, [...names].sort());
});

test('host values are read as numbers, texts and buffers only where they are', async () => {
  const file = copyOf('tagged_ffmpeg.flac');
  await amberlode.writeTags(file, {
    year: '2020', bpm: 127.9, track: NaN,
    coverArt: { data: png.buffer.slice(png.byteOffset, png.byteOffset + png.length) },
    geob: { data: Buffer.from([1]), name: 'NOTARRAY' },
  });
  const tags = await amberlode.readTags(file);
  assert.equal(tags.year, 2019);
  assert.equal(tags.bpm, 127);
  assert.equal(tags.track, 7);
  assert.equal(tags.coverArt, undefined);
  assert.equal(tags.other?.NOTARRAY, undefined);

  const inherited = Object.create({ title: 'From Prototype' });
  await amberlode.writeTags(file, inherited);
  assert.equal((await amberlode.readTags(file)).title, 'From Prototype');

  const asFunction = Object.assign(() => {}, { artist: 'From Function' });
  await amberlode.writeTags(file, asFunction);
  assert.equal((await amberlode.readTags(file)).artist, 'From Function');
});

test('a file without tags reads its audio properties and rating 0', async () => {
  const tags = await amberlode.readTags(fixture('untagged.mp3'));
  assert.deepEqual(Object.keys(tags), ['duration', 'rating', 'bitrate', 'sampleRate', 'tag_type']);
  assert.equal(tags.rating, 0);
  assert.equal(tags.tag_type, 'ID3');
  const aiff = await amberlode.readTags(fixture('untagged.aiff'));
  assert.equal(aiff.tag_type, 'ID3');
});
