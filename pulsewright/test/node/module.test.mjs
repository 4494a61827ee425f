import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, readFileSync, symlinkSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { addonDir, scratchFolder } from '../../../testing/node/harness.mjs';
import { pulsewright, model, freshLog } from './pulsewright.mjs';

test('exports in the host order', () => {
  assert.deepEqual(Object.keys(pulsewright), [
    'processAsync', 'processPhrasesAsync', 'enableLogging', 'setLogLocation', 'enableFileLogging', 'enableConsoleLogging', 'forceCleanup',
  ]);
});

test('processAsync argument errors: kind, text, and which leave the handler line', () => {
  const samples = new Float32Array(44100);
  const cases = [
    { args: [samples], error: TypeError, message: 'Expected a string as the second argument', handler: false },
    { args: [samples, 7], error: TypeError, message: 'Expected a string as the second argument', handler: false },
    { args: ['track.mp3', model('beat_fold_0.pt')], error: Error, message: 'Audio file loading is disabled in release mode', handler: true, before: 'Loading audio from file' },
    { args: [new Int16Array(4), 'm0.pt'], error: TypeError, message: 'Expected a string or Float32Array as input', handler: true },
    { args: [[0.1, 0.2], 'm0.pt'], error: TypeError, message: 'Expected a string or Float32Array as input', handler: true },
    { args: [null, 'm0.pt'], error: TypeError, message: 'Expected a string or Float32Array as input', handler: true },
    { args: [samples, 'm0.pt', undefined], error: TypeError, message: 'Expected an integer as the third argument for number of folds', handler: false },
    { args: [samples, 'm0.pt', '3'], error: TypeError, message: 'Expected an integer as the third argument for number of folds', handler: false },
  ];
  for (const c of cases) {
    const log = freshLog();
    let thrown;
    try {
      pulsewright.processAsync(...c.args);
    } catch (error) {
      thrown = error;
    }
    log.stop();
    assert.ok(thrown, c.message);
    assert.equal(thrown.constructor, c.error, c.message);
    assert.equal(thrown.message, c.message);
    assert.ok(log.has('ProcessAsync called'));
    assert.equal(log.has('Error in ProcessAsync:', c.message), c.handler, `${c.message} handler line`);
    if (c.before) assert.ok(log.has(c.before));
  }
  const log = freshLog();
  assert.throws(() => pulsewright.processAsync(samples), TypeError);
  log.stop();
  assert.equal(log.lines().length, 1, 'one argument: nothing but the call is logged');
});

test('the samples are copied and logged; an empty array rejects from the pipeline', async () => {
  const log = freshLog();
  const pending = pulsewright.processAsync(new Float32Array(0), model('beat_fold_0.pt'));
  assert.ok(pending instanceof Promise);
  // The tensor library's own text, without its C++ backtrace.
  await assert.rejects(pending, (error) => error.constructor === Error &&
    error.message === 'torch.cat(): expected a non-empty list of Tensors');
  log.stop();
  assert.ok(log.has('Audio array processed:', '0', 'samples'));
  assert.ok(log.has('Processing audio in chunks. Total samples:', '0', 'Chunk size (samples):', '26460000'));
  assert.ok(log.has('All chunks processed. Total chunks:', '0'));
  assert.ok(log.lines().some((line) => line.includes('Error in async processing:')));
});

test('folds: two arguments mean one fold; a count that is no whole number from 1 up is refused', async () => {
  const samples = new Float32Array(44100 * 3).map((_, i) => Math.sin(i * 0.01) * 0.1);
  for (const folds of [0, -1, 2.9, NaN, Infinity, 2 ** 31, 2 ** 32, 1e20]) {
    assert.throws(() => pulsewright.processAsync(samples, model('const_0.pt'), folds), {
      name: 'RangeError', message: `number of folds must be a whole number from 1 to 2147483647 (got ${folds})`,
    });
  }
  for (const [args, expected] of [[[], 1], [[2], 2]]) {
    const log = freshLog();
    await pulsewright.processAsync(samples, model('const_0.pt'), ...args);
    log.stop();
    assert.ok(log.has('Number of folds:', String(expected)), `folds ${args}`);
    assert.ok(log.has('Starting beat detection with', String(expected), 'folds'));
  }
});

