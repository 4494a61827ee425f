// Real-time factor of both engines on a 3-minute stereo track fed in
// half-second beats, next to the rubberband command line with matching
// options on the same input, in the same run.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { addon, runTrack } from '../test/node/stretch.mjs';
import { benchWorkload, rate } from './workload.mjs';

const seconds = 180;
const { work, source, input } = benchWorkload('lentamo-bench-', seconds);
const stretch = 1.1, pitch = 1.05;

let started = process.hrtime.bigint();
execFileSync('rubberband', ['--fine', '--realtime', '--formant', '--window-long', '--detector-perc',
  '-t', String(stretch), '-p', String(12 * Math.log2(pitch)), input, path.join(work, 'out.wav')], { stdio: 'ignore' });
const cli = Number(process.hrtime.bigint() - started) / 1e9;
console.log(`rubberband command line: ${cli.toFixed(2)} s, ${(seconds / cli).toFixed(1)}x real time`);

const figures = {};
for (const engine of ['rubberband', 'kit']) {
  started = process.hrtime.bigint();
  await runTrack({ id: 1, engine, source, beatFrames: rate / 2, stretch, pitch });
  const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
  figures[engine] = elapsed;
  console.log(`${engine} engine: ${elapsed.toFixed(2)} s, ${(seconds / elapsed).toFixed(1)}x real time`);
  await addon.terminate(1);
}
console.log(`rubberband engine / command line: ${(figures.rubberband / cli).toFixed(2)} (target at most 1.1)`);
console.log(`kit: ${(seconds / figures.kit).toFixed(1)}x real time (target at least 50)`);
await addon.dispose();
