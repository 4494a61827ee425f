// Both engines end to end: a track fed beat by beat, rebuilt from the
// replies, measured for length and pitch, and set against the rubberband
// command line run with matching options.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { ffprobe, scratchFolder } from '../../../testing/node/harness.mjs';
import { addon, sine, runTrack, rebuild, peakFrequency, audibleLength, writeWav } from './stretch.mjs';

const work = scratchFolder('lentamo');
before(() => { process.chdir(work); addon.setSleepDurations(0, 0); });
after(async () => { await addon.dispose(); });

const source = sine(440, 6);
const cases = [
  { stretch: 1, pitch: 1 }, { stretch: 1.5, pitch: 1 }, { stretch: 0.75, pitch: 1 },
  { stretch: 1, pitch: 1.25 }, { stretch: 1, pitch: 0.8 },
];
let nextId = 10;

for (const engine of ['rubberband', 'kit']) {
  test(`${engine}: length follows the stretch ratio, the FFT peak follows the pitch ratio`, async () => {
    for (const { stretch, pitch } of cases) {
      const id = nextId++;
      const replies = await runTrack({ id, engine, source, beatFrames: 22050, stretch, pitch });
      const built = rebuild(replies);
      const length = audibleLength(built);
      const expected = source.length * stretch;
      assert.ok(Math.abs(length - expected) / expected < 0.02, `${engine} ${stretch}/${pitch}: ${length} vs ${expected}`);
      const peak = peakFrequency(built.samples);
      assert.ok(Math.abs(peak - 440 * pitch) / (440 * pitch) < 0.015, `${engine} ${stretch}/${pitch}: peak ${peak}`);
      for (const r of replies) {
        for (const x of r.left) assert.ok(x >= -1 && x <= 1);
      }
      await addon.terminate(id);
    }
  });
}

test('the kit gives the same output for the same input', async () => {
  const first = rebuild(await runTrack({ id: 50, engine: 'kit', source, beatFrames: 11025, stretch: 1.3, pitch: 1.1 }));
  const second = rebuild(await runTrack({ id: 51, engine: 'kit', source, beatFrames: 11025, stretch: 1.3, pitch: 1.1 }));
  assert.deepEqual(first.samples, second.samples);
  // No log folder was given: the handlers' log goes nowhere, not into the
  // working directory.
  assert.ok(!existsSync(path.join(work, 'elastique.log')));
});

test('the RubberBand engine matches the rubberband command line in length and pitch', async () => {
  const input = path.join(work, 'in.wav');
  writeFileSync(input, writeWav(input, source));
  for (const { stretch, pitch } of [{ stretch: 1.5, pitch: 1 }, { stretch: 1, pitch: 1.25 }]) {
    const output = path.join(work, `cli-${stretch}-${pitch}.wav`);
    const semitones = 12 * Math.log2(pitch);
    execFileSync('rubberband', ['--fine', '--realtime', '--formant', '--window-long', '--detector-perc',
      '--pitch-hq', '-t', String(stretch), '-p', String(semitones), input, output], { stdio: 'ignore' });
    const cliSeconds = Number(ffprobe(output).format.duration);
    const ours = rebuild(await runTrack({ id: nextId++, engine: 'rubberband', source, beatFrames: 22050, stretch, pitch }));
    const ourSeconds = audibleLength(ours) / 44100;
    assert.ok(Math.abs(ourSeconds - cliSeconds) < 0.1, `ours ${ourSeconds} s, command line ${cliSeconds} s`);
    assert.ok(Math.abs(peakFrequency(ours.samples) - 440 * pitch) < 5);
  }
});
