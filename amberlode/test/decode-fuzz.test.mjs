// Damaged copies of the fixtures, made here with a seeded generator, go
// through every decoding call in a child process of their own, so that a
// crash or a hang is seen. No call may crash or hang, and no call may
// resolve on a file the ffmpeg command line rejects (fails and writes
// nothing). Where both decode, the lengths agree with ffmpeg's and with the
// frame index and the chunks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { addonDir, fixture } from '../../testing/node/harness.mjs';
import { withTempDir } from './reference.mjs';

const sources = [
  'stereo_44100.mp3', 'mono_22050.mp3', 'stereo_44100.aac', 'stereo_48000.m4a', 'stereo_44100.flac',
  'surround51_48000.flac', 'stereo_44100.ogg', 'stereo_48000.opus', 'stereo_44100_s16.wav', 'stereo_48000_s24.wav',
  'mono_22050_s16.wav', 'container_duration.mka', 'no_duration.mka', 'stereo_48000.ac3', 'stereo_44100.mp2',
  'stereo_44100.wv', 'stereo_44100.tta', 'stereo_44100_wmav1.wma', 'untagged.aiff', 'zeroed_range_alac.m4a',
];
const mutationsPerSource = 20;
const childTimeoutMs = 30000;

// xorshift32: the same damage on every run, so a failure can be replayed.
function generator(seed) {
  let state = (seed * 2654435761) >>> 0 || 1;
  return (n) => {
    state ^= state << 13; state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5; state >>>= 0;
    return state % n;
  };
}

// One damaged copy: bytes flipped, a range zeroed or filled with noise, the
// file cut short, or a range removed or repeated. The first 64 bytes are
// spared in half of the cases so that most copies still open.
function mutate(bytes, random) {
  const out = Buffer.from(bytes);
  const from = random(2) ? 64 : 0;
  const at = () => from + random(Math.max(1, out.length - from));
  switch (random(6)) {
    case 0: {
      for (let i = 0, n = 1 + random(40); i < n; i++) out[at()] ^= 1 << random(8);
      return out;
    }
    case 1: return out.fill(0, at(), at() + 1 + random(2000));
    case 2: {
      const start = at();
      for (let i = start, end = Math.min(out.length, start + 1 + random(2000)); i < end; i++) out[i] = random(256);
      return out;
    }
    case 3: return out.subarray(0, at());
    case 4: {
      const start = at();
      return Buffer.concat([out.subarray(0, start), out.subarray(start + 1 + random(4000))]);
    }
    default: {
      const start = at();
      const piece = out.subarray(start, start + 1 + random(4000));
      return Buffer.concat([out.subarray(0, start), piece, piece, out.subarray(start)]);
    }
  }
}

// What the ffmpeg command line makes of the file at 44100 Hz.
function ffmpegOutcome(file) {
  const probe = spawnSync('ffprobe', ['-v', 'quiet', '-select_streams', 'a:0', '-show_entries', 'stream=channels',
    '-of', 'csv=p=0', file]);
  const channels = Number.parseInt(probe.stdout.toString(), 10) || 2;
  // One decoder thread, as Amberlode decodes: frame threading drops more
  // frames of a damaged FLAC stream.
  const run = spawnSync('ffmpeg', ['-nostdin', '-v', 'quiet', '-threads', '1', '-i', file, '-f', 'f32le', '-ac', String(channels),
    '-ar', '44100', '-'], { maxBuffer: 1 << 28 });
  return { rejected: run.status !== 0 && run.stdout.length === 0, ok: run.status === 0,
    samples: run.stdout.length / 4 / channels };
}

const child = fileURLToPath(new URL('./decode-fuzz-child.mjs', import.meta.url));

function runChild(file) {
  return new Promise((resolve) => {
    const proc = spawn(process.execPath, [child, file], {
      env: { ...process.env, MIXLOOM_ADDON_DIR: addonDir }, stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    proc.stdout.on('data', (d) => { stdout += d; });
    proc.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => proc.kill('SIGKILL'), childTimeoutMs);
    proc.on('close', (code, signal) => {
      clearTimeout(timer);
      const results = stdout.split('\n').filter(Boolean).map((line) => JSON.parse(line));
      resolve({ code, signal, results, stderr });
    });
  });
}

test('damaged copies of every fixture: no crash, no hang, no success where ffmpeg fails', async (t) => {
  await withTempDir(async (dir) => {
    const jobs = [];
    sources.forEach((name, s) => {
      const bytes = readFileSync(fixture(name));
      for (let m = 0; m < mutationsPerSource; m++) {
        const file = path.join(dir, `${s}-${m}-${name}`);
        writeFileSync(file, mutate(bytes, generator(s * 1000 + m + 1)));
        jobs.push(file);
      }
    });

    const problems = [];
    let next = 0;
    let rejectedByFfmpeg = 0;
    const worker = async () => {
      while (next < jobs.length) {
        const file = jobs[next++];
        const name = path.basename(file);
        const reference = ffmpegOutcome(file);
        const { code, signal, results, stderr } = await runChild(file);
        if (signal || code !== 0) {
          const last = results.at(-1)?.call ?? 'before the first call';
          problems.push(`${name}: child ended with ${signal ?? `code ${code}`} after ${last}: ${stderr.slice(-300)}`);
          continue;
        }
        const byCall = Object.fromEntries(results.map((r) => [r.call, r]));
        if (reference.rejected) {
          rejectedByFfmpeg++;
          for (const r of results) if (r.ok) problems.push(`${name}: ${r.call} resolved where ffmpeg fails`);
          continue;
        }
        const whole = byCall.decodeAudioData;
        if (!whole.ok) continue;
        const info = byCall.getAudioInformation;
        if (info.ok && info.samples !== whole.samples) {
          problems.push(`${name}: index total ${info.samples}, decoded ${whole.samples}`);
        }
        // Chunks of a damaged ADTS stream can still land on other frames than
        // the whole pass after a seek; the other formats must tile exactly.
        if (!name.endsWith('.aac') && byCall.chunks.ok && byCall.chunks.samples !== whole.samples) {
          problems.push(`${name}: chunks gave ${byCall.chunks.samples}, decoded ${whole.samples}`);
        }
        if (reference.ok && reference.samples !== whole.samples) {
          problems.push(`${name}: decoded ${whole.samples}, ffmpeg ${reference.samples}`);
        }
      }
    };
    const lanes = Math.max(2, Math.min(6, availableParallelism() - 2));
    await Promise.all(Array.from({ length: lanes }, worker));
    t.diagnostic(`${jobs.length} damaged files, ${rejectedByFfmpeg} of them rejected by ffmpeg`);
    assert.ok(rejectedByFfmpeg > 0, 'the damage makes some files unreadable to ffmpeg too');
    assert.deepEqual(problems, []);
  });
});
