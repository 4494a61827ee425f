// The Corvane class's per-block surface: processAudio on the caller's own
// arrays with its gain readings, the latency set-up between lanes, the two
// resets and the load readings.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import {
  addon, argumentTypeError, assertRefusals, BLOCK, countError, hooks, peakDb, plainError, playhead, sine,
  startLog, typeError,
} from './class-core.mjs';
import { runChild, tempPath } from './corvane.mjs';

const log = startLog();
const { Corvane } = addon;

function run(corvane, lane, left, right, head = playhead()) {
  return corvane.processAudio(lane, left, right, head);
}

test('processAudio refuses bad arguments before anything is processed', () => {
  const corvane = new Corvane();
  const left = sine(0.5, 1000);
  const right = sine(0.5, 1000);
  const untouchedLeft = left.slice();
  const untouchedRight = right.slice();
  const withoutKey = (key) => {
    const head = playhead();
    delete head[key];
    return head;
  };
  const wrongSize = plainError('Float32Array has wrong size');
  const wrongKind = plainError('Expected an Float32Array');
  assertRefusals(log, corvane, 'processAudio', 'NapiCorvane::processAudio', [
    ['three arguments', [0, left, right], countError(4)],
    ['no arguments', [], countError(4)],
    ['lane as a string', ['0', left, right, playhead()], argumentTypeError(0, 'Number')],
    ['left as a plain array', [0, Array.from(left), right, playhead()], argumentTypeError(1, 'TypedArray')],
    ['right as a plain array', [0, left, [], playhead()], argumentTypeError(2, 'TypedArray')],
    ['left of 2047 samples', [0, new Float32Array(2047), right, playhead()], wrongSize],
    ['right of 2049 samples', [0, left, new Float32Array(2049), playhead()], wrongSize],
    ['left as a Float64Array', [0, new Float64Array(BLOCK), right, playhead()], wrongKind],
    ['right as an Int32Array', [0, left, new Int32Array(BLOCK), playhead()], wrongKind],
    // The left array is checked whole before the right one's type.
    ['short left, plain right', [0, new Float32Array(10), [], playhead()], wrongSize],
    ['playhead as a number', [0, left, right, 5], argumentTypeError(3, 'Object')],
    ['playhead missing', [0, left, right, undefined], argumentTypeError(3, 'Object')],
    ['no trackLoudness', [0, left, right, withoutKey('trackLoudness')],
      plainError("Missing 'trackLoudness' property in audio playhead")],
    ['trackLoudness as a string', [0, left, right, playhead({ trackLoudness: '-14' })],
      plainError("'trackLoudness' should be type number")],
    ['no trackUuid', [0, left, right, withoutKey('trackUuid')],
      plainError("Missing 'trackUuid' property in audio playhead")],
    ['trackUuid as a string', [0, left, right, playhead({ trackUuid: 'a-b' })],
      plainError("'trackUuid' should be type number")],
  ]);
  assert.deepEqual(left, untouchedLeft);
  assert.deepEqual(right, untouchedRight);
  assert.deepEqual(hooks.laneIndices(corvane), []);
});

test('a block of zeros reads -100 dB at both level meters and creates the lane it names', () => {
  const corvane = new Corvane();
  const left = new Float32Array(BLOCK);
  const right = new Float32Array(BLOCK);
  const gains = run(corvane, 7, left, right);
  assert.deepEqual(Object.keys(gains),
    ['trackCompressorReductionGain', 'trackCompressorOutputGain', 'limiterOutputGain', 'limiterReductionGain']);
  assert.equal(gains.trackCompressorOutputGain, -100);
  assert.equal(gains.limiterOutputGain, -100);
  assert.ok(gains.limiterReductionGain <= 0);
  assert.deepEqual(hooks.laneIndices(corvane), [7]);
  assert.ok(left.every((sample) => sample === 0) && right.every((sample) => sample === 0));
});

