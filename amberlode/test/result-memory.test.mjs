// A decoded result's memory outlives the environment that decoded it: once
// collected it is kept for the next result, whichever thread decodes that.
// Results handed over in a worker thread that ends (or is terminated with a
// decode in flight) and decodes started just before process.exit() must
// neither crash the process nor show up in a later result.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { fixture } from '../../testing/node/harness.mjs';

const harness = new URL('../../testing/node/harness.mjs', import.meta.url).href;
// 25 s through the pipeline and 100 s cut into segments: blocks of several
// MiB a channel, the size that is kept for reuse.
const files = [[fixture('long_44100.mp3'), 44100], [fixture('mono_100s_44100.flac'), 44100]];

const digestSource = `
  const { createHash } = await import('node:crypto');
  const digest = (result) => {
    const hash = createHash('sha256');
    for (const channel of result.data) hash.update(new Uint8Array(channel));
    return hash.digest('hex');
  };`;

// The worker thread's own script: decodes every file and posts the digests,
// or, to be terminated, starts every decode and says so.
const workerSource = (terminate) => `
  const { parentPort } = require('node:worker_threads');
  (async () => {
    const { loadAddon } = await import(${JSON.stringify(harness)});
    const amberlode = loadAddon('amberlode');
    ${digestSource}
    const digests = [];
    for (const [file, rate] of ${JSON.stringify(files)}) {
      if (${terminate}) amberlode.decodeAudioData(file, rate);
      else digests.push(digest(await amberlode.decodeAudioData(file, rate)));
    }
    parentPort.postMessage(${terminate} ? 'started' : digests);
  })();`;

test('results decoded after a worker thread ended, and across collections, are the decodes they should be', () => {
  const script = `
    import { Worker } from 'node:worker_threads';
    import { setTimeout as sleep } from 'node:timers/promises';
    const { loadAddon } = await import(${JSON.stringify(harness)});
    const amberlode = loadAddon('amberlode');
    ${digestSource}
    const files = ${JSON.stringify(files)};
    const collect = async () => { globalThis.gc(); await sleep(200); };
    const out = { first: [], worker: [], later: [] };
    for (const [file, rate] of files) out.first.push(digest(await amberlode.decodeAudioData(file, rate)));
    await collect();
    // One worker decodes both files and ends; the other is terminated while
    // its decodes run. Their results' memory goes back when they end.
    for (const source of ${JSON.stringify([workerSource(false), workerSource(true)])}) {
      const worker = new Worker(source, { eval: true, execArgv: [] });
      await new Promise((resolve, reject) => {
        worker.on('message', (message) => {
          if (message === 'started') worker.terminate();
          else out.worker.push(...message);
        });
        worker.on('error', reject);
        worker.on('exit', resolve);
      });
    }
    await collect();
    for (let round = 0; round < 3; round++) {
      for (const [file, rate] of files) out.later.push(digest(await amberlode.decodeAudioData(file, rate)));
      await collect();
    }
    console.log(JSON.stringify(out));
    // Decodes still running when the process leaves, and blocks still kept.
    for (const [file, rate] of files) amberlode.decodeAudioData(file, rate);
    await sleep(5);
    process.exit(0);`;
  const run = spawnSync(process.execPath, ['--expose-gc', '--input-type=module', '-e', script],
    { encoding: 'utf8', timeout: 120000 });
  assert.equal(run.signal, null, run.stderr);
  assert.equal(run.status, 0, run.stderr);
  const out = JSON.parse(run.stdout.trim().split('\n').at(-1));
  assert.equal(out.first.length, files.length);
  assert.notEqual(out.first[0], out.first[1]);
  assert.deepEqual(out.worker, out.first);
  assert.deepEqual(out.later, [...out.first, ...out.first, ...out.first]);
});
