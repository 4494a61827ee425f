// Latency of a one-second decodeChunkAudioData at the start, middle and end
// of a ten-minute MP3, once the file's index is cached, at the source rate
// and resampled.
import { loadAddon } from '../../testing/node/harness.mjs';
import { workload } from './workloads.mjs';

const amberlode = loadAddon('amberlode');
const rounds = Number(process.env.BENCH_ROUNDS ?? 15);

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const file = workload('mp3', 44100, 600);
for (const rate of [44100, 48000]) {
  let start = performance.now();
  const info = await amberlode.getAudioInformation(file, rate);
  const indexMs = performance.now() - start;
  const n = info.frames.length;
  // Frames of one second of source audio.
  const count = Math.ceil(info.sampleRate / info.frames[n >> 1].actualSamples);
  const line = [];
  for (const [where, first] of [['start', 0], ['middle', n >> 1], ['end', n - count]]) {
    const times = [];
    for (let i = 0; i < rounds; i++) {
      start = performance.now();
      await amberlode.decodeChunkAudioData(file, first, count, rate);
      times.push(performance.now() - start);
    }
    line.push(`${where} ${median(times).toFixed(1)} ms (max ${Math.max(...times).toFixed(1)})`);
  }
  console.log(`mp3 10 min, 1 s chunk at ${rate} Hz: ${line.join(', ')}; index built in ${indexMs.toFixed(0)} ms`);
}
