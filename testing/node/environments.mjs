// The environment cases every addon passes: loaded in worker threads and in
// the main thread, a worker that ends or is terminated while the addon works,
// and process.exit() with work pending. Whatever one environment does, the
// others keep working, nothing hangs and nothing crashes.
//
// An addon describes its use in a scenario module that exports
//   load()               the addon, loaded and set up as a host does;
//   use(addon)           one call (or a few) awaited to its end; throws when
//                        the result is wrong;
//   startPending(addon)  starts work that runs for a while (at least some
//                        hundred milliseconds) and returns its promise, which
//                        may settle either way.
// Each case runs in a child process of its own, so that a crash shows as a
// signal and a hang as the child's time-out, never as a hung test run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { Worker, isMainThread, workerData, parentPort } from 'node:worker_threads';

const self = import.meta.url;

// ---- inside a worker thread started by runInWorker ----------------------

async function workerMain({ scenarioUrl, action }) {
  const scenario = await import(scenarioUrl);
  const addon = await scenario.load();
  switch (action) {
    case 'load':
      break;
    case 'use':
      await scenario.use(addon);
      break;
    case 'pending':
      Promise.resolve(scenario.startPending(addon)).catch(() => {});
      // Long enough for the work to be under way on the host's pool.
      await new Promise((resolve) => setTimeout(resolve, 50));
      break;
    case 'pending-exit':
      Promise.resolve(scenario.startPending(addon)).catch(() => {});
      await new Promise((resolve) => setTimeout(resolve, 50));
      parentPort.postMessage('started');
      process.exit(0);
    default:
      throw new Error(`unknown action ${action}`);
  }
  parentPort.postMessage('started');
}

if (!isMainThread && workerData?.mixloomEnvironmentCase) {
  workerMain(workerData).catch((error) => {
    parentPort.postMessage({ failed: String(error?.stack ?? error) });
  });
}

// ---- inside the child process -------------------------------------------

// Starts a worker thread that runs `action` of the scenario; `terminate`
// ends it from outside as soon as it reports that its work is under way.
// Resolves when the worker has gone; rejects when its action failed.
export function runInWorker(scenarioUrl, action, { terminate = false } = {}) {
  return new Promise((resolve, reject) => {
    // The child runs its script through --input-type, which a worker given
    // a file would inherit and refuse.
    const execArgv = process.execArgv.filter((flag) => !flag.startsWith('--input-type'));
    const worker = new Worker(new URL(self), {
      execArgv,
      workerData: { mixloomEnvironmentCase: true, scenarioUrl, action },
    });
    let failure = null;
    let reported = false;
    worker.on('message', (message) => {
      if (message?.failed) {
        failure = new Error(`worker ${action}: ${message.failed}`);
        return;
      }
      reported = true;
      if (terminate) worker.terminate();
    });
    worker.on('error', reject);
    // A promise that never settles holds no handle, so a worker whose call
    // hangs that way just runs out of work and exits: only the report tells
    // it from one whose call finished.
    worker.on('exit', () => {
      if (failure) reject(failure);
      else if (!reported) reject(new Error(`worker ${action}: ended before its action finished`));
      else resolve();
    });
  });
}

// Awaits a promise, failing when it has not settled within ms.
export async function within(ms, promise, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: not settled after ${ms} ms`)), ms);
  });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

// ---- in the test file ----------------------------------------------------

// The body of one case, as module text run in the child; `scenario` and the
// helpers above are in scope, and the child prints "ok" at its end.
const cases = [
  ['a worker that loads, uses and ends leaves the addon working for the main thread, loaded after it', `
    await runInWorker(scenarioUrl, 'use');
    const addon = await scenario.load();
    await within(limit, scenario.use(addon), 'main thread use');`],
  ['a worker that only loads the addon and ends leaves the main thread working', `
    const addon = await scenario.load();
    await within(limit, scenario.use(addon), 'main thread use before');
    await runInWorker(scenarioUrl, 'load');
    await within(limit, scenario.use(addon), 'main thread use after');`],
  ['the main thread, then a worker that uses the addon, then the main thread again', `
    const addon = await scenario.load();
    await within(limit, scenario.use(addon), 'main thread use before');
    await runInWorker(scenarioUrl, 'use');
    await within(limit, scenario.use(addon), 'main thread use after');`],
  ["workers terminated or exiting mid-call leave the main thread's own call to settle", `
    const addon = await scenario.load();
    const pending = Promise.resolve(scenario.startPending(addon)).then(() => 'settled', () => 'settled');
    await runInWorker(scenarioUrl, 'pending', { terminate: true });
    await runInWorker(scenarioUrl, 'pending-exit');
    assert.equal(await within(limit, pending, 'main thread pending call'), 'settled');
    await within(limit, scenario.use(addon), 'main thread use after');`],
  ['the main thread and two workers use the addon at once', `
    const addon = await scenario.load();
    await within(limit, Promise.all([scenario.use(addon), runInWorker(scenarioUrl, 'use'), runInWorker(scenarioUrl, 'use')]),
      'three environments at once');`],
];

function childScript(scenarioUrl, body, limit) {
  return `
    import assert from 'node:assert/strict';
    const { runInWorker, within } = await import(${JSON.stringify(self)});
    const scenarioUrl = ${JSON.stringify(scenarioUrl)};
    const scenario = await import(scenarioUrl);
    const limit = ${limit};
    ${body}
    console.log('ok');`;
}

function runChild(script, timeoutMs) {
  const result = spawnSync(process.execPath, ['--input-type=module', '-e', script], {
    env: process.env,
    timeout: timeoutMs,
    killSignal: 'SIGKILL',
  });
  return {
    status: result.status,
    signal: result.signal,
    stdout: result.stdout?.toString() ?? '',
    stderr: result.stderr?.toString() ?? '',
  };
}

function assertCleanChild(child, what) {
  const report = `${what}\nstatus ${child.status} signal ${child.signal}\nstdout:\n${child.stdout}\nstderr:\n${child.stderr}`;
  assert.equal(child.signal, null, report);
  assert.equal(child.status, 0, report);
  assert.match(child.stdout, /^ok$/m, report);
}

// Registers the environment cases of one addon. `limit` bounds each awaited
// step inside a child, `childLimit` the child as a whole.
export function environmentSuite(scenarioUrl, { limit = 60000, childLimit = 180000 } = {}) {
  for (const [name, body] of cases) {
    test(name, () => {
      assertCleanChild(runChild(childScript(scenarioUrl, body, limit), childLimit), name);
    });
  }

  test('process.exit() with work pending ends the process at once, without a crash', () => {
    const started = Date.now();
    const child = runChild(childScript(scenarioUrl, `
      const addon = await scenario.load();
      Promise.resolve(scenario.startPending(addon)).catch(() => {});
      await new Promise((resolve) => setTimeout(resolve, 50));
      console.log('ok');
      process.exit(0);`, limit), childLimit);
    assertCleanChild(child, 'process.exit() with work pending');
    // Generous: only a process that waits for its work to finish, or hangs
    // in a clean-up, takes anywhere near this long.
    assert.ok(Date.now() - started < limit, `the exit took ${Date.now() - started} ms`);
  });

  test('a process that used the addon in a worker and the main thread ends by itself', () => {
    const child = runChild(childScript(scenarioUrl, `
      const addon = await scenario.load();
      await within(limit, scenario.use(addon), 'main thread use');
      await runInWorker(scenarioUrl, 'use');`, limit), childLimit);
    assertCleanChild(child, 'natural end');
  });
}
