// Labelled slow: generates and decodes a source longer than an hour, and
// decodes a long source under a sweep of memory caps.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { addonDir, runUnderMemoryCap } from '../../testing/node/harness.mjs';

const MB = 1024 * 1024;
import { ffmpeg, ffmpegFloat, withTempDir } from './reference.mjs';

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

// Ten minutes of noise: its packets and its result (212 MB of floats) fill
// the address space while the decode runs. FLAC at its own rate is decoded
// by segments side by side, AAC by the one decode from the start.
const memorySweepSources = [
  ['a FLAC', 'long.flac', ['-c:a', 'flac', '-compression_level', '0']],
  ['an ADTS AAC', 'long.aac', ['-c:a', 'aac', '-b:a', '128k']],
];

for (const [name, fileName, encoder] of memorySweepSources) {
  test(`${name} decode that runs out of memory rejects naming it, never resolves short, never ends the process`,
    async () => {
      await withTempDir(async (dir) => {
        const file = path.join(dir, fileName);
        ffmpeg('-f', 'lavfi', '-i', 'anoisesrc=d=600:c=pink:r=44100:a=0.1', '-ac', '2', ...encoder, file);
        // What ffmpeg decodes of it (AAC adds the encoder's priming and padding).
        const samples = ffmpegFloat(file, 2).length / 2;
        const resultMB = Math.ceil((samples * 2 * 4) / MB);
        const outcomes = [];
        // Caps from well below what the whole decode needs to above it: the
        // band where memory runs out part-way lies inside.
        for (let headroom = resultMB - 40; headroom <= resultMB + 130; headroom += 5) {
          const child = runUnderMemoryCap({
            setup: "const amberlode = loadAddon('amberlode');",
            call: `amberlode.decodeAudioData(${JSON.stringify(file)}, 44100)
              .then((r) => console.log(JSON.stringify({ lengths: r.data.map((b) => b.byteLength / 4) })))`,
            headroomBytes: headroom * MB,
          });
          // At the edge of the band the decode settles with a few megabytes
          // left, and the engine's next collection may find no room for its
          // own heap: V8 then ends the process itself, whatever an addon does,
          // with its own fatal error, or, where one of its marking threads
          // fails an allocation, with an abort or a fault of that thread.
          // What the decode had printed by then must still be whole; a
          // process ended any other way, or before the call settled, fails.
          const line = child.stdout.split('\n').find((l) => l.startsWith('{"lengths"'));
          const engineFatal = child.signal === 'SIGABRT' && /FATAL ERROR: .*JavaScript heap out of memory/.test(child.stderr);
          const endedAfterSettling = (child.signal === 'SIGABRT' || child.signal === 'SIGSEGV') && line !== undefined;
          if (engineFatal || endedAfterSettling) {
            if (line) assert.deepEqual(JSON.parse(line).lengths, [samples, samples], `cap +${headroom} MB`);
            outcomes.push('the engine ran out of memory');
            continue;
          }
          assert.equal(child.signal, null, `cap +${headroom} MB: ${child.stderr}`);
          assert.equal(child.status, 0, `cap +${headroom} MB: ${child.stderr}`);
          if (child.outcome.kind === 'resolved') {
            const lengths = JSON.parse(child.stdout.trim().split('\n').at(-2)).lengths;
            assert.deepEqual(lengths, [samples, samples], `cap +${headroom} MB resolved short`);
          } else {
            assert.equal(child.outcome.kind, 'error');
            // Thread start-up failing ("Resource temporarily unavailable") is
            // the thread library's own error.
            assert.match(child.outcome.message,
              /^Could not decode audio: out of memory while decoding \(.+\)$|^Resource temporarily unavailable$/,
              `cap +${headroom} MB`);
          }
          outcomes.push(child.outcome.kind === 'resolved' ? 'resolved' : child.outcome.message);
        }
        assert.ok(outcomes.includes('resolved'), outcomes.join('\n'));
        assert.ok(outcomes.some((o) => o.startsWith('Could not decode audio: out of memory')), outcomes.join('\n'));
      });
    });
}
