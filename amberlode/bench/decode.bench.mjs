// decodeAudioData of five-minute stereo files, next to the ffmpeg command
// line decoding the same file to raw floats in the same run. Median wall
// time of several rounds, the two alternating. Each file is decoded at its
// own rate (Opus at 48 kHz).
import { spawnSync } from 'node:child_process';
import { loadAddon } from '../../testing/node/harness.mjs';
import { workload, compare, report } from './workloads.mjs';

const amberlode = loadAddon('amberlode');

for (const [codec, rate] of [['aac', 44100], ['m4a', 44100], ['mp3', 44100], ['flac', 44100], ['ogg', 44100],
  ['opus', 48000]]) {
  const file = workload(codec, rate, 300);
  const times = await compare(() => amberlode.decodeAudioData(file, rate), () => {
    const run = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-i', file, '-f', 'f32le', '-ar', String(rate), '-'],
      { stdio: ['ignore', 'ignore', 'inherit'] });
    if (run.status !== 0) throw new Error(`ffmpeg failed on ${file}`);
  });
  report(`decodeAudioData 5 min ${codec.padEnd(4)}`, 'ffmpeg -f f32le -', times);
}
