// decodeAudioData of 5- and 60-minute stereo files of every codec, next to
// the ffmpeg command line decoding the same file to raw floats, once with
// one thread and once with its default threads, in the same run and in
// turn with ours, so that all three see the same load. The peer's figures
// are its own (-benchmark: the CPU and wall time of its decode, without its
// program start); ours are the CPU of this whole process (every thread)
// and the wall time from the call to the promise settling, the previous
// round's result collected first. Medians of BENCH_ROUNDS rounds (9; 5 for
// the hour), and our first round's CPU beside them. Each file is decoded at
// its own rate (Opus at 48 kHz), as ffmpeg's f32le gives it. BENCH_MINUTES
// (5 or 60) runs one length only. Which core a run lands on moves the
// figures of a one-thread decode by up to a third on this machine; for a
// codec decoded on one thread, `taskset -c N` on this command puts ours and
// the peer's on the same core.
//   node amberlode/bench/decode.bench.mjs [codec ...]
import { spawnSync } from 'node:child_process';
import { setFlagsFromString } from 'node:v8';
import { runInNewContext } from 'node:vm';
import { loadAddon } from '../../testing/node/harness.mjs';
import { workload } from './workloads.mjs';

const amberlode = loadAddon('amberlode');

const codecs = [['wav', 44100], ['flac', 44100], ['alac', 44100], ['mp3', 44100], ['aac', 44100],
  ['m4a', 44100], ['ogg', 44100], ['opus', 48000], ['ac3', 48000]];
// Runs of the same work on this machine differ by up to a fifth: medians of
// many rounds.
const lengths = [[300, Number(process.env.BENCH_ROUNDS ?? 9)], [3600, Number(process.env.BENCH_ROUNDS ?? 5)]];
const only = process.argv.slice(2);
const minutes = process.env.BENCH_MINUTES === undefined ? undefined : Number(process.env.BENCH_MINUTES);

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// ffmpeg's own account of one decode: CPU (user + system) and wall in ms.
function ffmpeg(file, threads) {
  const args = ['-nostdin', '-hide_banner', '-nostats', '-benchmark'];
  if (threads !== undefined) args.push('-threads', String(threads));
  args.push('-i', file, '-f', 'f32le', '-');
  const run = spawnSync('ffmpeg', args, { stdio: ['ignore', 'ignore', 'pipe'], maxBuffer: 1 << 24 });
  const bench = /bench: utime=([\d.]+)s stime=([\d.]+)s rtime=([\d.]+)s/.exec(run.stderr.toString());
  if (run.status !== 0 || !bench) throw new Error(`ffmpeg failed on ${file}: ${run.stderr}`);
  return { cpu: (Number(bench[1]) + Number(bench[2])) * 1000, wall: Number(bench[3]) * 1000 };
}

// The last round's result is collected before the next is timed: ffmpeg's
// output goes into a pipe and costs it nothing afterwards, and left to the
// collector an hour's 1.27 GB was freed (and its pages given back) inside
// the next round's time.
setFlagsFromString('--expose-gc');
const collectGarbage = runInNewContext('gc');

async function ours(file, rate) {
  collectGarbage();
  // V8 frees collected array buffers on a background thread after the
  // collection, and their finalizers then wait for a turn of the loop.
  await new Promise((resolve) => setTimeout(resolve, 100));
  const cpuStart = process.cpuUsage();
  const start = performance.now();
  const result = await amberlode.decodeAudioData(file, rate);
  const wall = performance.now() - start;
  const cpu = process.cpuUsage(cpuStart);
  if (result.data.length !== 2) throw new Error(`decodeAudioData gave ${result.data.length} channels`);
  return { cpu: (cpu.user + cpu.system) / 1000, wall };
}

const ms = (v) => `${v.toFixed(0).padStart(6)} ms`;
const ratio = (a, b) => `${(a / b).toFixed(2)}x`.padStart(6);

for (const [seconds, rounds] of lengths) {
  if (minutes !== undefined && seconds !== minutes * 60) continue;
  for (const [codec, rate] of codecs) {
    if (only.length > 0 && !only.includes(codec)) continue;
    const file = workload(codec, rate, seconds);
    const runs = { ours: [], single: [], threaded: [] };
    for (let i = 0; i < rounds; i++) {
      runs.ours.push(await ours(file, rate));
      runs.single.push(ffmpeg(file, 1));
      runs.threaded.push(ffmpeg(file));
    }
    const m = Object.fromEntries(Object.entries(runs).map(([k, v]) =>
      [k, { cpu: median(v.map((r) => r.cpu)), wall: median(v.map((r) => r.wall)) }]));
    // The first round writes its result into fresh memory; later rounds
    // into the blocks of results collected before (see docs/shared.md).
    console.log(`decodeAudioData ${String(seconds / 60).padStart(2)} min ${codec.padEnd(4)}  ` +
      `CPU ${ms(m.ours.cpu)} (first ${ms(runs.ours[0].cpu)})  vs ffmpeg -threads 1 ${ms(m.single.cpu)} ` +
      `${ratio(m.ours.cpu, m.single.cpu)}  ` +
      `vs default threads ${ms(m.threaded.cpu)} ${ratio(m.ours.cpu, m.threaded.cpu)}   ` +
      `wall ${ms(m.ours.wall)}  vs ${ms(m.single.wall)} ${ratio(m.ours.wall, m.single.wall)}  ` +
      `vs ${ms(m.threaded.wall)} ${ratio(m.ours.wall, m.threaded.wall)}`);
  }
}
