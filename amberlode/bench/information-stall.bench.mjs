// The longest event-loop stall of getAudioInformation on one-hour stereo
// MP3 and FLAC files (44.1 kHz): its result holds one object per frame
// (137,814 for the MP3, 34,454 for the FLAC), which only the
// JavaScript thread can build. Each measurement runs in a process of its
// own, next to an idle timer's floor and decodeAudioData's stall on the
// same file.
//   node amberlode/bench/information-stall.bench.mjs
import { stallInChild } from './stall-child.mjs';
import { workload } from './workloads.mjs';

const rounds = Number(process.env.BENCH_ROUNDS ?? 3);

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

for (const codec of ['mp3', 'flac']) {
  const file = workload(codec, 44100, 3600);
  for (const call of ['idle', 'decodeAudioData', 'getAudioInformation']) {
    const runs = [];
    for (let i = 0; i < rounds; i++) runs.push(stallInChild(call, file));
    const stalls = runs.map((r) => r.stallMs);
    console.log(`${codec.padEnd(4)} 60 min ${call.padEnd(20)} ${median(stalls).toFixed(1).padStart(7)} ms longest ` +
      `stall (median of ${rounds}, worst ${Math.max(...stalls).toFixed(1)} ms)   ` +
      `${(median(runs.map((r) => r.wallMs)) / 1000).toFixed(2)} s wall`);
  }
}
