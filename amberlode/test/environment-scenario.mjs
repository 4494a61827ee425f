// Amberlode as each environment case uses it: a whole-file decode checked
// against the ffmpeg command line, and a long decode left running.
import assert from 'node:assert/strict';
import { fixture, fixtureArrayBuffer, ffprobe, loadAddon } from '../../testing/node/harness.mjs';
import { ffmpegFloat, interleave, maxDifference } from './reference.mjs';

const SHORT = 'stereo_44100.flac';
// A hundred seconds resampled to 48 kHz keeps a worker-pool thread busy for
// about a tenth of a second; three in a row for a few tenths.
const LONG = 'mono_100s_44100.flac';

let reference;
function ffmpegReference() {
  reference ??= {
    samples: ffmpegFloat(fixture(SHORT), 2),
    frames: Number(ffprobe(fixture(SHORT)).streams[0].duration_ts),
  };
  return reference;
}

export function load() {
  return loadAddon('amberlode');
}

// One decode from the path and one from the file's bytes: both must be
// ffmpeg's samples (FLAC is lossless, so the two decoders agree exactly).
export async function use(amberlode) {
  const { samples, frames } = ffmpegReference();
  const results = await Promise.all([
    amberlode.decodeAudioData(fixture(SHORT), 44100),
    amberlode.decodeAudioData(fixtureArrayBuffer(SHORT), 44100),
  ]);
  for (const decoded of results) {
    assert.equal(decoded.sampleRate, 44100);
    assert.equal(decoded.channels, 2);
    assert.equal(decoded.data[0].byteLength, frames * 4);
    assert.equal(maxDifference(interleave(decoded.data), samples), 0);
  }
}

export async function startPending(amberlode) {
  for (let i = 0; i < 3; i++) await amberlode.decodeAudioData(fixture(LONG), 48000);
}
