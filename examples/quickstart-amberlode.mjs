// Amberlode: read a file's facts, decode it, and write the audio back out as FLAC.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { requireAddon } from './addons.mjs';

const amberlode = requireAddon('amberlode');
const file = fileURLToPath(new URL('../build/fixtures/stereo_44100.flac', import.meta.url));

const { duration, codec } = await amberlode.getAudioDuration(file);
console.log(`${codec.codecName}, ${codec.sampleRate} Hz, ${codec.channels} channels, ${duration.toFixed(2)} s`);

const { data } = await amberlode.decodeAudioData(file, 44100);       // one ArrayBuffer per channel
const [left, right] = data.map((buffer) => new Float32Array(buffer));

const folder = mkdtempSync(path.join(os.tmpdir(), 'quickstart-'));
const out = path.join(folder, 'copy.flac');
const { encoderId } = await amberlode.startEncoder(out, { format: 'flac', sampleRate: 44100 });
await amberlode.processEncoder(encoderId, left, right);              // wait for each call before the next
const closed = await amberlode.closeEncoder(encoderId);              // flushes first
assert.equal((await amberlode.getAudioDuration(closed.path)).codec.codecName, 'flac');
console.log(`wrote ${left.length} frames to ${closed.path}`);
rmSync(folder, { recursive: true });
