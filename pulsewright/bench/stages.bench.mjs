// processAsync's small stages on a busy machine: the log-mel and onset steps
// (the step timer's figures, read from the addon's log file) and the whole
// call on a 10-minute click track, with the loader's intra-op threads and
// with one (OMP_NUM_THREADS=1), each run in a child process of its own,
// first on the machine as it is and then beside one busy loop per core.
// The goal: each stage with threads within 1.25x of its one-thread time
// beside the loops, the call with threads no slower than with one thread on
// the quiet machine.
//
// The two kinds of child take turns, the order swapped every round so that
// neither is always first after a change of load; each figure is the median
// of BENCH_ROUNDS rounds (default 15; [q1-q3] beside it) and the ratio is
// that of the medians. On this 15-core VM a busy loop per core leaves every
// thread sharing a core with a loop or not, as the scheduler happens to
// place it, so one round of a stage can take twice the next; with 15 rounds
// two runs of the bench gave the same verdict.
//
// With PULSEWRIGHT_BASELINE_ADDON_DIR naming the Release folder of another
// build, its call with the loader's threads takes its turn in every round as
// well, and each line shows it beside this build's.
//
// When the native probe is built (cmake --build build --target stage_probe)
// it runs beside each set, the same number of rounds in turn, and prints
// what the stages' own thread got: its CPU time, and the share of the
// stage's wall time it was on a core (1.00: a core to itself).
//   MIXLOOM_ADDON_DIR=$PWD/build/Release MIXLOOM_TEST_MODELS=$PWD/build/models \
//     node pulsewright/bench/stages.bench.mjs
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { availableParallelism, loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const helpers = new URL('../test/node/pulsewright.mjs', import.meta.url).href;
const rounds = Number(process.env.BENCH_ROUNDS ?? 15);
const MINUTES = 10;
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const addonDir = process.env.MIXLOOM_ADDON_DIR ?? path.join(repo, 'build/Release');
const probe = process.env.STAGE_PROBE ?? path.join(path.dirname(addonDir), 'pulsewright/bench/stage_probe');

const baseline = process.env.PULSEWRIGHT_BASELINE_ADDON_DIR;

// threads: 1 for one thread, else the loader's; addon: a Release folder.
function childEnv(threads, addon) {
  const env = { ...process.env };
  if (threads === 1) env.OMP_NUM_THREADS = '1';
  else delete env.OMP_NUM_THREADS;
  if (addon) env.MIXLOOM_ADDON_DIR = addon;
  return env;
}

function runCall(threads, addon) {
  const dir = mkdtempSync(path.join(tmpdir(), 'pulsewright-stages-'));
  const script = `
    import { readFileSync } from 'node:fs';
    import { pulsewright, model, clickTrack } from ${JSON.stringify(helpers)};
    const log = ${JSON.stringify(path.join(dir, 'log.txt'))};
    pulsewright.setLogLocation(log);
    pulsewright.enableFileLogging(true);
    const { samples } = clickTrack(${MINUTES} * 60);
    const start = performance.now();
    await pulsewright.processAsync(samples, model('beat_fold_0.pt'), 1);
    const wall = performance.now() - start;
    pulsewright.enableFileLogging(false);
    const text = readFileSync(log, 'utf8');
    const step = (name) => Number((text.match(new RegExp(name + ' : +(\\\\d+) ms')) ?? [])[1]);
    console.log(JSON.stringify({ wall, logMel: step('Log mel spectrogram processing'),
      onset: step('Onset detection processing') }));`;
  try {
    const out = execFileSync(process.execPath, ['--input-type=module', '-e', script],
      { env: childEnv(threads, addon), maxBuffer: 1 << 26 });
    return JSON.parse(out.toString().trim().split('\n').at(-1));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// One round of the probe: per stage, wall and CPU time of the stage's thread.
function runProbe(threads) {
  const env = childEnv(threads);
  if (threads !== 1) env.OMP_NUM_THREADS = String(Math.min(4, availableParallelism()));
  const out = execFileSync(probe, ['1'], { env }).toString().trim().split('\n').slice(1);
  const stages = {};
  for (const line of out) {
    const [, stage, , wall, cpu] = line.split('\t');
    stages[stage] = { wall: Number(wall), cpu: Number(cpu) };
  }
  return stages;
}

function quartiles(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { q1: at(0.25), median: at(0.5), q3: at(0.75) };
}

function interleaved(run, kinds) {
  const runs = Object.fromEntries(kinds.map((kind) => [kind, []]));
  for (let i = 0; i < rounds; i++) {
    const order = i % 2 === 0 ? kinds : [...kinds].reverse();
    for (const kind of order) runs[kind].push(run(kind === 'one' ? 1 : undefined, kind === 'baseline' ? baseline : undefined));
  }
  return runs;
}

function measure(label) {
  console.log(`${label} (load average ${loadavg()[0].toFixed(1)} at the start)`);
  const runs = interleaved(runCall, baseline ? ['threads', 'one', 'baseline'] : ['threads', 'one']);
  for (const [key, name] of [['logMel', 'log-mel'], ['onset', 'onset'], ['wall', 'call']]) {
    const t = quartiles(runs.threads.map((r) => r[key]));
    const o = quartiles(runs.one.map((r) => r[key]));
    const range = (q) => `[${q.q1.toFixed(0)}-${q.q3.toFixed(0)}]`;
    let line = `  ${name.padEnd(8)} threads ${t.median.toFixed(0).padStart(5)} ms ${range(t).padEnd(12)}` +
      ` one thread ${o.median.toFixed(0).padStart(5)} ms ${range(o).padEnd(12)} ${(t.median / o.median).toFixed(2)}x`;
    if (baseline) {
      const b = quartiles(runs.baseline.map((r) => r[key]));
      line += `   baseline threads ${b.median.toFixed(0).padStart(5)} ms ${range(b).padEnd(12)}` +
        ` this/baseline ${(t.median / b.median).toFixed(2)}x`;
    }
    console.log(line);
  }
  if (!existsSync(probe)) return;
  const probed = interleaved(runProbe, ['threads', 'one']);
  for (const stage of ['log-mel', 'onset']) {
    const cell = (kind) => {
      const cpu = quartiles(probed[kind].map((r) => r[stage].cpu)).median;
      const share = quartiles(probed[kind].map((r) => r[stage].cpu / r[stage].wall)).median;
      return `cpu ${cpu.toFixed(1).padStart(5)} ms, on a core ${share.toFixed(2)}`;
    };
    console.log(`  probe ${stage.padEnd(8)} its thread: threads ${cell('threads')}; one thread ${cell('one')}`);
  }
}

console.log(`processAsync, ${MINUTES}-minute click track, 1 fold: loader's threads vs one thread, ` +
  `medians of ${rounds} interleaved rounds`);
measure('machine as it is');
const loops = [];
for (let i = 0; i < availableParallelism(); i++) {
  loops.push(spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }));
}
try {
  measure(`beside ${loops.length} busy loops`);
} finally {
  for (const loop of loops) loop.kill();
}
