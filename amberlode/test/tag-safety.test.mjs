// Tag writes on awkward and damaged files: a write changes only the tags it
// names and never the audio, or it is refused and the file stays byte for
// byte as it was. Every fixture is made here, from the plain generated
// files, by mutagen and ffmpeg.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, copyFileSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadAddon, fixture } from '../../testing/node/harness.mjs';
import { ffmpeg } from './reference.mjs';

const amberlode = loadAddon('amberlode');
const here = path.dirname(fileURLToPath(import.meta.url));
const tagtool = path.join(here, 'tagtool.py');
const work = mkdtempSync(path.join(tmpdir(), 'amberlode-tag-safety-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));

const python = (...args) => execFileSync('/usr/bin/python3', [tagtool, ...args]).toString();
const view = (file) => JSON.parse(python('view', file));

let made = 0;
function make(base, tagCase) {
  const file = path.join(work, `${made++}-${path.basename(base)}`);
  copyFileSync(fixture(base), file);
  if (tagCase) python('make', tagCase, file);
  return file;
}

// A file of its own from ffmpeg's signal generator, then tagged by mutagen.
function generated(name, args, tagCase) {
  const file = path.join(work, `${made++}-${name}`);
  ffmpeg('-f', 'lavfi', '-i', 'sine=440:d=3.8', ...args, file);
  if (tagCase) python('make', tagCase, file);
  return file;
}
// Plain MPEG frames with no Xing header: only the frames themselves say
// where the audio ends.
const plainMp3 = (kbits, tagCase) => generated('plain.mp3', ['-c:a', 'libmp3lame', '-b:a', `${kbits}k`, '-write_xing', '0',
  '-id3v2_version', '0'], tagCase);

// What ffmpeg decodes, as one digest; "undecodable" when it gives up.
function audioHash(file) {
  try {
    return createHash('sha256').update(ffmpeg('-v', 'quiet', '-i', file, '-f', 'f32le', '-')).digest('hex');
  } catch {
    return 'undecodable';
  }
}

const sameBytes = (a, b) => {
  try {
    execFileSync('cmp', ['-s', a, b]);
    return true;
  } catch {
    return false;
  }
};

// The mutagen keys a write of these host keys may change.
// (ID3v1 and APE fields of an MP3 are shown as "ID3v1:<field>", "APE:<item>";
// APE item names are case-insensitive; mutagen shows the ID3v1 comment as a
// COMM frame of its own.)
const namedKeys = {
  title: [/^TIT2$/, /^©nam$/, /^TITLE$/, /^APE:Title$/i, /^ID3v1:title$/],
  album: [/^TALB$/, /^©alb$/, /^ALBUM$/, /^APE:Album$/i, /^ID3v1:album$/],
  comment: [/^COMM::/, /^COMM:ID3v1 Comment:/, /^©cmt$/, /^COMMENT$/, /^DESCRIPTION$/, /^APE:Comment$/i, /^ID3v1:comment$/],
  bpm: [/^TBPM$/, /^tmpo$/, /^BPM$/],
  coverArt: [/^covr$/, /^APIC:/, /^METADATA_BLOCK_PICTURE$/, /^pictures$/],
};
function untouchedView(file, tags) {
  const patterns = Object.keys(tags).flatMap((key) => namedKeys[key]);
  return Object.fromEntries(Object.entries(view(file)).filter(([key]) => !patterns.some((p) => p.test(key))));
}

async function outcome(promise) {
  return promise.then((result) => ({ ok: true, result }), (error) => ({ ok: false, message: error.message }));
}

function chainedOgg(codec = 'libvorbis', ext = 'ogg') {
  const parts = ['First', 'Second'].map((title, i) => {
    const part = path.join(work, `${made++}-part.${ext}`);
    ffmpeg('-f', 'lavfi', '-i', `sine=${440 * (i + 1)}:d=1`, '-c:a', codec, '-metadata', `title=${title}`, part);
    return readFileSync(part);
  });
  const file = path.join(work, `${made++}-chained.${ext}`);
  writeFileSync(file, Buffer.concat(parts));
  return file;
}

function interleavedOgg() {
  const file = path.join(work, `${made++}-interleaved.ogg`);
  ffmpeg('-f', 'lavfi', '-i', 'sine=440:d=1', '-f', 'lavfi', '-i', 'sine=880:d=1', '-map', '0', '-map', '1',
    '-c:a', 'libvorbis', '-metadata:s:a:0', 'title=First', '-metadata:s:a:1', 'title=Second', file);
  return file;
}

function rf64Wav() {
  const file = path.join(work, `${made++}-rf64.wav`);
  ffmpeg('-f', 'lavfi', '-i', 'sine=440:d=1', '-c:a', 'pcm_s16le', '-rf64', 'always', file);
  return file;
}

function cover() {
  const file = path.join(work, `${made++}-cover.png`);
  ffmpeg('-f', 'lavfi', '-i', 'color=red:s=16x16', '-frames:v', '1', file);
  return { data: readFileSync(file), mimeType: 'image/png' };
}

// An atom whose type is no text, before the media data and after it.
function nonPrintableAtom() {
  const file = generated('plain.m4a', ['-c:a', 'aac', '-b:a', '64k', '-map_metadata', '-1']);
  const atom = Buffer.concat([Buffer.from([0, 0, 0, 16, 0x01, 0x02, 0x7f, 0x00]), Buffer.from('padding!')]);
  writeFileSync(file, Buffer.concat([readFileSync(file), atom]));
  return file;
}

const lastBytesAreNoId3v1 = (file) => readFileSync(file).subarray(-128, -125).toString() !== 'TAG';

// The packets ffmpeg decodes, as [position, size].
const packets = (file) => execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'a:0', '-show_entries', 'packet=pos,size',
  '-of', 'csv=p=0', file]).toString().trim().split('\n').map((line) => line.split(',').map(Number));
