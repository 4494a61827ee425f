// The multi-effect methods on the test bundle: argument checks, instance
// ids, the parameter conversion, presets (ZIP archives made by Python's
// zipfile), and the audio they change, seen through processAudio.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { lineText, logLines, tempPath } from './corvane.mjs';
import { childJson, dashedId, multiEffectBundle } from './class-plugins.mjs';

// A preset archive with one JSON entry, as bytes.
function presetBytes(name) {
  const file = tempPath('preset.zip');
  execFileSync('/usr/bin/python3', ['-c', `
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as archive:
    archive.writestr('preset.json', json.dumps({'preset': {'name': sys.argv[2]}}))
`, file, name]);
  return [...readFileSync(file)];
}

const setup = (preset) => `
  corvane.setMultiEffect(${JSON.stringify(multiEffectBundle)});
  const object = new corvane.Corvane();
  const preset = new Uint8Array(${JSON.stringify(preset)}).buffer;`;

test('argument checks: one message per method, a TypeError, nothing created', () => {
  const out = childJson(`
    ${setup(presetBytes('A'))}
    const cases = [
      ['loadMultiEffect', [0]],
      ['loadMultiEffect', ['0', preset]],
      ['loadMultiEffect', [0, Buffer.from(new Uint8Array(preset))]],
      ['loadMultiEffect', [0, preset, 5]],
      ['removeMultiEffect', [0]],
      ['removeMultiEffect', [0, 7]],
      ['setMultiEffectParameters', [0, 'id']],
      ['setMultiEffectParameters', [0, 'id', 5]],
      ['setMultiEffectPreset', [0, 'id', 'text']],
      ['setMultiEffectPreset', [0, 'id']],
      ['getMultiEffectInstances', []],
      ['getMultiEffectInstances', [0, 1]],
      ['getMultiEffectInstances', ['0']],
    ];
    console.log(JSON.stringify(cases.map(([method, args]) => [method, thrown(() => object[method](...args))])));`);
  const messages = {
    loadMultiEffect: 'Wrong arguments - expected (laneIndex: number, presetData: Buffer, instanceId?: string)',
    removeMultiEffect: 'Wrong arguments - expected (laneIndex: number, instanceId: string)',
    setMultiEffectParameters: 'Wrong arguments - expected (laneIndex: number, instanceId: string, parameters: Parameters)',
    setMultiEffectPreset: 'Wrong arguments - expected (laneIndex: number, instanceId: string, state: ArrayBuffer)',
    getMultiEffectInstances: 'Wrong arguments - expected (laneIndex: number)',
  };
  for (const [method, error] of out) assert.deepEqual(error, { name: 'TypeError', message: messages[method] }, method);
});

test('instances: new and requested ids, a taken id refused, removal once, the list in id order', () => {
  const out = childJson(`
    ${setup(presetBytes('A'))}
    const fresh = object.loadMultiEffect(0, preset);
    const withNull = object.loadMultiEffect(0, preset, null);
    const requested = object.loadMultiEffect(0, preset, 'ffffffff-0000-0000-0000-000000000001');
    const plainForm = object.loadMultiEffect(0, preset, '00000000000000000000000000000002');
    const taken = object.loadMultiEffect(0, preset, 'ffffffff-0000-0000-0000-000000000001');
    const listed = object.getMultiEffectInstances(0);
    const otherLane = object.getMultiEffectInstances(7);
    const removed = [object.removeMultiEffect(0, fresh), object.removeMultiEffect(0, fresh), object.removeMultiEffect(0, 'nope')];
    const after = object.getMultiEffectInstances(0);
    console.log(JSON.stringify({ fresh, withNull, requested, plainForm, taken, listed, otherLane, removed, after }));`);
  assert.match(out.fresh, dashedId);
  assert.match(out.withNull, dashedId);
  assert.notEqual(out.fresh, out.withNull);
  assert.equal(out.requested, 'ffffffff-0000-0000-0000-000000000001');
  assert.equal(out.plainForm, '00000000-0000-0000-0000-000000000002');
  assert.equal(out.taken, null);
  assert.deepEqual(out.listed, [out.fresh, out.withNull, out.requested, out.plainForm].sort());
  assert.deepEqual(out.otherLane, []);
  assert.deepEqual(out.removed, [true, false, false]);
  assert.deepEqual(out.after, [out.withNull, out.requested, out.plainForm].sort());
});

