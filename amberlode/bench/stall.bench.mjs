// The longest event-loop stall of each whole-file call on a one-hour stereo
// FLAC file (44.1 kHz): how long the JavaScript thread is held while the call
// runs. Each call runs in a process of its own, so no call pays for the
// garbage of another; an idle timer gives the floor.
//   node amberlode/bench/stall.bench.mjs
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { loadAddon } from '../../testing/node/harness.mjs';
import { longestStall } from '../../testing/node/stall.mjs';
import { workload } from './workloads.mjs';

const calls = {
  idle: () => new Promise((resolve) => setTimeout(resolve, 2000)),
  decodeAudioData: (amberlode, file) => amberlode.decodeAudioData(file, 44100),
  convertToWav: (amberlode, file) => amberlode.convertToWav(file, 44100),
  getFullAudioPreview: (amberlode, file) => amberlode.getFullAudioPreview(file, 44100, 0),
  getAudioInformation: (amberlode, file) => amberlode.getAudioInformation(file, 44100),
};

const [name, file] = process.argv.slice(2);
if (name) {
  const amberlode = loadAddon('amberlode');
  const { stallMs, wallMs } = await longestStall(() => calls[name](amberlode, file));
  console.log(`${name.padEnd(22)} ${stallMs.toFixed(1).padStart(7)} ms longest stall   ${(wallMs / 1000).toFixed(2).padStart(6)} s wall`);
} else {
  const hour = workload('flac', 44100, 3600);
  for (const call of Object.keys(calls)) {
    process.stdout.write(execFileSync(process.execPath, [fileURLToPath(import.meta.url), call, hour], { env: process.env }));
  }
}
