// What the binding of processAudio adds to one block of an empty lane: the
// argument checks, the playhead conversion, the wrapping of the two arrays
// and the result object.
//
// Method: block by block, processAudio called from JavaScript alternates
// with a hook of the test addon that runs the engine's own processAudio on
// the same lane and the same two arrays (unwrapping the object, reading its
// arguments and wrapping the arrays, the least any binding does). Each pair
// is timed call by call and the difference taken per pair, in alternating
// order. The engine's work (about 0.3 ms a block here) varies far more than
// the binding on a shared machine, and that noise only ever adds time, so
// the figure is the difference of the two 10th percentiles (the least
// disturbed calls); the median of the per-pair differences is printed
// beside it. Beside
// it, the cost of an empty Node-API call, the floor of any call into an
// addon.
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(import.meta.url);
const addonDir = process.env.MIXLOOM_ADDON_DIR ?? path.resolve('build/Release');
const testingPath = path.resolve(addonDir, '..', 'corvane-testing', 'corvane_testing.node');
const { Corvane, testing } = require(testingPath);

const BLOCK = 2048;
const pairs = 10000;

const corvane = new Corvane();
const left = new Float32Array(BLOCK);
const right = new Float32Array(BLOCK);
for (let i = 0; i < BLOCK; i += 1) left[i] = right[i] = 0.25 * Math.sin((2 * Math.PI * 441 * i) / 44100);
const playhead = { bpm: 120, timeInSamples: 0, beatPosition: 0, trackLoudness: -14, trackUuid: 1 };
const { processNatively } = testing.classCore;

function timed(call) {
  const start = process.hrtime.bigint();
  call();
  return Number(process.hrtime.bigint() - start);
}
const fromJs = () => timed(() => corvane.processAudio(0, left, right, playhead));
const native = () => timed(() => processNatively(corvane, 0, 1, left, right));

// Warm-up: the lane is created and the JIT has settled before timing.
for (let i = 0; i < 200; i += 1) {
  fromJs();
  native();
}

const js = new Float64Array(pairs);
const engine = new Float64Array(pairs);
const difference = new Float64Array(pairs);
for (let i = 0; i < pairs; i += 1) {
  playhead.timeInSamples = i * BLOCK;
  if (i % 2 === 0) {
    js[i] = fromJs();
    engine[i] = native();
  } else {
    engine[i] = native();
    js[i] = fromJs();
  }
  difference[i] = js[i] - engine[i];
}

const empty = new Float64Array(pairs);
for (let i = 0; i < pairs; i += 1) empty[i] = timed(() => testing.handlerCalls());
const clock = new Float64Array(pairs);
for (let i = 0; i < pairs; i += 1) clock[i] = timed(() => {});

const quantile = (values, q) => Float64Array.from(values).sort()[Math.floor(q * (values.length - 1))];
const us = (ns) => (ns / 1000).toFixed(2);
const low = (values) => quantile(values, 0.1);
console.log(`${pairs} pairs of blocks, wall time per call (10th percentile, median)`);
console.log(`processAudio from JavaScript, empty lane   ${us(low(js))}  ${us(quantile(js, 0.5))} µs`);
console.log(`engine processAudio through the hook       ${us(low(engine))}  ${us(quantile(engine, 0.5))} µs`);
console.log(`binding overhead: difference of the 10th percentiles ${us(low(js) - low(engine))} µs,` +
  ` median of the per-pair differences ${us(quantile(difference, 0.5))} µs  (target < 5 µs)`);
console.log(`peer: an empty Node-API call               median ${us(quantile(empty, 0.5) - quantile(clock, 0.5))} µs`);

// Real time per lane from JavaScript: one lane against eight, every effect
// off (the lane's defaults) and every built-in effect on, on noise. Runs of
// one and eight lanes alternate; each figure is the median of five. A lane is
// made by its first processAudio; that first block is timed apart (as the
// engine's benchmark makes its lanes before it times), so that the figure is
// the rate a lane keeps once it exists.
const ON = [
  { parameterId: 'track_compressor_amount', value: 0.5 }, { parameterId: 'effect_block_enabled', value: 1 },
  { parameterId: 'effect_block_dry_wet', value: 0.3 }, { parameterId: 'production_effects_limiter_enabled', value: 1 },
  { parameterId: 'production_effects_limiter_gain', value: 6 },
];
const noiseBlocks = Array.from({ length: 16 }, (_, b) => {
  let seed = 12345 + b;
  const next = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648 - 0.5;
  };
  return [Float32Array.from({ length: BLOCK }, next), Float32Array.from({ length: BLOCK }, next)];
});
function lanesRealTime(lanes, effectsOn, rounds = 200) {
  const object = new Corvane();
  for (let lane = 0; lane < lanes; lane += 1) if (effectsOn) object.setParameters(lane, ON);
  const l = new Float32Array(BLOCK);
  const r = new Float32Array(BLOCK);
  const head = { bpm: 120, timeInSamples: 0, beatPosition: 0, trackLoudness: -14, trackUuid: 1 };
  let ns = 0;
  let firstNs = 0;
  for (let round = 0; round <= rounds; round += 1) {
    head.timeInSamples = round * BLOCK;
    for (let lane = 0; lane < lanes; lane += 1) {
      const [sl, sr] = noiseBlocks[(round + lane) % noiseBlocks.length];
      l.set(sl);
      r.set(sr);
      const spent = timed(() => object.processAudio(lane, l, r, head));
      if (round === 0) firstNs += spent;
      else ns += spent;
    }
  }
  object.reset();
  return { rate: (rounds * BLOCK / 44100) / (ns / 1e9 / lanes), firstMs: firstNs / 1e6 / lanes };
}
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const firstBlocks = [];
console.log('x real time per lane from JavaScript   one lane  eight lanes  8 vs 1');
for (const [name, on] of [['every effect off', false], ['every effect on', true]]) {
  const one = [];
  const eight = [];
  for (let i = 0; i < 5; i += 1) {
    one.push(lanesRealTime(1, on));
    eight.push(lanesRealTime(8, on));
  }
  const a = median(one.map((run) => run.rate));
  const b = median(eight.map((run) => run.rate));
  console.log(`${name.padEnd(38)} ${a.toFixed(1).padStart(8)} ${b.toFixed(1).padStart(12)} ${(a / b).toFixed(2).padStart(7)}x`);
  firstBlocks.push([name, median(one.map((run) => run.firstMs))]);
}
for (const [name, ms] of firstBlocks) {
  console.log(`first block of a new lane (${name}): ${ms.toFixed(2)} ms, the lane's creation included`);
}
