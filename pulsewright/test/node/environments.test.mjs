// Pulsewright in more than one JavaScript environment, and under memory
// pressure: whatever another environment does, or a native allocation that
// fails, the main thread's calls settle and the process goes on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Worker } from 'node:worker_threads';
import { spawnSync } from 'node:child_process';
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
// for, and then ends by itself or is terminated. Four seconds of samples are
// copied at once; four minutes are read by the analysis from the worker's
// own array, which goes with the worker's heap.
function shortLivedWorker(terminate, seconds = 4) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(`
      (async () => {
        const { pulsewright, model, clickTrack } = await import(${JSON.stringify(helpers)});
        pulsewright.processAsync(clickTrack(${seconds}).samples, model('beat_fold_0.pt')).catch(() => {});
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
  await Promise.all([shortLivedWorker(false), shortLivedWorker(true), shortLivedWorker(true),
    shortLivedWorker(false, 240), shortLivedWorker(true, 240)]);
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

// Under a cap of 3.5 GB of address space (Node with the addon maps some
// 1.8 GB), the addon loads and a short analysis settles: OpenBLAS's buffer
// of 128 MB per thread, which it retries for ever when it cannot get one,
// is taken for the few threads the analysis runs, not for every core. In a
// child with a time limit, so that a hang shows as one.
test('under a 3.5 GB address-space cap the addon loads and a short processAsync settles', () => {
  const script = `
    const { pulsewright, model, clickTrack } = await import(${JSON.stringify(helpers)});
    const outcome = await pulsewright.processAsync(clickTrack(10).samples, model('beat_fold_0.pt'))
      .then((result) => ({ kind: 'resolved', beats: result.beats.length }), (error) => ({ kind: 'rejected', message: error.message }));
    console.log(JSON.stringify(outcome));`;
  const env = { ...process.env };
  delete env.OMP_NUM_THREADS;
  delete env.OPENBLAS_NUM_THREADS;
  const child = spawnSync('prlimit', ['--as=3500000000', process.execPath, '--input-type=module', '-e', script],
    { env, timeout: 60000 });
  assert.equal(child.error, undefined, 'the child ran to its end within 60 s');
  assert.equal(child.status, 0, child.stderr.toString());
  const outcome = JSON.parse(child.stdout.toString().trim().split('\n').at(-1));
  assert.deepEqual(outcome, { kind: 'resolved', beats: 21 });
});
