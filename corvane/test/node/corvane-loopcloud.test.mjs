// The Loopcloud methods: the plug-in found in the catalogue by its name
// (the Loopcloud test bundle) or not at all, the volume, and a block run in
// place on the caller's arrays. Without a display the window stays closed;
// the window tests show it.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { test } from 'node:test';
import { testingPath } from './corvane.mjs';
import { bundle, catalogueSource, childJson, dashedId } from './class-plugins.mjs';

const require = createRequire(import.meta.url);
const corvane = require(testingPath);

const playhead = { bpm: 120, timeInSamples: 0, beatPosition: 0 };
const ramp = () => Float32Array.from({ length: 2048 }, (_, i) => (i - 1024) / 2048);

test('argument checks of the volume and the block', () => {
  const object = new corvane.Corvane();
  const block = () => new Float32Array(2048);
  const cases = [
    ['setLoopcloudVolume', [], TypeError, 'Wrong number of arguments, expected 1'],
    ['setLoopcloudVolume', ['0.5'], TypeError, 'Wrong argument type received for argument index 0, expected type Number'],
    ['processLoopcloudAudio', [block(), block()], TypeError, 'Wrong number of arguments, expected 3'],
    ['processLoopcloudAudio', [[0], block(), playhead], TypeError, 'Wrong argument type received for argument index 0, expected type TypedArray'],
    ['processLoopcloudAudio', [block(), {}, playhead], TypeError, 'Wrong argument type received for argument index 1, expected type TypedArray'],
    ['processLoopcloudAudio', [new Float64Array(2048), block(), playhead], Error, 'Expected an Float32Array'],
    ['processLoopcloudAudio', [block(), new Float32Array(2047), playhead], Error, 'Float32Array has wrong size'],
    ['processLoopcloudAudio', [block(), block(), 1], TypeError, 'Wrong argument type received for argument index 2, expected type Object'],
  ];
  for (const [method, args, type, message] of cases) {
    assert.throws(() => object[method](...args), (error) => error.constructor === type && error.message === message,
      `${method} ${message}`);
  }
});

test('a new object silences the block; the volume scales it, unlimited; a refused block is left as it was', () => {
  const object = new corvane.Corvane();
  const left = ramp();
  const right = ramp();
  assert.equal(object.processLoopcloudAudio(left, right, playhead), null);
  assert.ok(left.every((sample) => sample === 0) && right.every((sample) => sample === 0));

  for (const volume of [0.5, 2, -1]) {
    assert.equal(object.setLoopcloudVolume(volume), true);
    const [l, r] = [ramp(), ramp()];
    // The two track properties of processAudio are not needed here.
    object.processLoopcloudAudio(l, r, { bpm: 'fast' });
    const expected = ramp().map((sample) => Math.fround(sample * volume));
    assert.deepEqual([...l], [...expected], `volume ${volume}`);
    assert.deepEqual([...r], [...expected], `volume ${volume}`);
  }

  const untouched = ramp();
  assert.throws(() => object.processLoopcloudAudio(untouched, new Float32Array(1024), playhead), /wrong size/);
  assert.deepEqual([...untouched], [...ramp()]);
});

test('a block at an offset into a larger buffer is processed in place there', () => {
  const object = new corvane.Corvane();
  object.setLoopcloudVolume(0.5);
  const memory = new Float32Array(2048 * 3).fill(1);
  const left = new Float32Array(memory.buffer, 4 * 100, 2048);
  const right = new Float32Array(memory.buffer, 4 * 3000, 2048);
  object.processLoopcloudAudio(left, right, playhead);
  assert.equal(memory[99], 1);
  assert.equal(memory[100], 0.5);
  assert.equal(memory[2147], 0.5);
  assert.equal(memory[2148], 1);
  assert.equal(memory[2999], 1);
  assert.equal(memory[3000], 0.5);
  assert.equal(memory[5047], 0.5);
  assert.equal(memory[5048], 1);
});

test('openLoopcloud loads the catalogue\'s Loopcloud once, or says it is not found', () => {
  const out = childJson(`
    ${catalogueSource([bundle('Loopcloud'), bundle('Mixloom Test Gain')])}
    const object = new corvane.Corvane();
    const first = object.openLoopcloud();
    const again = object.openLoopcloud(1, 'ignored');
    object.setLoopcloudVolume(0.5);
    const left = Float32Array.from({ length: 2048 }, (_, i) => i / 2048);
    const right = left.slice();
    object.processLoopcloudAudio(left, right, { bpm: 120, timeInSamples: 0, beatPosition: 0 });
    const cpu = object.getProcessingPerformance().cpu;
    object.reset();
    const afterReset = object.openLoopcloud();
    corvane.testing.plugins.useCatalogue(scanDir + '/empty', []);
    const missing = new corvane.Corvane().openLoopcloud();
    console.log(JSON.stringify({ first, again, left: [left[0], left[1024], left[2047]], cpu, afterReset, missing }));`);
  assert.deepEqual(Object.keys(out.first), ['errorMessage', 'pluginId']);
  assert.equal(out.first.errorMessage, '');
  assert.match(out.first.pluginId, dashedId);
  assert.deepEqual(out.again, out.first);
  // The test Loopcloud passes its input at its default gain of 1.
  assert.deepEqual(out.left, [0, 0.25, Math.fround(2047 / 2048 / 2)]);
  assert.ok(out.cpu > 0, `cpu ${out.cpu}`);
  assert.equal(out.afterReset.errorMessage, '');
  assert.notEqual(out.afterReset.pluginId, out.first.pluginId);
  assert.deepEqual(out.missing, { errorMessage: 'Loopcloud plugin not found' });
});