test('a sine through the default chain reads the peak that sox measures for it', () => {
  // sox writes the signal and measures it; the test only hands it over.
  const raw = tempPath('sine.f32');
  execFileSync('sox', ['-r', '44100', '-n', '-r', '44100', '-c', '1', '-b', '32', '-e', 'floating-point', '-t', 'raw', raw,
    'synth', `${BLOCK}s`, 'sine', '997', 'vol', '0.3']);
  const bytes = readFileSync(raw);
  const samples = new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
  assert.equal(samples.length, BLOCK);
  // `stats` reports on standard error; its "Pk lev dB" has two decimals.
  const stats = spawnSync('sox', ['-r', '44100', '-c', '1', '-b', '32', '-e', 'floating-point', '-t', 'raw', raw,
    '-n', 'stats'], { encoding: 'utf8' });
  const soxPeak = Number(/Pk lev dB\s+(-?[\d.]+)/.exec(stats.stderr)[1]);

  const corvane = new Corvane();
  const left = samples.slice();
  const right = samples.slice();
  const gains = run(corvane, 0, left, right);
  assert.ok(Math.abs(gains.trackCompressorOutputGain - soxPeak) < 0.006, `${gains.trackCompressorOutputGain} vs ${soxPeak}`);
  assert.ok(Math.abs(gains.trackCompressorOutputGain - peakDb(samples)) < 1e-4);
  // The production stage's meter reads what is left in the arrays.
  assert.ok(Math.abs(gains.limiterOutputGain - peakDb(left, right)) < 1e-4);
  // At amount 0 the compressors take nothing away, and the limiter is off.
  assert.ok(Math.abs(gains.trackCompressorReductionGain) < 1e-4, String(gains.trackCompressorReductionGain));
  assert.equal(gains.limiterReductionGain, 0);
});

test('processAudio works in place on views at byte offsets and leaves the samples around them alone', () => {
  const setUp = (corvane, lane) => corvane.setParameters(lane, [
    { parameterId: 'production_effects_limiter_enabled', value: true },
    { parameterId: 'production_effects_limiter_gain', value: 12 },
    { parameterId: 'track_compressor_amount', value: 1 },
  ]);
  const corvane = new Corvane();
  setUp(corvane, 1);
  setUp(corvane, 2);
  const guard = 7.25;
  const memory = new Float32Array(2 * BLOCK + 40).fill(guard);
  const left = new Float32Array(memory.buffer, 4 * 13, BLOCK);
  const right = new Float32Array(memory.buffer, 4 * (13 + BLOCK + 9), BLOCK);
  const plainLeft = new Float32Array(BLOCK);
  const plainRight = new Float32Array(BLOCK);
  for (let round = 0; round < 3; round += 1) {
    const input = sine(0.4, 440, round * BLOCK);
    left.set(input);
    right.set(input);
    plainLeft.set(input);
    plainRight.set(input);
    const atOffset = run(corvane, 1, left, right, playhead({ timeInSamples: round * BLOCK }));
    const plain = run(corvane, 2, plainLeft, plainRight, playhead({ timeInSamples: round * BLOCK }));
    assert.deepEqual(left, plainLeft, `round ${round}`);
    assert.deepEqual(right, plainRight, `round ${round}`);
    assert.deepEqual(atOffset, plain, `round ${round}`);
    assert.notDeepEqual(left, input, 'the chain changed nothing, so in-place work is not shown');
  }
  const outside = [...memory.subarray(0, 13), ...memory.subarray(13 + BLOCK, 13 + BLOCK + 9),
    ...memory.subarray(13 + 2 * BLOCK + 9)];
  assert.equal(outside.length, 40);
  assert.ok(outside.every((sample) => sample === guard));
});

