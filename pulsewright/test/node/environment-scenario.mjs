// Pulsewright as each environment case uses it: a click track whose beats
// and bar positions are known, and a long analysis left running.
import assert from 'node:assert/strict';
import { loadAddon } from '../../../testing/node/harness.mjs';
import { model, clickTrack } from './pulsewright.mjs';

const short = clickTrack(10);

export function load() {
  return loadAddon('pulsewright');
}

export async function use(pulsewright) {
  const { samples, clicks } = short;
  const result = await pulsewright.processAsync(samples, model('beat_fold_0.pt'));
  assert.equal(result.stableBPM, true);
  // The bar tracker repeats the last beat with the next position.
  const tracked = result.beats.slice(0, -1);
  assert.equal(tracked.length, clicks.length);
  tracked.forEach((beat, i) => {
    assert.ok(Math.abs(beat.time - clicks[i]) <= 0.01, `beat ${i}: ${beat.time} vs ${clicks[i]}`);
    assert.equal(beat.position, (i % 4) + 1, `position of beat ${i}`);
  });
}

// Four minutes of clicks keep the model lock held for a second or two.
export function startPending(pulsewright) {
  return pulsewright.processAsync(clickTrack(240).samples, model('beat_fold_0.pt'));
}
