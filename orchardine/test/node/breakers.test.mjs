// The circuit breakers as the host meets them: repeated failures open a
// breaker and later calls are refused at once; argument errors never count;
// the breakers belong to the process while any environment uses the addon.
// Each case runs in a child process so that its breakers and log start
// clean.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useLibrary, runChild, song } from './library.mjs';

const prelude = `
  import { createRequire } from 'node:module';
  const lib = createRequire(import.meta.url)(process.env.ORCHARDINE_ADDON);
  const outcome = (p) => p.then(() => ({ ok: true }),
    (e) => ({ code: e.code, errorCode: e.errorCode, message: e.message }));
  const timed = async (p) => { const t = Date.now(); const r = await outcome(p); return { ...r, ms: Date.now() - t }; };
`;

test('three failed opens, then a refused fourth', async () => {
  useLibrary({ testHooks: { failOpen: true } });
  const run = await runChild(`${prelude}
    const results = [];
    for (let i = 0; i < 4; i++) results.push(await timed(lib.preLoadLibrary()));
    console.log(JSON.stringify(results));
  `);
  assert.equal(run.code, 0, run.stderr);
  const results = JSON.parse(run.stdout);
  for (const r of results.slice(0, 3)) {
    assert.deepEqual([r.code, r.errorCode, r.message],
      [1000, 'LIBRARY_INIT_FAILED', 'Failed to initialize iTunes library Details: The library refused to open']);
  }
  // Three attempts a second apart the first time; the failed opening sticks.
  assert.ok(results[0].ms >= 1900, `first failure after ${results[0].ms} ms`);
  assert.ok(results[1].ms < 500 && results[2].ms < 500);
  assert.deepEqual([results[3].code, results[3].errorCode, results[3].message], [3000, 'OPERATION_CANCELLED',
    'Circuit breaker is open for PreLoadLibrary Details: Too many recent failures, operation blocked']);
  assert.match(run.stderr, /\] \[WARN\] CircuitBreaker Library transitioning to OPEN after 3 failures\n/);
  assert.equal(run.stderr.match(/AsyncWorker error in PreLoadLibrary: Failed to initialize iTunes library/g).length, 3);
});

test('parameter errors count against their breaker, argument errors do not', async () => {
  useLibrary({ tracks: [song(1, 'Only song')] });
  const run = await runChild(`${prelude}
    const tracks = [];
    for (let i = 0; i < 6; i++) tracks.push(await outcome(lib.getAllTracks(-1)));
    const args = [];
    for (let i = 0; i < 6; i++) args.push(await outcome(lib.searchByQuery(i % 2 ? '' : 42)));
    const search = await lib.searchByQuery('only');
    console.log(JSON.stringify({ tracks, args, found: search.total }));
  `);
  assert.equal(run.code, 0, run.stderr);
  const { tracks, args, found } = JSON.parse(run.stdout);
  for (const r of tracks.slice(0, 5)) assert.equal(r.message, 'Limit cannot be negative Details: Provided limit: -1');
  assert.equal(tracks[5].message,
    'Circuit breaker is open for GetAllTracks Details: Too many recent failures, operation blocked');
  assert.ok(args.every((r) => r.code === 2000));
  assert.equal(found, 1);
  assert.match(run.stderr, /CircuitBreaker Tracks transitioning to OPEN after 5 failures/);
  assert.doesNotMatch(run.stderr, /CircuitBreaker Search/);
});

// Worker threads in the child: each loads the addon as soon as it starts
// and answers every call text it is sent with the call's outcome.
const workers = `
  import { Worker } from 'node:worker_threads';
  import { once } from 'node:events';
  async function startWorker() {
    const worker = new Worker(\`
      const { parentPort } = require('node:worker_threads');
      const lib = require(process.env.ORCHARDINE_ADDON);
      parentPort.on('message', (call) => {
        if (call === 'end') process.exit(0);
        eval(call).then((r) => ({ ok: true, total: r.total }),
          (e) => ({ code: e.code, message: e.message })).then((r) => parentPort.postMessage(r));
      });
      parentPort.postMessage('loaded');\`, { eval: true, execArgv: [] });
    await once(worker, 'message');
    return {
      ask: async (call) => { worker.postMessage(call); return (await once(worker, 'message'))[0]; },
      end: async () => { worker.postMessage('end'); await once(worker, 'exit'); },
    };
  }
  const found = (p) => p.then((r) => ({ ok: true, total: r.total }), (e) => ({ code: e.code, message: e.message }));
`;

test('the breakers are the process\'s: no environment\'s load or end replaces them while another uses them', async () => {
  useLibrary({ tracks: [song(1, 'Only song')] });
  const run = await runChild(`${workers}
    import { createRequire } from 'node:module';
    const first = await startWorker();
    const lib = createRequire(import.meta.url)(process.env.ORCHARDINE_ADDON);
    for (let i = 0; i < 5; i++) await lib.getAllTracks(-1).catch(() => {});
    const steps = { worker: await first.ask('lib.getAllTracks()') };
    await first.end();
    steps.afterEnd = await found(lib.getAllTracks());
    steps.searchAfterEnd = await found(lib.searchByQuery('only'));
    const second = await startWorker();
    steps.secondWorker = await second.ask('lib.searchByQuery("only")');
    steps.afterLoad = await found(lib.getAllTracks());
    await second.end();
    steps.afterSecondEnd = await found(lib.getAllTracks());
    console.log(JSON.stringify(steps));
  `);
  assert.equal(run.code, 0, run.stderr);
  const steps = JSON.parse(run.stdout);
  const refused = { code: 3000,
    message: 'Circuit breaker is open for GetAllTracks Details: Too many recent failures, operation blocked' };
  for (const step of ['worker', 'afterEnd', 'afterLoad', 'afterSecondEnd']) assert.deepEqual(steps[step], refused, step);
  assert.deepEqual(steps.searchAfterEnd, { ok: true, total: 1 });
  assert.deepEqual(steps.secondWorker, { ok: true, total: 1 });
  // Opened once, by the main thread's fifth failure.
  assert.equal(run.stderr.match(/CircuitBreaker Tracks transitioning to OPEN/g).length, 1);
});

test('once the last environment has ended, the next one starts with closed breakers and reads the library afresh', async () => {
  useLibrary({ tracks: [song(1, 'Only song')] });
  const run = await runChild(`${workers}
    import { writeFileSync } from 'node:fs';
    const first = await startWorker();
    for (let i = 0; i < 5; i++) await first.ask('lib.getAllTracks(-1)');
    const steps = { refused: await first.ask('lib.getAllTracks()'), before: await first.ask('lib.countAllTracks()') };
    await first.end();
    writeFileSync(process.env.ORCHARDINE_LIBRARY, JSON.stringify({ tracks: [
      { persistentID: 1, title: 'Only song', mediaKind: 2 }, { persistentID: 2, title: 'New song', mediaKind: 2 }] }));
    const second = await startWorker();
    steps.allowed = await second.ask('lib.getAllTracks()');
    await second.end();
    console.log(JSON.stringify(steps));
  `);
  assert.equal(run.code, 0, run.stderr);
  const steps = JSON.parse(run.stdout);
  assert.equal(steps.refused.code, 3000);
  assert.deepEqual(steps.before, { ok: true, total: 1 });
  assert.deepEqual(steps.allowed, { ok: true, total: 2 });
});
