// Shared by Corvane's Node tests: the two addons, child processes that load
// them, and the log file they write.
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { addonDir, loadAddon, scratchFolder } from '../../../testing/node/harness.mjs';

export const productPath = path.join(addonDir, 'corvane.node');
// The product's module plus its `testing` object; built only for the tests.
export const testingPath = path.resolve(addonDir, '..', 'corvane-testing', 'corvane_testing.node');

export const loadCorvane = () => loadAddon('corvane');

export function tempPath(name) {
  return path.join(scratchFolder('corvane'), name);
}

// Runs an ES module in a fresh Node process; the addon paths are given to it
// as PRODUCT and TESTING.
export function runChild(source, { timeout = 20000 } = {}) {
  const prelude =
    `import { createRequire } from 'node:module';\n` +
    `const require = createRequire(import.meta.url);\n` +
    `const PRODUCT = ${JSON.stringify(productPath)};\n` +
    `const TESTING = ${JSON.stringify(testingPath)};\n`;
  const run = spawnSync(process.execPath, ['--input-type=module', '-e', prelude + source], {
    encoding: 'utf8',
    timeout,
  });
  return { status: run.status, signal: run.signal, stdout: run.stdout, stderr: run.stderr };
}

export function logLines(file) {
  return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter((line) => line !== '') : [];
}

// The text after the four bracketed columns of a logger line.
export function lineText(line) {
  return line.replace(/^(\[[^\]]*\] ){3}\[.*?\] /, '');
}

// Lines below WARN reach the file on the logger's next pass (every 250 ms).
export async function waitForLine(file, predicate, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const found = logLines(file).find(predicate);
    if (found !== undefined || Date.now() > end) return found;
    await sleep(50);
  }
}
