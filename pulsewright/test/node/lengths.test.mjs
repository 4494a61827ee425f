// Tracks longer than one 600 s chunk of the mel front end. Frame i stands for
// sample 441 * i whatever the length: n samples give 1 + floor(n / 441)
// frames, and a last chunk too short for the front end's reflection pad
// (1024 samples or fewer) joins the chunk before it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pulsewright, model, clickTrack, freshLog } from './pulsewright.mjs';

test('frame counts at the chunk length', async () => {
  const cases = [
    { samples: 26460000, frames: 60001, chunks: 1 },
    { samples: 26461025, frames: 60003, chunks: 2 },
    { samples: 26460500, frames: 60002, chunks: 1 },
  ];
  for (const c of cases) {
    const log = freshLog();
    const result = await pulsewright.processAsync(new Float32Array(c.samples), model('nan_0.pt'));
    log.stop();
    assert.deepEqual(result.beats, []);
    assert.ok(log.has('Mel spectrogram created with size', String(c.frames), 'x', '128'), `${c.samples} samples`);
    assert.ok(log.has('All chunks processed. Total chunks:', String(c.chunks)), `${c.samples} chunks`);
  }
});

test('beats after the first chunk border stay on the clicks', async () => {
  const { samples, clicks } = clickTrack(605);
  const result = await pulsewright.processAsync(samples, model('beat_fold_0.pt'));
  const tracked = result.beats.slice(0, -1);
  assert.equal(tracked.length, clicks.length);
  for (const i of [1190, 1199, 1200, 1201, 1209]) {
    assert.ok(Math.abs(tracked[i].time - clicks[i]) <= 0.005, `beat ${i}: ${tracked[i].time} vs ${clicks[i]}`);
  }
  assert.equal(tracked[1200].position, 1);
});