test('rejections name a missing fold file and a template without 0.pt', async () => {
  const samples = new Float32Array(44100 * 3);
  await assert.rejects(pulsewright.processAsync(samples, model('const_0.pt'), 4),
    { message: `Model file not found: ${model('const_3.pt')}` });
  await assert.rejects(pulsewright.processAsync(samples, model('const.pt')),
    { message: `Invalid model path template (expected "0.pt" in the path): ${model('const.pt')}` });
  await assert.rejects(pulsewright.processAsync(samples, model('needs_100_0.pt')),
    (error) => error.message.startsWith('Error loading model: The following operation failed in the TorchScript interpreter.\n') &&
      /\nRuntimeError: shape '\[1, -1, 100, 128\]' is invalid for input of size \d+\n$/.test(error.message) &&
      !/frame #\d/.test(error.message));
});

test('logging switches check their argument and act independently', () => {
  for (const fn of ['enableLogging', 'enableFileLogging', 'enableConsoleLogging']) {
    assert.throws(() => pulsewright[fn](1), { name: 'TypeError', message: 'Boolean argument expected' });
    assert.throws(() => pulsewright[fn](), { name: 'TypeError', message: 'Boolean argument expected' });
  }
  assert.throws(() => pulsewright.setLogLocation(5), { name: 'TypeError', message: 'String argument expected' });
  const log = freshLog();
  pulsewright.enableLogging(false);
  pulsewright.enableLogging(true);
  pulsewright.enableConsoleLogging(false);
  assert.throws(() => pulsewright.processAsync(new Float32Array(1)), TypeError);
  pulsewright.enableLogging(false);
  assert.ok(log.has('ProcessAsync called'), 'enableConsoleLogging(false) leaves the file on');
});

test('setLogLocation creates the folder only while file logging is on', () => {
  const root = scratchFolder('pulsewright-loc');
  pulsewright.enableFileLogging(false);
  const off = path.join(root, 'off', 'log.txt');
  pulsewright.setLogLocation(off);
  assert.equal(existsSync(path.dirname(off)), false);
  pulsewright.enableFileLogging(true);
  const on = path.join(root, 'a', 'b', 'log.txt');
  pulsewright.setLogLocation(on);
  assert.ok(existsSync(on));
  assert.throws(() => pulsewright.processAsync(new Float32Array(1)), TypeError);
  pulsewright.enableFileLogging(false);
  assert.equal(existsSync(off), false);
});

test('forceCleanup pauses and waits for a running analysis', async () => {
  let start = performance.now();
  assert.equal(pulsewright.forceCleanup('ignored'), undefined);
  assert.ok(performance.now() - start >= 99);

  const samples = new Float32Array(44100 * 20).map((_, i) => Math.sin(i * 0.01) * 0.1);
  let settled = false;
  const analysis = pulsewright.processAsync(samples, model('beat_fold_0.pt'), 3).then(() => { settled = true; });
  // Leave a loaded machine time to start the worker, well inside the
  // analysis: three fold clean-ups and the pipeline's own two pause 500 ms.
  await new Promise((resolve) => setTimeout(resolve, 150));
  start = performance.now();
  pulsewright.forceCleanup();
  const blocked = performance.now() - start;
  // Its own pause alone is 100 ms; more means it waited for the analysis.
  assert.ok(blocked >= 200, `forceCleanup returned after ${blocked} ms`);
  await analysis;
  assert.ok(settled);
});

// The log lines a short-lived JavaScript environment or an exiting process
// queued are in the file once it has gone. In child processes with a time
// limit: the checks are of what survives an ending.
test('log lines are all in the file, in order, after a worker thread ends and after process.exit', () => {
  const helpers = JSON.stringify(new URL('./pulsewright.mjs', import.meta.url).href);
  const root = scratchFolder('pulsewright-ends');
  // Each call logs three lines, the last with its sample count, and is then
  // refused for its third argument; 90 lines stay short of the first trim.
  const logNumbered = (stem) => `
    pulsewright.setLogLocation(${JSON.stringify(root)} + '/${stem}.txt');
    pulsewright.enableFileLogging(true);
    for (let n = 1; n <= 30; n++) {
      try { pulsewright.processAsync(new Float32Array(n), model('beat_fold_0.pt'), 'one'); } catch {}
    }`;
  const cases = {
    worker: `
      const { Worker } = await import('node:worker_threads');
      await new Promise((resolve, reject) => {
        const worker = new Worker(${JSON.stringify(`
          import(${helpers}).then(({ pulsewright, model }) => { ${logNumbered('worker')} });`)}, { eval: true });
        worker.on('error', reject);
        worker.on('exit', resolve);
      });
      // Read at once, from the main thread, before anything else is logged.
      const { readFileSync } = await import('node:fs');
      console.log(JSON.stringify(readFileSync(${JSON.stringify(root)} + '/worker.txt', 'utf8')));`,
    exit: `${logNumbered('exit')}
      process.exit(0);`,
  };
  for (const [name, body] of Object.entries(cases)) {
    const script = `const { pulsewright, model } = await import(${helpers});\n${body}`;
    const child = spawnSync(process.execPath, ['--input-type=module', '-e', script], { env: process.env, timeout: 60000 });
    assert.equal(child.status, 0, `${name}: ${child.signal} ${child.stderr}`);
    const text = name === 'worker' ? JSON.parse(child.stdout.toString().trim().split('\n').at(-1))
      : readFileSync(path.join(root, 'exit.txt'), 'utf8');
    const counts = [...text.matchAll(/\] Audio array processed: (\d+) samples $/gm)].map((m) => Number(m[1]));
    assert.deepEqual(counts, Array.from({ length: 30 }, (_, i) => i + 1), name);
  }
});

