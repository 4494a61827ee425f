// corvane.node as the host loads it: its exports, handleEvents, initializeLog
// and what module initialisation and environment clean-up write to the log.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { lineText, loadCorvane, logLines, runChild, tempPath } from './corvane.mjs';

const corvane = loadCorvane();
const functionNames = [
  'setRemotePluginHostPort',
  'setPluginScannerDirectory',
  'startPluginScan',
  'removeDeadMansPedalFile',
  'clearBlackListedPlugins',
  'getPluginList',
  'getPluginListWithoutScanning',
  'getBlackListedPlugins',
  'handleEvents',
  'setMultiEffect',
  'getAudioFileInfo',
  'decodeAudio',
  'decodeFullAudio',
  'decodeFullAudioBuffer',
  'initializeLog',
];
const exportNames = [...functionNames, 'Corvane', 'Playback'];

test('the exports stand in their fixed order: unnamed functions, then the classes', () => {
  assert.deepEqual(Object.keys(corvane), exportNames);
  for (const key of functionNames) {
    assert.equal(typeof corvane[key], 'function', key);
    assert.equal(corvane[key].name, '', key);
  }
  assert.equal(corvane.Playback.name, 'Playback');
  assert.equal(corvane.Corvane.name, 'Corvane');
});

test('handleEvents ignores its arguments and returns null', () => {
  assert.equal(corvane.handleEvents(), null);
  assert.equal(corvane.handleEvents(3, 'abc'), null);
});

test('initializeLog refuses anything but string, number, number, boolean, boolean', () => {
  const file = tempPath('refused.log');
  const cases = [
    [file, 3, 250, false],
    [file, 3, 250, false, true, 1],
    [file, '3', 250, false, true],
    [3, 3, 250, false, true],
    [file, 3, 250, 0, true],
    [file, 3, null, false, true],
    [],
  ];
  for (const args of cases) {
    assert.throws(() => corvane.initializeLog(...args),
      { name: 'TypeError', message: 'String, number, number, boolean, boolean arguments expected' },
      JSON.stringify(args));
  }
});

test('initializeLog refuses a line count that would not fit 32 bits', () => {
  for (const lines of [-1, -0.5, 2 ** 31, 2 ** 32 - 1, -Infinity, Infinity]) {
    assert.throws(() => corvane.initializeLog(tempPath('lines.log'), 3, lines, false, true),
      { name: 'RangeError', message: 'Number of log lines kept must be between 0 and 2147483647' }, String(lines));
  }
});

// Each case configures the process-wide logger, so each runs in a process
// of its own.
test('initializeLog configures the logger and returns true', async (t) => {
  await t.test('INFO with 250 lines kept writes the start-up line and no TRACE argument line', () => {
    const file = tempPath('info.log');
    const child = runChild(`
      const corvane = require(PRODUCT);
      console.log(corvane.initializeLog(${JSON.stringify(file)}, 3, 250, false, true));`);
    assert.equal(child.status, 0, child.stderr);
    assert.equal(child.stdout.trim(), 'true');
    const lines = logLines(file);
    assert.equal(lines.length, 1, lines.join('\n'));
    assert.match(lines[0], /\[INFO \] \[main\] \[mixloom::Logger::Initialize\] processId: \d+, threadId: 0x[0-9a-f]+$/);
  });

  await t.test('TRACE writes the call\'s own arguments first, under InitializeLog', () => {
    const file = tempPath('trace.log');
    const child = runChild(`require(PRODUCT).initializeLog(${JSON.stringify(file)}, 1, 250, false, true);`);
    assert.equal(child.status, 0, child.stderr);
    // The arguments are logged before the logger is configured anew, so the
    // line shows only when logging was already on.
    const again = runChild(`
      const corvane = require(PRODUCT);
      corvane.initializeLog(${JSON.stringify(file)}, 1, 250, false, true);
      corvane.initializeLog(${JSON.stringify(file)}, 1, 250, false, true);`);
    assert.equal(again.status, 0, again.stderr);
    const traced = logLines(file).filter((line) => line.includes('[TRACE]'));
    assert.equal(traced.length, 1);
    assert.equal(lineText(traced[0]), `[InitializeLog] { "${file}", 1, 250, false, true }`);
    // The caller column names the logging function, which belongs to no class.
    assert.match(traced[0], /\[main\] \[void verboseLogNapiArgs\(const Napi::CallbackInfo&, const char\*\)\] /);
  });

  await t.test('console output echoes the lines on standard output, file output off writes no file', () => {
    const file = tempPath('console.log');
    const child = runChild(`require(PRODUCT).initializeLog(${JSON.stringify(file)}, 3, 250, true, false);`);
    assert.equal(child.status, 0, child.stderr);
    assert.match(child.stdout, /\[INFO \] \[main\] \[mixloom::Logger::Initialize\] processId: /);
    assert.deepEqual(logLines(file), []);
  });

  await t.test('a relative path counts from the working directory', () => {
    const dir = path.dirname(tempPath('x'));
    const child = runChild(`
      process.chdir(${JSON.stringify(dir)});
      require(PRODUCT).initializeLog('relative.log', 3, 250, false, true);`);
    assert.equal(child.status, 0, child.stderr);
    assert.equal(logLines(path.join(dir, 'relative.log')).length, 1);
  });
});

test('the first load writes no initialisation lines; a later one in a worker thread does, and each clean-up hook logs', async () => {
  const file = tempPath('init.log');
  const child = runChild(`
    import { Worker } from 'node:worker_threads';
    const corvane = require(PRODUCT);
    corvane.initializeLog(${JSON.stringify(file)}, 2, 1000, false, true);
    const worker = new Worker('require(' + JSON.stringify(PRODUCT) + ')', { eval: true, execArgv: [] });
    await new Promise((resolve) => worker.on('exit', resolve));`);
  assert.equal(child.status, 0, child.stderr);
  const texts = logLines(file).map(lineText);
  assert.deepEqual(texts.slice(1), [
    'Initializing corvane',
    'Threading configured',
    'Exports build',
    'Cleanup hook called - shutting down',
    'Cleanup hook called - shutting down',
  ]);
  const lines = logLines(file);
  // The worker's lines carry its thread id; the main thread's hook runs last.
  assert.doesNotMatch(lines[1], /\[main\]/);
  assert.match(lines[5], /\[DEBUG\] \[main\] /);
});

test('the addon loads in a worker thread of its own and exports the same functions', async () => {
  const { Worker } = await import('node:worker_threads');
  const { productPath } = await import('./corvane.mjs');
  const worker = new Worker(`
    const { parentPort } = require('node:worker_threads');
    const corvane = require(${JSON.stringify(productPath)});
    parentPort.postMessage([Object.keys(corvane), corvane.handleEvents()]);`, { eval: true });
  const [keys, result] = await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  assert.deepEqual(keys, exportNames);
  assert.equal(result, null);
  await new Promise((resolve) => worker.on('exit', resolve));
});

test('logging stays off until initializeLog; an empty path logs to the console alone', () => {
  const child = runChild(`
    const corvane = require(PRODUCT);
    corvane.handleEvents();
    corvane.initializeLog('', 3, 250, true, false);
    corvane.handleEvents('after');`);
  assert.equal(child.status, 0, child.stderr);
  const lines = child.stdout.split('\n').filter((line) => line !== '');
  assert.equal(lines.length, 1, child.stdout);
  assert.match(lines[0], /\[mixloom::Logger::Initialize\] processId: /);
});
