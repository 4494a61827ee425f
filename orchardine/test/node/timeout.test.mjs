// A search whose library takes longer to open than the search's 20 s
// time-out: the warning and the rejection come at the time-out, while the
// work runs on to its end (a later call finds the library it opened), and the
// breaker is not told. Meanwhile a worker thread
// loads the addon, queues a call behind the slow one and is terminated: its
// end must not keep the main thread's timed-out call from settling. Slow:
// about 22 s.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useLibrary, runChild, song } from './library.mjs';

test('a time-out rejects when it fires, while the work runs on', async () => {
  useLibrary({ tracks: [song(1, 'Slow song')], testHooks: { openDelayMs: 22000 } });
  const run = await runChild(`
    import { createRequire } from 'node:module';
    import { Worker } from 'node:worker_threads';
    import { once } from 'node:events';
    const lib = createRequire(import.meta.url)(process.env.ORCHARDINE_ADDON);
    const started = Date.now();
    const search = lib.searchByQuery('slow').then(() => ({ ok: true }),
      (e) => ({ code: e.code, errorCode: e.errorCode, message: e.message }));
    const worker = new Worker(\`
      const lib = require(process.env.ORCHARDINE_ADDON);
      lib.countAllTracks();
      require('node:worker_threads').parentPort.postMessage('queued');\`, { eval: true, execArgv: [] });
    await once(worker, 'message');
    const workerGone = once(worker, 'exit');
    worker.terminate();
    const result = await search;
    result.ms = Date.now() - started;
    await workerGone;
    process.stderr.write('rejected\\n');
    // The timed-out work opened the library, and the breaker stayed closed.
    result.after = (await lib.searchByQuery('slow')).total;
    console.log(JSON.stringify(result));
  `, { timeoutMs: 60000 });
  assert.equal(run.code, 0, run.stderr);
  const result = JSON.parse(run.stdout);
  assert.deepEqual([result.code, result.errorCode, result.message],
    [3001, 'OPERATION_TIMEOUT', 'Operation timed out after 20000ms']);
  // Settled at the time-out, not when the 22 s opening ends.
  assert.ok(result.ms >= 19800 && result.ms < 21800, `rejected after ${result.ms} ms`);
  assert.equal(result.after, 1);
  const warning = run.stderr.match(/\[WARN\] AsyncWorker timeout: SearchTracks after (\d+)ms\n/);
  assert.ok(warning, run.stderr);
  // libuv times the timer from its loop's cached clock, a little before the
  // queuing that starts the measured time.
  assert.ok(+warning[1] >= 19800 && +warning[1] < 21500, warning[0]);
  assert.ok(run.stderr.indexOf(warning[0]) < run.stderr.indexOf('rejected\n'));
});
