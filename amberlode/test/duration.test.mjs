import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  loadAddon, fixture, fixtureArrayBuffer, ffprobe, openFileDescriptors, fixturesDir,
} from '../../testing/node/harness.mjs';

const amberlode = loadAddon('amberlode');

const audioFixtures = [
  'stereo_44100.mp3', 'mono_22050.mp3', 'stereo_44100.aac', 'stereo_48000.m4a', 'stereo_44100.flac',
  'surround51_48000.flac', 'stereo_44100.ogg', 'stereo_48000.opus', 'stereo_44100_s16.wav',
  'stereo_48000_s24.wav', 'stereo_44100_f32.wav', 'mono_22050_s16.wav', 'surround51_48000_s16.wav',
  'video_with_audio.mp4', 'container_duration.mka', 'no_duration.mka', 'truncated.mp3',
];

const sampleFormats = { u8: 0, s16: 1, s32: 2, flt: 3, dbl: 4, u8p: 5, s16p: 6, s32p: 7, fltp: 8 };

test('agrees with ffprobe on every fixture', async () => {
  for (const name of audioFixtures) {
    const probe = ffprobe(fixture(name));
    const stream = probe.streams.find((s) => s.codec_type === 'audio');
    const r = await amberlode.getAudioDuration(fixture(name));
    const [num, den] = stream.time_base.split('/').map(Number);
    const where = `${name}`;

    assert.equal(r.codec.codecName, stream.codec_name, where);
    assert.equal(r.sampleRate, Number(stream.sample_rate), where);
    assert.equal(r.codec.sampleRate, r.sampleRate, where);
    assert.equal(r.channels, stream.channels, where);
    assert.equal(r.codec.channels, stream.channels, where);
    assert.equal(r.codec.timeBaseNum, num, where);
    assert.equal(r.codec.timeBaseDeb, den, where);
    assert.equal(r.codec.sampleFormat, sampleFormats[stream.sample_fmt], where);
    assert.equal(r.codec.bitRate, Number(stream.bit_rate ?? 0), where);
    assert.equal(r.codec.channelLayout === 0, (stream.channel_layout ?? 'unknown') === 'unknown', where);

    if (stream.duration_ts !== undefined) {
      assert.equal(r.totalPts, Number(stream.duration_ts), where);
      assert.ok(Math.abs(r.duration - Number(stream.duration)) < 1e-6, where);
    } else if (probe.format.duration !== undefined) {
      // Only the container knows: the length comes in microseconds.
      assert.ok(Math.abs(r.duration - Number(probe.format.duration)) < 1e-6, where);
      assert.equal(r.totalPts, Math.round(r.duration * 1e6), where);
    } else {
      assert.equal(r.duration, 0, where);
      assert.equal(r.totalPts, 0, where);
    }
  }
});

test('an ArrayBuffer gives exactly what the path gives', async () => {
  for (const name of audioFixtures) {
    const fromPath = await amberlode.getAudioDuration(fixture(name));
    const fromBytes = await amberlode.getAudioDuration(fixtureArrayBuffer(name));
    assert.deepEqual(fromBytes, fromPath, name);
  }
});

test('result keys and their order', async () => {
  const r = await amberlode.getAudioDuration(fixture('stereo_44100.mp3'));
  assert.deepEqual(Object.keys(r), ['duration', 'totalPts', 'sampleRate', 'channels', 'codec']);
  assert.deepEqual(Object.keys(r.codec), [
    'codecId', 'codecName', 'sampleRate', 'channels', 'bitRate', 'frameSize', 'channelLayout',
    'sampleFormat', 'timeBaseDeb', 'timeBaseNum',
  ]);
  assert.equal(r.codec.frameSize, 1152);
  assert.equal(r.codec.channelLayout, 3);
});

test('a file name that looks like a protocol prefix opens as a file', async () => {
  const previous = process.cwd();
  process.chdir(fixturesDir);
  try {
    const r = await amberlode.getAudioDuration('AC:DC - Track.mp3');
    assert.equal(r.codec.codecName, 'mp3');
  } finally {
    process.chdir(previous);
  }
});

test('a thousand successive opens leave no file descriptor behind', async () => {
  const before = openFileDescriptors();
  for (let i = 0; i < 1000; i++) {
    await amberlode.getAudioDuration(fixture('stereo_44100.mp3'));
  }
  for (let i = 0; i < 100; i++) {
    await amberlode.getAudioDuration(fixture('video_only.mp4')).catch(() => {});
  }
  assert.equal(openFileDescriptors(), before);
});
