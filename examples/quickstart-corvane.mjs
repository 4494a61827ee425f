// Corvane: one lane of the effects engine processing 2048-sample stereo blocks in place.
import assert from 'node:assert/strict';
import { requireAddon } from './addons.mjs';

const corvane = requireAddon('corvane');
const timer = setInterval(() => corvane.handleEvents(), 5);   // keeps the message loop turning

const engine = new corvane.Corvane();
const left = new Float32Array(2048);
const right = new Float32Array(2048);
const playhead = { bpm: 124, timeInSamples: 0, beatPosition: 0, trackLoudness: -14, trackUuid: 1 };
for (let block = 0; block < 20; block++, playhead.timeInSamples += 2048) {
  for (let i = 0; i < 2048; i++) left[i] = right[i] = 0.8 * Math.sin((2 * Math.PI * 440 * (playhead.timeInSamples + i)) / 44100);
  const gains = engine.processAudio(0, left, right, playhead);   // lane 0, made on first use
  if (block === 19) console.log('limiter reduction (dB):', gains.limiterReductionGain.toFixed(2));
}
assert.ok(left.every(Number.isFinite));
clearInterval(timer);
