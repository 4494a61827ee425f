// The longest event-loop stall of Amberlode's whole-file calls: how long the
// JavaScript thread is held while a call runs. First the reference figure of
// every stall benchmark (decodeAudioData on a 10-minute file, and the bound it
// sets for the other addons' calls), then each call on a one-hour stereo FLAC
// file (44.1 kHz), and decodeAudioData on one-hour MP3 and M4A files and on a
// one-hour WAV given as an ArrayBuffer. Each measurement runs in a process of
// its own; an idle timer gives the floor.
//   node amberlode/bench/stall.bench.mjs
import { calls, stallInChild } from './stall-child.mjs';
import { REFERENCE_SECONDS, referenceStall } from './reference-stall.mjs';
import { workload } from './workloads.mjs';

const reference = referenceStall();
console.log(`reference: decodeAudioData, ${REFERENCE_SECONDS / 60}-minute FLAC  ` +
  `${reference.stallMs.toFixed(1).padStart(6)} ms longest stall (median of ${reference.rounds}, worst ` +
  `${reference.worstMs.toFixed(1)} ms)   bound for other addons: ${reference.boundMs.toFixed(1)} ms`);

const hour = workload('flac', 44100, 3600);
for (const call of Object.keys(calls)) {
  const { stallMs, wallMs } = stallInChild(call, hour);
  console.log(`${call.padEnd(22)} ${stallMs.toFixed(1).padStart(7)} ms longest stall   ` +
    `${(wallMs / 1000).toFixed(2).padStart(6)} s wall`);
}

// An hour of WAV given as an ArrayBuffer: the worker's 635 MB copy of the
// file image goes on the pool thread, not as the promise settles.
{
  const { stallMs, wallMs } = stallInChild('decodeArrayBuffer', workload('wav', 44100, 3600));
  console.log(`decodeAudioData wav ArrayBuffer ${stallMs.toFixed(1).padStart(7)} ms longest stall   ` +
    `${(wallMs / 1000).toFixed(2).padStart(6)} s wall   bound ${reference.boundMs.toFixed(1)} ms`);
}

// The lossy hours, whose decoders keep the most working memory, against
// the bound of this run's reference.
for (const codec of ['mp3', 'm4a']) {
  const { stallMs, wallMs } = stallInChild('decodeAudioData', workload(codec, 44100, 3600));
  console.log(`decodeAudioData ${codec.padEnd(6)} ${stallMs.toFixed(1).padStart(7)} ms longest stall   ` +
    `${(wallMs / 1000).toFixed(2).padStart(6)} s wall   bound ${reference.boundMs.toFixed(1)} ms`);
}
