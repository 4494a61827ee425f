// Where the stretch handlers' own log files go: beside the log file that
// initializeLog was given, and nowhere without one; never into the working
// directory the host runs in. Each case runs in a child process of its own, so
// the process-wide log settings and the working directory start fresh.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readdirSync, rmSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const stretchUrl = new URL('./stretch.mjs', import.meta.url).href;

// Runs a short track through both engines in a child whose working directory
// is `cwd`, after `setup` (module text run first); fails on any other outcome.
function runTracksIn(cwd, setup) {
  const script = `
    const { addon, sine, runTrack } = await import(${JSON.stringify(stretchUrl)});
    ${setup}
    addon.setSleepDurations(0, 0);
    const source = sine(440, 1);
    await runTrack({ id: 1, engine: 'rubberband', source, beatFrames: 22050 });
    await runTrack({ id: 2, engine: 'kit', source, beatFrames: 22050 });
    await addon.dispose();
    console.log('ran');`;
  const child = spawnSync(process.execPath, ['--input-type=module', '-e', script],
    { cwd, env: process.env, timeout: 90000, killSignal: 'SIGKILL' });
  const report = `status ${child.status} signal ${child.signal}\nstdout:\n${child.stdout}\nstderr:\n${child.stderr}`;
  assert.equal(child.status, 0, report);
  assert.match(child.stdout.toString(), /^ran$/m, report);
}

function withFolders(body) {
  const root = mkdtempSync(path.join(os.tmpdir(), 'lentamo-log-files-'));
  try {
    const cwd = path.join(root, 'cwd');
    const logs = path.join(root, 'logs');
    mkdirSync(cwd);
    body({ cwd, logs });
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

// What each log setting leaves in the working directory (cwd) and in the log
// folder (logs), which exists beforehand.
const cases = [
  { name: 'without initializeLog the handlers leave nothing anywhere', log: null, cwd: [], logs: [] },
  { name: 'with file output off the handlers leave nothing anywhere', log: 'logs', fileOutput: false, cwd: [],
    logs: [] },
  { name: 'with a log file the handlers\' log lies beside it', log: 'logs', fileOutput: true, cwd: [],
    logs: ['elastique.log'] },
  { name: 'a relative log path counts from the working directory', log: 'relative', fileOutput: true,
    cwd: ['logs'], cwdLogs: ['elastique.log'], logs: [] },
];

for (const c of cases) {
  test(c.name, () => {
    withFolders(({ cwd, logs }) => {
      mkdirSync(logs);
      let setup = '';
      if (c.log === 'relative') mkdirSync(path.join(cwd, 'logs'));
      if (c.log) {
        const file = c.log === 'relative' ? 'logs/addon.log' : path.join(logs, 'addon.log');
        setup = `addon.initializeLog(${JSON.stringify(file)}, 1, 100, false, ${c.fileOutput});`;
      }
      runTracksIn(cwd, setup);
      assert.deepEqual(readdirSync(cwd), c.cwd);
      assert.deepEqual(readdirSync(logs), c.logs);
      if (c.cwdLogs) assert.deepEqual(readdirSync(path.join(cwd, 'logs')), c.cwdLogs);
      // Nothing is written to the handlers' log: it stays empty.
      for (const name of c.logs) assert.equal(statSync(path.join(logs, name)).size, 0);
    });
  });
}
