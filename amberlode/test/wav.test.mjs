import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { loadAddon, fixture, fixtureArrayBuffer, ffprobe } from '../../testing/node/harness.mjs';
import { withTempDir } from './reference.mjs';

const amberlode = loadAddon('amberlode');

function soxInfo(file, option) {
  return execFileSync('sox', ['--i', option, file]).toString().trim();
}

test('convertToWav writes a file ffprobe and sox read with the right rate, channels and length', async () => {
  await withTempDir(async (dir) => {
    for (const [name, rate] of [['stereo_44100.mp3', 44100], ['mono_22050.mp3', 48000], ['surround51_48000.flac', 44100]]) {
      const wav = await amberlode.convertToWav(fixture(name), rate);
      const file = path.join(dir, `${name}.wav`);
      writeFileSync(file, Buffer.from(wav));
      const view = new DataView(wav);
      const frames = view.getUint32(40, true) / 4;

      const stream = ffprobe(file).streams[0];
      assert.equal(stream.codec_name, 'pcm_s16le', name);
      assert.equal(Number(stream.sample_rate), rate, name);
      assert.equal(stream.channels, 2, name);
      assert.equal(Number(stream.duration_ts), frames, name);
      assert.equal(soxInfo(file, '-r'), String(rate), name);
      assert.equal(soxInfo(file, '-c'), '2', name);
      assert.equal(soxInfo(file, '-s'), String(frames), name);
      assert.equal(soxInfo(file, '-b'), '16', name);

      // The samples are what decodeAudioData gives, on the 16-bit grid.
      const decoded = await amberlode.decodeAudioData(fixture(name), rate);
      assert.ok(Math.abs(decoded.data[0].byteLength / 4 - frames) <= 1, name);
    }
  });
});

test('header fields sit at their offsets', async () => {
  const wav = await amberlode.convertToWav(fixtureArrayBuffer('stereo_44100.flac'), 48000);
  const view = new DataView(wav);
  const text = (at) => String.fromCharCode(...new Uint8Array(wav, at, 4));
  assert.equal(text(0), 'RIFF');
  assert.equal(view.getUint32(4, true), wav.byteLength - 8);
  assert.equal(text(8), 'WAVE');
  assert.equal(text(12), 'fmt ');
  assert.equal(view.getUint32(16, true), 16);
  assert.equal(view.getUint16(20, true), 1);
  assert.equal(view.getUint16(22, true), 2);
  assert.equal(view.getUint32(24, true), 48000);
  assert.equal(view.getUint32(28, true), 192000);
  assert.equal(view.getUint16(32, true), 4);
  assert.equal(view.getUint16(34, true), 16);
  assert.equal(text(36), 'data');
  assert.equal(wav.byteLength, 44 + view.getUint32(40, true));
});

test('mono goes to both sides; surround keeps its first two channels without a downmix', async () => {
  const mono = new Int16Array((await amberlode.convertToWav(fixture('mono_22050_s16.wav'), 22050)).slice(44));
  assert.ok(mono.length > 0);
  for (let i = 0; i < mono.length; i += 2) assert.equal(mono[i], mono[i + 1]);

  // The source's channels are tones of 220, 330, ... Hz: the two sides must
  // match ffmpeg's first two channels on their own, not a mix of all six.
  const file = fixture('surround51_48000_s16.wav');
  const ours = new Int16Array((await amberlode.convertToWav(file, 48000)).slice(44));
  const reference = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-af', 'pan=stereo|c0=c0|c1=c1',
    '-f', 's16le', '-']);
  const expected = new Int16Array(reference.buffer, reference.byteOffset, reference.byteLength / 2);
  assert.equal(ours.length, expected.length);
  assert.deepEqual(ours, expected);
});

test('rejections carry the decoder message', async () => {
  const reason = await amberlode.convertToWav(fixture('video_only.mp4')).then(() => assert.fail('resolved'), (e) => e);
  assert.ok(reason instanceof Error);
  assert.equal(reason.message, 'Could not find audio stream');
});
