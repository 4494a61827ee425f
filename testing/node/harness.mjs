// Shared by the Node test files of every addon: where the built addons and
// the generated fixtures are, and the independent tools we check against.
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';

const require = createRequire(import.meta.url);

export const addonDir = process.env.MIXLOOM_ADDON_DIR ?? path.resolve('build/Release');
export const fixturesDir = process.env.MIXLOOM_FIXTURES ?? path.resolve('build/fixtures');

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