// The engine lies beside the loader's real file, however the host reached
// it: through a symbolic link with --preserve-symlinks, process.dlopen of a
// link, or a link in another folder. A loader copied away from its engine
// says where it looked.
test('the loader finds its engine through symbolic links, and says where it looked when it cannot', () => {
  const real = path.join(addonDir, 'pulsewright.node');
  const elsewhere = scratchFolder('pulsewright-link');
  const link = path.join(elsewhere, 'pulsewright.node');
  symlinkSync(real, link);
  const probe = 'console.log(typeof pulsewright.processAsync)';
  const runs = [
    ['--preserve-symlinks', `const pulsewright = require(${JSON.stringify(link)}); ${probe}`],
    [null, `const m = { exports: {} }; process.dlopen(m, ${JSON.stringify(link)}); const pulsewright = m.exports; ${probe}`],
    [null, `const pulsewright = require(${JSON.stringify(link)}); ${probe}`],
  ];
  for (const [flag, script] of runs) {
    const child = spawnSync(process.execPath, [...(flag ? [flag] : []), '-e', script], { encoding: 'utf8' });
    assert.equal(child.status, 0, `${flag} ${script}\n${child.stderr}`);
    assert.equal(child.stdout.trim(), 'function');
  }
  const alone = scratchFolder('pulsewright-alone');
  copyFileSync(real, path.join(alone, 'pulsewright.node'));
  const child = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(path.join(alone, 'pulsewright.node'))})`],
    { encoding: 'utf8' });
  assert.notEqual(child.status, 0);
  assert.match(child.stderr, new RegExp(`Pulsewright could not load its engine: .*\\(looked for it at ${
    path.join(alone, 'libpulsewright_engine.so').replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\)`));
});
