import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Buffer } from 'node:buffer';
import { loadAddon, fixture, fixtureArrayBuffer } from '../../testing/node/harness.mjs';

const amberlode = loadAddon('amberlode');

test('exports the functions in the order the host expects', () => {
  assert.deepEqual(Object.keys(amberlode), [
    'getAudioDuration', 'getAudioPreview', 'getFullAudioPreview', 'getAudioInformation', 'decodeAudioData',
    'decodePacketAudioData', 'decodeChunkAudioData', 'convertToWav', 'testDecode',
    'startEncoder', 'processEncoder', 'flushEncoder', 'closeEncoder', 'resampleAudio', 'writeTags', 'readTags',
    'getAudioHash',
  ]);
  for (const fn of Object.values(amberlode)) assert.equal(typeof fn, 'function');
});

test('bad inputs throw a TypeError synchronously and return no promise', () => {
  const message = 'Expected an ArrayBuffer or a string as input';
  const badInputs = [
    ['no argument', []],
    ['a number', [42]],
    ['a Node buffer', [Buffer.from('abc')]],
    ['a typed array', [new Uint8Array(8)]],
    ['null', [null]],
  ];
  for (const [what, args] of badInputs) {
    assert.throws(() => amberlode.getAudioDuration(...args), { name: 'TypeError', message }, what);
  }
});

test('failures reject with Error objects carrying the engine message', async () => {
  const missing = fixture('no-such-file.mp3');
  const cases = [
    [missing, `Could not open input file: ${missing}`],
    [new ArrayBuffer(0), 'Could not open input'],
    [fixtureArrayBuffer('garbage.bin'), 'Could not open input'],
    [fixture('video_only.mp4'), 'Could not find audio stream'],
  ];
  for (const [input, message] of cases) {
    const reason = await amberlode.getAudioDuration(input).then(
      () => assert.fail('resolved'),
      (e) => e,
    );
    assert.ok(reason instanceof Error, 'rejection reason is an Error');
    assert.equal(reason.message, message);
  }
});

test('the ArrayBuffer under a Node buffer is accepted', async () => {
  const bytes = Buffer.from(fixtureArrayBuffer('stereo_44100.flac'));
  const result = await amberlode.getAudioDuration(bytes.buffer);
  assert.equal(result.codec.codecName, 'flac');
});

test('concurrent requests may share one ArrayBuffer', async () => {
  const buffer = fixtureArrayBuffer('stereo_44100.mp3');
  const results = await Promise.all(Array.from({ length: 8 }, () => amberlode.getAudioDuration(buffer)));
  for (const r of results) assert.deepEqual(r, results[0]);
  assert.equal(buffer.byteLength > 0, true, 'the caller keeps its buffer');
});
