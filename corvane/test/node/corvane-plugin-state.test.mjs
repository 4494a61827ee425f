// The Corvane class's methods on one hosted plug-in: removal, the processing
// switch, and its state as text.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { runUnderMemoryCap } from '../../../testing/node/harness.mjs';
import { addon, argumentTypeError, assertRefusals, countError, hooks, startLog, typeError } from './class-core.mjs';
import { catalogueSource, childJson, dashedId, gain } from './class-plugins.mjs';

const log = startLog();
const { Corvane } = addon;
const ID = '0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0';
const notFound = (id = ID) => ({ errorMessage: `No plugin found for plugin id ${id}` });

test('the four methods refuse wrong counts and types', () => {
  const corvane = new Corvane();
  const refusals = {
    removePlugin: [
      ['one argument', [0], countError(2)],
      ['lane as a string', ['0', ID], argumentTypeError(0, 'Number')],
      ['id as a number', [0, 5], argumentTypeError(1, 'String')],
    ],
    enablePluginProcessing: [
      ['two arguments', [0, ID], countError(3)],
      ['flag as the number 1', [0, ID, 1], argumentTypeError(2, 'Boolean')],
      ['id as null', [0, null, true], argumentTypeError(1, 'String')],
    ],
    getPluginState: [
      ['no arguments', [], countError(2)],
      ['id as an object', [0, {}], argumentTypeError(1, 'String')],
    ],
    setPluginState: [
      ['two arguments', [0, ID], countError(3)],
      ['state as a buffer', [0, ID, Buffer.from('4.AAAAAA')], argumentTypeError(2, 'String')],
      ['lane as a boolean', [true, ID, '0.'], argumentTypeError(0, 'Number')],
    ],
  };
  for (const [method, rows] of Object.entries(refusals)) assertRefusals(log, corvane, method, `NapiCorvane::${method}`, rows);
});

