// The promise worker base: results and errors settle the promise; a result
// handler that throws is logged and rejects the promise with its text; work that finishes after its
// environment's clean-up settles nothing, never crashes, and leaves the other
// environments' promises alone.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { test } from 'node:test';
import { lineText, runChild, tempPath, testingPath, waitForLine } from './corvane.mjs';

const require = createRequire(import.meta.url);
const corvane = require(testingPath);
const { testing } = corvane;
const logFile = tempPath('worker.log');
corvane.initializeLog(logFile, 1, 1000, false, true);

test('finished work resolves, failed work rejects with its text', async () => {
  assert.equal(await testing.settleAfter(10, 'resolve'), 'done');
  await assert.rejects(testing.settleAfter(10, 'setError'), { message: 'the work set an error' });
  await assert.rejects(testing.settleAfter(10, 'throwInWork'), { message: 'the work threw' });
});

test('a result handler that throws is logged by kind and rejects its promise with the text', async () => {
  const cases = [
    ['handlerThrowsStd', '[ERROR]', 'C++ exception occured: the handler threw', 'the handler threw'],
    ['handlerThrowsNapi', '[ERROR]', 'Napi error occured: the handler failed in Node-API', 'the handler failed in Node-API'],
    ['handlerThrowsOther', '[FATAL]', 'Unknown exception occured', 'The result could not be built'],
  ];
  for (const [mode, level, text, rejection] of cases) {
    const calls = testing.handlerCalls();
    await assert.rejects(testing.settleAfter(1, mode), { message: rejection }, mode);
    // The result handler, then the error handler that rejected.
    assert.equal(testing.handlerCalls(), calls + 2, mode);
    const line = await waitForLine(logFile, (candidate) => lineText(candidate) === text);
    assert.ok(line, `${mode}: no line "${text}"`);
    assert.ok(line.includes(`${level} [main] [SafeAsyncWorker::OnOK] `), line);
  }
});

// Run in a child process so that a crash at teardown shows as its status.
test('work that finishes after a worker thread\'s environment is gone settles nothing there, and the main thread\'s still settles', () => {
  const file = tempPath('teardown.log');
  const child = runChild(`
    import { Worker } from 'node:worker_threads';
    const corvane = require(TESTING);
    corvane.initializeLog(${JSON.stringify(file)}, 1, 1000, false, true);
    const mainWork = corvane.testing.settleAfter(600, 'resolve');
    for (const [how, mode] of [['exit', 'resolve'], ['exit', 'setError'], ['terminate', 'resolve']]) {
      const worker = new Worker(\`
        const { parentPort } = require('node:worker_threads');
        const corvane = require(\${JSON.stringify(TESTING)});
        corvane.testing.settleAfter(200, '\${mode}').then(
          () => require('node:fs').writeSync(1, 'worker promise resolved\\\\n'),
          () => require('node:fs').writeSync(1, 'worker promise rejected\\\\n'));
        parentPort.postMessage('started');
        if ('\${how}' === 'exit') setTimeout(() => process.exit(0), 20);\`, { eval: true, execArgv: [] });
      const exited = new Promise((resolve) => worker.once('exit', resolve));
      await new Promise((resolve) => worker.once('message', resolve));
      if (how === 'terminate') await worker.terminate();
      await exited;
    }
    await new Promise((resolve) => setTimeout(resolve, 400));
    // Every worker's work has ended by now: only the main thread's handler ran.
    console.log(JSON.stringify({ main: await mainWork, calls: corvane.testing.handlerCalls() }));`);
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  assert.doesNotMatch(child.stdout, /worker promise/);
  const seen = JSON.parse(child.stdout.trim().split('\n').pop());
  assert.deepEqual(seen, { main: 'done', calls: 1 });
});
