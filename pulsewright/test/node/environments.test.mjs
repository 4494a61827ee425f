// Pulsewright in more than one JavaScript environment, and under memory
// pressure: whatever another environment does, or a native allocation that
// fails, the main thread's calls settle and the process goes on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Worker } from 'node:worker_threads';
import { runUnderMemoryCap } from '../../../testing/node/harness.mjs';
import { environmentSuite } from '../../../testing/node/environments.mjs';
import { pulsewright, model, clickTrack } from './pulsewright.mjs';

const helpers = new URL('./pulsewright.mjs', import.meta.url).href;

test('processAsync with 150 million samples under a memory cap throws, and the process lives', () => {
  const child = runUnderMemoryCap({
    setup: `const { pulsewright, model } = await import(${JSON.stringify(helpers)});
      const samples = new Float32Array(150e6).fill(0.1);`,
    call: "pulsewright.processAsync(samples, model('beat_fold_0.pt'))",
  });
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(child.outcome, { kind: 'error', message: 'std::bad_alloc' });
});

// A worker thread that loads the addon, starts an analysis it never waits
// for, and then ends by itself or is terminated.
function shortLivedWorker(terminate) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(`
      (async () => {
        const { pulsewright, model, clickTrack } = await import(${JSON.stringify(helpers)});
        pulsewright.processAsync(clickTrack(4).samples, model('beat_fold_0.pt')).catch(() => {});
        require('node:worker_threads').parentPort.postMessage('started');
      })();`, { eval: true });
    worker.on('message', () => { if (terminate) worker.terminate(); });
    worker.on('error', reject);
    worker.on('exit', resolve);
  });
}

test('worker threads that load and unload the addon leave the main thread\'s promises to settle', async () => {
  const { samples, clicks } = clickTrack(10);
  const pending = pulsewright.processAsync(samples, model('beat_fold_0.pt'));
  await Promise.all([shortLivedWorker(false), shortLivedWorker(true), shortLivedWorker(true)]);
  let timer;
  const timeout = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('still pending after 60 s')), 60000); });
  const result = await Promise.race([pending, timeout]);
  clearTimeout(timer);
  assert.equal(result.beats.length, clicks.length + 1);
  // The main environment goes on working after the others are gone.
  const again = await pulsewright.processAsync(samples, model('beat_fold_0.pt'));
  assert.deepEqual(again.beats, result.beats);
});

environmentSuite(new URL('./environment-scenario.mjs', import.meta.url).href);
