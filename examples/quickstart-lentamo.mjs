// Lentamo: stretch two seconds of a tone by 1.25 with the RubberBand engine, beat by beat.
import assert from 'node:assert/strict';
import { requireAddon } from './addons.mjs';

const lentamo = requireAddon('lentamo');
const rate = 44100, seconds = 2, stretch = 1.25;
const tone = Float32Array.from({ length: rate * seconds }, (_, i) => 0.5 * Math.sin((2 * Math.PI * 440 * i) / rate));

let frames = 0, finished;
const done = new Promise((resolve) => { finished = resolve; });
await lentamo.initialize(null, 1, 'rubberband', (reply) => {
  frames += reply.length;                                 // reply.left, reply.right: Float32Array
  if (reply.lastBlock && reply.length === 0) finished();  // every request ends with an empty last block
});
await lentamo.initializeMessage(1, { type: 'initialize', sampleRate: rate, workSequence: 0, stretchMap: [
  { time: 0, duration: seconds, outputTime: 0, outputDuration: seconds * stretch, repitchFlags: 0, stretchRatio: stretch, pitchRatio: 1 }] });
await lentamo.processRequest(1, { type: 'audio-stretch-request', sampleRate: rate, workId: 1, workSequence: 1, beatNr: 0,
  isFirstBeat: true, isLastBeat: true, outputOffset: 0, length: tone.length, left: tone, right: tone.slice() });
await done;
assert.ok(frames > tone.length);                       // the output holds the longer track
console.log(`${tone.length} frames in, ${frames} frames out`);
await lentamo.terminate(1);
await lentamo.dispose();
