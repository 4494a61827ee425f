// The binding toolkit that every addon stands on, tested on its own: the
// argument guards, the buffer hand-over, the promise-worker base and the
// environment record.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { addonDir, loadAddon } from '../../../testing/node/harness.mjs';

const toolkit = loadAddon('napi_toolkit_test');
const addonPath = path.join(addonDir, 'napi_toolkit_test.node');

const INT32_MAX = 2 ** 31 - 1;

test('a whole number within the rule is read exactly, at both ends', () => {
  for (const [value, min, max] of [[0, 0, 10], [10, 0, 10], [-5, -5, 5], [2 ** 53 - 1, 0, 2 ** 53 - 1],
    [-(2 ** 53 - 1), -(2 ** 53 - 1), 0], [-0, 0, 1]]) {
    assert.equal(toolkit.wholeNumber(value, min, max), value === 0 ? 0 : value, `${value} in ${min}..${max}`);
  }
});

test('every number outside the rule is a RangeError naming the value; other kinds a TypeError', () => {
  const outOfRange = [NaN, Infinity, -Infinity, -1, 0.5, 2 ** 31, 2 ** 32, 2 ** 53, 1e20, -1e20, 2 ** 63, -(2 ** 63)];
  for (const value of outOfRange) {
    assert.throws(() => toolkit.wholeNumber(value, 0, INT32_MAX), (error) => {
      assert.ok(error instanceof RangeError, `${value}: ${error}`);
      assert.equal(error.message, `value must be a whole number from 0 to ${INT32_MAX} (got ${String(value)})`);
      return true;
    });
  }
  const wrongKinds = ['7', '', null, undefined, true, {}, [], 7n, Buffer.from([7]), new ArrayBuffer(8), () => 7];
  for (const value of wrongKinds) {
    assert.throws(() => toolkit.wholeNumber(value, 0, 10), { name: 'TypeError', message: 'value must be a number' },
      String(value));
  }
});

test("an addon's own texts replace the default ones", () => {
  assert.throws(() => toolkit.wholeNumber('x', 0, 10, 'A number was expected'),
    { name: 'TypeError', message: 'A number was expected' });
  assert.throws(() => toolkit.wholeNumber(11, 0, 10, '', 'Too many'), { name: 'RangeError', message: 'Too many' });
  assert.throws(() => toolkit.wholeNumber(NaN, 0, 10, '', 'Bad count'), { name: 'RangeError', message: 'Bad count' });
});

test('numbers are written as JavaScript writes them', () => {
  for (const value of [NaN, Infinity, -Infinity, 0, -1, 0.5, 2 ** 31, 2 ** 32, 2 ** 53, 1e20, 1e21, -1e-7, 1.5e300, 1e-6,
    123456.789]) {
    assert.equal(toolkit.numberText(value), String(value));
  }
});

