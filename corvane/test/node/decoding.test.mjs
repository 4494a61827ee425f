// getAudioFileInfo and the three decoding functions, checked against the
// ffmpeg command line (files at 44100 Hz) and a NumPy reference of the
// resampler (files at other rates). Every file is made here by ffmpeg.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { lineText, loadCorvane, logLines, runChild, tempPath } from './corvane.mjs';

const corvane = loadCorvane();
const here = path.dirname(fileURLToPath(import.meta.url));
const work = path.dirname(tempPath('x'));

function make(name, rate, channels, seconds, codec, extra = []) {
  const file = path.join(work, name);
  const layout = { 1: 'mono', 2: 'stereo', 6: '5.1' }[channels];
  // Different tones per channel, so a swapped or repeated channel shows.
  const tones = Array.from({ length: channels }, (_, c) => `sin(2*PI*${220 * (c + 1)}*t)*0.5`).join('|');
  execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i',
    `aevalsrc=${tones}:s=${rate}:d=${seconds}:c=${layout}`, '-c:a', codec, ...extra, file]);
  return file;
}

// The file's frames as ffmpeg decodes them, one Float32Array per channel.
function ffmpegChannels(file, channels, extra = []) {
  const raw = execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-i', file, ...extra, '-f', 'f32le', '-'],
    { maxBuffer: 1 << 30 });
  const all = new Float32Array(raw.buffer, raw.byteOffset, raw.byteLength / 4);
  const frames = all.length / channels;
  return Array.from({ length: channels }, (_, c) => Float32Array.from({ length: frames }, (_, i) => all[i * channels + c]));
}

// The reference resampler's output for the first two channels (one for mono).
function reference(file, channels, rate, start = 0, length = -1) {
  const raw = execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-i', file, '-f', 'f32le', '-'], { maxBuffer: 1 << 30 });
  const source = tempPath('source.f32');
  const out = `${source}.f64`;
  writeFileSync(source, raw);
  const frames = Number(execFileSync('/usr/bin/python3', [path.join(here, 'support', 'resample_reference.py'),
    source, String(channels), String(rate), String(start), String(length), out]).toString().trim());
  const bytes = readFileSync(out);
  const all = new Float64Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 8);
  return Array.from({ length: Math.min(channels, 2) }, (_, c) => all.subarray(c * frames, (c + 1) * frames));
}

function assertClose(actual, expected, label) {
  assert.equal(actual.length, expected.length, `${label}: length`);
  let worst = 0;
  for (let i = 0; i < actual.length; ++i) worst = Math.max(worst, Math.abs(actual[i] - expected[i]));
  assert.ok(worst < 2e-5, `${label}: largest difference ${worst}`);
}

const wav = make('stereo_44100.wav', 44100, 2, 2, 'pcm_s16le');
const wav24 = make('stereo_44100_s24.wav', 44100, 2, 2, 'pcm_s24le');
const flac = make('stereo_44100.flac', 44100, 2, 2, 'flac');
const mono = make('mono_44100.wav', 44100, 1, 1, 'pcm_s16le');
const six = make('six_44100.wav', 44100, 6, 1, 'pcm_s16le');
const wav48 = make('stereo_48000.wav', 48000, 2, 1, 'pcm_s16le');
const mono22 = make('mono_22050.wav', 22050, 1, 1, 'pcm_s16le');
const ogg = make('stereo_44100.ogg', 44100, 2, 1, 'libvorbis');
const mp3 = make('stereo_44100.mp3', 44100, 2, 1, 'libmp3lame');
const m4a = make('stereo_48000.m4a', 48000, 2, 1, 'aac');
const aiff = make('stereo_44100.aiff', 44100, 2, 1, 'pcm_s16be');
const alac = make('stereo_44100_alac.m4a', 44100, 2, 1, 'alac', ['-sample_fmt', 's16p']);
const flac96 = make('stereo_96000.flac', 96000, 2, 1, 'flac');

