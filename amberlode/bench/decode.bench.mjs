// decodeAudioData of five-minute 44.1 kHz stereo files, next to the ffmpeg
// command line decoding the same file to raw floats in the same run. Median
// wall time of several rounds, the two alternating.
import { spawnSync } from 'node:child_process';
import { loadAddon } from '../../testing/node/harness.mjs';
import { workload, median, rounds } from './workloads.mjs';

const amberlode = loadAddon('amberlode');

for (const codec of ['mp3', 'flac', 'aac']) {
  const file = workload(codec, 44100, 300);
  const ours = [];
  const peer = [];
  for (let i = 0; i < rounds; i++) {
    let start = performance.now();
    await amberlode.decodeAudioData(file, 44100);
    ours.push(performance.now() - start);
    start = performance.now();
    const run = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-i', file, '-f', 'f32le', '-ar', '44100', '-'],
      { stdio: ['ignore', 'ignore', 'inherit'] });
    peer.push(performance.now() - start);
    if (run.status !== 0) throw new Error(`ffmpeg failed on ${file}`);
  }
  const a = median(ours);
  const b = median(peer);
  console.log(`decodeAudioData 5 min ${codec.padEnd(4)} ${a.toFixed(0).padStart(5)} ms   ` +
    `ffmpeg -f f32le ${b.toFixed(0).padStart(5)} ms   ratio ${(a / b).toFixed(2)}x`);
}
