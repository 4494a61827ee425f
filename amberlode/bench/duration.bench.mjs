// getAudioDuration calls per second, next to ffprobe on the same files in the
// same run. ffprobe pays a process start per call, which is what a host
// shelling out to it would pay too.
import { execFileSync } from 'node:child_process';
import { loadAddon, fixture } from '../../testing/node/harness.mjs';

const amberlode = loadAddon('amberlode');
const seconds = Number(process.env.BENCH_SECONDS ?? 2);

async function rate(fn) {
  const end = performance.now() + seconds * 1000;
  let n = 0;
  while (performance.now() < end) {
    await fn();
    n++;
  }
  return n / seconds;
}

async function parallelRate(fn, width) {
  const end = performance.now() + seconds * 1000;
  let n = 0;
  const lane = async () => {
    while (performance.now() < end) {
      await fn();
      n++;
    }
  };
  await Promise.all(Array.from({ length: width }, lane));
  return n / seconds;
}

for (const name of ['stereo_44100.mp3', 'stereo_44100_s16.wav']) {
  const file = fixture(name);
  const serial = await rate(() => amberlode.getAudioDuration(file));
  const parallel = await parallelRate(() => amberlode.getAudioDuration(file), 4);
  const probe = await rate(() => execFileSync('ffprobe', ['-v', 'error', '-show_streams', '-show_format', file]));
  console.log(
    `${name.padEnd(24)} getAudioDuration ${serial.toFixed(0).padStart(7)}/s one at a time, ` +
      `${parallel.toFixed(0).padStart(7)}/s four at a time; ffprobe ${probe.toFixed(0).padStart(5)}/s`,
  );
}
