// The main-thread monitor reports a blocked loop, and the addon never keeps a
// process alive: a child that loads it, uses it and stops working must exit
// by itself (the runner kills it otherwise, and the kill is what fails).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useLibrary, runChild, song } from './library.mjs';

const load = `
  import { createRequire } from 'node:module';
  const lib = createRequire(import.meta.url)(process.env.ORCHARDINE_ADDON);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
`;

// An idle reference on the same loop: a 10 ms interval of our own that
// records the longest gap between its ticks. Whatever holds the process up
// (another process holding the machine, the scheduler) holds the reference
// up as much, so the monitor is judged against it, not against an idle
// machine. Printed at the end as "reference <ms>".
const reference = `
  let referenceLast = performance.now();
  let referenceLongest = 0;
  const referenceTimer = setInterval(() => {
    const now = performance.now();
    referenceLongest = Math.max(referenceLongest, now - referenceLast);
    referenceLast = now;
  }, 10);
  referenceTimer.unref();
  process.on('beforeExit', () => {
    clearInterval(referenceTimer);
    process.stderr.write('reference ' + Math.round(referenceLongest) + '\\n');
  });
`;

function readRun(run) {
  const blocks = [...run.stderr.matchAll(/\[WARN\] Main thread potentially blocked for (\d+)ms\n/g)].map((m) => +m[1]);
  const longest = Number(/reference (\d+)/.exec(run.stderr)?.[1]);
  assert.ok(Number.isFinite(longest), run.stderr);
  return { blocks, longest };
}

// The two timers tick out of phase: a stall seen by one can look up to one
// interval (10 ms) longer to the other, and on a busy machine the process can
// be held between the two callbacks of one turn of the loop, which one of
// them then counts and the other does not: two intervals and a little.
const phase = 25;

test('a blocked main thread is reported, for as long as an idle reference saw it blocked', async () => {
  const run = await runChild(`${load} ${reference}
    await sleep(60);
    const until = Date.now() + 200;
    while (Date.now() < until) {}
    await sleep(60);
  `);
  assert.equal(run.code, 0, run.stderr);
  const { blocks, longest } = readRun(run);
  assert.ok(blocks.some((ms) => ms >= 200 && ms <= longest + phase), run.stderr);
});

test('a worker thread loading the addon starts no monitor; the main thread does', async () => {
  const run = await runChild(`
    import { Worker } from 'node:worker_threads';
    import { createRequire } from 'node:module';
    const block = (ms) => { const until = Date.now() + ms; while (Date.now() < until) {} };
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    await new Promise((resolve, reject) => new Worker("require(process.env.ORCHARDINE_ADDON)",
      { eval: true, execArgv: [] }).on('exit', resolve).on('error', reject));
    await sleep(60);
    block(200);
    await sleep(60);
    process.stderr.write('main loads\\n');
    createRequire(import.meta.url)(process.env.ORCHARDINE_ADDON);
    await sleep(60);
    block(200);
    await sleep(60);
  `);
  assert.equal(run.code, 0, run.stderr);
  const [before, after] = run.stderr.split('main loads\n');
  assert.doesNotMatch(before, /potentially blocked/);
  assert.match(after, /\[WARN\] Main thread potentially blocked for \d+ms/);
});

test('an idle loop is not reported: nothing the idle reference did not see as well', async () => {
  const run = await runChild(`${load} ${reference} await sleep(300);`);
  assert.equal(run.code, 0, run.stderr);
  const { blocks, longest } = readRun(run);
  // Our own code blocks nothing here; a report stands only for a stall of
  // the whole process that held the reference up too.
  for (const ms of blocks) assert.ok(ms <= longest + phase, `reported ${ms} ms, the reference's longest gap ${longest} ms`);
  if (longest + phase < 51) assert.deepEqual(blocks, []);
});

test('the process exits by itself', async () => {
  useLibrary({ tracks: [song(1, 'A')] });
  const cases = [
    `${load}`,
    `${load} await lib.preLoadLibrary(); await lib.getAllTracks(); await lib.searchByQuery('a');`,
    `${load} await lib.getAllTracks(-1).catch(() => {});`,
    `${load}
      import { Worker } from 'node:worker_threads';
      const code = "require(process.env.ORCHARDINE_ADDON).getAllTracks()";
      await new Promise((resolve) => new Worker(code, { eval: true, execArgv: [] }).on('exit', resolve));`,
  ];
  for (const script of cases) {
    const run = await runChild(script, { timeoutMs: 10000 });
    assert.equal(run.signal, null, `killed after ${run.ms} ms: ${script}`);
    assert.equal(run.code, 0, run.stderr);
    assert.ok(run.ms < 5000, `${run.ms} ms`);
  }
});

test('exiting while a worker still opens the library', async () => {
  useLibrary({ tracks: [song(1, 'A')], testHooks: { openDelayMs: 300 } });
  for (const delay of [0, 20, 150]) {
    const script = `${load} lib.preLoadLibrary(); lib.searchByQuery('a'); setTimeout(() => process.exit(3), ${delay});`;
    const run = await runChild(script, { timeoutMs: 10000 });
    assert.equal(run.signal, null, `signal ${run.signal} after ${run.ms} ms, exit at ${delay} ms`);
    assert.equal(run.code, 3, run.stderr);
  }
  // A worker thread torn down while its calls still run: their timers and
  // promises go with its environment, and the process still ends by itself.
  const run = await runChild(`${load}
    import { Worker } from 'node:worker_threads';
    const code = "const l = require(process.env.ORCHARDINE_ADDON); l.getAllTracks(); l.preLoadLibrary();" +
      "require('node:worker_threads').parentPort.postMessage('started')";
    const worker = new Worker(code, { eval: true, execArgv: [] });
    await new Promise((resolve) => worker.once('message', resolve));
    await worker.terminate();
  `, { timeoutMs: 10000 });
  assert.equal(run.signal, null, `signal ${run.signal} after ${run.ms} ms`);
  assert.equal(run.code, 0, run.stderr);
});