test('processAudio takes a fifth argument without complaint and checks no playhead position field', async () => {
  const corvane = new Corvane();
  const mark = log.mark();
  run(corvane, 0, new Float32Array(BLOCK), new Float32Array(BLOCK),
    { trackLoudness: 0, trackUuid: 3, bpm: 'fast', timeInSamples: null });
  assert.ok(corvane.processAudio(0, new Float32Array(BLOCK), new Float32Array(BLOCK), playhead(), 'extra'));
  const checks = log.since(mark).filter((line) => line.caller === 'mixloom::corvaneCheck');
  assert.deepEqual(checks.map((line) => [line.level, line.text]), [
    ['ERROR', "'bpm' property should be type number"],
    ['ERROR', "'timeInSamples' property should be type number"],
    ['ERROR', "Missing 'beatPosition' property in audio playhead"],
  ]);
});

test('the playhead reaches the lane with the fields the host gave as numbers', () => {
  const corvane = new Corvane();
  const block = () => new Float32Array(BLOCK);
  run(corvane, 3, block(), block(), playhead({ bpm: 128.5, timeInSamples: 44100.7, beatPosition: 2.25 }));
  assert.deepEqual(hooks.lanePlayhead(corvane, 3),
    { isPlaying: true, bpm: 128.5, timeInSamples: 44100, timeInSeconds: 1, ppqPosition: 2.25 });
  run(corvane, 3, block(), block(), { trackLoudness: 1, trackUuid: 2, timeInSamples: -4410 });
  assert.deepEqual(hooks.lanePlayhead(corvane, 3), { isPlaying: true, timeInSamples: -4410, timeInSeconds: -0.1 });
});

test('initializeProcessAudio refuses anything but a number', () => {
  const corvane = new Corvane();
  const message = typeError('Wrong arguments - expected (masterChannelIndex: number)');
  assertRefusals(log, corvane, 'initializeProcessAudio', 'NapiCorvane::initializeProcessAudio', [
    ['no argument', [], message],
    ['a string', ['1'], message],
    ['null', [null], message],
  ]);
});

test('initializeProcessAudio aligns the other lanes to the slowest one and resetProcessing clears the wait', async () => {
  const corvane = new Corvane();
  const zeros = () => new Float32Array(BLOCK);
  // Lane 0 runs the look-ahead limiter (1023 samples late), lane 1 nothing.
  corvane.setParameters(0, [{ parameterId: 'production_effects_limiter_enabled', value: 1 }]);
  run(corvane, 0, zeros(), zeros());
  run(corvane, 1, zeros(), zeros());
  assert.deepEqual(corvane.initializeProcessAudio(5), { mixerLatency: 1023, masterLatency: 0 });
  assert.deepEqual(corvane.initializeProcessAudio(0), { mixerLatency: 0, masterLatency: 1023 });
  assert.deepEqual(corvane.initializeProcessAudio(-1), { mixerLatency: 1023, masterLatency: 0 });

  // An impulse on lane 1 comes out 1023 samples later, so it lines up with
  // lane 0's limited output.
  const left = zeros();
  const right = zeros();
  left[100] = 0.5;
  right[2000] = 0.25;
  run(corvane, 1, left, right);
  assert.deepEqual([left.findIndex((s) => s !== 0), left[1123]], [1123, 0.5]);
  assert.ok(right.every((sample) => sample === 0));

  // The rest of the right impulse waits in the delay; resetProcessing drops it.
  const mark = log.mark();
  assert.equal(corvane.resetProcessing(1), null);
  const next = [zeros(), zeros()];
  run(corvane, 1, ...next);
  assert.ok(next[1].every((sample) => sample === 0));
  await log.settled();
  const texts = log.since(mark).map((line) => `${line.level} ${line.text}`);
  assert.ok(texts.includes('INFO Cleared latency compensator delay buffer for lane 1'), texts.join('\n'));
  assert.ok(texts.includes('TRACE [resetProcessing] { 1 }'), texts.join('\n'));

  // Without the reset the same impulse arrives in the next block.
  const again = [zeros(), zeros()];
  again[1][2000] = 0.25;
  run(corvane, 1, ...again);
  const after = [zeros(), zeros()];
  run(corvane, 1, ...after);
  assert.equal(after[1][2000 + 1023 - BLOCK], 0.25);
});

