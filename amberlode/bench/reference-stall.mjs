// The figure every addon's stall benchmark is held to: the longest
// event-loop stall of Amberlode's decodeAudioData on a 10-minute stereo FLAC
// file at 44.1 kHz, the addon already loaded. Another addon's call on a
// 10-minute input passes when its stall is at most twice this plus 30 ms
// (timer noise on a loaded machine), measured in the same run.
import { stallInChild } from './stall-child.mjs';
import { workload } from './workloads.mjs';

export const REFERENCE_SECONDS = 600;
export const referenceFile = () => workload('flac', 44100, REFERENCE_SECONDS);
export const boundOf = (referenceMs) => 2 * referenceMs + 30;

// The median over `rounds` runs, each in a fresh process.
export function referenceStall({ rounds = Number(process.env.BENCH_ROUNDS ?? 5) } = {}) {
  const file = referenceFile();
  const stalls = [];
  for (let i = 0; i < rounds; i++) stalls.push(stallInChild('decodeAudioData', file).stallMs);
  stalls.sort((a, b) => a - b);
  const stallMs = stalls[Math.floor(stalls.length / 2)];
  return { stallMs, worstMs: stalls.at(-1), boundMs: boundOf(stallMs), rounds: stalls.length };
}
