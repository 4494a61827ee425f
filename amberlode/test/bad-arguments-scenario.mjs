// Every exported function of Amberlode with good arguments, for the shared
// table of bad arguments (testing/node/bad-arguments.mjs).
import { copyFileSync, mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fixture, loadAddon } from '../../testing/node/harness.mjs';
import { otherKinds, wholeNumbers } from '../../testing/node/bad-arguments.mjs';

const file = fixture('stereo_44100.flac');
// An optional rate: anything but a number reads as 44100.
const rate = (label, index, at) => index === at && otherKinds.includes(label);
// A pts is any whole number: one before the stream or past its end is a
// position the decoders answer for.
const pts = (label, index, at) => at.includes(index) && wholeNumbers.includes(label);

export function load() {
  return loadAddon('amberlode');
}

export async function prepare(amberlode) {
  const work = mkdtempSync(path.join(os.tmpdir(), 'amberlode-bad-arguments-'));
  const tagged = path.join(work, 'tagged.mp3');
  copyFileSync(fixture('stereo_44100.mp3'), tagged);
  const output = path.join(work, 'out.wav');
  const encoder = await amberlode.startEncoder(path.join(work, 'encoder.wav'), { format: 'wav', sampleRate: 44100,
    channels: 2 });
  return { tagged, output, encoder };
}

export const functions = {
  getAudioDuration: { kinds: ['path'], args: () => [file] },
  getAudioPreview: { kinds: ['path', 'number'], args: () => [file, 44100], tolerate: (l, i) => rate(l, i, 1) },
  getFullAudioPreview: {
    kinds: ['path', 'number', 'number'],
    args: () => [file, 44100, 0],
    tolerate: (l, i) => rate(l, i, 1) || (i === 2 && otherKinds.includes(l)) || pts(l, i, [2]),
  },
  getAudioInformation: { kinds: ['path', 'number'], args: () => [file, 44100], tolerate: (l, i) => rate(l, i, 1) },
  decodeAudioData: { kinds: ['path', 'number'], args: () => [file, 44100], tolerate: (l, i) => rate(l, i, 1) },
  decodePacketAudioData: {
    kinds: ['path', 'number', 'number', 'number'],
    args: () => [file, 0, 441000, 44100],
    tolerate: (l, i) => (i === 3 && l === 'missing') || pts(l, i, [1, 2]),
  },
  decodeChunkAudioData: {
    kinds: ['path', 'number', 'number', 'number'],
    args: () => [file, 0, 4, 44100],
    // A start past the index gives no samples, a count past it runs to the end.
    tolerate: (l, i) => (i === 1 || i === 2) && ['2^31', '2^32', '2^53'].includes(l),
  },
  convertToWav: { kinds: ['path', 'number'], args: () => [file, 44100], tolerate: (l, i) => rate(l, i, 1) },
  testDecode: { kinds: [], args: () => [] },
  startEncoder: {
    kinds: ['path', 'object'],
    args: (c) => [c.output, { format: 'wav', sampleRate: 44100, channels: 2 }],
    // The output is a file to make (or replace); options of another kind
    // leave the defaults.
    tolerate: (l, i) => (i === 0 && ['a missing path', 'an empty file', 'garbage'].includes(l))
      || (i === 1 && ["a string", 'null', 'missing'].includes(l)),
  },
  processEncoder: {
    kinds: ['number', 'float32', 'float32'],
    args: (c) => [c.encoder, new Float32Array(1024), new Float32Array(1024)],
  },
  flushEncoder: { kinds: ['number'], args: (c) => [c.encoder] },
  closeEncoder: { kinds: ['number'], args: (c) => [c.encoder] },
  resampleAudio: {
    kinds: ['array', 'object'],
    args: () => [[new Float32Array(4410)], { fromSampleRate: 44100, toSampleRate: 48000, toChannels: 2 }],
  },
  writeTags: { kinds: ['path', 'object'], args: (c) => [c.tagged, { title: 'T' }] },
  readTags: { kinds: ['path'], args: (c) => [c.tagged] },
  getAudioHash: { kinds: ['path', 'number'], args: () => [file, 44100], tolerate: (l, i) => rate(l, i, 1) },
};
