// Pulsewright: beats, bars and tempo of a decoded track, through a TorchScript beat model.
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { requireAddon } from './addons.mjs';

const built = (file) => fileURLToPath(new URL(`../build/${file}`, import.meta.url));
const amberlode = requireAddon('amberlode');
const pulsewright = requireAddon('pulsewright');

// Mono at 44100 Hz is what the analysis takes.
const { data } = await amberlode.decodeAudioData(built('fixtures/stereo_44100.flac'), 44100);
const mono = new Float32Array(data[0]);

const analysis = await pulsewright.processAsync(mono, built('models/beat_fold_0.pt'));
assert.ok(Array.isArray(analysis.beatTimes));
console.log(`${analysis.beatTimes.length} grid beats, stable tempo: ${analysis.stableBPM}`);
for (const beat of analysis.beats_aligned.slice(0, 4)) console.log(`${beat.time.toFixed(3)} s, bar position ${beat.position}`);
