import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { scratchFolder } from '../../../testing/node/harness.mjs';
import { pulsewright, model, clickTrack, freshLog } from './pulsewright.mjs';

const near = (actual, expected, tolerance, what) =>
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual} vs ${expected}`);

test('a 120 BPM click track with accented downbeats', async () => {
  for (const offset of [0, 0.25, 0.73]) {
    const { samples, clicks } = clickTrack(30, { offset });
    const result = await pulsewright.processAsync(samples, model('beat_fold_0.pt'));
    assert.deepEqual(Object.keys(result), ['beatTimes', 'beats', 'beats_aligned', 'stableBPM', 'processTime']);
    assert.equal(result.stableBPM, true, `offset ${offset}`);
    assert.ok(Number.isInteger(result.processTime) && result.processTime > 0);

    // The regularised grid: one beat every 0.5 s.
    assert.ok(result.beatTimes.length >= clicks.length - 1);
    for (let i = 1; i < result.beatTimes.length; i++) {
      near(result.beatTimes[i] - result.beatTimes[i - 1], 0.5, 0.01, `grid interval ${i}`);
    }
    // The tracked beats sit on the clicks and count 1..4 from the accent; the
    // bar tracker repeats the last beat with the next position.
    const tracked = result.beats.slice(0, -1);
    assert.equal(tracked.length, clicks.length);
    tracked.forEach((beat, i) => {
      assert.deepEqual(Object.keys(beat), ['time', 'position']);
      near(beat.time, clicks[i], 0.01, `beat ${i}`);
      assert.equal(beat.position, (i % 4) + 1, `position of beat ${i}`);
    });
    const last = result.beats.at(-1);
    assert.equal(last.time, result.beats.at(-2).time);
    assert.equal(last.position, (result.beats.at(-2).position % 4) + 1);

    // The re-phased grid: position 1 on the grid beats at the accents (its
    // last entry, too, repeats the beat before it).
    assert.equal(result.beats_aligned.length, result.beatTimes.length + 1);
    for (const beat of result.beats_aligned.slice(0, -1)) {
      assert.ok(Number.isInteger(beat.position));
      const click = Math.round((beat.time - offset) / 0.5);
      if (click >= 0 && click < clicks.length && Math.abs(beat.time - offset - click * 0.5) <= 0.03) {
        assert.equal(beat.position, (click % 4) + 1, `aligned beat at ${beat.time}`);
      }
    }
  }
});

test('five folds that disagree give the beats of their average, computed here', async () => {
  const folder = scratchFolder('pulsewright-folds');
  execFileSync('/usr/bin/python3', [fileURLToPath(new URL('./fold_models.py', import.meta.url)), folder]);
  const { samples, clicks } = clickTrack(12);
  const five = await pulsewright.processAsync(samples, path.join(folder, 'ens_fold_0.pt'), 5);
  const mean = await pulsewright.processAsync(samples, path.join(folder, 'ens_mean_0.pt'), 1);
  assert.deepEqual(five.beats, mean.beats);
  assert.deepEqual(five.beatTimes, mean.beatTimes);
  assert.deepEqual(five.beats_aligned, mean.beats_aligned);
  // The folds do disagree: alone, the first puts the bar's first beat on the
  // accents; with the later folds' weight, the ensemble puts it one click on.
  const downbeats = (result) => result.beats.slice(0, -1).filter((beat) => beat.position === 1).map((beat) => beat.time);
  const first = await pulsewright.processAsync(samples, path.join(folder, 'ens_fold_0.pt'), 1);
  assert.equal(five.beats.length, clicks.length + 1);
  near(downbeats(first)[0], clicks[0], 0.01, 'first fold alone');
  near(downbeats(five)[0], clicks[1], 0.01, 'five folds');
  assert.equal(downbeats(five).length, Math.ceil((clicks.length - 1) / 4));
});

test('no usable beats resolve with empty lists', async () => {
  const { samples } = clickTrack(10);
  for (const [template, folds] of [['nan_0.pt', 1]]) {
    const result = await pulsewright.processAsync(samples, model(template), folds);
    assert.deepEqual(
      { beatTimes: result.beatTimes, beats: result.beats, beats_aligned: result.beats_aligned, stableBPM: result.stableBPM },
      { beatTimes: [], beats: [], beats_aligned: [], stableBPM: false });
  }
});

test('calls queue one after another; the caller may reuse its array at once', async () => {
  const { samples, clicks } = clickTrack(10);
  const log = freshLog();
  const first = pulsewright.processAsync(samples, model('beat_fold_0.pt'));
  samples.fill(0);
  const second = pulsewright.processAsync(samples, model('beat_fold_0.pt'));
  assert.ok(first instanceof Promise && second instanceof Promise);
  const [a, b] = await Promise.all([first, second]);
  log.stop();
  assert.equal(a.beats.length, clicks.length + 1, 'the first call analysed the clicks');
  assert.deepEqual(b.beats, []);
  const lines = log.lines();
  const starts = lines.flatMap((line, i) => (line.includes('Starting async processing with model:') ? [i] : []));
  const ends = lines.flatMap((line, i) => (line.includes('Async processing completed in') ? [i] : []));
  assert.equal(starts.length, 2);
  assert.ok(ends[0] < starts[1], 'the second step starts after the first has finished');
});

test('ten seconds become a (1, 1, 1005, 128) model input', () => {
  // Console logging shows the input tensor's shape; run in a child so the
  // console stays this test runner's.
  const script = `
    import { pulsewright, model } from ${JSON.stringify(new URL('./pulsewright.mjs', import.meta.url).href)};
    pulsewright.enableConsoleLogging(true);
    await pulsewright.processAsync(new Float32Array(441000), model('nan_0.pt'));
    pulsewright.enableConsoleLogging(false);`;
  const out = execFileSync(process.execPath, ['--input-type=module', '-e', script], { env: process.env })
    .toString().replace(/\x1b\[[0-9;]*m/g, '');
  assert.match(out, /Mel spectrogram created with size 1001 x 128/);
  assert.match(out, /Input feature tensor\(\[\], shape=\[1, 1, 1005, 128\], dtype='Float', device='cpu'\)/);
  assert.match(out, /Processing in 1 chunks of approximately 1005 frames each/);
});

test('the step timings are printed after success and dropped after a failure', async () => {
  const steps = ['AudioProcessing', 'Mel spectrogram processing', 'Log mel spectrogram processing',
    'Onset detection processing', 'Beat detection', 'Downbeat tracking'];
  let log = freshLog();
  await pulsewright.processAsync(clickTrack(5).samples, model('beat_fold_0.pt'));
  log.stop();
  const lines = log.lines();
  const header = lines.findIndex((line) => line.includes('=== Performance Timings ==='));
  assert.ok(header >= 0);
  const at = steps.map((name) => lines.findIndex((line, i) => i > header && line.includes(` ${name} : `)));
  assert.ok(at.every((index, i) => index > header && (i === 0 || index > at[i - 1])), JSON.stringify(at));

  log = freshLog();
  await assert.rejects(pulsewright.processAsync(new Float32Array(500), model('beat_fold_0.pt')));
  await pulsewright.processAsync(new Float32Array(0), model('beat_fold_0.pt')).catch(() => {});
  log.stop();
  assert.ok(!log.lines().some((line) => line.includes('=== Performance Timings ===')));
});

// Long inputs are read on the worker from the caller's array. In a child
// process with a time limit, so that a read of released memory shows as a
// crash or a hang rather than taking the test runner with it.
function runLongInputChild(body) {
  const helpers = JSON.stringify(new URL('./pulsewright.mjs', import.meta.url).href);
  const script = `
    import assert from 'node:assert/strict';
    const { pulsewright, model, clickTrack, freshLog } = await import(${helpers});
    ${body}
    console.log('done');`;
  const child = spawnSync(process.execPath, ['--expose-gc', '--input-type=module', '-e', script],
    { env: process.env, timeout: 120000 });
  assert.equal(child.signal, null, `child ended by ${child.signal}: ${child.stderr}`);
  assert.equal(child.status, 0, child.stderr.toString());
  assert.match(child.stdout.toString(), /done/);
}

test('a long input stays as it was, and a buffer transferred away mid-call rejects instead of giving what it held', () => {
  runLongInputChild(`
    // 240 s is 42 MB, well past what is copied on the JavaScript thread.
    const { samples, clicks } = clickTrack(240);
    const before = samples.slice();
    const plain = await pulsewright.processAsync(samples, model('beat_fold_0.pt'));
    assert.equal(plain.beats.length, clicks.length + 1);
    assert.deepEqual(samples, before, 'the caller\\'s array is unchanged');

    // Whether the worker read before or after the transfer, the memory it
    // read may since have changed hands: the call says so rather than
    // answer from it.
    const mine = samples.slice();
    const pending = pulsewright.processAsync(mine, model('beat_fold_0.pt'));
    const moved = structuredClone(mine.buffer, { transfer: [mine.buffer] });
    assert.equal(mine.length, 0, 'detached');
    await assert.rejects(pending, { message: 'The samples were released before they were read' });
    assert.equal(new Float32Array(moved).length, samples.length);
    const again = await pulsewright.processAsync(new Float32Array(moved), model('beat_fold_0.pt'));
    assert.deepEqual(again.beats, plain.beats);`);
});

test('a buffer released before the worker reads it rejects, and the process goes on', () => {
  runLongInputChild(`
    const { samples, clicks } = clickTrack(240);
    // Twenty minutes keep the model lock while the second call's buffer goes;
    // the second call starts once the first has the lock (its first log line).
    const { readFileSync } = await import('node:fs');
    // In the child's scratch folder, which goes when the child ends.
    const log = freshLog().file;
    pulsewright.setLogLocation(log);
    pulsewright.enableFileLogging(true);
    const blocker = pulsewright.processAsync(clickTrack(1200).samples, model('beat_fold_0.pt'));
    const locked = () => {
      pulsewright.setLogLocation(log);
      return readFileSync(log, 'utf8').includes('Starting async processing with model:');
    };
    while (!locked()) await new Promise((resolve) => setTimeout(resolve, 5));
    const mapped = () => Number(/VmSize:\\s+(\\d+) kB/.exec(readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
    let doomed = samples.slice();
    const pending = pulsewright.processAsync(doomed, model('beat_fold_0.pt'));
    structuredClone(doomed.buffer, { transfer: [doomed.buffer] });
    doomed = null;
    // Collected and unmapped: the address space shrinks by the buffer's size.
    const before = mapped();
    for (let i = 0; i < 100 && before - mapped() < samples.byteLength; i++) {
      globalThis.gc();
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    assert.ok(before - mapped() >= samples.byteLength, 'the buffer was released');
    await assert.rejects(pending, { message: 'The samples were released before they were read' });
    await blocker;
    const again = await pulsewright.processAsync(samples, model('beat_fold_0.pt'));
    assert.equal(again.beats.length, clicks.length + 1);`);
});
