// getAudioInformation on ten-minute files next to ffprobe -show_frames,
// which also decodes every frame, in the same run.
import { execFileSync } from 'node:child_process';
import { loadAddon } from '../../testing/node/harness.mjs';
import { workload, compare, report } from './workloads.mjs';

const amberlode = loadAddon('amberlode');

// One index entry (AudioInformation::Frame) is 48 bytes in memory.
const bytesPerEntry = 48;

for (const codec of ['mp3', 'flac']) {
  const file = workload(codec, 44100, 600);
  let frames = 0;
  const times = await compare(
    async () => {
      frames = (await amberlode.getAudioInformation(file, 48000)).frames.length;
    },
    () => execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'a:0', '-show_frames', '-of', 'compact', file],
      { stdio: ['ignore', 'ignore', 'inherit'] }),
  );
  report(`${codec.padEnd(4)} 10 min getAudioInformation`, 'ffprobe -show_frames', times);
  const perHour = frames * 6;
  console.log(`${codec.padEnd(4)} index: ${frames} entries for 10 min; one hour ≈ ${perHour} entries ≈ ` +
    `${(perHour * bytesPerEntry / 1e6).toFixed(1)} MB per cache entry`);
}
