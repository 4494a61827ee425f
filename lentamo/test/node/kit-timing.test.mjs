// The kit engine through the addon, judged by ffmpeg: a click track over
// silence is stretched beat by beat, the replies are joined as a consumer
// joins them (the first startDelay frames dropped), and ffmpeg's silence
// detector finds the clicks in the input and in the output; ffprobe counts
// the output's frames.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { addon, runTrack, writeWav } from './stretch.mjs';
import { scratchFolder } from '../../../testing/node/harness.mjs';

const rate = 44100;
const work = scratchFolder('lentamo-kit-timing');
before(() => { process.chdir(work); addon.setSleepDurations(0, 0); });
after(async () => { await addon.dispose(); });

// 60 clicks of 3 ms (a decaying 3 kHz burst) at uneven spacing over silence.
function clickTrack() {
  const samples = new Float32Array(Math.round(rate * 16.5));
  for (let i = 0; i < 60; ++i) {
    const at = Math.round((0.3 + i * 0.2573 + 0.011 * (i % 7)) * rate);
    for (let k = 0; k < 132; ++k) samples[at + k] = 0.7 * Math.sin((2 * Math.PI * 3000 * k) / rate) * (1 - k / 132);
  }
  return samples;
}

// Seconds where ffmpeg sees each silence end: the clicks' onsets (the
// silence that runs to the end of the file ends there, and is left out).
function onsets(file) {
  const run = spawnSync('ffmpeg', ['-hide_banner', '-nostats', '-i', file, '-af',
    'silencedetect=noise=-40dB:duration=0.05', '-f', 'null', '-'], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  const end = framesOf(file) / rate;
  return [...run.stderr.matchAll(/silence_end: ([0-9.]+)/g)].map((m) => Number(m[1])).filter((t) => t < end - 0.01);
}

function framesOf(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'a:0', '-count_packets',
    '-show_entries', 'stream=duration_ts', '-of', 'csv=p=0', file], { encoding: 'utf8' });
  return Number(out.trim());
}

// The replies joined in order, the first startDelay frames dropped.
function joined(replies) {
  const audio = replies.filter((r) => r.type === 'audio-stretch-reply' && r.length > 0);
  const total = audio.reduce((n, r) => n + r.length, 0);
  const all = new Float32Array(total);
  let at = 0;
  for (const r of audio) { all.set(r.left, at); at += r.length; }
  return all.subarray(audio.length ? audio[0].startDelay : 0);
}

test('kit engine: ffmpeg finds every click within 5 ms of its stretched place, ffprobe the exact length', async () => {
  const source = clickTrack();
  const input = path.join(work, 'clicks.wav');
  writeFileSync(input, writeWav(input, source));
  const inputOnsets = onsets(input);
  assert.equal(inputOnsets.length, 60);
  let id = 300;
  for (const stretch of [0.5, 0.8, 1, 2]) {
    const replies = await runTrack({ id, engine: 'kit', source, beatFrames: 22050, stretch });
    await addon.terminate(id++);
    const output = path.join(work, `clicks-${stretch}.wav`);
    writeFileSync(output, writeWav(output, joined(replies)));
    assert.equal(framesOf(output), Math.round(source.length * stretch), `length at ${stretch}`);
    const found = onsets(output);
    assert.equal(found.length, 60, `clicks at ${stretch}: ${found.length}`);
    const errors = found.map((t, i) => (t - inputOnsets[i] * stretch) * 1000);
    const worst = Math.max(...errors.map(Math.abs));
    console.log(`ratio ${stretch}: worst ${worst.toFixed(3)} ms, frames ${framesOf(output)}`);
    assert.ok(worst <= 5, `worst click ${worst.toFixed(2)} ms off at ${stretch}`);
  }
});