// The last packet holds the bytes of the ID3v1 tag after it.
function lastPacketRunsIntoId3v1(file) {
  const [pos, size] = packets(file).at(-1);
  assert.ok(pos + size > statSync(file).size - 128, `last packet ${pos}+${size} of ${statSync(file).size} bytes`);
}

// [what, file maker, tags written, expected: written | refused, extra check on a written file]
const cases = [
  ['MP3 whose ID3v2 tag starts with an empty POPM frame', () => make('untagged.mp3', 'malformed-popm'), { bpm: 128 }, 'refused'],
  ['FLAC whose comment has a field running past it', () => make('untagged.flac', 'flac-malformed-comment'), { bpm: 128 }, 'refused'],
  ['untagged MP3 whose last frame is cut short', () => make('untagged.mp3', 'truncated-frame'), { title: 'New' }, 'written', lastBytesAreNoId3v1],
  ['tagged MP3 whose last frame is cut short', () => make('untagged.mp3', 'truncated-tagged'), { title: 'New' }, 'written', lastBytesAreNoId3v1],
  // TagLib moves the end of the FORM chunk before the cut sound chunk ends
  ['AIFF cut at 80%', () => make('untagged.aiff', 'truncated-80'), { title: 'New' }, 'refused'],
  ['WAV cut at 80%', () => make('untagged.wav', 'truncated-80'), { title: 'New' }, 'written'],
  // decoders read to the end of such a file, so a chunk added after the data would become audio
  ['WAV whose data chunk declares size 0', () => make('untagged.wav', 'wav-data-size-zero'), { title: 'New' }, 'refused'],
  ['MP3 with only iTunes COMM frames', () => make('untagged.mp3', 'itunes-comm'), { comment: 'Mine' }, 'written',
    (file) => assert.match(view(file)['COMM::XXX'] ?? view(file)['COMM::eng'], /text=\['Mine'\]/)],
  ['MP3 with iTunes COMM frames and a comment', () => make('untagged.mp3', 'itunes-comm-and-comment'), { comment: 'Mine' }, 'written',
    (file) => assert.match(view(file)['COMM::eng'], /text=\['Mine'\]/)],
  ['MP3 with an ID3v2.2 date', () => make('untagged.mp3', 'id3v22-date'), { album: 'New' }, 'written'],
  ['MP3 with an ID3v2.3 tag in UTF-16', () => make('untagged.mp3', 'id3v23'), { album: 'New', bpm: 126 }, 'written'],
  ['MP3 with a TDRC of 0000', () => make('untagged.mp3', 'tdrc-zero'), { title: 'New' }, 'written'],
  ['MP3 with two ID3v2 tags', () => make('untagged.mp3', 'two-id3v2'), { title: 'New' }, 'written'],
  ['MP3 after leading junk', () => make('untagged.mp3', 'leading-garbage'), { title: 'New' }, 'written'],
  ['M4A with a freeform name holding colons', () => make('untagged.m4a', 'mp4-long-freeform'), { title: 'New' }, 'refused'],
  ['M4A with NUL bytes in text items', () => make('untagged.m4a', 'mp4-nul-text'), { title: 'New' }, 'refused'],
  ['chained Ogg Vorbis of two streams', () => chainedOgg(), { comment: 'Mine' }, 'refused'],
  ['chained Ogg Opus of two streams', () => chainedOgg('libopus', 'opus'), { title: 'New' }, 'refused'],
  ['interleaved Ogg of two streams', interleavedOgg, { comment: 'Mine' }, 'refused'],
  ['RF64 WAV', rf64Wav, { title: 'New' }, 'refused'],
  // Tags after the audio, which a demuxer reads on into: TagLib updates the
  // APE and ID3v1 titles with the ID3v2 one, and the decoder reads neither.
  ['MP3 with an APE tag', () => make('untagged.mp3', 'ape'), { title: 'New', bpm: 125 }, 'written'],
  ['MP3 with an APE tag and ID3v1', () => make('untagged.mp3', 'ape-id3v1'), { title: 'New', album: 'New' }, 'written'],
  ['MP3 with ID3v2, an APE tag and ID3v1', () => make('untagged.mp3', 'ape-id3v1-id3v2'), { title: 'New', bpm: 125 }, 'written'],
  ['MP3 at 32 kbit/s with ID3v2.3 and ID3v1, no Xing header', () => plainMp3(32, 'id3v1-id3v2'), { title: 'New', bpm: 125 },
    'written'],
  ['MP3 with ID3v2.3 and ID3v1 whose last frame runs into the ID3v1 tag', () => {
    const file = make('untagged.mp3', 'id3v1-id3v2-cut');
    lastPacketRunsIntoId3v1(file);
    return file;
  }, { title: 'New', comment: 'Mine' }, 'written', lastPacketRunsIntoId3v1],
  // FFmpeg here has neither an encoder nor a muxer for Monkey's Audio, so
  // that kind has no fixture.
  ['untagged 3GP', () => generated('plain.3gp', ['-c:a', 'aac', '-b:a', '32k', '-map_metadata', '-1']), { title: 'New' }, 'written'],
  ['untagged 3GP, moov first', () => generated('faststart.3gp', ['-c:a', 'aac', '-b:a', '32k', '-map_metadata', '-1', '-movflags',
    '+faststart']), { title: 'New' }, 'written'],
  ['untagged M4A', () => make('untagged.m4a'), { title: 'New', bpm: 125 }, 'written'],
  // The picture becomes a stream of its own, which ffmpeg lists before the
  // audio in a 3G2 file: the audio stream is still the same one.
  ['untagged 3G2 given a cover', () => generated('plain.3g2', ['-c:a', 'aac', '-b:a', '32k', '-map_metadata', '-1', '-f', '3g2']),
    { title: 'New', coverArt: cover() }, 'written'],
  ['M4A with an atom of a non-printable type given a cover', nonPrintableAtom, { coverArt: cover() }, 'written'],
];

