// The circuit breakers as the host meets them: repeated failures open a
// breaker and later calls are refused at once; argument errors never count;
// a second registration brings fresh breakers. Each case runs in a child
// process so that its breakers and log start clean.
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
      [1000, 'LIBRARY_INIT_FAILED', 'Failed to initialize iTunes library']);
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

test('a second registration starts with closed breakers', async () => {
  useLibrary({ testHooks: { failOpen: true } });
  const run = await runChild(`${prelude}
    import { Worker } from 'node:worker_threads';
    for (let i = 0; i < 3; i++) await outcome(lib.preLoadLibrary());
    const refused = await outcome(lib.preLoadLibrary());
    await new Promise((resolve, reject) => {
      const w = new Worker("require(process.env.ORCHARDINE_ADDON)", { eval: true, execArgv: [] });
      w.on('error', reject);
      w.on('exit', resolve);
    });
    const again = await outcome(lib.preLoadLibrary());
    console.log(JSON.stringify({ refused, again }));
  `);
  assert.equal(run.code, 0, run.stderr);
  const { refused, again } = JSON.parse(run.stdout);
  assert.equal(refused.code, 3000);
  assert.deepEqual([again.code, again.message], [1000, 'Failed to initialize iTunes library']);
});
