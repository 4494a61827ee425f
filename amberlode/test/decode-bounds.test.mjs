// Memory is sized by the input: a header's claims and a caller's rate
// bound nothing beyond what the file and libswresample can use.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { addonDir, loadAddon, fixture } from '../../testing/node/harness.mjs';
import { ffmpeg, withTempDir } from './reference.mjs';

const amberlode = loadAddon('amberlode');
const file = fixture('stereo_44100.mp3');

test('output rates outside 1000..768000 Hz are refused by every decoding call', async () => {
  const calls = {
    decodeAudioData: (rate) => amberlode.decodeAudioData(file, rate),
    convertToWav: (rate) => amberlode.convertToWav(file, rate),
    getFullAudioPreview: (rate) => amberlode.getFullAudioPreview(file, rate),
    getAudioHash: (rate) => amberlode.getAudioHash(file, rate),
    getAudioInformation: (rate) => amberlode.getAudioInformation(file, rate),
    getAudioPreview: (rate) => amberlode.getAudioPreview(file, rate),
    decodePacketAudioData: (rate) => amberlode.decodePacketAudioData(file, 0, 2 ** 53, rate),
    decodeChunkAudioData: (rate) => amberlode.decodeChunkAudioData(file, 0, 4, rate),
  };
  for (const [name, call] of Object.entries(calls)) {
    // Every refused rate gets the one clear text, whatever the number: never
    // cut to 32 bits or left to the resampler set-up's own texts.
    for (const rate of [999, 768001, 2e7, 1, 0, -1, -0.5, 44100.5, NaN, Infinity, -Infinity, 2 ** 31, 2 ** 32, 1e12,
      1e20]) {
      await assert.rejects(call(rate), { message: `Sample rate out of range: must be 1000 to 768000 Hz (got ${rate})` },
        `${name} at ${rate}`);
    }
    for (const rate of [1000, 768000]) await assert.doesNotReject(call(rate), `${name} at ${rate}`);
  }
  await assert.rejects(amberlode.resampleAudio([new Float32Array(100)], { fromSampleRate: 44100, toSampleRate: 2e7,
    toChannels: 1 }), { message: 'Sample rate out of range: must be 1000 to 768000 Hz (got 20000000)' });
  for (const rate of [NaN, 0.5, 2 ** 31, 1e12]) {
    await assert.rejects(amberlode.resampleAudio([new Float32Array(100)], { fromSampleRate: 44100, toSampleRate: rate,
      toChannels: 1 }), { message: `Sample rate out of range: must be 1000 to 768000 Hz (got ${rate})` }, String(rate));
  }
  // 0 and below keep the resampler's own text; a channel count that is no
  // whole 1 or 2 its own.
  await assert.rejects(amberlode.resampleAudio([new Float32Array(100)], { fromSampleRate: -(2 ** 40), toSampleRate:
    44100, toChannels: 1 }), { message: 'Sample rates must be positive' });
  for (const toChannels of [1.5, NaN, 2 ** 32 + 1]) {
    await assert.rejects(amberlode.resampleAudio([new Float32Array(100)], { fromSampleRate: 44100, toSampleRate: 48000,
      toChannels }), { message: 'Output channels must be 1 or 2' }, String(toChannels));
  }
});

// Decodes argv[2] at rate argv[4] in a child process of its own and prints
// how much its virtual-memory peak grew, so that nothing else of this
// process counts.
const vmPeakScript = `
  const { readFileSync } = require('node:fs');
  const peak = () => Number(/VmPeak:\\s+(\\d+) kB/.exec(readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
  const amberlode = require(process.argv[1]);
  const rate = Number(process.argv[4]);
  // Warm up the thread pool and the decoder threads first.
  amberlode.decodeAudioData(process.argv[3], 44100).then(() => {
    const before = peak();
    return amberlode.decodeAudioData(process.argv[2], rate).then((r) => {
      console.log(JSON.stringify({ grew: peak() - before, channels: r.channels, samples: r.data[0].byteLength / 4 }));
    });
  });`;

test('a header claiming an hour of eight channels reserves no more than the file can hold', () => {
  // lying_header.flac: a tenth of a second whose STREAMINFO states 59 minutes
  // at 48 kHz.
  // The file's size bounds the first reservation by the codec's best
  // compression, not by a rate of bytes a second that the output rate scales.
  for (const rate of [44100, 768000]) {
    const out = execFileSync(process.execPath, ['-e', vmPeakScript, `${addonDir}/amberlode.node`,
      fixture('lying_header.flac'), fixture('stereo_44100.flac'), String(rate)]).toString();
    const { grew, channels, samples } = JSON.parse(out);
    assert.equal(channels, 8);
    assert.equal(samples, rate / 10);
    // Reserving the stated length would take 8 x 3540 s x rate x 4 bytes
    // (5 GB at 44.1 kHz); what 58 KB could hold at 1000 bytes a second,
    // 1.4 GB at 768 kHz.
    assert.ok(grew < 256 * 1024 * 1024, `VmPeak grew by ${grew} bytes at ${rate} Hz`);
  }
});

test('an MP3 whose Info frame claims 121 hours reserves by what its bytes hold', async () => {
  await withTempDir(async (dir) => {
    const lying = path.join(dir, 'lying.mp3');
    ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100:duration=180', '-ac', '2',
      '-c:a', 'libmp3lame', '-b:a', '128k', lying);
    // The Info frame's count of frames, after its tag and flags.
    const bytes = readFileSync(lying);
    const tag = bytes.indexOf('Info');
    assert.ok(tag > 0 && (bytes.readUInt32BE(tag + 4) & 1) === 1, 'the encoder wrote a frame count');
    bytes.writeUInt32BE(Math.round((121 * 3600 * 44100) / 1152), tag + 8);
    writeFileSync(lying, bytes);
    assert.ok(Number(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0',
      lying]).toString()) > 120 * 3600, 'ffprobe believes the header');

    const out = execFileSync(process.execPath, ['-e', vmPeakScript, `${addonDir}/amberlode.node`, lying,
      fixture('stereo_44100.flac'), '44100']).toString();
    const { grew, channels, samples } = JSON.parse(out);
    assert.equal(channels, 2);
    const reference = execFileSync('ffmpeg', ['-v', 'error', '-i', lying, '-f', 'f32le', '-ac', '2', '-'],
      { maxBuffer: 256 * 1024 * 1024 });
    assert.equal(samples, reference.length / 8);
    // Taking the header at its word reserved the one-hour cut, 1.27 GB of
    // two channels at 44.1 kHz; the three minutes decoded take 64 MB.
    assert.ok(grew < 512 * 1024 * 1024, `VmPeak grew by ${grew} bytes`);
  });
});