test('tag writes keep the audio and every tag they do not name, or are refused', async (t) => {
  for (const [what, makeFile, tags, expected, extra] of cases) await t.test(what, async () => {
    const file = makeFile();
    const pristine = path.join(work, `${made++}-pristine${path.extname(file)}`);
    copyFileSync(file, pristine);
    const audio = audioHash(file);
    const others = untouchedView(file, tags);

    const fromBuffer = await outcome(amberlode.writeTags(readFileSync(file), tags));
    const fromPath = await outcome(amberlode.writeTags(file, tags));
    assert.equal(fromPath.ok, expected === 'written', `${what}: ${fromPath.message}`);
    assert.equal(fromBuffer.ok, fromPath.ok, `${what}: a byte image fares like its file (${fromBuffer.message})`);

    if (!fromPath.ok) {
      assert.ok(sameBytes(file, pristine), `${what}: a refused write leaves the file as it was`);
      assert.match(fromPath.message, /^(Tag write refused: .+; the file was left as it was|Invalid or unsupported audio file)/, what);
      return;
    }
    assert.equal(audioHash(file), audio, `${what}: the audio is unchanged`);
    assert.deepEqual(untouchedView(file, tags), others, `${what}: tags not named are unchanged`);
    assert.ok(fromBuffer.result.buffer.equals(readFileSync(file)), `${what}: the image is written as the file is`);
    extra?.(file);
  });
});

