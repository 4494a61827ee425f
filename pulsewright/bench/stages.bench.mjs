// processAsync's small stages on a busy machine: the log-mel and onset steps
// (the step timer's figures, read from the addon's log file) and the whole
// call on a 10-minute click track, with the loader's intra-op threads and
// with one (OMP_NUM_THREADS=1), each run in a child process of its own, the
// two in turn, first on the machine as it is and then beside one busy loop
// per core. The goal: each stage with threads within 1.25x of its
// one-thread time on the busy machine, the call no slower than with one
// thread on the quiet one. Medians of BENCH_ROUNDS rounds (3).
//   MIXLOOM_ADDON_DIR=$PWD/build/Release MIXLOOM_TEST_MODELS=$PWD/build/models \
//     node pulsewright/bench/stages.bench.mjs
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { availableParallelism, tmpdir } from 'node:os';
import path from 'node:path';

const helpers = new URL('../test/node/pulsewright.mjs', import.meta.url).href;
const rounds = Number(process.env.BENCH_ROUNDS ?? 3);
const MINUTES = 10;

function runOne(threads) {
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
  const env = { ...process.env };
  if (threads === 1) env.OMP_NUM_THREADS = '1';
  else delete env.OMP_NUM_THREADS;
  try {
    const out = execFileSync(process.execPath, ['--input-type=module', '-e', script], { env, maxBuffer: 1 << 26 });
    return JSON.parse(out.toString().trim().split('\n').at(-1));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function measure(label) {
  const runs = { threads: [], one: [] };
  for (let i = 0; i < rounds; i++) {
    runs.threads.push(runOne(undefined));
    runs.one.push(runOne(1));
  }
  const m = (kind, key) => median(runs[kind].map((r) => r[key]));
  const cell = (key) => `${m('threads', key).toFixed(0).padStart(6)} vs ${m('one', key).toFixed(0).padStart(6)} ms ` +
    `(${(m('threads', key) / m('one', key)).toFixed(2)}x)`;
  console.log(`${label.padEnd(22)} log-mel ${cell('logMel')}   onset ${cell('onset')}   call ${cell('wall')}`);
}

console.log(`processAsync, ${MINUTES}-minute click track, 1 fold: loader's threads vs one thread`);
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