test('files at 44100 Hz decode to exactly the samples ffmpeg gives', async () => {
  for (const file of [wav, wav24, flac, aiff, mp3, alac]) {
    const [left, right] = await corvane.decodeFullAudio(file);
    const expected = ffmpegChannels(file, 2);
    assert.ok(left instanceof Float32Array && right instanceof Float32Array);
    assert.deepEqual(left, expected[0], file);
    assert.deepEqual(right, expected[1], file);
  }
  // The framework's Vorbis reader keeps every frame the file's last page
  // counts, where ffmpeg drops the encoder's padding; the sound is the same.
  const [left] = await corvane.decodeFullAudio(ogg);
  assert.equal(left.length, 44100);
  const expected = ffmpegChannels(ogg, 2)[0];
  assertClose(left.subarray(0, expected.length), expected, ogg);
});

test('a mono file gives the same samples twice; of six channels the first two are kept', async () => {
  const [left, right] = await corvane.decodeFullAudio(mono);
  assert.deepEqual(left, ffmpegChannels(mono, 1)[0]);
  assert.deepEqual(right, left);
  const [l6, r6] = await corvane.decodeFullAudio(six);
  const expected = ffmpegChannels(six, 6);
  assert.deepEqual(l6, expected[0]);
  assert.deepEqual(r6, expected[1]);
});

test('other rates are resampled to 44100 Hz as the reference does, with its lengths', async () => {
  const cases = [
    { file: wav48, channels: 2, rate: 48000, frames: 44099 },
    { file: mono22, channels: 1, rate: 22050, frames: 44100 },
    { file: flac96, channels: 2, rate: 96000 },
    { file: m4a, channels: 2, rate: 48000 },
  ];
  for (const { file, channels, rate, frames } of cases) {
    const [left, right] = await corvane.decodeFullAudio(file);
    const expected = reference(file, channels, rate);
    if (frames !== undefined) assert.equal(left.length, frames, file);
    assertClose(left, expected[0], `${file} left`);
    assertClose(right, expected[channels > 1 ? 1 : 0], `${file} right`);
  }
});

test('decodeAudio takes a stretch counted in 44100 Hz frames', async () => {
  const full = await corvane.decodeFullAudio(wav);
  const total = full[0].length;
  const cases = [
    { start: 1000, length: 500, frames: 500, from: 1000 },
    { start: total - 10, length: 100, frames: 10, from: total - 10 },
    { start: total, length: 100, frames: 0 },
    // Past the end: an empty result, never a negative size.
    { start: total + 5000, length: 100, frames: 0 },
    { start: 0, length: 0, frames: 0 },
    // Never wrapped to 32 bits: a start past any file gives nothing, a length
    // past it runs to the end.
    { start: 2 ** 31, length: 10, frames: 0 },
    { start: 2 ** 32, length: 10, frames: 0 },
    { start: total - 10, length: 2 ** 31, frames: 10, from: total - 10 },
    { start: total - 10, length: 2 ** 53 - 1, frames: 10, from: total - 10 },
  ];
  for (const { start, length, frames, from } of cases) {
    const [left, right] = await corvane.decodeAudio(wav, start, length);
    assert.equal(left.length, frames, `${start}, ${length}`);
    assert.equal(right.length, frames);
    if (frames > 0) {
      assert.deepEqual(left, full[0].slice(from, from + frames));
      assert.deepEqual(right, full[1].slice(from, from + frames));
    }
  }
  // 3 frames at 22050 Hz read ceil(1.5) = 2 source frames and give 4.
  const [short] = await corvane.decodeAudio(mono22, 0, 3);
  assert.equal(short.length, 4);
  assertClose(short, reference(mono22, 1, 22050, 0, 3)[0], 'stretch at 22050 Hz');
  const [stretch] = await corvane.decodeAudio(wav48, 4410, 2000);
  assertClose(stretch, reference(wav48, 2, 48000, 4410, 2000)[0], 'stretch at 48000 Hz');
  for (const start of [44100, 50000, 2 ** 31 - 1]) {
    const [beyond, other] = await corvane.decodeAudio(wav48, start, 100);
    assert.equal(beyond.length, 0, `resampled start ${start}`);
    assert.equal(other.length, 0);
  }
});

