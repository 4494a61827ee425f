// The longest event-loop stall while Lentamo works on ten minutes of stereo
// audio (44.1 kHz, fed in half-second beats): stretching it through the
// replies with each engine, and terminate with 40 beats queued; beside
// Amberlode's decodeAudioData of a ten-minute FLAC file in the same run, the
// figure the JavaScript thread is held for by a call that only converts.
// Each call runs in a process of its own.
//   node lentamo/bench/stall.bench.mjs
import { execFileSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadAddon } from '../../testing/node/harness.mjs';
import { longestStall } from '../../testing/node/stall.mjs';
import { workload } from '../../amberlode/bench/workloads.mjs';

const RATE = 44100;
const SECONDS = 600;
const BEAT = RATE / 2;

// Made before any measurement, so that only the calls are timed.
const source = new Float32Array(SECONDS * RATE);
for (let i = 0; i < source.length; ++i) {
  const t = i / RATE;
  source[i] = 0.3 * Math.sin(2 * Math.PI * 220 * t) + 0.2 * Math.sin(2 * Math.PI * 331 * t);
}

function beat(index) {
  const left = source.subarray(index * BEAT, (index + 1) * BEAT);
  return { type: 'audio-stretch-request', sampleRate: RATE, workId: 1, workSequence: index, beatNr: index,
           isFirstBeat: index === 0, isLastBeat: false, outputOffset: 0, length: BEAT, left, right: left };
}

// Sets up instance 1 on `engine`; resolves with a function that waits for
// the closing reply of a beat.
async function open(lentamo, engine) {
  const waiting = new Map();
  let frames = 0;
  await lentamo.initialize(null, 1, engine, (reply) => {
    frames += reply.left.length;
    if (reply.lastBlock && reply.length === 0) waiting.get(reply.beatNr)?.();
  });
  await lentamo.initializeMessage(1, { type: 'initialize', sampleRate: RATE, workSequence: 0, stretchMap: [
    { time: 0, duration: SECONDS, outputTime: 0, outputDuration: SECONDS * 1.1, repitchFlags: 0, stretchRatio: 1.1,
      pitchRatio: 1.05 }] });
  return { closed: (n) => new Promise((resolve) => waiting.set(n, resolve)), frames: () => frames };
}

async function stretchTrack(engine) {
  const lentamo = loadAddon('lentamo');
  const { closed, frames } = await open(lentamo, engine);
  const beats = (SECONDS * RATE) / BEAT;
  const { stallMs, wallMs } = await longestStall(async () => {
    const done = closed(beats - 1);
    // Beat by beat, as a host feeds them, with its event loop turning in
    // between: the stall is then what the addon holds the thread for.
    for (let i = 0; i < beats; ++i) {
      await lentamo.processRequest(1, beat(i));
      await new Promise((resolve) => setImmediate(resolve));
    }
    await done;
  });
  await lentamo.terminate(1);
  await lentamo.dispose();
  return { stallMs, wallMs, note: `${(frames() / RATE).toFixed(0)} s delivered` };
}

const calls = {
  decodeAudioData: async (file) => {
    const amberlode = loadAddon('amberlode');
    return longestStall(() => amberlode.decodeAudioData(file, RATE));
  },
  'stretch kit': () => stretchTrack('kit'),
  'stretch rubberband': () => stretchTrack('rubberband'),
  'terminate, 40 queued': async () => {
    const lentamo = loadAddon('lentamo');
    await open(lentamo, 'rubberband');
    for (let i = 0; i < 40; ++i) await lentamo.processRequest(1, beat(i));
    const measured = await longestStall(() => lentamo.terminate(1));
    await lentamo.dispose();
    return measured;
  },
};

const [name, file] = process.argv.slice(2);
if (name) {
  process.chdir(mkdtempSync(path.join(os.tmpdir(), 'lentamo-stall-')));
  const lentamo = loadAddon('lentamo');
  lentamo.setSleepDurations(0, 0);
  const { stallMs, wallMs, note = '' } = await calls[name](file);
  console.log(`${name.padEnd(22)} ${stallMs.toFixed(1).padStart(7)} ms longest stall   ` +
    `${(wallMs / 1000).toFixed(2).padStart(6)} s wall   ${note}`);
} else {
  const tenMinutes = workload('flac', RATE, SECONDS);
  for (const call of Object.keys(calls)) {
    process.stdout.write(execFileSync(process.execPath, [fileURLToPath(import.meta.url), call, tenMinutes],
      { env: process.env }).toString().split('\n').filter((l) => !l.startsWith('RubberBandStretcher')).join('\n'));
  }
}
