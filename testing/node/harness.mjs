// Shared by the Node test files of every addon: where the built addons and
// the generated fixtures are, and the independent tools we check against.
import { createRequire } from 'node:module';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const require = createRequire(import.meta.url);

export const addonDir = process.env.MIXLOOM_ADDON_DIR ?? path.resolve('build/Release');
export const fixturesDir = process.env.MIXLOOM_FIXTURES ?? path.resolve('build/fixtures');

// A fresh folder named `<prefix>-…` for one test's files. Every such folder
// of a process lies in one folder of that process, removed when the process
// ends, so that test runs leave nothing in the temporary folder.
let scratchRoot;
export function scratchFolder(prefix) {
  if (scratchRoot === undefined) {
    scratchRoot = mkdtempSync(path.join(tmpdir(), 'mixloom-test-'));
    const root = scratchRoot;
    process.on('exit', () => rmSync(root, { recursive: true, force: true }));
  }
  return mkdtempSync(path.join(scratchRoot, `${prefix}-`));
}

export function loadAddon(name) {
  return require(path.join(addonDir, `${name}.node`));
}

export function fixture(name) {
  return path.join(fixturesDir, name);
}

// The file's bytes as a standalone ArrayBuffer (not a view of Node's pool).
export function fixtureArrayBuffer(name) {
  const bytes = readFileSync(fixture(name));
  return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
}

export function ffprobe(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_streams', '-show_format', '-of', 'json', file]);
  return JSON.parse(out.toString());
}

export function openFileDescriptors() {
  return readdirSync('/proc/self/fd').length;
}

// Caps this process's address space at what it maps now plus headroomBytes
// (prlimit on our own pid), so the next large native allocation fails the way
// it does on a machine that does not overcommit. For child processes only.
export function limitAddressSpace(headroomBytes) {
  const mapped = Number(/VmSize:\s+(\d+) kB/.exec(readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
  const limit = String(mapped + headroomBytes);
  execFileSync('prlimit', ['--pid', String(process.pid), `--as=${limit}:${limit}`]);
}

// Runs an ES module script in a child Node process with this process's
// environment; returns its exit status and standard output.
export function runNodeChild(script) {
  const result = spawnSync(process.execPath, ['--input-type=module', '-e', script], { env: process.env });
  return { status: result.status, signal: result.signal, stdout: result.stdout.toString(), stderr: result.stderr.toString() };
}

// In a child process: runs `setup` (module script text that loads an addon
// and builds the arguments), caps the address space at what is mapped then
// plus headroomBytes, and awaits `call` (an expression). Returns the child's
// exit status and signal, its standard error, and the call's outcome:
// {kind: 'resolved'}, or {kind: 'error', message} for an Error thrown or
// rejected (kind is the typeof of anything else).
export function runUnderMemoryCap({ setup, call, headroomBytes = 256 * 1024 * 1024 }) {
  const child = runNodeChild(`
    const { loadAddon, limitAddressSpace } = await import(${JSON.stringify(import.meta.url)});
    ${setup}
    limitAddressSpace(${headroomBytes});
    let outcome;
    try {
      await ${call};
      outcome = { kind: 'resolved' };
    } catch (error) {
      outcome = { kind: error instanceof Error ? 'error' : typeof error, message: error.message };
    }
    console.log(JSON.stringify(outcome));`);
  const last = child.stdout.trim().split('\n').at(-1);
  return { ...child, outcome: child.status === 0 && last ? JSON.parse(last) : undefined };
}
