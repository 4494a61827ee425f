// A recording survives a killed host: a child pushes a tone into an encoder
// block by block and then kills itself with SIGKILL; what is on disk decodes
// to nearly everything pushed, and to the same audio as the recording closed
// normally.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { loadAddon, ffprobe, runNodeChild } from '../../testing/node/harness.mjs';

const amberlode = loadAddon('amberlode');
const dir = mkdtempSync(path.join(tmpdir(), 'amberlode-durability-'));
process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
const harness = new URL('../../testing/node/harness.mjs', import.meta.url).href;
const RATE = 44100;
const BLOCK = 2048;

// Script text of the pushing loop: the same blocks in the child and here.
const pushLoop = (id, blocks) => `
  for (let b = 0; b < ${blocks}; b++) {
    const left = new Float32Array(${BLOCK});
    const right = new Float32Array(${BLOCK});
    for (let i = 0; i < ${BLOCK}; i++) {
      const n = b * ${BLOCK} + i;
      left[i] = 0.5 * Math.sin((2 * Math.PI * 440 * n) / ${RATE});
      right[i] = 0.5 * Math.sin((2 * Math.PI * 660 * n) / ${RATE});
    }
    await amberlode.processEncoder(${id}, left, right);
  }`;

function decode(file) {
  const bytes = execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-i', file, '-ac', '2', '-f', 'f32le', '-'],
    { maxBuffer: 1 << 28 });
  return new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
}

// The frames by which `got` lags `reference`: the shift that matches a
// stretch of steady tone best.
function primingFrames(got, reference) {
  let best = 0;
  let bestError = Infinity;
  for (let shift = 0; shift <= 4096; shift++) {
    let error = 0;
    for (let i = 8192; i < 8192 + 2048; i++) error += Math.abs(got[i + 2 * shift] - reference[i]);
    if (error < bestError) [best, bestError] = [shift, error];
  }
  return best;
}

async function closedNormally(file, format, blocks) {
  const { encoderId } = await amberlode.startEncoder(file, { format });
  await new Function('amberlode', 'encoderId', `return (async () => { ${pushLoop('encoderId', blocks)} })();`)(
    amberlode, encoderId);
  await amberlode.closeEncoder(encoderId);
}

for (const seconds of [5, 30]) {
  for (const format of ['flac', 'mp3', 'aac', 'ogg', 'wav']) {
    test(`${format}: ${seconds} s pushed, then SIGKILL: the file holds all but the last second at most`, async () => {
      const blocks = Math.ceil((seconds * RATE) / BLOCK);
      const killed = path.join(dir, `killed-${seconds}.${format}`);
      const child = runNodeChild(`
        const { loadAddon } = await import(${JSON.stringify(harness)});
        const amberlode = loadAddon('amberlode');
        const { encoderId } = await amberlode.startEncoder(${JSON.stringify(killed)}, { format: '${format}' });
        ${pushLoop('encoderId', blocks)}
        process.kill(process.pid, 'SIGKILL');`);
      assert.equal(child.signal, 'SIGKILL', child.stderr);
      const pushed = (blocks * BLOCK) / RATE;
      if (format === 'wav') {
        const duration = Number(ffprobe(killed).format.duration);
        assert.ok(duration >= pushed - 1 && duration <= pushed, `WAV header says ${duration} s of ${pushed} s`);
      }
      const got = decode(killed);
      assert.ok(got.length / 2 >= (pushed - 1) * RATE, `${got.length / 2 / RATE} s decoded of ${pushed} s pushed`);

      const complete = path.join(dir, `complete-${seconds}.${format}`);
      await closedNormally(complete, format, blocks);
      const reference = decode(complete);
      // The killed file's last codec frames lack what followed them; two
      // blocks of margin cover every codec's frame and overlap.
      // A killed MP3 lacks the gapless header written at close, so decoders
      // keep the encoder's priming samples at its start.
      const skip = format === 'mp3' ? primingFrames(got, reference) : 0;
      assert.ok(skip <= 2 * 1152, `MP3 priming of ${skip} frames`);
      const compared = got.length - 2 * skip - 2 * 2 * BLOCK;
      assert.ok(compared > 0 && reference.length >= compared);
      let worst = 0;
      for (let i = 0; i < compared; i++) worst = Math.max(worst, Math.abs(got[i + 2 * skip] - reference[i]));
      assert.ok(worst <= 1e-6, `largest difference ${worst} against the recording closed normally`);
    });
  }
}