test('readTags shows the comment, not iTunes\' own COMM frames, and reads byte images as files', async () => {
  const itunes = make('untagged.mp3', 'itunes-comm');
  assert.equal((await amberlode.readTags(itunes)).comment, undefined);
  assert.equal((await amberlode.readTags(make('untagged.mp3', 'itunes-comm-and-comment'))).comment, 'Real Comment');

  for (const file of [make('untagged.mp3', 'two-id3v2'), make('untagged.mp3', 'leading-garbage'), rf64Wav()]) {
    const byPath = await amberlode.readTags(file);
    assert.deepEqual(await amberlode.readTags(readFileSync(file)), byPath, file);
    assert.equal(byPath.tag_type, 'ID3', file);
  }
  assert.equal((await amberlode.readTags(readFileSync(make('untagged.mp3', 'two-id3v2')))).title, 'Keep Title');
  const v22 = await amberlode.readTags(make('untagged.mp3', 'id3v22-date'));
  assert.equal(v22.year, 2010);
});

test('a written file keeps its permissions, its links and no stray files', async () => {
  const dir = mkdtempSync(path.join(work, 'perm-'));
  const file = path.join(dir, 'track.mp3');
  copyFileSync(fixture('untagged.mp3'), file);
  chmodSync(file, 0o640);
  const link = path.join(dir, 'link.mp3');
  symlinkSync(file, link);
  await amberlode.writeTags(link, { title: 'Through The Link' });
  assert.equal(statSync(file).mode & 0o777, 0o640);
  assert.equal((await amberlode.readTags(file)).title, 'Through The Link');
  assert.equal((await amberlode.readTags(link)).title, 'Through The Link');
  assert.deepEqual(readdirSync(dir).sort(), ['link.mp3', 'track.mp3']);

  const refused = path.join(dir, 'refused.m4a');
  copyFileSync(make('untagged.m4a', 'mp4-nul-text'), refused);
  await assert.rejects(amberlode.writeTags(refused, { title: 'x' }));
  assert.deepEqual(readdirSync(dir).sort(), ['link.mp3', 'refused.m4a', 'track.mp3']);
});

// ---- damaged files -------------------------------------------------------

function runCall(mode, file) {
  return new Promise((resolve) => {
    execFile(process.execPath, [path.join(here, 'tagcall.mjs'), mode, file], { timeout: 30000 }, (error, stdout) => {
      resolve({ error, out: stdout.trim() ? JSON.parse(stdout) : null });
    });
  });
}

// Deterministic damage: flipped bits spread over the file, or a cut.
function mutations(bytes) {
  const out = [];
  let seed = 12345;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
  for (let m = 0; m < 8; m++) {
    const copy = Buffer.from(bytes);
    // the first kilobytes hold the headers and tags, where damage matters most
    for (let f = 0; f < 6; f++) copy[next() % Math.min(copy.length, 4096 * (m + 1))] ^= 1 << (next() % 8);
    out.push([`flips-${m}`, copy]);
  }
  for (const keep of [0.05, 0.5, 0.97]) out.push([`cut-${keep}`, bytes.subarray(0, Math.floor(bytes.length * keep))]);
  return out;
}

test('damaged files: no crash, no hang, and a refused write changes nothing', async () => {
  const bases = ['tagged_ffmpeg.mp3', 'tagged_ffmpeg.flac', 'tagged_ffmpeg.m4a', 'tagged_ffmpeg.ogg', 'tagged_ffmpeg.wav',
    'untagged.aiff'].map((name) => make(name));
  bases.push(make('untagged.mp3', 'id3-full'));
  const jobs = [];
  for (const base of bases) {
    for (const [name, bytes] of mutations(readFileSync(base))) {
      const file = path.join(work, `${made++}-${name}-${path.basename(base)}`);
      writeFileSync(file, bytes);
      jobs.push(file);
    }
  }
  const failures = [];
  const runOne = async (file) => {
    const before = readFileSync(file);
    const audio = audioHash(file);
    for (const mode of ['read', 'write-buffer', 'write']) {
      const { error, out } = await runCall(mode, file);
      if (error || out === null) {
        failures.push(`${path.basename(file)} ${mode}: ${error?.signal ?? error?.code ?? 'no answer'}`);
        continue;
      }
      const changed = !before.equals(readFileSync(file));
      if (mode === 'write' && !out.ok && changed) failures.push(`${path.basename(file)}: refused (${out.message}) but changed`);
      if (mode === 'write' && out.ok && audioHash(file) !== audio) failures.push(`${path.basename(file)}: the audio changed`);
      if (mode !== 'write' && changed) failures.push(`${path.basename(file)} ${mode}: the file changed`);
    }
  };
  const queue = [...jobs];
  await Promise.all(Array.from({ length: 4 }, async () => {
    while (queue.length) await runOne(queue.shift());
  }));
  assert.deepEqual(failures, []);
});