test('an ArrayBuffer decodes as its file does; the caller may reuse it at once', async () => {
  for (const file of [wav, flac, ogg, mp3, m4a, wav48]) {
    const bytes = readFileSync(file);
    const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
    const promise = corvane.decodeFullAudioBuffer(buffer);
    new Uint8Array(buffer).fill(0);
    const [left, right] = await promise;
    const [fileLeft, fileRight] = await corvane.decodeFullAudio(file);
    assert.deepEqual(left, fileLeft, file);
    assert.deepEqual(right, fileRight, file);
  }
  await assert.rejects(corvane.decodeFullAudioBuffer(new ArrayBuffer(0)), { message: 'Failed to decode audiofile' });
  await assert.rejects(corvane.decodeFullAudioBuffer(new TextEncoder().encode('not audio at all').buffer),
    { message: 'Failed to decode audiofile' });
});

test('getAudioFileInfo names each reader and reports what ffprobe sees', async () => {
  const cases = [
    [wav, 'WAV file', 16, 88200], [flac, 'FLAC file', 24, 88200], [ogg, 'Ogg-Vorbis file', 16, 44100],
    [aiff, 'AIFF file', 16, 44100], [mp3, 'CoreAudio supported file'], [m4a, 'CoreAudio supported file'],
    [alac, 'CoreAudio supported file', 16, 44100], [wav48, 'WAV file', 16, 48000],
  ];
  for (const [file, codec, bits, frames] of cases) {
    const info = await corvane.getAudioFileInfo(file);
    const probe = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'a:0', '-show_streams',
      '-of', 'json', file]).toString()).streams[0];
    assert.deepEqual(Object.keys(info), ['supported', 'codec', 'numChannels', 'totalNumSamples', 'sampleRate', 'bitsPerSample']);
    assert.equal(info.supported, true);
    assert.equal(info.codec, codec, file);
    assert.equal(info.numChannels, probe.channels);
    assert.equal(info.sampleRate, Number(probe.sample_rate));
    if (bits !== undefined) assert.equal(info.bitsPerSample, bits);
    if (bits !== undefined && file !== ogg) assert.equal(bits, Number(probe.bits_per_raw_sample || probe.bits_per_sample));
    assert.equal(info.totalNumSamples, frames ?? ffmpegChannels(file, probe.channels)[0].length, file);
  }
  const fake = tempPath('text.wav');
  writeFileSync(fake, 'this is text, not sound');
  assert.deepEqual(await corvane.getAudioFileInfo(fake), { supported: false, reason: 'Unsupported codec or invalid audio file.' });
  for (const missing of [path.join(work, 'missing.wav'), '']) {
    assert.deepEqual(await corvane.getAudioFileInfo(missing), { supported: false, reason: 'File does not exist.' });
  }
  await assert.rejects(corvane.decodeFullAudio(path.join(work, 'missing.wav')), { message: 'Failed to decode audiofile' });
  await assert.rejects(corvane.decodeFullAudio(fake), { message: 'Failed to decode audiofile' });
});

test('wrong arguments throw at once and queue nothing', () => {
  const count = (n) => ({ name: 'TypeError', message: `Wrong number of arguments, expected ${n}` });
  const type = (i, name) => ({ name: 'TypeError', message: `Wrong argument type received for argument index ${i}, expected type ${name}` });
  const cases = [
    [() => corvane.getAudioFileInfo(), count(1)],
    [() => corvane.getAudioFileInfo(3), type(0, 'String (Path)')],
    [() => corvane.decodeFullAudio(), count(1)],
    [() => corvane.decodeFullAudio({}), type(0, 'String (Path)')],
    [() => corvane.decodeFullAudioBuffer(), count(1)],
    [() => corvane.decodeFullAudioBuffer(Buffer.from('abc')), type(0, 'Buffer (ArrayBuffer)')],
    [() => corvane.decodeFullAudioBuffer(new Float32Array(4)), type(0, 'Buffer (ArrayBuffer)')],
    [() => corvane.decodeAudio(wav, 1), count(3)],
    [() => corvane.decodeAudio(1, 1, 1), type(0, 'String (Path)')],
    [() => corvane.decodeAudio(wav, '1', 1), type(1, 'Number (Index)')],
    [() => corvane.decodeAudio(wav, 1, null), type(2, 'Number (Length)')],
  ];
  for (const [call, expected] of cases) assert.throws(call, expected);
  for (const [start, length] of [[-1, 10], [0, -1], [-(2 ** 32), 10], [0, -1e20]]) {
    assert.throws(() => corvane.decodeAudio(wav, start, length), (error) =>
      error.constructor === Error && error.message === 'sampleIndex and lengthInSamples must be positive');
  }
  for (const [start, length, name, got] of [[12.9, 3, 'sampleIndex', '12.9'], [NaN, 3, 'sampleIndex', 'NaN'],
    [0, 3.7, 'lengthInSamples', '3.7'], [0, Infinity, 'lengthInSamples', 'Infinity'], [1e20, 1, 'sampleIndex', '100000000000000000000']]) {
    assert.throws(() => corvane.decodeAudio(wav, start, length), {
      name: 'RangeError', message: `${name} must be a whole number from 0 to 9007199254740991 (got ${got})`,
    });
  }
});

