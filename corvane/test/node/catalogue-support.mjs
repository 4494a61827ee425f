// Shared by the catalogue function tests: a private home per case, copies of
// the VST3 test bundles, child processes that scan (a crash is seen there),
// and the list files read back with xmllint.
import { spawnSync, execFileSync } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { addonDir } from '../../../testing/node/harness.mjs';
import { logLines, productPath } from './corvane.mjs';

export const bundlesDir =
  process.env.MIXLOOM_TEST_PLUGIN_DIR ?? path.resolve(addonDir, '..', 'testing', 'plugins', 'bundles', 'VST3');
export const catalogueTestingPath = path.resolve(addonDir, '..', 'corvane-testing', 'corvane_catalogue_testing.node');

// Each home holds copies of the test bundles (about a hundred megabytes):
// they go when the test process does.
const homes = [];
process.on('exit', () => {
  for (const home of homes) rmSync(home, { recursive: true, force: true });
});

export function makeHome() {
  const home = mkdtempSync(path.join(tmpdir(), 'catalogue-'));
  homes.push(home);
  return home;
}

// The plug-in data directory the addon falls back to under `home`.
export function defaultDataDir(home) {
  return path.join(home, '.config', 'Mixloom', 'Plugins');
}

// Copies the test bundle of that product name into `folder` as `name`.vst3.
export function installBundle(product, folder, name = product) {
  mkdirSync(folder, { recursive: true });
  const copy = path.join(folder, `${name}.vst3`);
  cpSync(path.join(bundlesDir, `${product}.vst3`), copy, { recursive: true });
  return copy;
}

// Runs `body` (module code with `corvane`, `emit(value)` writing one JSON
// line at once, and `out`, emitted last) in a Node process of its own whose
// home is `home`, with the machine's own VST3 folders switched off and the
// log at TRACE in home/corvane.log.
export function runInHome(home, body, { addon = productPath, timeout = 120000 } = {}) {
  const log = path.join(home, 'corvane.log');
  const source = `
    import { createRequire } from 'node:module';
    import { writeSync } from 'node:fs';
    const require = createRequire(import.meta.url);
    const corvane = require(${JSON.stringify(addon)});
    corvane.initializeLog(${JSON.stringify(log)}, 1, 1000000, false, true);
    const emit = (value) => writeSync(1, JSON.stringify(value) + '\\n');
    const out = {};
    ${body}
    emit(out);
    // Lines below WARN reach the file on the logger's next pass.
    await new Promise((resolve) => setTimeout(resolve, 400));`;
  const env = { ...process.env, HOME: home, CORVANE_VST3_SYSTEM_DIRS: '' };
  delete env.XDG_CONFIG_HOME;
  const child = spawnSync(process.execPath, ['--input-type=module', '-e', source], { encoding: 'utf8', timeout, env });
  const emitted = [];
  for (const line of child.stdout.split('\n')) {
    try {
      emitted.push(JSON.parse(line));
    } catch {
      // The framework may print lines of its own.
    }
  }
  const finished = child.status === 0 && emitted.length > 0;
  return {
    status: child.status,
    signal: child.signal,
    stderr: child.stderr,
    emitted,
    out: finished ? emitted.at(-1) : undefined,
    lines: logLines(log),
  };
}

// The logger line's level, thread and text.
export function parseLine(line) {
  const match = /^\[[^\]]*\] \[([A-Z ]{5})\] \[([^\]]*)\] \[.*?\] (.*)$/.exec(line);
  return match ? { level: match[1].trim(), thread: match[2], text: match[3] } : { level: '', thread: '', text: line };
}

export function texts(lines, level) {
  return lines.map(parseLine).filter((line) => level === undefined || line.level === level).map((line) => line.text);
}

// What xmllint prints for an XPath expression on the file.
export function xpath(file, expression) {
  return execFileSync('xmllint', ['--xpath', expression, file], { encoding: 'utf8' }).trim();
}

// xmllint's verdict on the whole file; throws with its message when the file
// is not well-formed.
export function checkWellFormed(file) {
  execFileSync('xmllint', ['--noout', file], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// A list file as the catalogue writes it, with these entries.
export function writeListFile(dataDir, { plugins = [], blacklist = [] }) {
  mkdirSync(dataDir, { recursive: true });
  const plugin = ({ name, file, version = '1.0.0', uniqueId = '1234abcd' }) =>
    `  <PLUGIN name="${name}" format="VST3" category="Fx" manufacturer="Someone" version="${version}" file="${file}"` +
    ` uniqueId="${uniqueId}" isInstrument="0" fileTime="0" infoUpdateTime="0" numInputs="2" numOutputs="2"` +
    ` isShell="0" hasARAExtension="0" uid="0"/>\r\n`;
  const xml =
    '<?xml version="1.0" encoding="UTF-8"?>\r\n\r\n<KNOWNPLUGINS>\r\n' +
    plugins.map(plugin).join('') +
    blacklist.map((id) => `  <BLACKLISTED id="${id}"/>\r\n`).join('') +
    '</KNOWNPLUGINS>\r\n';
  const file = path.join(dataDir, 'pluginlist.xml');
  writeFileSync(file, xml);
  return file;
}

// The lines of a dead-man's-pedal file: UTF-16 little-endian after its
// byte-order mark, CR LF between lines.
export function pedalLines(file) {
  const bytes = readFileSync(file);
  if (bytes[0] !== 0xff || bytes[1] !== 0xfe) throw new Error(`no UTF-16 byte-order mark in ${file}`);
  const text = bytes.subarray(2).toString('utf16le');
  return text === '' ? [] : text.split('\r\n');
}
