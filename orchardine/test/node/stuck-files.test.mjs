// Paths that name something other than a regular file: a FIFO with no
// writer (an open of it would wait for ever), /dev/zero (a read of it
// never ends) and a sparse 1.5 GiB file (over the artwork size limit). Each run is a child process with a time limit, so a call that
// hangs shows as a killed child: every call must settle with its error, the
// library must answer the next call, and process.exit() must end the process.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { useLibrary, runChild, song } from './library.mjs';

test('a document or artwork that is no regular file fails its call and stops nothing', async () => {
  const folder = useLibrary({});
  const fifo = path.join(folder, 'stuck.fifo');
  execFileSync('mkfifo', [fifo]);
  const good = path.join(folder, 'good.json');
  writeFileSync(path.join(folder, 'cover.bin'), Buffer.from([1, 2, 3]));
  const huge = path.join(folder, 'huge.jpg');
  execFileSync('truncate', ['-s', '1536M', huge]);
  writeFileSync(good, JSON.stringify({
    tracks: [
      song(1, 'Fifo art', { location: '/m/1.mp3', artwork: fifo }),
      song(2, 'Zero art', { location: '/m/2.mp3', artwork: '/dev/zero' }),
      song(3, 'Real art', { location: '/m/3.mp3', artwork: 'cover.bin' }),
      song(4, 'Huge art', { location: '/m/4.mp3', artwork: huge }),
    ],
  }));
  const run = await runChild(`
    import { createRequire } from 'node:module';
    const lib = createRequire(import.meta.url)(process.env.ORCHARDINE_ADDON);
    const outcome = (p) => p.then((v) => ({ ok: true, v: Buffer.isBuffer(v) ? [...v] : v }),
      (e) => ({ code: e.code, message: e.message }));
    const out = {};
    out.access = lib.checkLibraryAccess();
    out.preload = await outcome(lib.preLoadLibrary());
    out.count = await outcome(lib.countAllTracks());
    process.env.ORCHARDINE_LIBRARY = ${JSON.stringify(good)};
    await lib.reloadData();
    out.accessAfter = lib.checkLibraryAccess();
    out.fifoArt = await outcome(lib.getArtworkForLocation('/m/1.mp3'));
    out.zeroArt = await outcome(lib.getArtworkForLocation('/m/2.mp3'));
    out.hugeArt = await outcome(lib.getArtworkForLocation('/m/4.mp3'));
    out.rss = process.memoryUsage().rss;
    out.countAfter = await outcome(lib.countAllTracks());
    out.realArt = await outcome(lib.getArtworkForLocation('/m/3.mp3'));
    console.log(JSON.stringify(out));
    // Work still queued must not keep the process from ending.
    lib.getArtworkForLocation('/m/1.mp3');
    lib.preLoadLibrary();
    process.exit(0);
  `, { env: { ORCHARDINE_LIBRARY: fifo }, timeoutMs: 20000 });
  assert.equal(run.signal, null, `killed at the time limit: ${run.stderr}`);
  assert.equal(run.code, 0, run.stderr);
  const out = JSON.parse(run.stdout);
  assert.equal(out.access, false);
  assert.deepEqual(out.preload, { code: 1000, message: 'Failed to initialize iTunes library Details: '
    + `The library document cannot be read: ${fifo} is a FIFO, not a regular file` });
  assert.equal(out.count.code, 1000);
  assert.equal(out.accessAfter, true);
  assert.deepEqual(out.fifoArt, { code: 6000,
    message: `No artwork found for file Details: /m/1.mp3 (${fifo} is a FIFO, not a regular file)` });
  assert.deepEqual(out.zeroArt, { code: 6000,
    message: 'No artwork found for file Details: /m/2.mp3 (/dev/zero is a character device, not a regular file)' });
  assert.deepEqual(out.hugeArt, { code: 6000, message: 'No artwork found for file Details: /m/4.mp3 '
    + `(${huge} holds 1610612736 bytes, more than the 67108864 read for artwork)` });
  assert.ok(out.rss < 512 * 2 ** 20, `refused without reading: rss ${out.rss}`);
  assert.deepEqual(out.countAfter, { ok: true, v: { total: 4 } });
  assert.deepEqual(out.realArt, { ok: true, v: [1, 2, 3] });
});