test('parameters: slot keys as C reads them, bad entries logged and skipped; the audio follows through processAudio', () => {
  const file = tempPath('multieffect.log');
  const out = childJson(`
    ${setup(presetBytes('A'))}
    corvane.initializeLog(${JSON.stringify(file)}, 1, 10000, false, true);
    const id = object.loadMultiEffect(0, preset);
    const playhead = { bpm: 120, timeInSamples: 0, beatPosition: 0, trackLoudness: 0, trackUuid: 0 };
    const signal = () => Float32Array.from({ length: 2048 }, (_, i) => 0.25 * Math.sin(i / 10));
    // The gain of lane 0 against lane 1, which has no multi-effect, after
    // the switch's cross-fade has settled.
    const gain = () => {
      let ratio = 0;
      for (let block = 0; block < 4; block += 1) {
        const left = signal();
        const right = signal();
        const reference = [signal(), signal()];
        object.processAudio(0, left, right, playhead);
        object.processAudio(1, reference[0], reference[1], playhead);
        ratio = left[1000] / reference[0][1000];
      }
      return Math.round(ratio * 1000) / 1000;
    };
    const off = gain();
    const results = [];
    results.push(object.setMultiEffectParameters(0, id, { 8: 1, 0: 0 }));
    const halved = gain();
    results.push(object.setMultiEffectParameters(0, id, [0.5]));
    const threeQuarters = gain();
    results.push(object.setMultiEffectParameters(0, id, { ' +0': 0.2, x: 1 }));
    const fromKeyX = gain();
    results.push(object.setMultiEffectParameters(0, id, { 0: 0.5, 9: 1 }));
    results.push(object.setMultiEffectParameters(0, id, { 2: 'loud' }));
    results.push(object.setMultiEffectParameters(0, id, { '-1': 1, '8.5': 0 }));
    const switchedOff = gain();
    results.push(object.setMultiEffectParameters(0, 'ffffffff-0000-0000-0000-00000000dead', { 0: 1 }));
    console.log(JSON.stringify({ off, halved, threeQuarters, fromKeyX, switchedOff, results }));`);
  assert.equal(out.off, 1);
  assert.equal(out.halved, 0.5);
  assert.equal(out.threeQuarters, 0.75);
  assert.equal(out.fromKeyX, 1, 'the key x reads as slot 0 and comes after " +0"');
  assert.equal(out.switchedOff, 1, 'the key 8.5 reads as slot 8');
  assert.deepEqual(out.results, [true, true, true, true, true, true, false]);
  const errors = logLines(file).filter((line) => line.includes('[ERROR]')).map(lineText);
  assert.deepEqual(errors.filter((text) => /^(Parameter index|Argument should)/.test(text)), [
    'Parameter index out of range: [Object]{ "0": 0.5, "9": 1 }',
    'Argument should be a map of index to parameter value: [Object]{ "2": "loud" }',
    'Parameter index out of range: [Object]{ "-1": 1, "8.5": 0 }',
  ]);
  assert.ok(logLines(file).some((line) => line.includes('[CorvaneModels::fromNapiMultiEffectParameters]')));
});

test('presets: accepted for an instance the lane has, refused otherwise', () => {
  const out = childJson(`
    ${setup(presetBytes('A'))}
    const other = new Uint8Array(${JSON.stringify(presetBytes('B'))}).buffer;
    const id = object.loadMultiEffect(0, preset);
    const accepted = object.setMultiEffectPreset(0, id, other);
    const unknown = object.setMultiEffectPreset(0, 'ffffffff-0000-0000-0000-00000000dead', other);
    const elsewhere = object.setMultiEffectPreset(3, id, other);
    console.log(JSON.stringify({ accepted, unknown, elsewhere }));`);
  assert.deepEqual(out, { accepted: true, unknown: false, elsewhere: false });
});