test('damaged files are refused or decoded in part, never a crash', () => {
  const bytes = readFileSync(mp3);
  const truncated = tempPath('truncated.mp3');
  writeFileSync(truncated, bytes.subarray(0, Math.floor(bytes.length / 2) + 7));
  const garbage = tempPath('garbage.m4a');
  writeFileSync(garbage, Buffer.from(Array.from({ length: 4096 }, (_, i) => (i * 7919) & 255)));
  const headerOnly = tempPath('header.flac');
  writeFileSync(headerOnly, readFileSync(flac).subarray(0, 200));
  // A WAV header that claims 2 GiB of data in front of one second of it.
  const claiming = tempPath('claims-too-much.wav');
  const wavBytes = Buffer.from(readFileSync(wav48));
  wavBytes.writeUInt32LE(0x7ffffff0, wavBytes.indexOf('data') + 4);
  writeFileSync(claiming, wavBytes);
  const run = runChild(`
    const corvane = require(PRODUCT);
    const out = [];
    for (const file of ${JSON.stringify([truncated, garbage, headerOnly, claiming])}) {
      try { const [left] = await corvane.decodeFullAudio(file); out.push(left.length); }
      catch (error) { out.push(error.message); }
    }
    console.log(JSON.stringify(out));`);
  assert.equal(run.status, 0, run.stderr);
  const [partial, refused, header, claimed] = JSON.parse(run.stdout);
  // Sized by the bytes there are (a few header bytes more than the frames).
  assert.ok(claimed >= 44099 && claimed < 44200, `over-claiming header gave ${claimed}`);
  assert.ok(partial > 0 && partial < 44100, `truncated file gave ${partial}`);
  assert.equal(refused, 'Failed to decode audiofile');
  assert.ok(header === 'Failed to decode audiofile' || typeof header === 'number');
});

test('each call logs its arguments at TRACE; a refusal logs them at INFO and the reason at ERROR', () => {
  const file = tempPath('decoding.log');
  const run = runChild(`
    const corvane = require(PRODUCT);
    corvane.initializeLog(${JSON.stringify(file)}, 0, 1000, false, true);
    await corvane.decodeFullAudio(${JSON.stringify(mono)});
    try { corvane.decodeAudio('x.wav', -1, 10); } catch {}
    try { corvane.getAudioFileInfo(7); } catch {}`);
  assert.equal(run.status, 0, run.stderr);
  const lines = logLines(file);
  const texts = lines.map(lineText);
  assert.ok(texts.includes(`[decodeFullAudio] { "${mono}" }`), texts.join('\n'));
  const refusal = texts.indexOf('[decodeAudio] { "x.wav", -1, 10 }');
  assert.ok(refusal >= 0, texts.join('\n'));
  assert.equal(texts[refusal + 1], '{ "x.wav", -1, 10 }');
  assert.ok(lines[refusal + 1].includes('[INFO ]'));
  assert.equal(texts[refusal + 2], 'sampleIndex and lengthInSamples must be positive');
  assert.ok(lines[refusal + 2].includes('[ERROR]'));
  const typeRefusal = texts.indexOf('[getAudioFileInfo] { 7 }');
  assert.equal(texts[typeRefusal + 2], 'Wrong argument type received for argument index 0, expected type String (Path)');
});
