// The binding toolkit that every addon stands on, tested on its own: the
// argument guards, the buffer hand-over, the settle guard and the
// environment record.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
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

test('the settle guard turns every failure of the completion step into a rejection', async () => {
  assert.equal(await toolkit.settle('resolve'), 'done on the pool');
  await assert.rejects(toolkit.settle('fail'), { message: 'the work failed' });
  await assert.rejects(toolkit.settle('fail-other'), { message: 'unknown work failure' });
  await assert.rejects(toolkit.settle('throw-standard'), { message: 'std::bad_alloc' });
  await assert.rejects(toolkit.settle('throw-napi'), { message: 'the result could not be made' });
  await assert.rejects(toolkit.settle('throw-other'), { message: 'The result could not be built' });
  assert.equal(await toolkit.settleGuarded('resolve'), 1);
  await assert.rejects(toolkit.settleGuarded('standard'), { message: 'a list too long to build' });
  await assert.rejects(toolkit.settleGuarded('napi'), { name: 'TypeError', message: 'a failing Node-API call' });
});

// Runs a script in a child process with the addon's path as argv[1].
function child(script, label) {
  const result = spawnSync(process.execPath, ['--input-type=module', '-e', script, addonPath],
    { encoding: 'utf8', timeout: 60000, env: { ...process.env, TOOLKIT_RECORD_LABEL: label } });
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
    const [text, ended] = await new Promise((resolve) => worker.once('message', resolve));
    await new Promise((resolve) => worker.once('exit', resolve));
    console.log(JSON.stringify({ text, ended, afterWorker: toolkit.finishedRecords(), mainEnded: toolkit.recordEnded() }));
    process.exit(0);`, 'exit-case');
  const report = JSON.parse(stdout.trim());
  assert.deepEqual(report, { text: 'done on the pool', ended: false, afterWorker: 1, mainEnded: false });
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
  assert.equal(stdout.trim(), 'done on the pool 20');
});
