// The readable text of JavaScript values and the argument lines of the entry
// points.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { test } from 'node:test';
import { lineText, logLines, runChild, tempPath, testingPath } from './corvane.mjs';

const require = createRequire(import.meta.url);
const { testing } = require(testingPath);

test('numbers are written as printf\'s %g with six significant digits', () => {
  const cases = [
    [120, '120'], [0.5, '0.5'], [44100, '44100'], [1 / 3, '0.333333'], [1234567, '1.23457e+06'],
    [1e-7, '1e-07'], [0.0001, '0.0001'], [999999, '999999'], [1000000, '1e+06'], [-0, '-0'], [-2.5, '-2.5'],
    [NaN, 'nan'], [-NaN, 'nan'], [Infinity, 'inf'], [-Infinity, '-inf'], [2 ** 53, '9.0072e+15'],
  ];
  for (const [value, text] of cases) assert.equal(testing.valueText(value), text, String(value));
});

test('values of every kind', () => {
  const cases = [
    [undefined, 'undefined'],
    [null, 'null'],
    [true, 'true'],
    [false, 'false'],
    ['abc', '"abc"'],
    ['say "hi"\\\n', '"say "hi"\\\n"'],
    ['Grüße', '"Grüße"'],
    [[], '[Array]{}'],
    [{}, '[Object]{}'],
    [() => 1, '[Function]'],
    [Buffer.from('ab'), '[Buffer]'],
    [new Float32Array([0.25, -1]), '[Object]{ "0": 0.25, "1": -1 }'],
    [new Map([[1, 2]]), '[Object]{}'],
    [Symbol('s'), '[Unknown Type]'],
    [10n, '[Unknown Type]'],
    [{ bpm: 120, nested: { beatPosition: 0.5, list: [1, 'x'] } },
      '[Object]{ "bpm": 120, "nested": [Object]{ "beatPosition": 0.5, "list": [Array]{ "0": 1, "1": "x" } } }'],
  ];
  for (const [value, text] of cases) assert.equal(testing.valueText(value), text, text);
});

test('inherited enumerable properties are written and getters run', () => {
  const parent = { inherited: 1 };
  const child = Object.create(parent, {
    own: { value: 2, enumerable: true },
    hidden: { value: 3, enumerable: false },
    computed: { get: () => 4, enumerable: true },
  });
  assert.equal(testing.valueText(child), '[Object]{ "own": 2, "computed": 4, "inherited": 1 }');
});

test('an object met again inside itself is marked, not followed', () => {
  const loop = { name: 'a' };
  loop.self = loop;
  assert.equal(testing.valueText(loop), '[Object]{ "name": "a", "self": [Circular] }');
  const list = [1];
  list.push({ back: list });
  assert.equal(testing.valueText(list), '[Array]{ "0": 1, "1": [Object]{ "back": [Circular] } }');
  // The same object twice side by side is no cycle: both are written.
  const shared = { x: 1 };
  assert.equal(testing.valueText({ a: shared, b: shared }), '[Object]{ "a": [Object]{ "x": 1 }, "b": [Object]{ "x": 1 } }');
});

test('nesting deeper than the writer follows ends in a marker instead of exhausting the stack', () => {
  let deep = {};
  for (let i = 0; i < 100000; i += 1) deep = { d: deep };
  const text = testing.valueText(deep);
  assert.ok(text.includes('[Too Deep]'));
  assert.equal(text.split('[Object]').length - 1, 200);
  let shallow = 1;
  for (let i = 0; i < 150; i += 1) shallow = [shallow];
  assert.doesNotMatch(testing.valueText(shallow), /Too Deep/);
});

test('argument texts', () => {
  assert.equal(testing.argumentsText(3, 'abc', true), '{ 3, "abc", true }');
  assert.equal(testing.argumentsText({ bpm: 120, beatPosition: 0.5 }), '{ [Object]{ "bpm": 120, "beatPosition": 0.5 } }');
  assert.equal(testing.argumentsText([1, 2], {}), '{ [Array]{ "0": 1, "1": 2 }, [Object]{} }');
  assert.equal(testing.argumentsText(new Float32Array([0.25, -1])), '{ [Object]{ "0": 0.25, "1": -1 } }');
  assert.equal(testing.argumentsText(() => {}, null), '{ [Function], null }');
  assert.equal(testing.argumentsText(), '{  }');
  assert.equal(testing.argumentsText(undefined), '{ undefined }');
});

test('a whole block of samples is written without a cut-off', () => {
  const block = new Float32Array(2048).fill(0.5);
  const text = testing.valueText(block);
  assert.equal(text.split(': 0.5').length - 1, 2048);
  assert.ok(text.endsWith('"2047": 0.5 }'));
});

test('a getter that throws makes the text fail with its error', () => {
  const bad = { get boom() { throw new Error('no reading'); } };
  assert.throws(() => testing.valueText(bad), { message: 'no reading' });
});

// The logger is process-wide: each threshold gets a process of its own.
function logWith(level, calls) {
  const file = tempPath('args.log');
  const child = runChild(`
    const corvane = require(TESTING);
    corvane.initializeLog(${JSON.stringify(file)}, ${level}, 1000, false, true);
    const { testing } = corvane;
    const getterRuns = { count: 0 };
    const watched = { get value() { getterRuns.count += 1; return 1; } };
    ${calls}
    console.log(getterRuns.count);`);
  assert.equal(child.status, 0, child.stderr);
  // Past the logger's start-up line; the clean-up hook's line at exit is not
  // the functions' own.
  const lines = logLines(file).slice(1).filter((line) => lineText(line) !== 'Cleanup hook called - shutting down');
  return { lines, getterRuns: Number(child.stdout.trim()) };
}

test('each logging function writes its level, its label and the arguments', () => {
  const { lines } = logWith(0, `
    testing.verboseLog(1, 'a');
    testing.traceLog();
    testing.audioLog([0.25]);
    testing.infoLog({ x: null });`);
  assert.equal(lines.length, 4, lines.join('\n'));
  const expected = [
    ['TRACE', 'void verboseLogNapiArgs(const Napi::CallbackInfo&, const char*)', '[verboseLog] { 1, "a" }'],
    ['TRACE', 'void traceLogNapiArgs(const Napi::CallbackInfo&, const char*)', '[traceLog] {  }'],
    ['AUDIO', 'void audioLogNapiArgs(const Napi::CallbackInfo&, const char*)', '[audioLog] { [Array]{ "0": 0.25 } }'],
    ['INFO ', 'void infoLogNapiArgs(const Napi::CallbackInfo&)', '{ [Object]{ "x": null } }'],
  ];
  expected.forEach(([level, caller, text], i) => {
    assert.ok(lines[i].includes(`[${level}] [main] [${caller}] `), lines[i]);
    assert.equal(lineText(lines[i]), text);
  });
});

test('below their level the logging functions write nothing and read no argument', () => {
  const atInfo = logWith(3, `
    testing.verboseLog(watched);
    testing.traceLog(watched);
    testing.audioLog(watched);`);
  assert.deepEqual(atInfo, { lines: [], getterRuns: 0 });
  const atTrace = logWith(1, `testing.audioLog(watched); testing.traceLog(watched);`);
  assert.equal(atTrace.lines.length, 1);
  assert.equal(atTrace.getterRuns, 1);
  const atWarn = logWith(4, `testing.infoLog(watched);`);
  assert.deepEqual(atWarn, { lines: [], getterRuns: 0 });
});
