// Library documents and child processes for the Orchardine tests. Each
// document goes into a fresh temporary folder; the addon reads the one that
// ORCHARDINE_LIBRARY names at the moment it opens the library.
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { addonDir, loadAddon } from '../../../testing/node/harness.mjs';

export const addonPath = path.join(addonDir, 'orchardine.node');
export const loadOrchardine = () => loadAddon('orchardine');

export function song(id, title, extra = {}) {
  return { persistentID: id, title, mediaKind: 2, ...extra };
}

// Writes document into a new folder and points the addon at it; returns the
// folder. The folder is removed when the test process ends.
const folders = [];
process.on('exit', () => folders.forEach((f) => rmSync(f, { recursive: true, force: true })));
export function useLibrary(document) {
  const folder = mkdtempSync(path.join(tmpdir(), 'orchardine-'));
  folders.push(folder);
  const file = path.join(folder, 'library.json');
  writeFileSync(file, JSON.stringify(document));
  process.env.ORCHARDINE_LIBRARY = file;
  return folder;
}

// Runs a module script in a child Node process; resolves with its exit code,
// output, and how long it took.
export function runChild(script, { env = {}, timeoutMs = 20000 } = {}) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const child = spawn(process.execPath, ['--input-type=module', '-e', script], {
      env: { ...process.env, ORCHARDINE_ADDON: addonPath, ...env },
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => { child.kill('SIGKILL'); }, timeoutMs);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr, ms: Date.now() - started });
    });
  });
}

// Asserts that promise rejects with an Error carrying code, name and message.
export async function rejectsWith(assert, promise, code, errorCode, message) {
  await assert.rejects(promise, (e) => {
    assert.ok(e instanceof Error, 'an Error');
    assert.equal(e.code, code);
    assert.equal(e.errorCode, errorCode);
    assert.equal(e.message, message);
    return true;
  });
}
