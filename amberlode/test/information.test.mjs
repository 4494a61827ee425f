import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { addonDir, loadAddon, fixture, fixtureArrayBuffer, openFileDescriptors } from '../../testing/node/harness.mjs';
import { ffmpeg, withTempDir } from './reference.mjs';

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

// Twenty-five minutes of 8 kHz MP3: 20,834 frames of 576 samples, whose
// objects the JavaScript thread builds in several turns of the event loop.
function longIndexFixture(dir) {
  const file = path.join(dir, 'long.mp3');
  ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=300:sample_rate=8000:duration=1500', '-ac', '1',
    '-c:a', 'libmp3lame', '-b:a', '8k', file);
  return file;
}

test('a long index built over several turns of the event loop holds every frame ffprobe decodes', async () => {
  await withTempDir(async (dir) => {
    const file = longIndexFixture(dir);
    let turns = 0;
    let ticking = true;
    const tick = () => {
      turns++;
      if (ticking) setImmediate(tick);
    };
    setImmediate(tick);
    const [fromPath, fromBytes] = await Promise.all([
      amberlode.getAudioInformation(file, 44100),
      amberlode.getAudioInformation(new Uint8Array(readFileSync(file)).buffer, 44100),
    ]);
    ticking = false;
    assert.ok(turns > 0);
    const probed = probeFrames(file);
    assert.ok(probed.length > 20000);
    for (const r of [fromPath, fromBytes]) {
      assert.equal(r.frames.length, probed.length);
      r.frames.forEach((frame, i) => {
        assert.equal(frame.index, i);
        assert.equal(frame.pts, Number(probed[i].pts), `frame ${i}`);
        assert.equal(frame.byteOffset, Number(probed[i].pkt_pos), `frame ${i}`);
        assert.equal(frame.actualSamples, probed[i].nb_samples, `frame ${i}`);
      });
      assert.equal(r.totalSamples, r.frames.reduce((sum, f) => sum + f.samples, 0));
    }
  });
});

// The environment may go while frame objects are still being built: a
// worker thread terminated, or the process exiting, at points spread over
// the call. Each case runs in a child process with a time limit, so that a
// crash or a hang shows.
test('a worker thread or the process ending while a long index is built ends cleanly', async () => {
  await withTempDir(async (dir) => {
    const file = longIndexFixture(dir);
    const addon = path.join(addonDir, 'amberlode.node');
    const workerScript = `
      const { Worker } = require('node:worker_threads');
      const [addon, file] = process.argv.slice(1);
      (async () => {
        for (const delay of [0, 10, 40, 100, 200, 400, 800]) {
          const worker = new Worker(\`
            const { parentPort, workerData } = require('node:worker_threads');
            const amberlode = require(workerData.addon);
            amberlode.getAudioInformation(workerData.file, 44100).then((r) => parentPort.postMessage(r.frames.length));
            parentPort.postMessage('started');\`, { eval: true, workerData: { addon, file } });
          await new Promise((resolve) => worker.once('message', resolve));
          await new Promise((resolve) => setTimeout(resolve, delay));
          await worker.terminate();
        }
        console.log('ended');
      })();`;
    const run = spawnSync(process.execPath, ['-e', workerScript, addon, file], { timeout: 120000 });
    assert.equal(run.signal, null, run.stderr.toString());
    assert.equal(run.status, 0, run.stderr.toString());
    assert.equal(run.stdout.toString().trim(), 'ended');

    for (const delay of [0, 100, 250, 400, 600, 900]) {
      const exitScript = `
        const amberlode = require(process.argv[1]);
        amberlode.getAudioInformation(process.argv[2], 44100);
        setTimeout(() => process.exit(7), ${delay});`;
      const exit = spawnSync(process.execPath, ['-e', exitScript, addon, file],
        { timeout: 60000 });
      assert.equal(exit.signal, null, `exit after ${delay} ms: ${exit.stderr}`);
      assert.equal(exit.status, 7, `exit after ${delay} ms: ${exit.stderr}`);
    }
  });
});
