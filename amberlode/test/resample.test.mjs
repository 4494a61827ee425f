import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { loadAddon, addonDir } from '../../testing/node/harness.mjs';
import { ffmpeg, maxDifference, withTempDir } from './reference.mjs';

const amberlode = loadAddon('amberlode');

function tone(n, frequency, rate) {
  return Float32Array.from({ length: n }, (_, i) => 0.5 * Math.sin((2 * Math.PI * frequency * i) / rate));
}

// ffmpeg's resampler over the same raw input, with the options we set when upsampling.
function ffmpegResample(dir, channels, from, to, toChannels) {
  const n = channels[0].length;
  const interleaved = new Float32Array(n * channels.length);
  channels.forEach((ch, c) => ch.forEach((v, i) => { interleaved[i * channels.length + c] = v; }));
  const input = path.join(dir, 'in.raw');
  writeFileSync(input, Buffer.from(interleaved.buffer));
  const options = to > from
    ? `aresample=${to}:filter_size=128:exact_rational=0:linear_interp=0:cutoff=${(from * 0.95) / to}`
    : `aresample=${to}`;
  const out = ffmpeg('-f', 'f32le', '-ar', String(from), '-ac', String(channels.length), '-i', input,
    '-af', options, '-ac', String(toChannels), '-f', 'f32le', '-');
  const all = new Float32Array(out.buffer, out.byteOffset, out.byteLength / 4);
  return Array.from({ length: toChannels }, (_, c) => all.filter((_, i) => i % toChannels === c));
}

test('resampleAudio stays within 1e-4 and two samples of ffmpeg', async () => {
  await withTempDir(async (dir) => {
    const cases = [
      [[tone(44100, 440, 44100)], 44100, 48000, 2],
      [[tone(48000, 440, 48000), tone(48000, 660, 48000)], 48000, 44100, 2],
      [[tone(22050, 300, 22050), tone(22050, 500, 22050)], 22050, 44100, 1],
      [[tone(44100, 1000, 44100)], 44100, 16000, 1],
    ];
    for (const [input, from, to, toChannels] of cases) {
      const where = `${input.length}ch ${from}->${to} ${toChannels}ch`;
      const out = await amberlode.resampleAudio(input, { fromSampleRate: from, toSampleRate: to, toChannels });
      const reference = ffmpegResample(dir, input, from, to, toChannels);
      assert.equal(out.length, toChannels, where);
      for (let c = 0; c < toChannels; c++) {
        assert.ok(out[c] instanceof Float32Array, where);
        assert.equal(out[c].length, out[0].length, where);
        if (c > 0) assert.notEqual(out[c].buffer, out[0].buffer, 'each channel has its own ArrayBuffer');
        assert.ok(Math.abs(out[c].length - reference[c].length) <= 2, `${where}: ${out[c].length} vs ${reference[c].length}`);
        assert.ok(maxDifference(out[c], reference[c]) < 1e-4, `${where}: ${maxDifference(out[c], reference[c])}`);
      }
    }
  });
});

test('equal rates keep the samples; an empty input gives empty channels', async () => {
  const input = tone(1000, 440, 44100);
  const [same] = await amberlode.resampleAudio([input], { fromSampleRate: 44100, toSampleRate: 44100, toChannels: 1 });
  assert.deepEqual(same, input);
  const empty = await amberlode.resampleAudio([new Float32Array(0)], { fromSampleRate: 44100, toSampleRate: 48000, toChannels: 2 });
  assert.deepEqual(empty, [new Float32Array(0), new Float32Array(0)]);
});

test('the timing line goes to standard output for work done, and not for empty input', () => {
  const script = `
    const addon = require(${JSON.stringify(path.join(addonDir, 'amberlode.node'))});
    const n = Number(process.argv[1]);
    addon.resampleAudio([new Float32Array(n)], { fromSampleRate: 44100, toSampleRate: 48000, toChannels: 2 });`;
  const run = (n) => spawnSync(process.execPath, ['-e', script, String(n)], { encoding: 'utf8' }).stdout;
  assert.match(run(1000), /^\[AudioResampler\] 1000 samples, 44100->48000Hz 1ch->2ch \| init:\d+ms convert:\d+ms total:\d+ms\n$/);
  assert.equal(run(0), '');
});

test('argument errors throw TypeErrors at once; engine checks reject', async () => {
  const ok = { fromSampleRate: 44100, toSampleRate: 48000, toChannels: 2 };
  const one = new Float32Array(10);
  const cases = [
    [[], 'Expected channels array and options object'],
    [[[one]], 'Expected channels array and options object'],
    [[one, ok], 'First argument must be an array of Float32Arrays'],
    [[[one], 5], 'Second argument must be an options object'],
    [[[], ok], 'Channels array must contain 1 or 2 Float32Arrays'],
    [[[one, one, one], ok], 'Channels array must contain 1 or 2 Float32Arrays'],
    [[[one], { fromSampleRate: 44100, toSampleRate: 48000 }], 'Options must include fromSampleRate, toSampleRate, and toChannels'],
    [[[new Int16Array(10)], ok], 'Each channel must be a Float32Array'],
    [[[one, [1, 2, 3]], ok], 'Each channel must be a Float32Array'],
    [[[one, new Float32Array(9)], ok], 'All channels must have the same length'],
  ];
  for (const [args, message] of cases) {
    assert.throws(() => amberlode.resampleAudio(...args), { name: 'TypeError', message }, message);
  }
  assert.throws(() => amberlode.resampleAudio([one], { ...ok, toChannels: 'two' }), { message: 'A number was expected' });

  for (const [options, message] of [
    [{ ...ok, fromSampleRate: 0 }, 'Sample rates must be positive'],
    [{ ...ok, toChannels: 3 }, 'Output channels must be 1 or 2'],
  ]) {
    const reason = await amberlode.resampleAudio([one], options).then(() => assert.fail('resolved'), (e) => e);
    assert.ok(reason instanceof Error);
    assert.equal(reason.message, message);
  }
});
