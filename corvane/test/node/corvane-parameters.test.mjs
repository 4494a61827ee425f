// The Corvane class's parameters: the lane's three layouts, setting and
// reading values, and the parameter changes that reach the host's function.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  addon, argumentTypeError, assertRefusals, countError, hooks, pumpUntil, startLog, typeError,
} from './class-core.mjs';
import { runChild } from './corvane.mjs';
import { catalogueSource, childJson, gain } from './class-plugins.mjs';

const log = startLog();
const { Corvane } = addon;
const f32 = Math.fround;
const PLUGIN = '0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0';
// The caller column of the forwarder's own lines.
const FORWARDER = 'NapiCorvane::installParameterChangedForwarder';

test('the three layouts list the lane\'s parameters in their order with their kinds and bounds', () => {
  const corvane = new Corvane();
  const effectBlock = corvane.getEffectBlockParameterLayout(2);
  assert.deepEqual(hooks.laneIndices(corvane), [2]);
  assert.deepEqual(effectBlock, [
    { name: 'effect_block_enabled', parameterId: 'effect_block_enabled', type: 2, min: 0, max: 1, default: 0 },
    { name: 'effect_block_effect0', parameterId: 'effect_block_effect0', type: 0, min: 0, max: 1, default: 0.5 },
    { name: 'effect_block_effect1', parameterId: 'effect_block_effect1', type: 0, min: 0, max: 8, default: 2, center: 2 },
    { name: 'effect_block_dry_wet', parameterId: 'effect_block_dry_wet', type: 0, min: 0, max: 1, default: 0.5 },
    { name: 'effect_block_effect_type', parameterId: 'effect_block_effect_type', type: 3, min: 0, max: 1, default: 0,
      options: ['Reverb', 'Delay'] },
  ]);
  assert.deepEqual(Object.keys(effectBlock[2]), ['name', 'parameterId', 'type', 'min', 'max', 'default', 'center']);
  assert.deepEqual(Object.keys(effectBlock[4]), ['name', 'parameterId', 'type', 'min', 'max', 'default', 'options']);
  assert.ok(!('center' in effectBlock[0]) && !('options' in effectBlock[0]));

  const production = corvane.getProductionEffectsParameterLayout(2);
  assert.deepEqual(production.map((p) => p.parameterId), [
    'production_effects_limiter_enabled', 'production_effects_limiter_attack', 'production_effects_limiter_release',
    'production_effects_limiter_knee', 'production_effects_limiter_lookahead', 'production_effects_limiter_soft_clip',
    'production_effects_limiter_gain', 'production_effects_limiter_ceiling', 'production_effects_limiter_stereo_link',
    'production_effects_limiter_envelope_mode',
  ]);
  // Continuous bounds are the stored 32-bit values, not the decimal ones.
  const byId = Object.fromEntries(production.map((p) => [p.parameterId, p]));
  assert.equal(byId.production_effects_limiter_ceiling.default, f32(-0.2));
  assert.equal(byId.production_effects_limiter_knee.min, f32(0.001));
  assert.deepEqual(production.map((p) => p.type), [2, 0, 0, 0, 0, 0, 0, 0, 0, 2]);
  assert.ok(production.every((p) => !('center' in p) && !('options' in p)));

  assert.deepEqual(corvane.getTransitionEffectsParameterLayout(2), [
    { name: 'transition_effect_delay_time', parameterId: 'transition_effect_delay_time', type: 0, min: 0, max: 8,
      default: 2, center: 2 },
    { name: 'transition_effect_delay_dry_wet', parameterId: 'transition_effect_delay_dry_wet', type: 0, min: 0, max: 1,
      default: 0 },
  ]);
});

test('only continuous and plug-in parameters keep fractions in their layout numbers', () => {
  const fields = { min: -1.5, max: 1.9, default: 0.7, center: 0.6 };
  const layout = hooks.convertLayout([0, 1, 2, 3, 4].map((type) => ({ id: `p${type}`, name: `P${type}`, type, ...fields })));
  const numbers = layout.map(({ min, max, default: d, center }) => [min, max, d, center]);
  const kept = [f32(-1.5), f32(1.9), f32(0.7), f32(0.6)];
  assert.deepEqual(numbers, [kept, [-1, 1, 0, 0], [-1, 1, 0, 0], [-1, 1, 0, 0], kept]);
  assert.deepEqual(layout.map((p) => p.name), ['P0', 'P1', 'P2', 'P3', 'P4']);
  assert.deepEqual(hooks.convertLayout([]), []);
});

