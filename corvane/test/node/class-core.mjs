// Shared by the Node tests of the Corvane class's processing, parameter and
// state methods: the test addon with its engine hooks, blocks and playheads,
// the log file of the test process read line by line, and argument-error
// tables.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { logLines, tempPath, testingPath } from './corvane.mjs';

const require = createRequire(import.meta.url);

// The product's module with `testing` beside it; its Corvane class is the
// product's own.
export const addon = require(testingPath);
export const hooks = addon.testing.classCore;

export const BLOCK = 2048;
export const SAMPLE_RATE = 44100;

// Turns of the event pump until `done()` holds (at most `turns`); parameter
// changes reach the host's function on these turns.
export function pumpUntil(done, turns = 500) {
  for (let i = 0; i < turns && !done(); i += 1) addon.handleEvents();
  return done();
}

export function playhead(fields = {}) {
  return { bpm: 120, timeInSamples: 0, beatPosition: 0, trackLoudness: -14, trackUuid: 1, ...fields };
}

// amplitude * sin(2 pi f n / 44100) for n from `start`.
export function sine(amplitude, frequency, start = 0) {
  const block = new Float32Array(BLOCK);
  for (let i = 0; i < BLOCK; i += 1) block[i] = amplitude * Math.sin((2 * Math.PI * frequency * (start + i)) / SAMPLE_RATE);
  return block;
}

export function peakDb(...channels) {
  let peak = 0;
  for (const channel of channels) for (const sample of channel) peak = Math.max(peak, Math.abs(sample));
  return peak > 0 ? Math.max(-100, 20 * Math.log10(peak)) : -100;
}

// The logger of this test process writes every level to one file; `mark`
// and `since` cut out what one step wrote. Lines below WARN reach the file
// on the logger's next pass, so callers that need them wait with `settled`.
export function startLog() {
  const file = tempPath('class.log');
  addon.initializeLog(file, 0, 1000000, false, true);
  return {
    file,
    mark: () => logLines(file).length,
    since(mark) {
      return logLines(file).slice(mark).map((line) => {
        const match = /^\[[^\]]*\] \[([A-Z ]{5})\] \[[^\]]*\] \[(.*?)\] ?(.*)$/.exec(line);
        return { level: match[1].trim(), caller: match[2], text: match[3] };
      });
    },
    // Until the logger's writer has had a pass (every 250 ms).
    async settled() {
      await new Promise((resolve) => setTimeout(resolve, 400));
    },
  };
}

// One row: [label, args, { name: 'TypeError'|'Error', message }]. Each call
// of corvane[method](...args) must throw exactly that, after writing the
// call's arguments at INFO and then the message at ERROR under `caller`,
// and must leave the engine's lanes as they were.
export function assertRefusals(log, corvane, method, caller, rows) {
  for (const [label, args, expected] of rows) {
    const lanesBefore = hooks.laneIndices(corvane);
    const mark = log.mark();
    assert.throws(() => corvane[method](...args), (thrown) => {
      assert.equal(thrown.constructor.name, expected.name, `${label}: ${thrown.message}`);
      assert.equal(thrown.message, expected.message, label);
      return true;
    }, label);
    assert.deepEqual(hooks.laneIndices(corvane), lanesBefore, `${label}: lanes changed`);
    const lines = log.since(mark);
    const error = lines.findIndex((line) => line.level === 'ERROR' && line.text === expected.message);
    assert.ok(error >= 1, `${label}: no ERROR line after an INFO line\n${JSON.stringify(lines)}`);
    assert.equal(lines[error].caller, caller, label);
    assert.deepEqual(lines[error - 1].level, 'INFO', label);
    assert.equal(lines[error - 1].text, addon.testing.argumentsText(...args), `${label}: INFO argument line`);
  }
}

export const typeError = (message) => ({ name: 'TypeError', message });
export const plainError = (message) => ({ name: 'Error', message });
export const countError = (count) => typeError(`Wrong number of arguments, expected ${count}`);
export const argumentTypeError = (index, type) =>
  typeError(`Wrong argument type received for argument index ${index}, expected type ${type}`);
