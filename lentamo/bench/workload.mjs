// The stretch benchmarks' shared workload: a private working folder (the
// handlers create their log file there) and a stereo track of two chord
// tones and a kick every half second, written as WAV for the command line.
import { mkdtempSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { addon, writeWav } from '../test/node/stretch.mjs';

export const rate = 44100;

export function benchWorkload(prefix, seconds) {
  const work = mkdtempSync(path.join(os.tmpdir(), prefix));
  process.chdir(work);
  addon.setSleepDurations(0, 0);
  const source = new Float32Array(rate * seconds);
  for (let i = 0; i < source.length; ++i) {
    const t = i / rate;
    const kick = (i % 22050) < 2000 ? Math.exp(-(i % 22050) / 300) * Math.sin(2 * Math.PI * 60 * t) : 0;
    source[i] = 0.25 * Math.sin(2 * Math.PI * 220 * t) + 0.15 * Math.sin(2 * Math.PI * 331 * t) + 0.4 * kick;
  }
  const input = path.join(work, 'in.wav');
  writeFileSync(input, writeWav(input, source));
  return { work, source, input };
}
