import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { loadAddon, fixture, fixtureArrayBuffer } from '../../testing/node/harness.mjs';
import { withTempDir } from './reference.mjs';

const amberlode = loadAddon('amberlode');

const keys = ['startPts', 'endPts', 'actualStartPts', 'actualLastPts', 'totalPts', 'duration', 'previewData',
  'sampleRate', 'channels', 'previewStartPercent'];

test('the window of a 100-second track starts at a fifth and lasts ten seconds', async () => {
  const file = fixture('mono_100s_44100.flac');
  const r = await amberlode.getAudioPreview(file);
  assert.deepEqual(Object.keys(r), keys);
  assert.equal(r.totalPts, 4410000);
  assert.equal(r.duration, 100);
  assert.equal(r.startPts, 882000);
  assert.equal(r.endPts, 1323000);
  assert.equal(r.previewStartPercent, 0.2);
  assert.equal(r.sampleRate, 44100);
  assert.equal(r.channels, 1);
  assert.equal(r.previewData.length, 1);
  assert.ok(r.actualStartPts >= r.startPts && r.actualStartPts < r.startPts + 4608, `${r.actualStartPts}`);
  assert.ok(r.actualLastPts >= r.endPts, `${r.actualLastPts}`);
  const samples = r.previewData[0].byteLength / 4;
  assert.equal(samples, r.actualLastPts - r.actualStartPts + 4608, 'every packet from start to end, one frame past');

  const at48 = await amberlode.getAudioPreview(fixtureArrayBuffer('mono_100s_44100.flac'), 48000);
  assert.equal(at48.sampleRate, 48000);
  assert.equal(at48.startPts, 882000, 'the window is in the stream time base, whatever the output rate');
  assert.ok(Math.abs(at48.previewData[0].byteLength / 4 - samples * 48000 / 44100) < 64);
});

test('a stereo track yields two channels; a short one is decoded to its end', async () => {
  const r = await amberlode.getAudioPreview(fixture('stereo_44100_s16.wav'), 44100);
  assert.equal(r.channels, 2);
  assert.equal(r.previewData.length, 2);
  assert.equal(r.startPts, Math.trunc(r.totalPts * 0.2));
  assert.equal(r.previewData[0].byteLength / 4, r.totalPts - r.actualStartPts, 'from the start to the end of the file');
});

// Matroska states only the segment's length, in microseconds; the window
// must still lie on the track.
test('a length stated only by the container is brought to the stream time base', async () => {
  const r = await amberlode.getAudioPreview(fixture('container_duration.mka'), 44100);
  const { codec } = await amberlode.getAudioDuration(fixture('container_duration.mka'));
  assert.equal(codec.timeBaseDeb, 1000);
  assert.equal(r.totalPts, 2000000, 'totalPts as getAudioDuration gives it');
  assert.equal(r.duration, 2);
  assert.equal(r.startPts, 400);
  assert.equal(r.endPts, 10400);
  assert.ok(r.actualStartPts >= 400);
  const seconds = r.previewData[0].byteLength / 4 / 44100;
  assert.ok(seconds > 1.5 && seconds <= 1.6, `${seconds} s from 0.4 s to the end`);
});

test('a window beyond the last packet resolves with no samples and pts -1', async () => {
  await withTempDir(async (dir) => {
    // The Xing header still states three seconds; a tenth of the file is left.
    const bytes = readFileSync(fixture('stereo_44100.mp3'));
    const cut = path.join(dir, 'cut.mp3');
    writeFileSync(cut, bytes.subarray(0, Math.floor(bytes.length / 10)));
    const r = await amberlode.getAudioPreview(cut);
    assert.ok(r.duration > 3, 'the stated length');
    assert.equal(r.actualStartPts, -1);
    assert.equal(r.actualLastPts, -1);
    assert.deepEqual(r.previewData.map((b) => b.byteLength), [0, 0]);
  });
});

test('bad input throws synchronously; failures reject with the engine text', async () => {
  for (const args of [[], [7], [Buffer.from('x')]]) {
    assert.throws(() => amberlode.getAudioPreview(...args),
      { name: 'TypeError', message: 'Expected an ArrayBuffer or a string as input' });
  }
  const reason = await amberlode.getAudioPreview(fixture('video_only.mp4')).then(() => assert.fail('resolved'), (e) => e);
  assert.ok(reason instanceof Error);
  assert.equal(reason.message, 'Could not find audio stream');
});