test('the layout methods refuse a missing or non-number lane', () => {
  const corvane = new Corvane();
  for (const method of ['getEffectBlockParameterLayout', 'getProductionEffectsParameterLayout',
    'getTransitionEffectsParameterLayout']) {
    assertRefusals(log, corvane, method, 'NapiCorvane::getParameterLayout', [
      [`${method} without a lane`, [], countError(1)],
      [`${method} with a string`, ['0'], argumentTypeError(0, 'Number')],
    ]);
  }
});

test('setParameters applies each well-formed entry and skips the others with the reason', async () => {
  const corvane = new Corvane();
  const entries = [
    { parameterId: 'effect_block_dry_wet', value: 2 },
    { parameterName: 'effect_block_effect0', value: 0.25 },
    { parameterId: 'production_effects_limiter_enabled', value: true },
    { parameterId: 'production_effects_limiter_gain', value: -99 },
    { parameterId: 'track_compressor_amount', value: 0.5, pluginId: null },
    { parameterId: 'transition_effect_delay_dry_wet', value: '0.5' },
    { parameterId: 7, value: 0.5 },
    { parameterId: 'effect_block_effect1', value: 0.5, pluginId: '' },
    { parameterId: 'effect_block_effect1', value: 0.5, pluginId: PLUGIN.toUpperCase() },
    { parameterId: 'transition_effect_delay_time' },
    { value: 3 },
    { parameterId: 'no_such_parameter', value: 1 },
    { parameterId: 'effect_block_effect1', value: 1e300 },
    { parameterId: 'effect_block_enabled', value: 0.3, pluginId: 12 },
  ];
  // The lane is made first, so that only the call's own lines follow.
  corvane.resetProcessing(0);
  await log.settled();
  const mark = log.mark();
  assert.equal(corvane.setParameters(0, entries), null);
  const read = (id) => corvane.getParameterValue(0, '', id);
  assert.deepEqual(
    ['effect_block_dry_wet', 'effect_block_effect0', 'production_effects_limiter_enabled',
      'production_effects_limiter_gain', 'track_compressor_amount', 'transition_effect_delay_dry_wet',
      'effect_block_effect1', 'transition_effect_delay_time', 'effect_block_enabled'].map(read),
    [1, 0.25, 1, -24, 0.5, 0, 8, 2, 0]);
  const errors = log.since(mark).filter((line) => line.level === 'ERROR').map((line) => line.text);
  const rendered = (entry) => addon.testing.valueText(entry);
  assert.deepEqual(errors, [
    `Incorrect types for parameter properties 'parameterId/parameterName' or 'value' in ${rendered(entries[5])}`,
    `Incorrect types for parameter properties 'parameterId/parameterName' or 'value' in ${rendered(entries[6])}`,
    `Invalid pluginId detected:  in ${rendered(entries[7])}`,
    `Invalid pluginId detected: ${PLUGIN.toUpperCase()} in ${rendered(entries[8])}`,
    `Missing parameter property 'value' in ${rendered(entries[9])}`,
    `Missing parameter property 'parameterId' or 'parameterName' in ${rendered(entries[10])}`,
    'Failed to set parameter for no_such_parameter (Lane 0)',
  ]);
  await log.settled();
  const lines = log.since(mark);
  const trace = lines.findIndex((line) => line.level === 'TRACE');
  assert.equal(lines[trace].text, `[setParameters] ${addon.testing.argumentsText(0, entries)}`);
  // An id the addon does not hand out is reported after the arguments.
  const invalid = lines.findIndex((line) => line.text.startsWith('Invalid pluginId detected: '));
  assert.ok(invalid > trace);
  assert.deepEqual([lines[invalid - 1].level, lines[invalid - 1].text], ['INFO', addon.testing.argumentsText(0, entries)]);
});

