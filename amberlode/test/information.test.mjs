import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync } from 'node:fs';
import path from 'node:path';
import { loadAddon, fixture, fixtureArrayBuffer, openFileDescriptors } from '../../testing/node/harness.mjs';
import { withTempDir } from './reference.mjs';

const amberlode = loadAddon('amberlode');

async function rejection(promise) {
  return promise.then(() => assert.fail('resolved'), (e) => e);
}

function probeFrames(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'a:0', '-show_frames', '-show_entries',
    'frame=pts,pkt_pos,pkt_size,nb_samples', '-of', 'json', file], { maxBuffer: 1 << 28 });
  return JSON.parse(out.toString()).frames;
}

test('the result has its keys in order and one entry per frame ffprobe decodes', async () => {
  for (const name of ['stereo_44100.mp3', 'stereo_48000.opus', 'stereo_44100.ogg', 'video_with_audio.mp4']) {
    const file = fixture(name);
    const r = await amberlode.getAudioInformation(file, 48000);
    assert.deepEqual(Object.keys(r), ['duration', 'totalSamples', 'sampleRate', 'channels', 'codec', 'frames']);
    assert.deepEqual(Object.keys(r.codec), ['codecId', 'codecName', 'sampleRate', 'channels', 'bitRate',
      'frameSize', 'channelLayout', 'sampleFormat', 'timeBaseDeb', 'timeBaseNum', 'statefulCodec']);
    const { codec: facts } = await amberlode.getAudioDuration(file);
    const { statefulCodec, ...codec } = r.codec;
    assert.deepEqual(codec, facts, `${name}: the codec facts of getAudioDuration`);
    assert.equal(statefulCodec, ['vorbis', 'opus'].includes(facts.codecName), name);
    assert.equal(r.sampleRate, facts.sampleRate, 'the stream rate, not the requested one');

    const probed = probeFrames(file);
    assert.equal(r.frames.length, probed.length, name);
    r.frames.forEach((frame, i) => {
      assert.deepEqual(Object.keys(frame),
        ['index', 'pts', 'byteOffset', 'byteLength', 'samples', 'actualSamples', 'seekable']);
      assert.equal(frame.index, i);
      assert.equal(frame.pts, Number(probed[i].pts), `${name} frame ${i}`);
      assert.equal(frame.byteOffset, Number(probed[i].pkt_pos));
      assert.equal(frame.byteLength, Number(probed[i].pkt_size));
      assert.equal(frame.actualSamples, probed[i].nb_samples);
      assert.equal(frame.seekable, true);
    });
    const sum = r.frames.reduce((s, f) => s + f.samples, 0);
    assert.equal(r.totalSamples, sum);
    assert.equal(r.duration * 48000, r.totalSamples);
  }
});

test('the totals equal the length of decodeAudioData at each rate; the rate defaults to 44100', async () => {
  const file = fixture('stereo_44100.aac');
  const at44 = await amberlode.getAudioInformation(file, 44100);
  assert.deepEqual(await amberlode.getAudioInformation(file), at44);
  assert.deepEqual(await amberlode.getAudioInformation(file, 'not a rate'), at44);
  const at48 = await amberlode.getAudioInformation(file, 48000);
  assert.notEqual(at48.totalSamples, at44.totalSamples);
  for (const [info, rate] of [[at44, 44100], [at48, 48000]]) {
    const decoded = await amberlode.decodeAudioData(file, rate);
    assert.equal(info.totalSamples, decoded.data[0].byteLength / 4, `at ${rate}`);
    assert.equal(info.sampleRate, 44100, 'the stream rate, whatever was requested');
  }
});

test('an ArrayBuffer gives the same index as the path', async () => {
  const fromPath = await amberlode.getAudioInformation(fixture('stereo_44100.flac'), 48000);
  const fromBytes = await amberlode.getAudioInformation(fixtureArrayBuffer('stereo_44100.flac'), 48000);
  assert.deepEqual(fromBytes, fromPath);
});

test('bad input throws synchronously, failures reject with the engine text', async () => {
  for (const args of [[], [42], [new Uint8Array(4)]]) {
    assert.throws(() => amberlode.getAudioInformation(...args),
      { name: 'TypeError', message: 'Expected an ArrayBuffer or a string as input' });
  }
  const missing = fixture('no-such-file.ogg');
  const cases = [
    [missing, `Could not open input file: ${missing}`],
    [new ArrayBuffer(0), 'Could not open input'],
    [fixture('video_only.mp4'), 'Could not find audio stream'],
  ];
  for (const [input, message] of cases) {
    const reason = await rejection(amberlode.getAudioInformation(input));
    assert.ok(reason instanceof Error);
    assert.equal(reason.message, message);
  }
});

test('cached indexes keep no file open: descriptors are unchanged after 100 files', async () => {
  await withTempDir(async (dir) => {
    const files = Array.from({ length: 100 }, (_, i) => path.join(dir, `copy_${i}.flac`));
    for (const file of files) copyFileSync(fixture('stereo_44100.flac'), file);
    await amberlode.getAudioInformation(files[0]);  // the thread pool and the addon's own start-up
    const before = openFileDescriptors();
    for (const file of files) await amberlode.getAudioInformation(file);
    assert.equal(openFileDescriptors(), before);
    // The cached index still serves a chunk: the file is opened again for it.
    const chunk = await amberlode.decodeChunkAudioData(files[99], 0, 2, 44100);
    assert.ok(chunk.samples > 0);
    assert.equal(openFileDescriptors(), before);
  });
});
