// Quillon in the main thread and in worker threads at once: the contexts
// are shared, and whatever one environment does or however it ends, the
// others' client objects keep working.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { test } from 'node:test';

import { environmentSuite } from '../../../testing/node/environments.mjs';

const scenario = new URL('./environment-scenario.mjs', import.meta.url).href;

environmentSuite(scenario);

// In a child process with a time-out, so that a crash or a hang is a failure.
function child(script) {
  const result = spawnSync(process.execPath, ['--input-type=module', '-e', script], {
    env: process.env, timeout: 120000, killSignal: 'SIGKILL',
  });
  const report = `status ${result.status} signal ${result.signal}\n${result.stdout}\n${result.stderr}`;
  assert.equal(result.signal, null, report);
  assert.equal(result.status, 0, report);
  return JSON.parse(String(result.stdout).trim().split('\n').at(-1));
}

test('a worker that loads Quillon first, listens to its state and ends leaves the main thread\'s objects working', () => {
  const outcome = child(`
    import { Worker } from 'node:worker_threads';
    const scenario = await import(${JSON.stringify(scenario)});
    // The worker loads and signs in first, registers its own state listener,
    // and stays until the main thread has loaded too.
    const worker = new Worker(\`
      const { parentPort } = require('node:worker_threads');
      (async () => {
        const scenario = await import(\${JSON.stringify(${JSON.stringify(scenario)})});
        const client = await scenario.load();
        client.onStateChanged(() => {});
        parentPort.postMessage('loaded');
        parentPort.once('message', () => process.exit(0));
      })();\`, { eval: true, execArgv: [] });
    await new Promise((resolve) => worker.once('message', resolve));
    const client = await scenario.load();
    await scenario.use(client);
    const ended = new Promise((resolve) => worker.once('exit', resolve));
    worker.postMessage('end');
    await ended;
    await scenario.use(client);
    // A change of state after the worker's listener has gone is posted to
    // nobody; the main thread's own listener then hears the current state.
    await client.logout();
    const signedIn = await client.login('test-code');
    const heard = await new Promise((resolve) => client.onStateChanged(resolve));
    client.releaseStateChanged();
    await scenario.use(client);
    console.log(JSON.stringify({ state: signedIn.state, heard, username: await client.getUsername() }));
  `);
  assert.deepEqual(outcome, { state: 2, heard: 2, username: 'mixer' });
});
