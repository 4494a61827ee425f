// processAsync on 3, 10 and 60-minute click tracks with 1 and 5 folds of the
// generated beat model: wall time, the mel stage's time (the step timer's
// "Mel spectrogram processing", read from the addon's log file) and the peak
// resident memory of the process (VmHWM of /proc/self/status), each run in a
// child process of its own.
// Beside them, torchaudio's MelSpectrogram over the same 10 minutes with the
// pipeline's settings, in the same run (Debian's /usr/bin/python3).
//
// With PULSEWRIGHT_BASELINE_ADDON_DIR naming the Release folder of another
// build (an earlier commit, say), every row runs on both builds, alternating,
// and the last column says whether both gave the same beats.
//   MIXLOOM_ADDON_DIR=$PWD/build/Release MIXLOOM_TEST_MODELS=$PWD/build/models \
//     node pulsewright/bench/process-async.bench.mjs
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { addonDir } from '../../testing/node/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const helpers = new URL('../test/node/pulsewright.mjs', import.meta.url).href;
const baseline = process.env.PULSEWRIGHT_BASELINE_ADDON_DIR;
const MINUTES = (process.env.PULSEWRIGHT_BENCH_MINUTES ?? '3,10,60').split(',').map(Number);
const FOLDS = [1, 5];

function runOne(addon, minutes, folds) {
  const dir = mkdtempSync(path.join(tmpdir(), 'pulsewright-bench-'));
  const script = `
    import { readFileSync } from 'node:fs';
    import { createHash } from 'node:crypto';
    import { pulsewright, model, clickTrack } from ${JSON.stringify(helpers)};
    const log = ${JSON.stringify(path.join(dir, 'log.txt'))};
    pulsewright.setLogLocation(log);
    pulsewright.enableFileLogging(true);
    const { samples } = clickTrack(${minutes} * 60);
    const start = performance.now();
    const result = await pulsewright.processAsync(samples, model('beat_fold_0.pt'), ${folds});
    const wall = performance.now() - start;
    pulsewright.enableFileLogging(false);
    const mel = readFileSync(log, 'utf8').match(/Mel spectrogram processing : +(\\d+) ms/);
    const beats = createHash('sha256').update(JSON.stringify([result.beatTimes, result.beats,
      result.beats_aligned, result.stableBPM])).digest('hex');
    console.log(JSON.stringify({ wall, melMs: mel ? Number(mel[1]) : NaN, beats, count: result.beatTimes.length,
      maxRssMb: Number(readFileSync('/proc/self/status', 'utf8').match(/VmHWM:\\s+(\\d+) kB/)[1]) / 1024 }));`;
  try {
    const out = execFileSync(process.execPath, ['--input-type=module', '-e', script],
      { env: { ...process.env, MIXLOOM_ADDON_DIR: addon }, maxBuffer: 1 << 26 });
    return JSON.parse(out.toString().trim().split('\n').at(-1));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

function torchaudioMelMs(seconds) {
  const out = execFileSync('/usr/bin/python3', [path.join(here, 'frontend', 'frontend_torchaudio.py'), 'mel', '3',
    String(seconds)]);
  return Math.min(...out.toString().trim().split('\n').map(Number)) * 1000;
}

const builds = baseline ? [['after', addonDir], ['before', baseline]] : [['this', addonDir]];
console.log('minutes folds build   wall_s  mel_ms  peak_rss_MiB  beats  same_beats  result_sha256');
for (const minutes of MINUTES) {
  for (const folds of FOLDS) {
    const rows = builds.map(([name, dir]) => [name, runOne(dir, minutes, folds)]);
    for (const [name, r] of rows) {
      console.log([
        String(minutes).padStart(7), String(folds).padStart(5), name.padEnd(6), (r.wall / 1000).toFixed(2).padStart(7),
        String(r.melMs).padStart(7), r.maxRssMb.toFixed(0).padStart(13), String(r.count).padStart(6),
        (rows.length > 1 ? String(rows.every(([, other]) => other.beats === r.beats)) : '-').padStart(11),
        ` ${r.beats.slice(0, 16)}`,
      ].join(' '));
    }
  }
}
console.log(`torchaudio MelSpectrogram, 10 minutes, same settings: ${torchaudioMelMs(600).toFixed(0)} ms (best of 3)`);