test('setParameters takes any object of entries, and a plug-in id in canonical form goes to the plug-in group', () => {
  const corvane = new Corvane();
  assert.equal(corvane.setParameters(3, {
    first: { parameterId: 'effect_block_dry_wet', value: 0.75 },
    second: { parameterId: 'effect_block_enabled', value: 1 },
  }), null);
  assert.equal(corvane.getParameterValue(3, '', 'effect_block_dry_wet'), 0.75);
  assert.equal(corvane.getParameterValue(3, '', 'effect_block_enabled'), 1);
  // Not a lane parameter, and no plug-in of that id: the group reports it.
  const mark = log.mark();
  corvane.setParameters(3, [{ parameterId: 'effect_block_dry_wet', value: 0.1, pluginId: PLUGIN }]);
  assert.equal(corvane.getParameterValue(3, '', 'effect_block_dry_wet'), 0.75);
  assert.ok(log.since(mark).some((line) => line.level === 'ERROR' && line.text.includes(PLUGIN)));
  for (const empty of [[], {}]) assert.equal(corvane.setParameters(9, empty), null);
  assert.deepEqual(hooks.laneIndices(corvane), [3, 9]);
});

test('setParameters refuses a non-object entry and then applies none of the call', () => {
  const corvane = new Corvane();
  corvane.getEffectBlockParameterLayout(0);
  const valid = { parameterId: 'effect_block_dry_wet', value: 0.9 };
  assertRefusals(log, corvane, 'setParameters', 'NapiCorvane::setParameters', [
    ['one argument', [0], countError(2)],
    ['lane as a string', ['0', []], argumentTypeError(0, 'Number')],
    ['changes as a string', [0, 'effect_block_dry_wet'], argumentTypeError(1, 'Object')],
    ['changes null', [0, null], argumentTypeError(1, 'Object')],
    ['a number after a valid entry', [0, [valid, 5]], typeError('Parameters should be objects, with 5')],
    ['a string entry', [0, { a: valid, b: 'x' }], typeError('Parameters should be objects, with "x"')],
    ['a null entry', [0, [null, valid]], typeError('Parameters should be objects, with null')],
  ]);
  assert.equal(corvane.getParameterValue(0, '', 'effect_block_dry_wet'), f32(0.5));
});

test('getParameterValue reads each lane parameter as its kind gives it', () => {
  const corvane = new Corvane();
  corvane.setParameters(1, [
    { parameterId: 'effect_block_enabled', value: 0.7 },
    { parameterId: 'production_effects_limiter_envelope_mode', value: 0.49 },
    { parameterId: 'effect_block_effect_type', value: 0.9 },
    { parameterId: 'production_effects_limiter_ceiling', value: -3.3 },
  ]);
  assert.deepEqual([
    corvane.getParameterValue(1, '', 'effect_block_enabled'),
    corvane.getParameterValue(1, '', 'production_effects_limiter_envelope_mode'),
    corvane.getParameterValue(1, '', 'effect_block_effect_type'),
    corvane.getParameterValue(1, '', 'production_effects_limiter_ceiling'),
    corvane.getParameterValue(1, '', 'track_compressor_amount'),
    // The stored default lies under the minimum; the reading is bounded.
    corvane.getParameterValue(1, '', 'production_effects_limiter_knee'),
  ], [1, 0, 0, f32(-3.3), 0, f32(0.001)]);
  const mark = log.mark();
  assert.equal(corvane.getParameterValue(1, '', 'no_such_parameter'), 0);
  assert.deepEqual(log.since(mark).filter((l) => l.level === 'ERROR').map((l) => l.text),
    ['Failed to get parameter value for no_such_parameter (Lane 1)']);
  // A lane first named by a read is created with its defaults.
  assert.equal(corvane.getParameterValue(6, '', 'effect_block_dry_wet'), f32(0.5));
  assert.deepEqual(hooks.laneIndices(corvane), [1, 6]);
});

