// The event pump: work posted to the message thread from other threads runs
// only inside handleEvents, only on the thread that initialised the addon
// last, and an idle turn waits on the loop's sources instead of spinning.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { lineText, logLines, runChild, tempPath, testingPath } from './corvane.mjs';

const require = createRequire(import.meta.url);
const corvane = require(testingPath);
const { testing } = corvane;

// A turn dispatches what is ready; messages posted in a burst may take a few.
function pumpUntil(done, maxTurns = 1000) {
  for (let turn = 0; turn < maxTurns && !done(); turn += 1) corvane.handleEvents();
}

test('work posted from another thread waits for handleEvents and then runs on the message thread', async () => {
  const before = testing.deliveries().count;
  testing.postFromThread(5);
  await sleep(100);
  assert.equal(testing.deliveries().count, before, 'nothing runs between turns');
  pumpUntil(() => testing.deliveries().count === before + 5);
  assert.deepEqual(testing.deliveries(), { count: before + 5, offMessageThread: 0 });
});

test('a burst larger than the queue\'s wake-up bytes is delivered whole', () => {
  const before = testing.deliveries().count;
  testing.postFromThread(1000);
  pumpUntil(() => testing.deliveries().count === before + 1000);
  assert.equal(testing.deliveries().count, before + 1000);
});

test('a posted message that throws is logged; the messages behind it still run', () => {
  const file = tempPath('events.log');
  const child = runChild(`
    const corvane = require(TESTING);
    corvane.initializeLog(${JSON.stringify(file)}, 3, 1000, false, true);
    corvane.testing.postFromThread(3, true);
    for (let i = 0; i < 100 && corvane.testing.deliveries().count < 3; i += 1) corvane.handleEvents();
    console.log(corvane.testing.deliveries().count);`);
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout.trim(), '3');
  const errors = logLines(file).filter((line) => line.includes('[ERROR]')).map(lineText);
  assert.deepEqual(errors, Array(3).fill('Exception in a posted message: posted work failed'));
});

test('an idle turn returns within the wait and does not spin', () => {
  const turns = 200;
  const cpuBefore = process.cpuUsage();
  const start = process.hrtime.bigint();
  for (let i = 0; i < turns; i += 1) corvane.handleEvents();
  const wallMs = Number(process.hrtime.bigint() - start) / 1e6;
  const cpu = process.cpuUsage(cpuBefore);
  const cpuMs = (cpu.user + cpu.system) / 1000;
  // Bounds far from the ~1 ms of a turn: they catch a pump that sleeps for
  // seconds or one that polls without waiting, not a slow machine.
  assert.ok(wallMs < turns * 20, `${turns} idle turns took ${wallMs} ms`);
  assert.ok(wallMs >= turns * 0.5, `${turns} idle turns took only ${wallMs} ms: no wait`);
  assert.ok(cpuMs < wallMs / 2, `${cpuMs} ms of CPU in ${wallMs} ms`);
});

test('a worker thread that loads the addon takes the message thread over', () => {
  const child = runChild(`
    import { Worker } from 'node:worker_threads';
    const corvane = require(TESTING);
    const { testing } = corvane;
    const pump = (turns) => { for (let i = 0; i < turns; i += 1) corvane.handleEvents(); };

    const worker = new Worker(\`
      const { parentPort } = require('node:worker_threads');
      const corvane = require(\${JSON.stringify(TESTING)});
      parentPort.on('message', (turns) => {
        for (let i = 0; i < turns; i += 1) corvane.handleEvents();
        parentPort.postMessage(corvane.testing.deliveries());
      });
      parentPort.postMessage('ready');\`, { eval: true, execArgv: [] });
    const replies = [];
    worker.on('message', (reply) => replies.push(reply));
    const next = async () => { while (replies.length === 0) await new Promise((r) => setTimeout(r, 10)); return replies.shift(); };
    await next();

    testing.postFromThread(3);
    pump(50);
    const afterMainTurns = testing.deliveries();
    worker.postMessage(50);
    const afterWorkerTurns = await next();
    await worker.terminate();
    testing.postFromThread(1);
    pump(50);
    console.log(JSON.stringify({ afterMainTurns, afterWorkerTurns, afterExit: testing.deliveries() }));`);
  assert.equal(child.status, 0, child.stderr);
  const seen = JSON.parse(child.stdout);
  assert.deepEqual(seen.afterMainTurns, { count: 0, offMessageThread: 0 }, 'the main thread no longer pumps');
  assert.deepEqual(seen.afterWorkerTurns, { count: 3, offMessageThread: 0 }, 'the worker thread does');
  // The thread that initialised last is gone; nothing runs until another
  // environment initialises the addon.
  assert.deepEqual(seen.afterExit, { count: 3, offMessageThread: 0 });
});
