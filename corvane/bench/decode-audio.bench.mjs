// decodeAudio of ten-minute files (WAV, FLAC and Ogg Vorbis at 44100 Hz, and
// a WAV at 48000 Hz that takes the resampling path) next to the ffmpeg
// command line decoding the same file to 32-bit floats at 44100 Hz, run here
// in the same process tree one after the other. Wall time, best of three.
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';

const require = createRequire(import.meta.url);
const addonDir = process.env.MIXLOOM_ADDON_DIR ?? path.resolve('build/Release');
const corvane = require(path.join(addonDir, 'corvane.node'));
const work = mkdtempSync(path.join(tmpdir(), 'corvane-bench-'));
const seconds = 600;
const runs = 3;

function make(name, rate, codec, extra = []) {
  const file = path.join(work, name);
  execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i',
    `aevalsrc=sin(2*PI*(110+t*3)*t)*0.4|sin(2*PI*(220+t*2)*t)*0.4:s=${rate}:d=${seconds}:c=stereo`,
    '-c:a', codec, ...extra, file]);
  return file;
}

async function best(run) {
  let fastest = Infinity;
  for (let i = 0; i < runs; i += 1) {
    const start = process.hrtime.bigint();
    await run();
    fastest = Math.min(fastest, Number(process.hrtime.bigint() - start) / 1e6);
  }
  return fastest;
}

const files = [
  ['WAV 16-bit 44100 Hz', make('long.wav', 44100, 'pcm_s16le')],
  ['FLAC 44100 Hz', make('long.flac', 44100, 'flac', ['-sample_fmt', 's16'])],
  ['Ogg Vorbis 44100 Hz', make('long.ogg', 44100, 'libvorbis', ['-q:a', '5'])],
  ['WAV 16-bit 48000 Hz', make('long48.wav', 48000, 'pcm_s16le')],
];
try {
  for (const [label, file] of files) {
    let frames = 0;
    const ours = await best(async () => {
      const [left] = await corvane.decodeAudio(file, 0, seconds * 44100);
      frames = left.length;
    });
    const theirs = await best(async () => {
      const run = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-threads', '1', '-i', file, '-f', 'f32le',
        '-ar', '44100', '-y', '/dev/null']);
      if (run.status !== 0) throw new Error(`ffmpeg failed on ${file}: ${run.stderr}`);
    });
    const size = (statSync(file).size / 1048576).toFixed(1);
    console.log(`${label.padEnd(22)} ${size.padStart(6)} MiB  decodeAudio ${ours.toFixed(0).padStart(6)} ms` +
      ` (${frames} frames, ${(seconds * 1000 / ours).toFixed(0)}x real time)` +
      `   ffmpeg -f f32le -ar 44100 ${theirs.toFixed(0).padStart(6)} ms   ratio ${(ours / theirs).toFixed(2)}`);
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}
