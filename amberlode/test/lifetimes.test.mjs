// Encoders belong to the JavaScript environment that started them: each has
// its own ids, and whatever is still open when the environment ends (process
// exit, the end of a worker thread) is completed into a whole file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Worker } from 'node:worker_threads';
import { ffprobe } from '../../testing/node/harness.mjs';

const dir = mkdtempSync(path.join(tmpdir(), 'amberlode-lifetimes-'));
process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
const harness = new URL('../../testing/node/harness.mjs', import.meta.url).href;
const BLOCK = 2048;
const RATE = 44100;

// Script text: loads the addon, starts one encoder per file and pushes
// `blocks` blocks of a tone into each, awaiting every call; leaves them open.
const pushScript = (files, blocks) => `
  const { loadAddon } = await import(${JSON.stringify(harness)});
  const amberlode = loadAddon('amberlode');
  const ids = [];
  for (const [file, format] of ${JSON.stringify(files)}) {
    const { encoderId } = await amberlode.startEncoder(file, { format });
    ids.push(encoderId);
    const left = new Float32Array(${BLOCK});
    for (let b = 0; b < ${blocks}; b++) {
      for (let i = 0; i < left.length; i++) left[i] = 0.5 * Math.sin((b * left.length + i) * 0.0627);
      await amberlode.processEncoder(encoderId, left, left);
    }
  }`;

const seconds = (file) => Number(ffprobe(file).format.duration);

test('process.exit() with open FLAC, MP3 and WAV encoders leaves complete files', () => {
  const blocks = 70;
  const files = ['flac', 'mp3', 'wav'].map((format) => [path.join(dir, `exit.${format}`), format]);
  execFileSync(process.execPath, ['--input-type=module', '-e', `${pushScript(files, blocks)}\nprocess.exit(0);`],
    { env: process.env });
  const pushed = (blocks * BLOCK) / RATE;
  for (const [file, format] of files) {
    const probe = ffprobe(file);
    assert.equal(probe.streams[0].codec_name, format === 'wav' ? 'pcm_s16le' : format);
    // MP3's length is estimated from its frames and padding; the others are exact.
    const tolerance = format === 'mp3' ? 0.06 : 1e-3;
    const duration = Number(probe.format.duration);
    assert.ok(Math.abs(duration - pushed) <= tolerance, `${format}: ${duration} s for ${pushed} s pushed`);
  }
});

function runWorker(script, { terminateOnMessage = false } = {}) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(`(async () => { ${script}\n require('node:worker_threads').parentPort.postMessage(ids); })()`,
      { eval: true });
    let ids;
    worker.on('message', (message) => {
      ids = message;
      if (terminateOnMessage) worker.terminate();
    });
    worker.on('error', reject);
    worker.on('exit', () => resolve(ids));
  });
}

test('a worker thread that ends or is terminated with an open encoder leaves a complete file', async () => {
  const blocks = 40;
  const pushed = (blocks * BLOCK) / RATE;
  for (const terminateOnMessage of [false, true]) {
    const file = path.join(dir, `worker-${terminateOnMessage}.flac`);
    // The script runs as CommonJS inside the worker; import() still works there.
    const ids = await runWorker(pushScript([[file, 'flac']], blocks), { terminateOnMessage });
    assert.deepEqual(ids, [1], 'every environment counts its own ids from 1');
    assert.ok(Math.abs(seconds(file) - pushed) <= 1e-3, `terminated: ${terminateOnMessage}`);
  }
});

test('encoders of different environments and of one environment work side by side', async () => {
  const { loadAddon } = await import(harness);
  const amberlode = loadAddon('amberlode');
  const blocks = 30;
  const files = [0, 1, 2].map((i) => path.join(dir, `side-${i}.wav`));
  const ids = await Promise.all(files.map(async (file) => (await amberlode.startEncoder(file)).encoderId));
  assert.equal(new Set(ids).size, ids.length);
  const inWorker = runWorker(pushScript([[path.join(dir, 'side-worker.wav'), 'wav']], blocks));
  const samples = new Float32Array(BLOCK).fill(0.25);
  for (let b = 0; b < blocks; b++) {
    await Promise.all(ids.map((id) => amberlode.processEncoder(id, samples, samples)));
  }
  await Promise.all(ids.map((id) => amberlode.closeEncoder(id)));
  await inWorker;
  for (const file of [...files, path.join(dir, 'side-worker.wav')]) {
    const probe = ffprobe(file);
    assert.equal(Number(probe.streams[0].duration_ts), blocks * BLOCK, file);
  }
});
