// processAsync on 3, 10 and 20-minute click tracks with 1 and 5 folds of the
// generated beat model: wall time per audio minute, peak memory of the
// process, and the part of the time spent in the pipeline's fixed 100 ms
// pauses after each model and at the end (one per fold and detection chunk,
// plus two).
//   node pulsewright/bench/processAsync.bench.mjs
import { execFileSync } from 'node:child_process';

const PAUSE_MS = 100;
const FRAMES_PER_DETECTION_CHUNK = 60000;

function runOne(minutes, folds) {
  const script = `
    import { pulsewright, model, clickTrack } from ${JSON.stringify(new URL('../test/node/pulsewright.mjs', import.meta.url).href)};
    const { samples } = clickTrack(${minutes} * 60);
    const start = performance.now();
    const result = await pulsewright.processAsync(samples, model('beat_fold_0.pt'), ${folds});
    const wall = performance.now() - start;
    console.log(JSON.stringify({ wall, processTime: result.processTime, beats: result.beatTimes.length,
      maxRssMb: process.resourceUsage().maxRSS / 1024 }));`;
  const out = execFileSync(process.execPath, ['--input-type=module', '-e', script], { env: process.env });
  return JSON.parse(out.toString().trim().split('\n').at(-1));
}

console.log('minutes folds  wall_s  ms/audio_min  pauses_ms  pause_share  ms/audio_min_without_pauses  peak_rss_MB  beats');
for (const minutes of [3, 10, 20]) {
  for (const folds of [1, 5]) {
    const r = runOne(minutes, folds);
    const frames = 1 + Math.floor((minutes * 60 * 44100) / 441) + 4;
    const chunks = Math.ceil(frames / FRAMES_PER_DETECTION_CHUNK);
    const pauses = PAUSE_MS * (chunks * folds + 2);
    console.log([
      String(minutes).padStart(7), String(folds).padStart(5), (r.wall / 1000).toFixed(2).padStart(7),
      (r.wall / minutes).toFixed(0).padStart(13), String(pauses).padStart(10),
      `${((100 * pauses) / r.wall).toFixed(1)}%`.padStart(12),
      ((r.wall - pauses) / minutes).toFixed(0).padStart(28), r.maxRssMb.toFixed(0).padStart(12), String(r.beats).padStart(6),
    ].join(' '));
  }
}
