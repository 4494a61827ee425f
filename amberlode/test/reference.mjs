// Independent references for the decoding tests: what the ffmpeg command
// line makes of the same file, and scratch folders that clean up after
// themselves.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const ffmpegArgs = ['-nostdin', '-hide_banner', '-loglevel', 'error'];

// Interleaved float samples decoded by ffmpeg, at rate when given.
export function ffmpegFloat(file, channels, rate) {
  const args = [...ffmpegArgs, '-i', file, '-f', 'f32le', '-ac', String(channels)];
  if (rate) args.push('-ar', String(rate));
  const bytes = execFileSync('ffmpeg', [...args, '-'], { maxBuffer: 1 << 30 });
  return new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
}

export function ffmpeg(...args) {
  return execFileSync('ffmpeg', [...ffmpegArgs, '-y', ...args], { maxBuffer: 1 << 30 });
}

// The channels of a decoded result, interleaved like ffmpeg's raw output.
export function interleave(data) {
  const channels = data.map((buffer) => new Float32Array(buffer));
  const n = channels[0].length;
  const out = new Float32Array(n * channels.length);
  for (let i = 0; i < n; i++) for (let c = 0; c < channels.length; c++) out[i * channels.length + c] = channels[c][i];
  return out;
}

export function maxDifference(a, b) {
  let worst = 0;
  for (let i = 0; i < Math.min(a.length, b.length); i++) worst = Math.max(worst, Math.abs(a[i] - b[i]));
  return worst;
}

// Runs fn with a fresh folder under the system's temporary directory.
export async function withTempDir(fn) {
  const dir = mkdtempSync(path.join(tmpdir(), 'amberlode-'));
  try {
    return await fn(dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
