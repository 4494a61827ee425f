// Peak memory of decodeAudioData on a 60-minute stereo 48 kHz file, against
// the size of the decoded samples (60 × 60 × 48000 × 2 × 4 bytes). Each
// decode runs in a child process of its own; its peak resident size less
// that of the same process before the decode is what the decode cost.
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { addonDir } from '../../testing/node/harness.mjs';
import { workload } from './workloads.mjs';

const decodedBytes = 60 * 60 * 48000 * 2 * 4;
const script = `
  const addon = require(${JSON.stringify(path.join(addonDir, 'amberlode.node'))});
  const before = process.memoryUsage().rss;
  const start = performance.now();
  addon.decodeAudioData(process.argv[1], 48000).then((r) => {
    const ms = performance.now() - start;
    const peak = process.resourceUsage().maxRSS * 1024;
    console.log(JSON.stringify({ before, peak, ms, bytes: r.data.reduce((n, b) => n + b.byteLength, 0) }));
  });`;

for (const codec of ['mp3', 'flac']) {
  const file = workload(codec, 48000, 3600);
  const run = spawnSync(process.execPath, ['-e', script, file], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(run.stderr);
  const r = JSON.parse(run.stdout);
  if (r.bytes !== decodedBytes) throw new Error(`decoded ${r.bytes} bytes, expected ${decodedBytes}`);
  const used = r.peak - r.before;
  console.log(`decodeAudioData 60 min stereo 48 kHz ${codec.padEnd(4)} peak +${(used / 2 ** 20).toFixed(0)} MiB ` +
    `for ${(decodedBytes / 2 ** 20).toFixed(0)} MiB of samples: ${(used / decodedBytes).toFixed(2)}x ` +
    `(${(r.ms / 1000).toFixed(1)} s)`);
}
