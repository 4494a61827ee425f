// The event pump: work posted to the message thread from other threads runs
// only inside handleEvents, only on the thread of the environment that owns
// the message thread (the first to load the addon, then whichever calls in
// after it ended), and an idle turn waits on the loop's sources instead of
// spinning.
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

// Source text for a child: a worker thread that loads the testing addon and
// answers requests: a number of pump turns (then its deliveries), or
// 'refusals' (what the calls that need the message thread throw there).
const workerSource = `
  const replies = [];
  const worker = new Worker(\`
    const { parentPort } = require('node:worker_threads');
    const corvane = require(\${JSON.stringify(TESTING)});
    const thrown = (call) => { try { call(); return null; } catch (error) { return error.message; } };
    parentPort.on('message', (request) => {
      if (request === 'refusals') {
        const object = new corvane.Corvane();
        parentPort.postMessage([thrown(() => object.hideAllPluginGuis()),
          thrown(() => object.loadPluginAsync(0, 'Mixloom Test Gain', 'VST3'))]);
        return;
      }
      for (let i = 0; i < request; i += 1) corvane.handleEvents();
      parentPort.postMessage(corvane.testing.deliveries());
    });
    parentPort.postMessage('ready');\`, { eval: true, execArgv: [] });
  worker.on('message', (reply) => replies.push(reply));
  const next = async () => { while (replies.length === 0) await new Promise((r) => setTimeout(r, 10)); return replies.shift(); };
  const pump = (turns) => { for (let i = 0; i < turns; i += 1) corvane.handleEvents(); };
  const thrownHere = (call) => { try { call(); return null; } catch (error) { return error.message; } };`;

// The Playback refused below must not open the machine's devices first.
process.env.CORVANE_VIRTUAL_AUDIO_ONLY = '1';

const ownedElsewhere = (call) => `${call} needs the message thread, which another JavaScript environment owns`;

test('a worker thread that loads the addon after the main thread leaves it the message thread, and its end stops nothing', () => {
  const child = runChild(`
    import { Worker } from 'node:worker_threads';
    const corvane = require(TESTING);
    const { testing } = corvane;
    ${workerSource}
    await next();
    testing.postFromThread(3);
    worker.postMessage(50);
    const afterWorkerTurns = await next();
    pump(50);
    const afterMainTurns = testing.deliveries();
    worker.postMessage('refusals');
    const workerRefusals = await next();
    await worker.terminate();
    testing.postFromThread(2);
    pump(50);
    console.log(JSON.stringify({ afterWorkerTurns, afterMainTurns, workerRefusals, afterExit: testing.deliveries(),
      mainWindows: thrownHere(() => new corvane.Corvane().hideAllPluginGuis()) }));`);
  assert.equal(child.status, 0, child.stderr);
  const seen = JSON.parse(child.stdout);
  assert.deepEqual(seen.afterWorkerTurns, { count: 0, offMessageThread: 0 }, 'the later worker does not pump');
  assert.deepEqual(seen.afterMainTurns, { count: 3, offMessageThread: 0 }, 'the main thread does');
  assert.deepEqual(seen.workerRefusals, [ownedElsewhere('hideAllPluginGuis'), ownedElsewhere('loadPluginAsync')]);
  assert.deepEqual(seen.afterExit, { count: 5, offMessageThread: 0 }, 'the main thread pumps on after the worker ended');
  assert.equal(seen.mainWindows, null);
});

test('when the worker thread that loaded first ends, the main thread, loaded after it, takes the message thread over', () => {
  const child = runChild(`
    import { Worker } from 'node:worker_threads';
    let corvane;
    ${workerSource}
    await next();
    corvane = require(TESTING);
    const { testing } = corvane;
    testing.postFromThread(3);
    pump(50);
    const whileWorkerOwns = testing.deliveries();
    const mainRefusals = [
      thrownHere(() => new corvane.Playback(() => {}, () => {}, () => {}, () => {})),
      thrownHere(() => new corvane.Corvane().loadPluginAsync(0, 'Mixloom Test Gain', 'VST3')),
    ];
    await worker.terminate();
    pump(50);
    console.log(JSON.stringify({ whileWorkerOwns, mainRefusals, afterExit: testing.deliveries(),
      mainWindows: thrownHere(() => new corvane.Corvane().hideAllPluginGuis()) }));`);
  assert.equal(child.status, 0, child.stderr);
  const seen = JSON.parse(child.stdout);
  assert.deepEqual(seen.whileWorkerOwns, { count: 0, offMessageThread: 0 }, 'the worker that loaded first owns the pump');
  assert.deepEqual(seen.mainRefusals, [ownedElsewhere('Playback'), ownedElsewhere('loadPluginAsync')]);
  assert.deepEqual(seen.afterExit, { count: 3, offMessageThread: 0 }, 'the main thread pumps once the owner is gone');
  assert.equal(seen.mainWindows, null);
});
