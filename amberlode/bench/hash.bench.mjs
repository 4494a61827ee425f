// getAudioHash of five-minute 44.1 kHz stereo files, next to
// `ffmpeg -i F -f f32le -ar 44100 - | sha256sum` on the same file in the
// same run (two processes working in parallel). Median of several rounds.
import { spawnSync } from 'node:child_process';
import { loadAddon } from '../../testing/node/harness.mjs';
import { workload, compare, report } from './workloads.mjs';

const amberlode = loadAddon('amberlode');

for (const codec of ['mp3', 'flac', 'aac']) {
  const file = workload(codec, 44100, 300);
  const times = await compare(() => amberlode.getAudioHash(file, 44100), ({ hash }) => {
    const run = spawnSync('bash', ['-c', 'ffmpeg -nostdin -v error -i "$1" -f f32le -ac 2 -ar 44100 - | sha256sum',
      'hash', file], { encoding: 'utf8' });
    if (run.stdout.slice(0, 64) !== hash) throw new Error(`digests differ on ${file}`);
  });
  report(`getAudioHash 5 min ${codec.padEnd(4)}`, 'ffmpeg | sha256sum', times);
}
