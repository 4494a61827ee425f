// getAudioHash of five-minute 44.1 kHz stereo files, next to
// `ffmpeg -i F -f f32le -ar 44100 - | sha256sum` on the same file in the
// same run (two processes working in parallel). Median of several rounds.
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
    const { hash } = await amberlode.getAudioHash(file, 44100);
    ours.push(performance.now() - start);
    start = performance.now();
    const run = spawnSync('bash', ['-c', 'ffmpeg -nostdin -v error -i "$1" -f f32le -ac 2 -ar 44100 - | sha256sum',
      'hash', file], { encoding: 'utf8' });
    peer.push(performance.now() - start);
    if (run.stdout.slice(0, 64) !== hash) throw new Error(`digests differ on ${file}`);
  }
  const a = median(ours);
  const b = median(peer);
  console.log(`getAudioHash 5 min ${codec.padEnd(4)} ${a.toFixed(0).padStart(5)} ms   ` +
    `ffmpeg | sha256sum ${b.toFixed(0).padStart(5)} ms   ratio ${(a / b).toFixed(2)}x`);
}
