// The longest event-loop stall of decodeFullAudio on a ten-minute stereo
// FLAC file (44.1 kHz), beside Amberlode's decodeAudioData of the same file
// in the same run: how long the JavaScript thread is held while the call
// runs. Each call runs in a process of its own with its addon already
// loaded, so no call pays for another's garbage or for a load; an idle
// timer gives the floor.
//   node corvane/bench/stall.bench.mjs
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { loadAddon } from '../../testing/node/harness.mjs';
import { longestStall } from '../../testing/node/stall.mjs';
import { workload } from '../../amberlode/bench/workloads.mjs';

const calls = {
  idle: [null, () => new Promise((resolve) => setTimeout(resolve, 2000))],
  'corvane decodeFullAudio': ['corvane', (corvane, file) => corvane.decodeFullAudio(file)],
  'amberlode decodeAudioData': ['amberlode', (amberlode, file) => amberlode.decodeAudioData(file, 44100)],
};

const [name, file] = process.argv.slice(2);
if (name) {
  const [addonName, call] = calls[name];
  const addon = addonName ? loadAddon(addonName) : null;
  const { stallMs, wallMs } = await longestStall(() => call(addon, file));
  console.log(`${name.padEnd(26)} ${stallMs.toFixed(1).padStart(7)} ms longest stall   ${(wallMs / 1000).toFixed(2).padStart(6)} s wall`);
} else {
  const tenMinutes = workload('flac', 44100, 600);
  for (const call of Object.keys(calls)) {
    process.stdout.write(execFileSync(process.execPath, [fileURLToPath(import.meta.url), call, tenMinutes], { env: process.env }));
  }
}
