import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync } from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { loadAddon, fixture, fixtureArrayBuffer, addonDir } from '../../testing/node/harness.mjs';
import { ffmpegFloat, interleave, maxDifference, withTempDir } from './reference.mjs';

const amberlode = loadAddon('amberlode');

async function rejection(promise) {
  return promise.then(() => assert.fail('resolved'), (e) => e);
}

function assertDecodedShape(r, rate, channels) {
  assert.deepEqual(Object.keys(r), ['sampleRate', 'channels', 'data']);
  assert.equal(r.sampleRate, rate);
  assert.equal(r.channels, channels);
  assert.ok(Array.isArray(r.data));
  assert.equal(r.data.length, channels);
  for (const buffer of r.data) {
    assert.ok(buffer instanceof ArrayBuffer);
    assert.equal(buffer.byteLength, r.data[0].byteLength);
  }
}

test('decodeAudioData equals ffmpeg at the source rate and stays close when resampling', async () => {
  const cases = [
    ['stereo_44100.mp3', 44100, 2, true],
    ['stereo_48000.opus', 48000, 2, true],
    ['mono_22050_s16.wav', 22050, 1, true],
    ['surround51_48000.flac', 48000, 6, true],
    ['stereo_44100.aac', 48000, 2, false],
    ['stereo_44100.ogg', 22050, 2, false],
  ];
  for (const [name, rate, channels, exact] of cases) {
    const r = await amberlode.decodeAudioData(fixture(name), rate);
    assertDecodedShape(r, rate, channels);
    const ours = interleave(r.data);
    const reference = ffmpegFloat(fixture(name), channels, exact ? undefined : rate);
    if (exact) {
      assert.equal(ours.length, reference.length, name);
      assert.ok(ours.every((v, i) => v === reference[i]), `${name} differs from ffmpeg`);
    } else {
      assert.ok(Math.abs(ours.length - reference.length) / channels <= 2, name);
      assert.ok(maxDifference(ours, reference) < 1e-4, name);
    }
  }
});

test('an ArrayBuffer decodes like its path; the rate argument is a whole number of Hz', async () => {
  const fromPath = await amberlode.decodeAudioData(fixture('stereo_44100.mp3'));
  const fromBytes = await amberlode.decodeAudioData(fixtureArrayBuffer('stereo_44100.mp3'));
  assert.equal(fromPath.sampleRate, 44100);
  assert.deepEqual(fromBytes, fromPath);

  const stringRate = await amberlode.decodeAudioData(fixture('stereo_44100.mp3'), '22050');
  assert.equal(stringRate.sampleRate, 44100);
  await assert.rejects(amberlode.decodeAudioData(fixture('stereo_44100.mp3'), 48000.7),
    { message: 'Sample rate out of range: must be 1000 to 768000 Hz (got 48000.7)' });
  const half = await amberlode.decodeAudioData(fixture('stereo_44100.mp3'), 22050);
  assert.ok(Math.abs(half.data[0].byteLength / 4 - fromPath.data[0].byteLength / 8) <= 2);
});

test('argument errors throw at once; decoding failures reject with Error objects', async () => {
  const message = 'Expected an ArrayBuffer or a string as the first argument';
  for (const fn of ['decodeAudioData', 'convertToWav', 'getFullAudioPreview']) {
    for (const args of [[], [42], [Buffer.from('abc')], [new Uint8Array(4)]]) {
      assert.throws(() => amberlode[fn](...args), { name: 'TypeError', message }, fn);
    }
  }
  const missing = fixture('nope.flac');
  const cases = [
    [[missing], `Could not open input file: ${missing}`],
    [[new ArrayBuffer(0)], 'Could not open input'],
    [[fixture('video_only.mp4')], 'Could not find audio stream'],
    [[fixture('stereo_44100.mp3'), 0], 'Sample rate out of range: must be 1000 to 768000 Hz (got 0)'],
  ];
  for (const [args, text] of cases) {
    const reason = await rejection(amberlode.decodeAudioData(...args));
    assert.ok(reason instanceof Error);
    assert.equal(reason.message, text);
  }
});

test('a file cut short resolves with what could be decoded', async () => {
  const whole = await amberlode.decodeAudioData(fixture('stereo_44100.mp3'));
  const cut = await amberlode.decodeAudioData(fixture('truncated.mp3'));
  assertDecodedShape(cut, 44100, 2);
  const ratio = cut.data[0].byteLength / whole.data[0].byteLength;
  assert.ok(ratio > 0.4 && ratio < 0.6, `ratio ${ratio}`);
});

test('fifty concurrent decodes all succeed with the same result', async () => {
  const buffer = fixtureArrayBuffer('stereo_44100.aac');
  const requests = Array.from({ length: 50 }, (_, i) =>
    amberlode.decodeAudioData(i % 2 ? buffer : fixture('stereo_44100.aac'), 48000));
  const results = await Promise.all(requests);
  const first = new Float32Array(results[0].data[1]);
  for (const r of results) {
    assertDecodedShape(r, 48000, 2);
    assert.deepEqual(new Float32Array(r.data[1]), first);
  }
});

test('testDecode decodes audio.aac from the working directory', async () => {
  // In a child process, so that changing its directory cannot disturb other tests.
  const script = `
    const addon = require(${JSON.stringify(path.join(addonDir, 'amberlode.node'))});
    try { console.log(JSON.stringify({ value: addon.testDecode() })); }
    catch (e) { console.log(JSON.stringify({ error: e.message, isError: e instanceof Error })); }`;
  await withTempDir(async (dir) => {
    const run = () => JSON.parse(execFileSync(process.execPath, ['-e', script], { cwd: dir }).toString());
    const missing = run();
    assert.equal(missing.isError, true);
    assert.ok(missing.error.startsWith('Could not open input file: '), missing.error);
    copyFileSync(fixture('stereo_44100.aac'), path.join(dir, 'audio.aac'));
    assert.deepEqual(run(), { value: true });
  });
});

test('getFullAudioPreview reports the samples before the start pts', async () => {
  // FLAC at its own rate: 4608-sample blocks with pts from 0 and no resampler delay.
  const file = fixture('stereo_44100.flac');
  const plain = await amberlode.decodeAudioData(file);
  const cases = [
    [[], -1],
    [[44100], -1],
    [[44100, 0], 0],
    [[44100, 4608 * 5], 4608 * 5],
    [[44100, 4608 * 5 + 1], 4608 * 6],
    [[44100, 44100 * 10], -1],
    [[44100, 2 ** 40], -1],
    [[44100, '4608'], -1],
  ];
  for (const [args, expected] of cases) {
    const r = await amberlode.getFullAudioPreview(file, ...args);
    assert.deepEqual(Object.keys(r), ['sampleRate', 'channels', 'sampleCountAtPTS', 'data']);
    assert.equal(r.sampleCountAtPTS, expected, JSON.stringify(args));
    assert.deepEqual(r.data, plain.data);
  }
  const bytes = await amberlode.getFullAudioPreview(fixtureArrayBuffer('stereo_48000.m4a'), 48000, 1024 * 10);
  assert.equal(bytes.sampleRate, 48000);
  assert.ok(bytes.sampleCountAtPTS > 0);
});
