// Labelled slow: generates and decodes a source longer than an hour.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { addonDir } from '../../testing/node/harness.mjs';
import { ffmpeg, withTempDir } from './reference.mjs';

test('a 61-minute source is cut to its first hour with a line on standard error', async () => {
  await withTempDir(async (dir) => {
    const file = path.join(dir, 'long.flac');
    // A quiet tone compresses well and decodes fast.
    ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=3660', '-af', 'volume=0.1',
      '-c:a', 'flac', '-compression_level', '0', file);
    // In a child process, so the standard error of the addon can be read.
    const script = `
      const addon = require(${JSON.stringify(path.join(addonDir, 'amberlode.node'))});
      addon.decodeAudioData(process.argv[1], 48000).then((r) => {
        console.log(JSON.stringify({ channels: r.channels, lengths: r.data.map((b) => b.byteLength / 4) }));
      }, (e) => console.log(JSON.stringify({ error: e.message })));`;
    const run = spawnSync(process.execPath, ['-e', script, file], { encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(JSON.parse(run.stdout), { channels: 1, lengths: [48000 * 3600] });
    assert.equal(run.stderr,
      '[Amberlode] File duration: 3660s exceeds limit of 3600s (60 minutes). Decoding first 60 minutes only.\n');
  });
});

test('convertToWav converts the same source whole and says nothing', async () => {
  await withTempDir(async (dir) => {
    const file = path.join(dir, 'long.flac');
    ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=8000:duration=3660', '-c:a', 'flac',
      '-compression_level', '0', file);
    const script = `
      const addon = require(${JSON.stringify(path.join(addonDir, 'amberlode.node'))});
      addon.convertToWav(process.argv[1], 8000).then((wav) => console.log(wav.byteLength),
        (e) => console.log(e.message));`;
    const run = spawnSync(process.execPath, ['-e', script, file], { encoding: 'utf8' });
    assert.equal(run.stderr, '');
    assert.equal(Number(run.stdout), 44 + 4 * 8000 * 3660);
  });
});
