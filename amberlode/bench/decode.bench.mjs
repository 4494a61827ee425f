// decodeAudioData of five-minute 44.1 kHz stereo files, next to the ffmpeg
// command line decoding the same file to raw floats in the same run. Median
// wall time of several rounds, the two alternating.
import { spawnSync } from 'node:child_process';
import { loadAddon } from '../../testing/node/harness.mjs';
import { workload, compare, report } from './workloads.mjs';

const amberlode = loadAddon('amberlode');

for (const codec of ['mp3', 'flac', 'aac']) {
  const file = workload(codec, 44100, 300);
  const times = await compare(() => amberlode.decodeAudioData(file, 44100), () => {
    const run = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-i', file, '-f', 'f32le', '-ar', '44100', '-'],
      { stdio: ['ignore', 'ignore', 'inherit'] });
    if (run.status !== 0) throw new Error(`ffmpeg failed on ${file}`);
  });
  report(`decodeAudioData 5 min ${codec.padEnd(4)}`, 'ffmpeg -f f32le -', times);
}
