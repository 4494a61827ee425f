// Shared by the Node tests of the Corvane class's plug-in methods: the VST3
// test bundles, a catalogue of chosen bundles in a scan directory of the
// test's own, the plug-in host program in a child process, and child scripts
// that report one JSON value.
import assert from 'node:assert/strict';
import { execSync } from 'node:child_process';
import { cpSync, existsSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { addonDir } from '../../../testing/node/harness.mjs';
import { startVelarium as startHostProgram } from '../../../testing/node/velarium.mjs';
import { runChild } from './corvane.mjs';

const buildDir = path.resolve(addonDir, '..');
export const pluginDir = path.join(buildDir, 'testing', 'plugins', 'bundles', 'VST3');
export const multiEffectBundle = path.join(buildDir, 'testing', 'multieffect', 'bundles', 'MixloomTestMultiEffect.vst3');
export const velariumPath = process.env.CORVANE_VELARIUM ?? path.join(buildDir, 'velarium', 'velarium');

// The machine's own VST3 folders stay out of every catalogue, in the
// children too.
process.env.CORVANE_VST3_SYSTEM_DIRS = '';

export const bundle = (product) => path.join(pluginDir, `${product}.vst3`);
export const gain = bundle('Mixloom Test Gain');

export const dashedId = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

export function scratchDir() {
  return mkdtempSync(path.join(tmpdir(), 'corvane-plugins-'));
}

// A copy of a test bundle that the test may delete.
export function copiedBundle(product, folder = scratchDir()) {
  const copy = path.join(folder, `${product}.vst3`);
  cpSync(bundle(product), copy, { recursive: true });
  return copy;
}

// Source text for a child: makes a fresh scan directory holding a catalogue
// of these bundles (scanned, or only listed) and makes it the addon's.
export function catalogueSource(bundles, { listOnly = false } = {}) {
  return `
    const { mkdtempSync } = await import('node:fs');
    const scanDir = mkdtempSync(${JSON.stringify(path.join(tmpdir(), 'corvane-catalogue-'))});
    corvane.testing.plugins.useCatalogue(scanDir, ${JSON.stringify(bundles)}, ${listOnly});`;
}

// Source text for a child: helpers that pump the event loop and read a
// promise's state without pumping.
export const childHelpers = `
  const { setTimeout: sleep } = await import('node:timers/promises');
  const pending = Symbol('pending');
  const stateOf = async (promise) => {
    const outcome = await Promise.race([
      promise.then((value) => ({ resolved: value }), (reason) => ({ rejected: reason })),
      sleep(0).then(() => pending),
    ]);
    return outcome;
  };
  // Pumps until the promise settles (or the time is up); returns its outcome
  // and how long it took.
  const pumpUntilSettled = async (promise, timeoutMs = 20000) => {
    const start = Date.now();
    for (;;) {
      const outcome = await stateOf(promise);
      if (outcome !== pending) return { ...outcome, ms: Date.now() - start };
      if (Date.now() - start > timeoutMs) return { timedOut: true, ms: Date.now() - start };
      for (let i = 0; i < 20; i += 1) corvane.handleEvents();
      await sleep(1);
    }
  };
  const thrown = (call) => {
    try {
      call();
    } catch (error) {
      return { name: error.constructor.name, message: error.message };
    }
    return null;
  };`;

// Runs a child that loads the test addon as \`corvane\` and prints one JSON
// value as its last line; fails the test when the child crashed.
export function childJson(source, options = {}) {
  const run = runChild(`const corvane = require(TESTING);\n${childHelpers}\n${source}`, { timeout: 60000, ...options });
  assert.equal(run.signal, null, `child died by ${run.signal}: ${run.stderr}`);
  assert.equal(run.status, 0, run.stderr);
  const lines = run.stdout.trim().split('\n');
  return JSON.parse(lines[lines.length - 1]);
}

// The plug-in host program on a free port, listening when this resolves.
export async function startVelarium(logFile) {
  assert.ok(existsSync(velariumPath), `no plug-in host program at ${velariumPath}`);
  return startHostProgram(velariumPath, { logFile });
}

// A bare X server has not interned the window manager's atoms; the
// framework then sets properties with a zero atom, which the server refuses
// fatally. Interning them first gives the windows a desktop like a user's.
export function seedXAtoms() {
  const atoms =
    'WM_PROTOCOLS WM_TAKE_FOCUS WM_DELETE_WINDOW _NET_WM_PING WM_CHANGE_STATE WM_STATE _NET_WM_USER_TIME ' +
    '_NET_ACTIVE_WINDOW _NET_WM_PID _NET_WM_WINDOW_TYPE _NET_WM_WINDOW_TYPE_NORMAL _NET_WM_WINDOW_TYPE_DIALOG ' +
    '_NET_WM_STATE _NET_WM_STATE_HIDDEN _NET_WM_STATE_ABOVE _NET_WM_STATE_SKIP_TASKBAR _NET_WM_STATE_FULLSCREEN ' +
    '_NET_FRAME_EXTENTS _NET_WM_ALLOWED_ACTIONS _NET_WM_ACTION_RESIZE _NET_WM_ACTION_FULLSCREEN ' +
    '_NET_WM_ACTION_MINIMIZE _NET_WM_ACTION_CLOSE _NET_WM_WINDOW_TYPE_COMBO _NET_REQUEST_FRAME_EXTENTS ' +
    '_NET_WORKAREA _MOTIF_WM_HINTS _NET_WM_ICON _NET_WM_NAME UTF8_STRING XdndAware XdndEnter XdndLeave ' +
    'XdndPosition XdndStatus XdndDrop XdndFinished XdndSelection XdndTypeList XdndActionList XdndActionCopy ' +
    'XdndActionPrivate XdndActionDescription XdndActionMove XdndActionLink XdndActionAsk _XEMBED _XEMBED_INFO ' +
    'CLIPBOARD TARGETS';
  execSync(`for atom in ${atoms}; do xprop -root -f _MIXLOOM_TEST_ATOM 32a -set _MIXLOOM_TEST_ATOM $atom || exit 1; done`);
}