test('an id no plug-in of the lane has gives the group\'s error, and the lane is made', () => {
  const corvane = new Corvane();
  assert.deepEqual(corvane.removePlugin(11, ID), notFound());
  assert.deepEqual(hooks.laneIndices(corvane), [11]);
  // The plain 32-digit form names the same id; results carry the dashed one.
  const plain = ID.replaceAll('-', '');
  assert.deepEqual(corvane.enablePluginProcessing(11, plain, true), notFound());
  assert.deepEqual(corvane.getPluginState(12, plain), notFound());
  assert.deepEqual(corvane.setPluginState(13, ID, '0.'), notFound());
  assert.deepEqual(hooks.laneIndices(corvane), [11, 12, 13]);
  // Any other text still reads as some id, which the group does not hold.
  const other = corvane.removePlugin(11, 'not an id');
  assert.deepEqual(Object.keys(other), ['errorMessage']);
  assert.match(other.errorMessage, /^No plugin found for plugin id [0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
});

test('setPluginState refuses a state text whose declared size its characters cannot hold', async () => {
  const corvane = new Corvane();
  const refused = typeError(`Failed open preset state for ${ID}`);
  const rows = [
    ['no "."', 'AAAAAAAA'],
    ['no count before "."', '.AAAA'],
    ['a negative count', '-1.AAAA'],
    ['a signed count', '+1.AAAA'],
    ['a blank before the count', ' 1.AAAA'],
    ['a count with an exponent', '1e3.AAAA'],
    ['a count beyond 32 bits', '4294967296.AAAAAAAAAAAAAAAA'],
    ['an absurd count', '99999999999999999999.AA'],
    ['4 bytes in 5 characters', '4.AAAAA'],
    ['1 byte in no characters', '1.'],
  ];
  assertRefusals(log, corvane, 'setPluginState', 'NapiCorvane::setPluginState',
    rows.map(([label, text]) => [label, [0, ID, text], refused]));
  assert.deepEqual(hooks.laneIndices(corvane), []);
  // Exactly enough characters, and more than enough, pass to the group.
  for (const text of ['4.AAAAAA', '1.AA', '2.AAA', '3.AAAA', '0.', '007.AAAAAAAAAAAA', '1.AAAAAAAA'])
    assert.deepEqual(corvane.setPluginState(0, ID, text), notFound(), text);

  // The text is logged before it is judged, and no TRACE argument line is written.
  await log.settled();
  const mark = log.mark();
  assert.throws(() => corvane.setPluginState(0, ID, '-5.x'), refused);
  await log.settled();
  // Only the call's own lines: an earlier test's object may be collected meanwhile.
  const lines = log.since(mark).filter((line) => /setPluginState|infoLogNapiArgs/.test(line.caller));
  assert.deepEqual(lines.map((line) => [line.level, line.caller, line.text]), [
    ['INFO', 'NapiCorvane::setPluginState', ''],
    ['DEBUG', 'NapiCorvane::setPluginState', 'State: -5.x'],
    ['INFO', 'void infoLogNapiArgs(const Napi::CallbackInfo&)', addon.testing.argumentsText(0, ID, '-5.x')],
    ['ERROR', 'NapiCorvane::setPluginState', `Failed open preset state for ${ID}`],
  ]);
});

test('a huge declared size is refused before it can size anything, also with little memory left', () => {
  for (const text of ['2000000000.AAAA', '-1.AAAA', '2147483647.AAAA']) {
    const run = runUnderMemoryCap({
      setup: `const { Corvane } = loadAddon('corvane');
              const corvane = new Corvane();
              corvane.getEffectBlockParameterLayout(0);`,
      call: `corvane.setPluginState(0, ${JSON.stringify(ID)}, ${JSON.stringify(text)})`,
      headroomBytes: 64 * 1024 * 1024,
    });
    assert.equal(run.signal, null, `${text}: ${run.stderr}`);
    assert.deepEqual(run.outcome, { kind: 'error', message: `Failed open preset state for ${ID}` }, text);
  }
});

// The VST3 gain test plug-in in a child process: its output level shows
// whether it processes and with which state.
test('the gain test plug-in: processing switch, state round trip, loads, removal', () => {
  const out = childJson(`
    ${catalogueSource([gain])}
    const object = new corvane.Corvane();
    const loaded = object.loadPlugin(2, 'Mixloom Test Gain', 'VST3');
    const id = loaded.pluginId;
    const gainId = loaded.parameterLayout.find((p) => p.name === 'Gain').parameterId;
    const left = new Float32Array(2048);
    const right = new Float32Array(2048);
    // The level of a steady 0.5 after three blocks, when every ramp is done.
    const level = () => {
      for (let i = 0; i < 3; i += 1) {
        left.fill(0.5);
        right.fill(0.5);
        object.processAudio(2, left, right, { trackLoudness: 0, trackUuid: 0 });
      }
      return [left[0], left[2047], right[1024]];
    };
    const pump = () => { for (let i = 0; i < 20; i += 1) corvane.handleEvents(); };
    const setGain = (value, invert = 0) => object.setParameters(2, [
      { parameterName: 'Gain', value, pluginId: id }, { parameterName: 'Invert', value: invert, pluginId: id }]);
    const r = {};
    r.id = id;
    r.initialState = object.getPluginState(2, id);
    r.offLevel = level();
    r.enable = object.enablePluginProcessing(2, id.replaceAll('-', ''), true);
    setGain(0.25);
    r.quarterLevel = level();
    r.text = [object.getPluginParameterValueAsText(2, id, 'Gain'), object.getPluginParameterValueAsText(2, id, gainId)];
    const saved = object.getPluginState(2, id).data;
    r.saved = saved;
    setGain(0.9, 1);
    r.changedLevel = level();
    r.changedState = object.getPluginState(2, id).data;
    r.restore = object.setPluginState(2, id, saved);
    pump();
    r.restoredLevel = level();
    r.restoredState = object.getPluginState(2, id).data;
    r.restoredValues = [object.getParameterValue(2, id, 'Gain'), object.getParameterValue(2, id, gainId),
      object.getParameterValue(2, id, 'Invert')];
    r.emptyState = object.setPluginState(2, id, '0.');
    pump();
    r.afterEmptyState = object.getPluginState(2, id).data;
    object.setParameters(2, [{ parameterId: gainId, value: 1.7, pluginId: id }]);
    r.clamped = object.getParameterValue(2, id, gainId);
    r.loads = object.getProcessingPerformancePerPlugin(2);
    r.disable = object.enablePluginProcessing(2, id, false);
    r.disabledLevel = level();
    r.remove = object.removePlugin(2, id);
    r.afterRemoval = [object.removePlugin(2, id), object.getPluginState(2, id), object.setPluginState(2, id, saved),
      object.enablePluginProcessing(2, id, true), object.getProcessingPerformancePerPlugin(2)];
    r.removedLevel = level();
    console.log(JSON.stringify(r));`);
  const { id } = out;
  assert.match(id, dashedId);
  const ok = { errorMessage: '', pluginId: id };

  // A state result of the local group names no plug-in; its text declares
  // exactly the bytes its characters carry.
  assert.deepEqual(Object.keys(out.initialState), ['errorMessage', 'data']);
  assert.equal(out.initialState.errorMessage, '');
  for (const text of [out.initialState.data, out.saved]) {
    const [, count, characters] = /^(\d+)\.(.*)$/.exec(text);
    assert.equal(characters.length, Math.ceil((Number(count) * 8) / 6));
  }

  // Loaded, the plug-in does not process until it is switched on.
  assert.deepEqual(out.offLevel, [0.5, 0.5, 0.5]);
  assert.deepEqual(out.enable, ok);
  assert.deepEqual(out.quarterLevel, [0.25, 0.25, 0.25]);
  assert.deepEqual(out.text, ['0.5000000 ', '0.5000000 ']);
  assert.deepEqual(out.changedLevel, [-0.9, -0.9, -0.9].map(Math.fround));
  assert.notEqual(out.changedState, out.saved);

  // The state text given back restores the state, byte for byte.
  assert.deepEqual(out.restore, ok);
  assert.deepEqual(out.restoredLevel, [0.25, 0.25, 0.25]);
  assert.equal(out.restoredState, out.saved);
  assert.deepEqual(out.restoredValues, [0.25, 0.25, 0]);
  // An empty state is handed over; the plug-in keeps what it had.
  assert.deepEqual(out.emptyState, ok);
  assert.equal(out.afterEmptyState, out.saved);
  assert.equal(out.clamped, 1);

  assert.deepEqual(Object.keys(out.loads), [id]);
  assert.ok(out.loads[id] >= 0 && out.loads[id] <= 100, String(out.loads[id]));
  assert.deepEqual(out.disable, ok);
  assert.deepEqual(out.disabledLevel, [0.5, 0.5, 0.5]);
  assert.deepEqual(out.remove, ok);
  assert.deepEqual(out.afterRemoval, [notFound(id), notFound(id), notFound(id), notFound(id), {}]);
  assert.deepEqual(out.removedLevel, [0.5, 0.5, 0.5]);
});