test('the integer readers take whole numbers of their type only, never a wrapped one', () => {
  assert.equal(toolkit.int32(-(2 ** 31)), -(2 ** 31));
  assert.equal(toolkit.int32(INT32_MAX), INT32_MAX);
  assert.equal(toolkit.uint32(2 ** 32 - 1), 2 ** 32 - 1);
  assert.equal(toolkit.id(2 ** 53 - 1), 2 ** 53 - 1);
  assert.equal(toolkit.id(-(2 ** 53 - 1)), -(2 ** 53 - 1));
  const cases = [
    [toolkit.int32, [NaN, Infinity, 0.5, 2 ** 31, 2 ** 32, -(2 ** 31) - 1, 1e20]],
    [toolkit.uint32, [NaN, -1, 0.5, 2 ** 32, 2 ** 53, -Infinity]],
    [toolkit.id, [NaN, 0.5, 2 ** 53, -(2 ** 53), 1e20, Infinity]],
  ];
  for (const [read, values] of cases) {
    for (const value of values) {
      assert.throws(() => read(value), (error) => error instanceof RangeError && /\(got /.test(error.message),
        `${read.name} ${value}`);
    }
    assert.throws(() => read('1'), { name: 'TypeError' });
    assert.throws(() => read(Buffer.from([1])), { name: 'TypeError' });
  }
});

test('a Float32Array is copied once, and only a Float32Array', () => {
  const source = new Float32Array([1, 2, 3]);
  const copy = toolkit.copyFloats(source);
  source[0] = 9;
  assert.deepEqual([...copy], [1, 2, 3]);
  const view = new Float32Array(new Float32Array([5, 6, 7, 8]).buffer, 4, 2);
  assert.deepEqual([...toolkit.copyFloats(view)], [6, 7]);
  for (const wrong of [new Float64Array(3), new Uint8Array(12), Buffer.alloc(12), new ArrayBuffer(12), [1, 2, 3]]) {
    assert.throws(() => toolkit.copyFloats(wrong), { name: 'TypeError', message: 'Float32Array expected' });
  }
});

test('a tight vector is handed over as it is; one with slack or none at all is copied', () => {
  const tight = toolkit.handOver(1000, 1000);
  assert.equal(tight.external, true);
  assert.equal(tight.sourceEmptied, true);
  assert.equal(tight.array.length, 1000);
  assert.equal(tight.array[999], 999);
  // An eighth of slack is still handed over; more is copied down to size.
  assert.equal(toolkit.handOver(800, 900).external, true);
  const slack = toolkit.handOver(100, 100000);
  assert.equal(slack.external, false);
  assert.equal(slack.array.buffer.byteLength, 400);
  assert.deepEqual([...slack.array.slice(0, 3)], [0, 1, 2]);
  const empty = toolkit.handOver(0, 0);
  assert.equal(empty.array.length, 0);
});

// Whether `promise` has settled by the time the current callbacks and
// their microtasks are done.
async function settledYet(promise) {
  const state = promise.then(() => 'resolved', () => 'rejected');
  return Promise.race([state, new Promise((resolve) => setImmediate(() => resolve('pending')))]);
}

async function untilNoWorkerLives() {
  for (let round = 0; round < 2000 && toolkit.liveWorkers() > 0; round++) {
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  return toolkit.liveWorkers();
}

test('on the pool and on its own thread, work settles its promise, and a failed resolve rejects with its text', async () => {
  for (const runOn of ['pool', 'thread']) {
    assert.equal(await toolkit.settle('resolve', runOn), 'done', runOn);
    await assert.rejects(toolkit.settle('fail', runOn), { message: 'the work failed' }, runOn);
    await assert.rejects(toolkit.settle('fail-other', runOn), { message: 'Unknown error occurred during execution.' },
      runOn);
    await assert.rejects(toolkit.settle('throw-standard', runOn), { message: 'std::bad_alloc' }, runOn);
    await assert.rejects(toolkit.settle('throw-napi', runOn), { message: 'the result could not be made' }, runOn);
    await assert.rejects(toolkit.settle('throw-other', runOn), { message: 'The result could not be built' }, runOn);
  }
  // Each failed resolve reached the addon's log by kind, before it rejected.
  const resolveFailures = ['resolve:standard:std::bad_alloc', 'resolve:napi:the result could not be made',
    'resolve:other:'];
  assert.deepEqual(toolkit.settleFailures(), [...resolveFailures, ...resolveFailures]);
  assert.equal(await untilNoWorkerLives(), 0);
});

test('a rejection that throws is logged and dropped, leaving its promise unsettled', async () => {
  for (const runOn of ['pool', 'thread']) {
    for (const [mode, failures] of [
      ['reject-throws', ['reject:napi:the rejection failed']],
      ['throw-both', ['resolve:standard:the result failed', 'reject:napi:the rejection failed']],
    ]) {
      const promise = toolkit.settle(mode, runOn);
      for (let round = 0; round < 2000 && toolkit.liveWorkers() > 0; round++) {
        await new Promise((resolve) => setTimeout(resolve, 5));
      }
      assert.deepEqual(toolkit.settleFailures(), failures, `${mode} on ${runOn}`);
      assert.equal(await settledYet(promise), 'pending', `${mode} on ${runOn}`);
    }
  }
});

test('a call whose arguments were refused throws, runs no work and frees its worker', async () => {
  for (const runOn of ['pool', 'thread']) {
    assert.throws(() => toolkit.settle('refuse', runOn), { name: 'TypeError', message: 'the arguments were refused' });
    assert.equal(await untilNoWorkerLives(), 0, runOn);
    assert.deepEqual(toolkit.settleFailures(), []);
  }
});

test('an unfilled buffer is handed over as it is, its slack past an eighth cut off in place', () => {
  const page = 4096;
  const cases = [
    // count, reserved, whether the slack goes
    [1000000, 1000000, false], [800000, 900000, false], [800000, 900001, true],
    [100, 100000, true], [5, 5, false],
  ];
  for (const [count, reserved, cut] of cases) {
    const label = `${count} of ${reserved}`;
    const result = toolkit.handOver(count, reserved, true);
    assert.equal(result.external, true, label);
    assert.equal(result.sourceEmptied, true, label);
    assert.equal(result.array.length, count, label);
    assert.equal(result.array.buffer.byteLength, count * 4, label);
    assert.deepEqual([...result.array.slice(0, 3)], [0, 1, 2].slice(0, count), label);
    assert.equal(result.array[count - 1], count - 1, label);
    if (cut) assert.ok(result.heldBytes < count * 4 + page, `${label}: ${result.heldBytes} bytes held`);
    else assert.ok(result.heldBytes >= reserved * 4, `${label}: ${result.heldBytes} bytes held`);
  }
  assert.equal(toolkit.handOver(0, 0, true).array.length, 0);
  assert.equal(toolkit.handOver(0, 1000, true).array.buffer.byteLength, 0);
});

// Runs a script in a child process with the addon's path as argv[1].
function child(script, label, environment = {}) {
  const result = spawnSync(process.execPath, ['--input-type=module', '-e', script, addonPath],
    { encoding: 'utf8', timeout: 60000, env: { ...process.env, ...environment, TOOLKIT_RECORD_LABEL: label } });
  assert.equal(result.signal, null, result.stderr);
  assert.equal(result.status, 0, result.stderr);
  return result;
}

test("each environment's record is finished once: by its worker's end, and at process.exit() for the rest", () => {
  const { stdout, stderr } = child(`
    import { Worker } from 'node:worker_threads';
    import { createRequire } from 'node:module';
    const require = createRequire(import.meta.url);
    const toolkit = require(process.argv[1]);
    const worker = new Worker(\`
      const { parentPort } = require('node:worker_threads');
      const toolkit = require(\${JSON.stringify(process.argv[1])});
      toolkit.settle('resolve').then((text) => parentPort.postMessage([text, toolkit.recordEnded()]));\`,
      { eval: true, execArgv: [] });
    // Listened for at once: a worker that exits before its message is read
    // emits both in one turn.
    const exited = new Promise((resolve) => worker.once('exit', resolve));
    const [text, ended] = await new Promise((resolve) => worker.once('message', resolve));
    await exited;
    console.log(JSON.stringify({ text, ended, afterWorker: toolkit.finishedRecords(), mainEnded: toolkit.recordEnded() }));
    process.exit(0);`, 'exit-case');
  const report = JSON.parse(stdout.trim());
  assert.deepEqual(report, { text: 'done', ended: false, afterWorker: 1, mainEnded: false });
  // The worker's at its end, the main thread's at exit: two, each once.
  assert.equal(stderr.match(/record finished: exit-case/g)?.length, 2, stderr);
});

test('a promise still pending when its worker thread is terminated neither settles nor crashes', () => {
  const { stdout } = child(`
    import { Worker } from 'node:worker_threads';
    import { createRequire } from 'node:module';
    const require = createRequire(import.meta.url);
    const toolkit = require(process.argv[1]);
    for (let round = 0; round < 20; round++) {
      const worker = new Worker(\`
        const toolkit = require(\${JSON.stringify(process.argv[1])});
        for (let i = 0; i < 50; i++) toolkit.settle(i % 2 ? 'resolve' : 'throw-standard').catch(() => {});
        require('node:worker_threads').parentPort.postMessage('queued');\`, { eval: true, execArgv: [] });
      await new Promise((resolve) => worker.once('message', resolve));
      await worker.terminate();
    }
    console.log(await toolkit.settle('resolve'), toolkit.finishedRecords());`, 'terminate-case');
  assert.equal(stdout.trim(), 'done 20');
});

test('work on its own thread leaves the pool free: a held call does not stall the next one', () => {
  // One pool thread: had the held call taken it, the next call would wait
  // out the hold, and the held call would end "never released".
  const { stdout } = child(`
    import { createRequire } from 'node:module';
    const require = createRequire(import.meta.url);
    const toolkit = require(process.argv[1]);
    const held = toolkit.settle('hold', 'thread');
    const next = await toolkit.settle('resolve');
    toolkit.release();
    console.log(next, await held);`, 'pool-case', { UV_THREADPOOL_SIZE: '1' });
  assert.equal(stdout.trim(), 'done done');
});

test("own-thread work that finishes after its worker thread's environment stopped settles nothing and frees itself", () => {
  const { stdout } = child(`
    import { Worker } from 'node:worker_threads';
    import { createRequire } from 'node:module';
    const require = createRequire(import.meta.url);
    const toolkit = require(process.argv[1]);
    for (const how of ['terminate', 'exit']) {
      for (let round = 0; round < 10; round++) {
        const worker = new Worker(\`
          const toolkit = require(\${JSON.stringify(process.argv[1])});
          for (let i = 0; i < 20; i++) {
            toolkit.settle(i % 2 ? 'resolve' : 'fail', i % 3 ? 'thread' : 'pool', i % 4 * 5)
              .catch(() => {});
          }
          require('node:worker_threads').parentPort.postMessage('queued');
          if ('\${how}' === 'exit') process.exit(0);\`, { eval: true, execArgv: [] });
        const exited = new Promise((resolve) => worker.once('exit', resolve));
        await new Promise((resolve) => worker.once('message', resolve));
        if (how === 'terminate') await worker.terminate();
        await exited;
      }
    }
    // Every worker thread's work has ended by now, settled or not.
    for (let round = 0; round < 2000 && toolkit.liveWorkers() > 0; round++) {
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
    console.log(await toolkit.settle('resolve', 'thread'), toolkit.liveWorkers());`, 'own-thread-case');
  assert.equal(stdout.trim(), 'done 0');
});

test('process.exit() with work under way on the pool and on own threads exits cleanly', () => {
  const { stdout, stderr } = child(`
    import { createRequire } from 'node:module';
    const require = createRequire(import.meta.url);
    const toolkit = require(process.argv[1]);
    for (let i = 0; i < 20; i++) toolkit.settle('resolve', i % 2 ? 'thread' : 'pool', 50).catch(() => {});
    console.log(await toolkit.settle('resolve', 'thread'));
    process.exit(0);`, 'at-exit-case');
  assert.equal(stdout.trim(), 'done');
  assert.equal(stderr.match(/record finished: at-exit-case/g)?.length, 1, stderr);
});

test('every addon built registers once and declares the Node-API version the build uses', () => {
  const settings = readFileSync(fileURLToPath(new URL('../CMakeLists.txt', import.meta.url)), 'utf8');
  const version = Number(settings.match(/NAPI_VERSION=(\d+)/)[1]);
  // The product's addons and the test addons built beside their tests.
  const folders = [addonDir, path.join(addonDir, '..', 'corvane-testing')].filter((folder) => existsSync(folder));
  const files = folders.flatMap((folder) => readdirSync(folder).filter((name) => name.endsWith('.node'))
    .map((name) => path.join(folder, name)));
  assert.ok(files.some((file) => path.basename(file) === 'napi_toolkit_test.node'), files.join(', '));
  for (const file of files) {
    const addon = path.basename(file);
    const symbols = execFileSync('nm', ['-D', '--defined-only', file]).toString();
    const entries = symbols.split('\n').filter((line) => /\b(napi_register_module_v\d+|node_api_module_get_api_version_v\d+)$/.test(line));
    assert.deepEqual(entries.map((line) => line.split(' ').pop()).sort(),
      ['napi_register_module_v1', 'node_api_module_get_api_version_v1'], addon);
    // The version function, as the linker left it: it returns a constant.
    const code = execFileSync('objdump', ['-d', '--disassemble=node_api_module_get_api_version_v1', file]).toString();
    const returned = code.match(/mov\s+\$0x([0-9a-f]+),%eax/);
    assert.ok(returned, `${addon}: ${code}`);
    assert.equal(parseInt(returned[1], 16), version, addon);
  }
});
