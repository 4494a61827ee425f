// setMultiEffect from JavaScript: the path it stores is what lanes created
// afterwards open; other arguments throw. Each case runs in a Node process of
// its own, since the opened bundle belongs to the process.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { addonDir } from '../../../../testing/node/harness.mjs';

const testingAddon = path.resolve(addonDir, '..', 'corvane-testing', 'corvane_multieffect_testing.node');
const bundle = path.join(process.env.MIXLOOM_TEST_MULTIEFFECT_DIR ?? '', 'MixloomTestMultiEffect.vst3');

// Runs `body` with `corvane` loaded and its log at `level` in `log`; gives
// back the exit status, what the body printed as JSON, and the log's lines.
function run(body, level = 1) {
  const log = path.join(mkdtempSync(path.join(tmpdir(), 'multieffect-')), 'corvane.log');
  const source =
    `import { createRequire } from 'node:module';\n` +
    `const require = createRequire(import.meta.url);\n` +
    `const corvane = require(${JSON.stringify(testingAddon)});\n` +
    `corvane.initializeLog(${JSON.stringify(log)}, ${level}, 1000, false, true);\n` +
    `const out = {};\n${body}\n` +
    `console.log(JSON.stringify(out));\n` +
    `setTimeout(() => {}, 400);\n`;
  const child = spawnSync(process.execPath, ['--input-type=module', '-e', source], { encoding: 'utf8', timeout: 20000 });
  const lines = existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter((line) => line !== '') : [];
  let out = null;
  try {
    out = JSON.parse(child.stdout.trim().split('\n').pop());
  } catch {
    out = null;
  }
  return { status: child.status, signal: child.signal, stderr: child.stderr, out, lines };
}

test('the bundle exists where the build puts it', () => {
  assert.ok(existsSync(bundle), bundle);
});

test('a path is stored and opened by the lanes made afterwards', () => {
  const { status, stderr, out, lines } = run(`
    out.before = corvane.testing.openLane().opened;
    out.result = corvane.setMultiEffect(${JSON.stringify(bundle)}, 'ignored', 3);
    out.file = corvane.testing.multiEffectFile();
    out.lane = corvane.testing.openLane();
    out.id = corvane.testing.loadInstance(out.lane.index);
    out.onUnopenedLane = corvane.testing.loadInstance(0);
  `);
  assert.equal(status, 0, stderr);
  assert.equal(out.before, false);
  assert.equal(out.result, null);
  assert.equal(out.file, bundle);
  assert.equal(out.lane.opened, true);
  assert.match(out.id, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
  assert.match(out.onUnopenedLane, /^[0-9a-f-]{36}$/, 'the bundle is shared by every lane');
  assert.ok(lines.some((line) => line.endsWith(`[setMultiEffect] { "${bundle}", "ignored", 3 }`)), lines.join('\n'));
});

test('anything but a string path throws the TypeError and logs it', () => {
  const { status, stderr, out, lines } = run(`
    out.errors = [];
    for (const args of [[42], [], [null], [{ path: 'x' }]]) {
      try { corvane.setMultiEffect(...args); out.errors.push('none'); }
      catch (error) { out.errors.push(error.constructor.name + ': ' + error.message); }
    }
    out.file = corvane.testing.multiEffectFile();
  `);
  assert.equal(status, 0, stderr);
  assert.deepEqual(out.errors, Array(4).fill('TypeError: Wrong arguments - expected (path: String)'));
  assert.equal(out.file, '');
  const errors = lines.filter((line) => line.includes('[ERROR]'));
  assert.equal(errors.length, 4);
  for (const line of errors) {
    assert.ok(
      line.endsWith('[Napi::Value setMultiEffect(const Napi::CallbackInfo &)] Wrong arguments - expected (path: String)'),
      line,
    );
  }
  assert.ok(lines.some((line) => line.includes('[INFO ]') && line.endsWith('{ 42 }')), lines.join('\n'));
});

test('a missing file changes nothing while a lane holds the bundle, and fails afterwards', () => {
  const { status, stderr, out, lines } = run(`
    corvane.setMultiEffect(${JSON.stringify(bundle)});
    out.first = corvane.testing.openLane().opened;
    out.result = corvane.setMultiEffect('/nonexistent/Missing.vst3');
    out.whileHeld = corvane.testing.openLane().opened;
    corvane.testing.closeLanes();
    const lane = corvane.testing.openLane();
    out.afterwards = lane.opened;
    out.instance = corvane.testing.loadInstance(lane.index);
  `);
  assert.equal(status, 0, stderr);
  assert.deepEqual(out, { first: true, result: null, whileHeld: true, afterwards: false, instance: null });
  assert.ok(lines.some((line) => line.endsWith('[MultiEffectModule::open] Failed to open MultiEffects module')), lines.join('\n'));
});