test('resetProcessing needs a number and creates a lane it is told about', () => {
  const corvane = new Corvane();
  assertRefusals(log, corvane, 'resetProcessing', 'NapiCorvane::resetProcessing', [
    ['no argument', [], argumentTypeError(0, 'Number')],
    ['a string', ['2'], argumentTypeError(0, 'Number')],
  ]);
  assert.equal(corvane.resetProcessing(4, 'ignored'), null);
  assert.deepEqual(hooks.laneIndices(corvane), [4]);
});

test('reset drops every lane, and the load readings follow the lanes', async () => {
  const corvane = new Corvane();
  assert.deepEqual(corvane.getProcessingPerformance(), { cpu: 0 });
  for (let i = 0; i < 20; i += 1) {
    run(corvane, 0, sine(0.5, 300), sine(0.5, 300));
    run(corvane, 2, sine(0.5, 300), sine(0.5, 300));
  }
  const busy = corvane.getProcessingPerformance();
  assert.deepEqual(Object.keys(busy), ['cpu']);
  assert.ok(busy.cpu > 0 && busy.cpu < 200, String(busy.cpu));

  const mark = log.mark();
  assert.equal(corvane.reset('ignored'), null);
  assert.deepEqual(hooks.laneIndices(corvane), []);
  assert.deepEqual(corvane.getProcessingPerformance(), { cpu: 0 });
  await log.settled();
  const lines = log.since(mark).map((line) => [line.level, line.caller, line.text]);
  assert.deepEqual(lines.filter(([, caller]) => caller === 'NapiCorvane::reset'), [
    ['INFO', 'NapiCorvane::reset', ''],
    ['INFO', 'NapiCorvane::reset', 'Reseting state'],
    ['DEBUG', 'NapiCorvane::reset', 'State reset'],
  ]);
  assert.ok(lines.some(([level, , text]) => level === 'TRACE' && text === '[reset] { "ignored" }'));
  // A lane used again after the reset starts from its defaults.
  run(corvane, 0, new Float32Array(BLOCK), new Float32Array(BLOCK));
  assert.deepEqual(hooks.laneIndices(corvane), [0]);
  assert.equal(corvane.getParameterValue(0, '', 'production_effects_limiter_enabled'), 0);
});

test('getProcessingPerformancePerPlugin refuses a missing or non-number lane, and is empty without plug-ins', () => {
  const corvane = new Corvane();
  const message = typeError('Wrong arguments - expected (laneIndex: number)');
  assertRefusals(log, corvane, 'getProcessingPerformancePerPlugin', 'NapiCorvane::getProcessingPerformancePerPlugin', [
    ['no argument', [], message],
    ['a string', ['7'], message],
  ]);
  const mark = log.mark();
  assert.deepEqual(corvane.getProcessingPerformancePerPlugin(7), {});
  assert.deepEqual(hooks.laneIndices(corvane), [7]);
  assert.ok(!log.since(mark).some((line) => line.caller.includes('getProcessingPerformancePerPlugin')));
});

test('the shipped module processes a block the same way', () => {
  const child = runChild(`
    const { Corvane } = require(PRODUCT);
    const corvane = new Corvane();
    const left = new Float32Array(2048).fill(0.5);
    const gains = corvane.processAudio(0, left, new Float32Array(2048), { trackLoudness: 0, trackUuid: 0 });
    console.log(JSON.stringify([gains.trackCompressorOutputGain, left[2047]]));`);
  assert.equal(child.status, 0, child.stderr);
  const [level, last] = JSON.parse(child.stdout);
  assert.ok(Math.abs(level - 20 * Math.log10(0.5)) < 1e-4);
  assert.equal(last, 0.5);
});