test('getParameterValue and getPluginParameterValueAsText refuse bad arguments; without a plug-in the text is empty', () => {
  const corvane = new Corvane();
  for (const method of ['getParameterValue', 'getPluginParameterValueAsText']) {
    assertRefusals(log, corvane, method, `NapiCorvane::${method}`, [
      [`${method} with two arguments`, [0, ''], countError(3)],
      [`${method} lane as a string`, ['0', '', 'x'], argumentTypeError(0, 'Number')],
      [`${method} plug-in id as a number`, [0, 5, 'x'], argumentTypeError(1, 'String')],
      [`${method} parameter as null`, [0, '', null], argumentTypeError(2, 'String')],
    ]);
  }
  assert.equal(corvane.getPluginParameterValueAsText(0, '', 'effect_block_dry_wet'), '');
  assert.equal(corvane.getPluginParameterValueAsText(0, PLUGIN, 'gain'), '');
});

test('supplyParameterChangedCallback wants one function', () => {
  const corvane = new Corvane();
  assertRefusals(log, corvane, 'supplyParameterChangedCallback', 'NapiCorvane::supplyParameterChangedCallback', [
    ['no argument', [], countError(1)],
    ['a number', [42], argumentTypeError(0, 'Function')],
    ['an object', [{}], argumentTypeError(0, 'Function')],
  ]);
  assert.equal(corvane.supplyParameterChangedCallback(() => {}), null);
});

test('a plug-in parameter change before any function is supplied is logged and dropped', () => {
  const corvane = new Corvane();
  corvane.resetProcessing(0);
  const mark = log.mark();
  hooks.reportParameterChange(corvane, 0, PLUGIN, { id: 'gain', name: 'Gain', type: 4, value: 0.5 });
  const errors = () => log.since(mark).filter((l) => l.level === 'ERROR');
  assert.ok(pumpUntil(() => errors().length > 0));
  // Through the shared rate-limited logger: a flood of changes writes one line a second.
  assert.deepEqual(errors().map((l) => [l.caller, l.text]),
    [['mixloom::RateLimitedLogger::writeToLog', 'Parameter changed function is no longer valid (1)']]);
});

test('parameter changes reach only the function supplied last, with the value read by the parameter\'s kind', () => {
  const corvane = new Corvane();
  const first = [];
  const last = [];
  corvane.supplyParameterChangedCallback((change) => first.push(change));
  corvane.supplyParameterChangedCallback(function receive(change) {
    last.push({ change, self: this });
  });
  const rows = [
    // [kind, min, max, default, stored, delivered]
    [2, 0, 1, 0, 0.7, 1],
    [2, 0, 1, 1, 0.49, 0],
    [1, 0, 3, 0, 2.9, 2],
    [3, 0.5, 3.7, 1, 5.5, 3],
    [1, -2.5, 3, 0, -7, -2],
    [0, 0, 1, 0.5, 1.5, 1],
    [0, -24, 0, 0, -3.3, f32(-3.3)],
    [4, 0, 1, 0, 0.25, 0.25],
    [4, 0, 1, 0, -0.1, 0],
    [9, 0, 1, 0.375, 0.9, 0.375],
  ];
  rows.forEach(([type, min, max, def, value], i) =>
    hooks.reportParameterChange(corvane, 4, PLUGIN, { id: `p${i}`, name: `Name ${i}`, type, min, max, default: def, value }));
  // Nothing is called from inside the report; the pump delivers, in order.
  assert.equal(last.length, 0);
  assert.ok(pumpUntil(() => last.length === rows.length));
  assert.deepEqual(first, []);
  assert.deepEqual(last.map(({ change }) => change.value), rows.map((row) => row[5]));
  assert.deepEqual(last[0].change, { laneIndex: 4, pluginId: PLUGIN, parameterName: 'Name 0', parameterId: 'p0', value: 1 });
  assert.deepEqual(Object.keys(last[0].change), ['laneIndex', 'pluginId', 'parameterName', 'parameterId', 'value']);
  assert.equal(last[0].self, undefined);

  // The function outlives a reset, and an id given in plain form comes back dashed.
  corvane.reset();
  hooks.reportParameterChange(corvane, 12, PLUGIN.replaceAll('-', ''), { id: 'x', name: 'X', type: 0, value: 0.5 });
  assert.ok(pumpUntil(() => last.length === rows.length + 1));
  assert.deepEqual(last.at(-1).change, { laneIndex: 12, pluginId: PLUGIN, parameterName: 'X', parameterId: 'x', value: 0.5 });
});

