// The playback device callback at 48 kHz with 128-frame blocks on a Virtual
// device paced in real time, while this thread pumps handleEvents and answers
// every data request: the worst and mean time of one callback, and the heap
// allocations made inside it on the steady path (log threshold WARN, input
// within the FIFO's bounds, an uncontended lock). Beside it, the same device
// while the playback is not playing (the callback only clears the block).
// Exits non-zero when the steady callback allocated.
import { mkdtempSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { setImmediate as yieldTurn } from 'node:timers/promises';

process.env.CORVANE_VIRTUAL_AUDIO_ONLY = '1';
const require = createRequire(import.meta.url);
const addonDir = process.env.MIXLOOM_ADDON_DIR ?? path.resolve('build/Release');
const corvane = require(path.resolve(addonDir, '..', 'corvane-bench', 'corvane_bench.node'));
const { bench } = corvane;
const seconds = Number(process.env.PLAYBACK_BENCH_SECONDS ?? 10);

corvane.initializeLog(path.join(mkdtempSync(path.join(tmpdir(), 'corvane-bench-')), 'bench.log'), 4, 1000, false, true);
bench.virtualAudio.setDevices([{ name: 'Studio', currentSampleRate: 48000, defaultBufferSize: 128, captureSeconds: 0 }], '', 'Studio');

let phase = 0;
const left = new Float32Array(2048);
const right = new Float32Array(2048);
let pushes = 0;
const playback = new corvane.Playback(() => {
  while (playback.numFramesNeeded() >= 2048) {
    for (let i = 0; i < 2048; i += 1, phase += 1) {
      left[i] = 0.5 * Math.sin((2 * Math.PI * 1000 * phase) / 44100);
      right[i] = left[i];
    }
    if (!playback.pushAudio(left, right)) break;
    pushes += 1;
  }
}, () => {}, (message) => { throw new Error(`device error: ${message}`); }, () => {});

async function pumpFor(ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    corvane.handleEvents();
    await yieldTurn();
  }
}

function report(label, figures) {
  console.log(`${label.padEnd(44)} blocks ${String(figures.blocks).padStart(6)}  worst ${figures.worstMicroseconds.toFixed(1).padStart(7)} us`
    + `  mean ${figures.meanMicroseconds.toFixed(2).padStart(6)} us  allocations ${figures.allocations}`);
}

playback.start({ deviceType: 'Virtual', inputDevice: '', outputDevice: 'Studio' });
// The first blocks miss (the FIFO starts empty) and prepare the work blocks.
await pumpFor(500);
bench.resetFigures();
const missedBefore = playback.getMissedBufferCount();
await pumpFor(seconds * 1000);
const steady = bench.callbackFigures();
const missed = playback.getMissedBufferCount() - missedBefore;
report('playing, 48 kHz / 128 frames, Node pumping', steady);
console.log(`  block period ${(128 / 48).toFixed(3)} ms; ${pushes} pushes of 2048 frames; ${missed} missed blocks in the steady run`);

playback.stop();
// The peer: the same device and pump, the playback not playing (a device
// error put it in Error), so the callback only clears the block.
bench.virtualAudio.setDevices([{ name: 'Idle', currentSampleRate: 48000, defaultBufferSize: 128, captureSeconds: 0 }], '', 'Idle');
let failed = false;
const idle = new corvane.Playback(() => {}, () => {}, () => { failed = true; }, () => {});
idle.start({ deviceType: 'Virtual', inputDevice: '', outputDevice: 'Idle' });
bench.virtualAudio.raiseError('Idle', 'benchmark peer');
while (!failed) await pumpFor(10);
bench.resetFigures();
await pumpFor(Math.min(seconds, 3) * 1000);
report('peer: same device, playback not playing', bench.callbackFigures());
idle.stop();
if (steady.allocations !== 0) {
  console.error(`the steady callback allocated ${steady.allocations} times`);
  process.exitCode = 1;
}

// How long the host may leave a data request unanswered before the listener
// hears a gap, per device rate and block size, measured on a manual clock:
// the FIFO is filled as the feeding loop fills it, blocks are rendered until
// the playback asks for data (4095 frames or fewer ready), and then, without
// any push, until the first missed block.
function toleratedPause(sampleRate, bufferSize) {
  const name = `Pause ${sampleRate}/${bufferSize}`;
  bench.virtualAudio.setDevices([{ name, sampleRates: [sampleRate], currentSampleRate: sampleRate, defaultBufferSize: bufferSize,
    bufferSizes: [bufferSize], captureSeconds: 0 }], '', name);
  bench.virtualAudio.setClock('manual');
  const block = new Float32Array(2048).fill(0.25);
  const feeder = new corvane.Playback(() => {}, () => {}, () => {}, () => {});
  feeder.start({ deviceType: 'Virtual', inputDevice: '', outputDevice: name });
  while (feeder.numFramesNeeded() >= 2048 && feeder.pushAudio(block, block)) {}
  while (feeder.numFramesReady() > 4095) bench.virtualAudio.step(name, 1);
  const missed = feeder.getMissedBufferCount();
  let blocks = 0;
  while (feeder.getMissedBufferCount() === missed && blocks < 10000) {
    bench.virtualAudio.step(name, 1);
    if (feeder.getMissedBufferCount() === missed) blocks += 1;
  }
  feeder.stop();
  return { blocks, ms: (blocks * bufferSize * 1000) / sampleRate };
}

console.log('host pause tolerated after a data request (no missed block), per device');
for (const [rate, size] of [[44100, 128], [44100, 512], [48000, 128], [48000, 512], [96000, 256], [96000, 1024]]) {
  const { blocks, ms } = toleratedPause(rate, size);
  console.log(`  ${String(rate).padStart(6)} Hz, ${String(size).padStart(4)}-frame blocks: ${String(blocks).padStart(3)} blocks = ${ms.toFixed(1).padStart(5)} ms`);
}
bench.virtualAudio.setClock('realtime');
