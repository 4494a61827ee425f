// One stall measurement in a process of its own, so that no call pays for
// the garbage of another: loads Amberlode, then times one call on one file.
//   node amberlode/bench/stall-child.mjs <call> <file>
// Prints {"stallMs", "wallMs"} as JSON.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { loadAddon } from '../../testing/node/harness.mjs';
import { longestStall } from '../../testing/node/stall.mjs';

export const calls = {
  idle: () => new Promise((resolve) => setTimeout(resolve, 2000)),
  decodeAudioData: (amberlode, file) => amberlode.decodeAudioData(file, 44100),
  // The file's bytes as an ArrayBuffer, read before the call is timed: the
  // worker's copy of them must not be freed on this thread as it settles.
  decodeArrayBuffer: (amberlode, bytes) => amberlode.decodeAudioData(bytes, 44100),
  convertToWav: (amberlode, file) => amberlode.convertToWav(file, 44100),
  getFullAudioPreview: (amberlode, file) => amberlode.getFullAudioPreview(file, 44100, 0),
  getAudioInformation: (amberlode, file) => amberlode.getAudioInformation(file, 44100),
};

const self = fileURLToPath(import.meta.url);

// The stall of one named call on file, measured in a fresh process.
export function stallInChild(call, file) {
  return JSON.parse(execFileSync(process.execPath, [self, call, file], { env: process.env }).toString());
}

if (process.argv[1] === self) {
  const [name, file] = process.argv.slice(2);
  const amberlode = loadAddon('amberlode');
  let input = file;
  if (name === 'decodeArrayBuffer') {
    const bytes = readFileSync(file);
    input = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  }
  const { stallMs, wallMs } = await longestStall(() => calls[name](amberlode, input));
  console.log(JSON.stringify({ stallMs, wallMs }));
}
