// Lentamo in several JavaScript environments: the cases every addon passes,
// and the ones of its shared pool. Each runs in a child process of its own
// with a time-out, so a crash or a hang fails the case, not the run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { environmentSuite } from '../../../testing/node/environments.mjs';
import { scratchFolder } from '../../../testing/node/harness.mjs';

// The children inherit a working directory of their own, so that nothing a
// scenario leaves there lands in the repository.
const work = scratchFolder('lentamo-environments');
process.chdir(work);

const scenarioUrl = new URL('./scenario.mjs', import.meta.url).href;
const environmentsUrl = new URL('../../../testing/node/environments.mjs', import.meta.url).href;

environmentSuite(scenarioUrl);

// Runs module text in a child with the scenario, the environment helpers
// and `limit` in scope; returns the JSON object of its last line.
function runChild(body, timeoutMs = 90000) {
  const script = `
    const { runInWorker, within } = await import(${JSON.stringify(environmentsUrl)});
    const scenarioUrl = ${JSON.stringify(scenarioUrl)};
    const scenario = await import(scenarioUrl);
    const limit = 30000;
    ${body}`;
  const child = spawnSync(process.execPath, ['--input-type=module', '-e', script],
    { env: process.env, timeout: timeoutMs, killSignal: 'SIGKILL' });
  const stdout = child.stdout?.toString() ?? '';
  const report = `status ${child.status} signal ${child.signal}\nstdout:\n${stdout}\nstderr:\n${child.stderr}`;
  assert.equal(child.signal, null, report);
  assert.equal(child.status, 0, report);
  const line = stdout.split('\n').filter((l) => l.startsWith('{')).at(-1);
  assert.ok(line, report);
  return JSON.parse(line);
}

// The main thread stretches beats 0-3, a worker does `action` and ends, the
// main thread goes on with beats 4-7 on the same instance.
for (const [action, what] of [['load', 'only loads lentamo.node'], ['use', 'stretches and disposes its own instance']]) {
  test(`a worker that ${what} and ends leaves the main thread's replies per beat unchanged`, () => {
    const { queued, before, after } = runChild(`
      const addon = scenario.load();
      const { replies, closed } = await scenario.open(addon, 1);
      const queued = [];
      const send = async (from, to) => {
        const done = closed(to - 1);
        for (let i = from; i < to; ++i) queued.push(await addon.processRequest(1, scenario.request(1, i)));
        await within(limit, done, 'the closing reply of beat ' + (to - 1));
      };
      const perBeat = (from, to) => Array.from({ length: to - from }, (_, k) =>
        replies.filter((r) => r.type === 'audio-stretch-reply' && r.beatNr === from + k).length);
      await send(0, 4);
      await runInWorker(scenarioUrl, ${JSON.stringify(action)});
      await send(4, 8);
      console.log(JSON.stringify({ queued, before: perBeat(1, 4), after: perBeat(4, 8) }));
      await addon.terminate(1);
      await addon.dispose();`);
    assert.deepEqual(queued, Array(8).fill(true));
    assert.ok(before[0] > 0, `replies per beat before: ${before}`);
    assert.deepEqual(before, Array(3).fill(before[0]));
    assert.deepEqual(after, Array(4).fill(before[0]));
  });
}

test('an environment without a reply callback of its own has its requests refused, not reported done', () => {
  const { worker, mainAfter } = runChild(`
    const { Worker } = await import('node:worker_threads');
    const addon = scenario.load();
    const { closed } = await scenario.open(addon, 1);
    const worker = await new Promise((resolve, reject) => {
      const w = new Worker(\`
        const { parentPort, workerData } = require('node:worker_threads');
        import(workerData.scenarioUrl).then(async (scenario) => {
          const addon = scenario.load();
          const outcome = await addon.processRequest(1, scenario.request(1, 0)).then(
            (value) => ({ resolved: value }), (reason) => ({ rejected: reason }));
          parentPort.postMessage(outcome);
        });\`, { eval: true, execArgv: [], workerData: { scenarioUrl } });
      w.on('message', resolve);
      w.on('error', reject);
    });
    const done = closed(0);
    await addon.processRequest(1, scenario.request(1, 0));
    await within(limit, done, 'the main thread\\'s reply');
    console.log(JSON.stringify({ worker, mainAfter: true }));
    await addon.terminate(1);
    await addon.dispose();`);
  assert.deepEqual(worker, { rejected: 'No reply callback in this environment; call initialize first.' });
  assert.equal(mainAfter, true);
});
