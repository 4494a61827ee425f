// Real-time factor of the kit engine at the stretch ratios a DJ uses, at
// pitch 1 (the resampler passed by) and at pitch 1.05 (through it), on a
// 90-second stereo track of chords and kicks fed in half-second beats,
// beside the rubberband command line at the same ratios on the same input
// in the same run.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { addon, runTrack } from '../test/node/stretch.mjs';
import { benchWorkload, rate } from './workload.mjs';

const seconds = 90;
const { work, source, input } = benchWorkload('lentamo-kit-bench-', seconds);

const timed = async (work) => {
  const started = process.hrtime.bigint();
  await work();
  return Number(process.hrtime.bigint() - started) / 1e9;
};

let id = 1;
let slowest = Infinity;
for (const stretch of [0.5, 0.8, 1.0, 1.25, 2.0]) {
  const figures = [];
  for (const pitch of [1, 1.05]) {
    const elapsed = await timed(() => runTrack({ id, engine: 'kit', source, beatFrames: rate / 2, stretch, pitch }));
    await addon.terminate(id++);
    slowest = Math.min(slowest, seconds / elapsed);
    figures.push(`pitch ${pitch}: ${(seconds / elapsed).toFixed(1)}x`);
  }
  const cli = await timed(async () => execFileSync('rubberband', ['--fine', '--realtime', '--formant',
    '--window-long', '--detector-perc', '-t', String(stretch), input, path.join(work, 'out.wav')], { stdio: 'ignore' }));
  console.log(`stretch ${stretch}: kit ${figures.join(', ')} real time; rubberband command line ${(seconds / cli).toFixed(1)}x`);
}
console.log(`kit: slowest ${slowest.toFixed(1)}x real time (target at least 50 at every ratio)`);
await addon.dispose();
