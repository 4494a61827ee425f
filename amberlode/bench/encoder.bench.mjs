// The encoder functions from Node: five minutes of stereo 44.1 kHz pushed in
// 2048-sample blocks per format, awaiting each call as a host does, next to
// the ffmpeg command line encoding the same samples in the same run; then the
// cost of one processEncoder round trip on its own.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { loadAddon } from '../../testing/node/harness.mjs';

const amberlode = loadAddon('amberlode');
const repeats = Math.max(1, Number(process.env.BENCH_REPEATS ?? 3));
const rate = 44100;
const frames = 5 * 60 * rate;
const block = 2048;
const dir = mkdtempSync(path.join(tmpdir(), 'amberlode-encoder-bench-'));

// A few drifting partials over soft noise, the same on every run.
const left = new Float32Array(frames);
const right = new Float32Array(frames);
let noise = 12345;
for (let i = 0; i < frames; i++) {
  const t = i / rate;
  for (const [c, channel] of [[0, left], [1, right]]) {
    noise = (Math.imul(noise, 1664525) + 1013904223) >>> 0;
    const base = 110 * (1 + c * 0.5) * (1 + 0.01 * Math.sin(2 * Math.PI * 0.1 * t));
    let value = ((noise >>> 8) / (1 << 24) - 0.5) * 0.02;
    for (let k = 1; k <= 6; k++) value += (0.25 / k) * Math.sin(2 * Math.PI * base * k * t + c);
    channel[i] = value * (0.6 + 0.4 * Math.sin(2 * Math.PI * 0.5 * t));
  }
}
const interleaved = new Float32Array(2 * frames);
for (let i = 0; i < frames; i++) {
  interleaved[2 * i] = left[i];
  interleaved[2 * i + 1] = right[i];
}
const raw = path.join(dir, 'signal.f32');
writeFileSync(raw, interleaved);

async function encodeFromNode(format, file) {
  const begin = performance.now();
  const { encoderId } = await amberlode.startEncoder(file, { format });
  for (let start = 0; start < frames; start += block) {
    const end = Math.min(start + block, frames);
    await amberlode.processEncoder(encoderId, left.subarray(start, end), right.subarray(start, end));
  }
  await amberlode.flushEncoder(encoderId);
  await amberlode.closeEncoder(encoderId);
  return (performance.now() - begin) / 1000;
}

function encodeWithFfmpeg(codecArguments, file) {
  const begin = performance.now();
  execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'f32le', '-ar', '44100', '-ac', '2', '-i', raw,
    ...codecArguments, file]);
  return (performance.now() - begin) / 1000;
}

// The command line set to what the encoder's defaults are.
const rows = [
  ['FLAC', 'flac', ['-c:a', 'flac', '-compression_level', '5', '-sample_fmt', 's16']],
  ['MP3', 'mp3', ['-c:a', 'libmp3lame', '-b:a', '320k']],
  ['AAC', 'aac', ['-c:a', 'aac', '-b:a', '128k', '-f', 'adts']],
  ['WAV', 'wav', ['-c:a', 'pcm_s16le']],
  ['Ogg Vorbis', 'ogg', ['-c:a', 'libvorbis']],
];
const calls = Math.ceil(frames / block) + 3;
console.log(`5 min stereo 44.1 kHz in ${block}-sample blocks through Node (${calls} calls), best of ${repeats}`);
console.log(`${'format'.padEnd(11)} ${'node s'.padStart(10)} ${'ffmpeg s'.padStart(10)} ${'ratio'.padStart(8)}` +
  ` ${'us/call'.padStart(9)}`);
for (const [name, format, codecArguments] of rows) {
  let node = Infinity;
  let peer = Infinity;
  for (let r = 0; r < repeats; r++) {
    node = Math.min(node, await encodeFromNode(format, path.join(dir, `node.${format}`)));
    peer = Math.min(peer, encodeWithFfmpeg(codecArguments, path.join(dir, `ffmpeg.${format}`)));
  }
  console.log(`${name.padEnd(11)} ${node.toFixed(3).padStart(10)} ${peer.toFixed(3).padStart(10)} ` +
    `${(node / peer).toFixed(2).padStart(7)}x ${((node / calls) * 1e6).toFixed(1).padStart(9)}`);
}

// A WAV encoder fed 16-sample blocks does next to no encoding work, so the
// time per awaited call is the binding's own: argument checks, the worker
// queue, the thread hop and settling the promise.
{
  const n = 20000;
  const small = new Float32Array(16);
  const { encoderId } = await amberlode.startEncoder(path.join(dir, 'overhead.wav'));
  for (let i = 0; i < 1000; i++) await amberlode.processEncoder(encoderId, small, small);
  const begin = performance.now();
  for (let i = 0; i < n; i++) await amberlode.processEncoder(encoderId, small, small);
  const perCall = ((performance.now() - begin) / n) * 1000;
  await amberlode.closeEncoder(encoderId);
  console.log(`processEncoder round trip (16-sample WAV blocks, awaited one at a time): ${perCall.toFixed(1)} us/call`);
}
rmSync(dir, { recursive: true, force: true });