test('a function that throws is logged and the next change still arrives; the process lives on', () => {
  const child = runChild(`
    const { Corvane, handleEvents, initializeLog, testing } = require(TESTING);
    const { readFileSync } = await import('node:fs');
    const file = ${JSON.stringify(log.file)} + '.child';
    initializeLog(file, 0, 100000, false, true);
    const corvane = new Corvane();
    const seen = [];
    const throwing = [new Error('boom'), new TypeError('typed'), 42, undefined];
    corvane.supplyParameterChangedCallback((change) => {
      seen.push(change.parameterId);
      if (throwing.length) throw throwing.shift();
    });
    for (const id of ['a', 'b', 'c', 'd', 'e'])
      testing.classCore.reportParameterChange(corvane, 0, '', { id, name: id, type: 0, value: 0.5 });
    for (let i = 0; i < 500 && seen.length < 5; i += 1) handleEvents();
    // Nothing is left pending for this caller either.
    const after = corvane.getParameterValue(0, '', 'effect_block_dry_wet');
    const errors = readFileSync(file, 'utf8').split('\\n').filter((l) => l.includes('[ERROR]') && l.includes('threw'));
    console.log(JSON.stringify({ seen, after, errors: errors.map((l) => l.replace(/^.*\\] /, '')) }));`);
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.signal, null);
  const { seen, after, errors } = JSON.parse(child.stdout);
  assert.deepEqual(seen, ['a', 'b', 'c', 'd', 'e']);
  assert.equal(after, f32(0.5));
  assert.equal(errors.length, 4, errors.join('\n'));
  assert.deepEqual(errors, ['boom', 'typed', '42', 'undefined'].map((text) => `Parameter changed function threw: ${text}`));
});

// The gain test plug-in in a child process reports a parameter moved the way
// its editor moves it.
test('a hosted plug-in\'s own parameter change reaches the function, which may throw without harm', () => {
  const file = `${log.file}.plugin`;
  const out = childJson(`
    ${catalogueSource([gain])}
    const { readFileSync } = await import('node:fs');
    corvane.initializeLog(${JSON.stringify(file)}, 0, 100000, false, true);
    const object = new corvane.Corvane();
    const loaded = object.loadPlugin(1, 'Mixloom Test Gain', 'VST3');
    const id = loaded.pluginId;
    const touch = (value) => corvane.testing.classCore.touchPluginParameter(object, 1, id, 'Gain', value);
    const r = { id, gainId: loaded.parameterLayout.find((p) => p.name === 'Gain').parameterId };
    r.touchedWithout = touch(0.2);
    for (let i = 0; i < 50; i += 1) corvane.handleEvents();
    const first = [];
    const last = [];
    object.supplyParameterChangedCallback((change) => first.push(change));
    object.supplyParameterChangedCallback((change) => {
      last.push(change);
      if (change.value > 0.5) throw new Error('the host failed');
    });
    const pump = (count) => { for (let i = 0; i < 500 && last.length < count; i += 1) corvane.handleEvents(); };
    touch(0.3);
    r.reportedAtOnce = last.length;
    pump(1);
    touch(0.8);
    touch(0.6);
    pump(3);
    r.first = first;
    r.last = last;
    r.value = object.getParameterValue(1, id, 'Gain');
    const left = new Float32Array(2048);
    object.processAudio(1, left, new Float32Array(2048), { trackLoudness: 0, trackUuid: 0 });
    r.errors = readFileSync(${JSON.stringify(file)}, 'utf8').split('\\n')
      .filter((l) => l.includes('[ERROR]') && l.includes('Parameter changed function'))
      .map((l) => l.replace(/^(\\[[^\\]]*\\] ){3}/, ''));
    console.log(JSON.stringify(r));`);
  const { id, gainId } = out;
  assert.equal(out.touchedWithout, true);
  const change = (value) => ({ laneIndex: 1, pluginId: id, parameterName: 'Gain', parameterId: gainId, value: f32(value) });
  assert.deepEqual(out.first, []);
  assert.equal(out.reportedAtOnce, 0);
  assert.deepEqual(out.last, [change(0.3), change(0.8), change(0.6)]);
  assert.equal(out.value, f32(0.6));
  assert.deepEqual(out.errors, [
    '[mixloom::RateLimitedLogger::writeToLog] Parameter changed function is no longer valid (1)',
    `[${FORWARDER}] Parameter changed function threw: the host failed`,
    `[${FORWARDER}] Parameter changed function threw: the host failed`,
  ]);
});

