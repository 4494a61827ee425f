// The Corvane class's methods on one hosted plug-in: removal, the processing
// switch, and its state as text.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { runUnderMemoryCap } from '../../../testing/node/harness.mjs';
import { addon, argumentTypeError, assertRefusals, countError, hooks, startLog, typeError } from './classCore.mjs';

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
  const lines = log.since(mark);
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