test('the function may remove the plug-in that reported, reset the lanes, or outlive the object', () => {
  const out = childJson(`
    ${catalogueSource([gain])}
    const v8 = await import('node:v8');
    const vm = await import('node:vm');
    v8.setFlagsFromString('--expose-gc');
    const collect = vm.runInNewContext('gc');
    const { classCore } = corvane.testing;
    const pump = (done) => { for (let i = 0; i < 500 && !done(); i += 1) corvane.handleEvents(); };
    const object = new corvane.Corvane();
    const first = object.loadPlugin(0, 'Mixloom Test Gain', 'VST3').pluginId;
    const second = object.loadPlugin(1, 'Mixloom Test Gain', 'VST3').pluginId;
    const r = { seen: [] };
    object.supplyParameterChangedCallback((change) => {
      r.seen.push(change.laneIndex);
      if (change.laneIndex === 0) r.removal = object.removePlugin(0, first);
      if (change.laneIndex === 1) object.reset();
    });
    classCore.touchPluginParameter(object, 0, first, 'Gain', 0.3);
    pump(() => r.seen.length === 1);
    r.afterRemoval = object.getPluginState(0, first).errorMessage;
    classCore.touchPluginParameter(object, 1, second, 'Gain', 0.7);
    pump(() => r.seen.length === 2);
    r.lanesAfterReset = classCore.laneIndices(object);

    // A change still queued when its object has been collected is dropped.
    let calledAfterCollection = false;
    (() => {
      const doomed = new corvane.Corvane();
      const id = doomed.loadPlugin(0, 'Mixloom Test Gain', 'VST3').pluginId;
      doomed.supplyParameterChangedCallback(() => { calledAfterCollection = true; });
      classCore.touchPluginParameter(doomed, 0, id, 'Gain', 0.4);
    })();
    for (let i = 0; i < 3; i += 1) {
      collect();
      await sleep(10);
    }
    for (let i = 0; i < 50; i += 1) corvane.handleEvents();
    r.calledAfterCollection = calledAfterCollection;
    const left = new Float32Array(2048).fill(0.5);
    object.processAudio(0, left, new Float32Array(2048), { trackLoudness: 0, trackUuid: 0 });
    r.level = left[2047];
    console.log(JSON.stringify(r));`);
  assert.deepEqual(out.seen, [0, 1]);
  assert.equal(out.removal.errorMessage, '');
  assert.match(out.afterRemoval, /^No plugin found for plugin id /);
  assert.deepEqual(out.lanesAfterReset, []);
  assert.equal(out.calledAfterCollection, false);
  assert.equal(out.level, 0.5);
});

// Every lane is some megabytes: a lane number is a whole number below the
// lane count, and anything else is refused before any lane is made.
test('lane numbers are whole numbers from 0 to 63; any other makes no lane', () => {
  const corvane = new Corvane();
  const block = [new Float32Array(2048), new Float32Array(2048)];
  const playhead = { bpm: 120, timeInSamples: 0, beatPosition: 0, trackLoudness: -14, trackUuid: 1 };
  const calls = {
    getParameterValue: (lane) => corvane.getParameterValue(lane, '', 'effect_block_dry_wet'),
    getEffectBlockParameterLayout: (lane) => corvane.getEffectBlockParameterLayout(lane),
    resetProcessing: (lane) => corvane.resetProcessing(lane),
    processAudio: (lane) => corvane.processAudio(lane, ...block, playhead),
  };
  for (const [name, call] of Object.entries(calls)) {
    for (const lane of [-1, 64, 0.5, NaN, Infinity, 2 ** 32, 2 ** 53, 1e6, 1e20]) {
      assert.throws(() => call(lane), {
        name: 'RangeError', message: `laneIndex must be a whole number from 0 to 63 (got ${lane})`,
      }, `${name}(${lane})`);
    }
    call(63);
    call(0);
  }
  assert.equal(corvane.getParameterValue(63, '', 'effect_block_dry_wet'), corvane.getParameterValue(0, '', 'effect_block_dry_wet'));
});
