// The local store across the runs of a host, each a child process with a
// time limit: what was downloaded is served byte for byte after a token
// refresh and after a restart, a second process on the same data folder is
// refused instead of cutting the first one's download short, and the user's
// database and track files are private. Sizes are read with the sqlite3 tool.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, beforeEach, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { runUnderMemoryCap } from '../../../testing/node/harness.mjs';
import { startService } from '../../../testing/service/start.mjs';

const scenario = path.join(path.dirname(fileURLToPath(import.meta.url)), 'store-scenario.mjs');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-store-'));
const userFolder = (data) => path.join(data, '4711');
let service;

// Media whose length is no whole number of blocks, as real tracks are.
function media(name, length) {
  const file = path.join(work, name);
  fs.writeFileSync(file, crypto.randomBytes(length));
  return file;
}

function environment(data, track, steps, out) {
  return {
    ...process.env,
    QUILLON_API_URL_DUDOVOZI_PRODUCTION: service.api,
    QUILLON_STORE_SERVICE: service.url,
    QUILLON_STORE_DATA: data,
    QUILLON_STORE_TRACK: String(track),
    QUILLON_STORE_STEPS: steps,
    QUILLON_STORE_OUT: out,
  };
}

function runHost(data, track, steps, extra = {}) {
  const out = fs.mkdtempSync(path.join(work, 'out-'));
  const env = { ...environment(data, track, steps, out), ...extra };
  const child = spawnSync(process.execPath, [scenario], { env, timeout: 60000 });
  assert.equal(child.status, 0, `signal ${child.signal}: ${child.stderr}`);
  const results = JSON.parse(String(child.stdout).trim().split('\n').at(-1));
  return {
    results,
    read: (n) => fs.readFileSync(path.join(out, `read${n}.bin`)),
    attempt: (n) => fs.readFileSync(path.join(out, `attempt${n}.bin`)),
  };
}

// The stand-in's quality text ranks above every cached quality, so its
// tracks would leave the cache at each start; a service names the file.
async function streamable(track, times = 10) {
  await service.script({ method: 'GET', path: `/v4/catalog/tracks/${track}/download/`, times, status: 200,
    body: { id: track, location: `${service.url}/media/${track}`, length_ms: 4000, stream_quality: 'aac.256k.mp4' } });
}

const sqlite = (file, sql) => String(spawnSync('sqlite3', [file, sql]).stdout).trim();
const mode = (file) => (fs.statSync(file).mode & 0o777).toString(8);
const mediaRequests = async (track) => (await service.takeRequests()).filter((r) => r.path === `/media/${track}` && r.method === 'GET').length;

before(async () => {
  service = await startService();
});
// Replies scripted for one test are not left to the next.
beforeEach(async () => {
  await fetch(`${service.url}/__script`, { method: 'DELETE' });
});
after(async () => {
  await service.stop();
  fs.rmSync(work, { recursive: true, force: true });
});

test('a download reads back byte for byte after a token refresh and after a restart', async () => {
  const source = media('refresh.bin', 481115);
  await service.setMedia(1001, source);
  await streamable(1001);
  const data = fs.mkdtempSync(path.join(work, 'data-'));
  const expected = fs.readFileSync(source);

  const first = runHost(data, 1001, 'read,refresh,release,read');
  assert.equal(first.results.refreshed, true);
  assert.deepEqual(first.read(0), expected);
  assert.equal(first.results.read1, expected.length, 'no padding after the refresh');
  assert.deepEqual(first.read(1), expected);

  const db = path.join(userFolder(data), 'sqlite3.db');
  assert.equal(sqlite(db, 'SELECT size FROM tracks WHERE id = 1001;'), '481115');
  assert.equal(sqlite(db, 'PRAGMA user_version;'), '4');
  await service.clearRequests();

  const again = runHost(data, 1001, 'read');
  assert.deepEqual(again.read(0), expected);
  assert.equal(await mediaRequests(1001), 0, 'served from the store');

  // Private like the login files; nothing of the download is left beside it.
  const tracks = path.join(userFolder(data), 'tr');
  assert.equal(mode(db), '600');
  assert.equal(mode(path.join(tracks, '1001.trk')), '600');
  assert.deepEqual(fs.readdirSync(tracks).sort(), ['.lock', '1001.trk']);
});

test('a store whose cached track holds a padded size downloads it again once', async () => {
  const source = media('padded.bin', 20001);
  await service.setMedia(1003, source);
  await streamable(1003);
  const data = fs.mkdtempSync(path.join(work, 'data-'));
  runHost(data, 1003, 'read');
  const db = path.join(userFolder(data), 'sqlite3.db');
  // As an earlier version left it: the padded file's length as the size, at
  // the schema before the check.
  assert.equal(sqlite(db, 'UPDATE tracks SET size = 20480 WHERE id = 1003; PRAGMA user_version = 3; SELECT size FROM tracks;'), '20480');
  await service.clearRequests();

  const mended = runHost(data, 1003, 'read');
  assert.deepEqual(mended.read(0), fs.readFileSync(source));
  assert.equal(await mediaRequests(1003), 1);
  assert.equal(sqlite(db, 'SELECT size FROM tracks WHERE id = 1003;'), '20001');

  const next = runHost(data, 1003, 'read');
  assert.deepEqual(next.read(0), fs.readFileSync(source));
  assert.equal(await mediaRequests(1003), 0, 'the check ran once');
});

test('a second process on the data folder is refused while the first downloads', async () => {
  const source = media('shared.bin', 300007);
  await service.setMedia(1002, source);
  await streamable(1002);
  const data = fs.mkdtempSync(path.join(work, 'data-'));
  await service.script({ method: 'GET', path: '/media/1002', throttle: 100000 });

  const out = fs.mkdtempSync(path.join(work, 'out-'));
  const first = spawn(process.execPath, [scenario], { env: environment(data, 1002, 'announce,read', out), stdio: ['ignore', 'pipe', 'inherit'] });
  const timer = setTimeout(() => first.kill('SIGKILL'), 60000);
  const lines = readline.createInterface({ input: first.stdout });
  const seen = [];
  const firstDone = new Promise((resolve) => first.once('exit', resolve));
  await new Promise((resolve, reject) => {
    lines.on('line', (line) => {
      seen.push(JSON.parse(line));
      if (seen.at(-1).reading) resolve();
    });
    first.once('exit', () => reject(new Error('the first host ended before it read')));
  });

  const second = runHost(data, 1002, 'read');
  assert.equal(second.results.login.success, false);
  assert.equal(second.results.login.message, "Another process is using this user's downloaded tracks; close it and sign in again.");

  assert.equal(await firstDone, 0);
  clearTimeout(timer);
  const expected = fs.readFileSync(source);
  assert.deepEqual(fs.readFileSync(path.join(out, 'read0.bin')), expected);
  const db = path.join(userFolder(data), 'sqlite3.db');
  assert.equal(sqlite(db, 'SELECT size FROM tracks WHERE id = 1002;'), String(expected.length));

  // Once the first has ended, the folder is free and the track whole.
  const later = runHost(data, 1002, 'read');
  assert.equal(later.results.login.success, true);
  assert.deepEqual(later.read(0), expected);
});

test('a locker download answers with its end: a dropped one as failed, a whole one as kept', async () => {
  const source = media('locker.bin', 150001);
  await service.setMedia(1002, source);
  await streamable(1002);
  // Half the body arrives (progress is reported), then the connection goes.
  await service.script({ method: 'GET', path: '/media/1002', drop: 'mid-body' });
  const data = fs.mkdtempSync(path.join(work, 'data-'));
  const first = runHost(data, 1002, 'locker,locker,read');
  assert.equal(first.results.locker0, 11, 'DownloadError, not DownloadProgress');
  assert.deepEqual(first.results.locked0, []);
  assert.equal(first.results.locker1, 0, 'FullyLoaded');
  assert.deepEqual(first.results.locked1, [1002]);
  assert.deepEqual(first.read(0), fs.readFileSync(source));
  await service.clearRequests();

  const again = runHost(data, 1002, 'read');
  assert.deepEqual(again.read(0), fs.readFileSync(source));
  assert.equal(await mediaRequests(1002), 0, 'kept in the locker across the restart');
});

// The reader slots are 16: readers whose first report came after their
// entry went would fill them all, and the next track could not be opened.
test('readers whose first report comes after their release are closed when it comes', async () => {
  const data = fs.mkdtempSync(path.join(work, 'data-'));
  await service.script({ method: 'GET', path: '/v4/catalog/tracks/1001/download/', delayMs: 8000 });
  const run = runHost(data, 1001, 'late', { QUILLON_STORE_WAIT_MS: '8500' });
  // An opening may still meet its report first; the released ones must be
  // more than the slots, or a leak would not show.
  const released = run.results.lateOpenings.filter((outcome) => outcome === 'Track not found').length;
  assert.ok(released >= 16, JSON.stringify(run.results.lateOpenings));
  assert.ok([0, 1].includes(run.results.lateStatus), `status ${run.results.lateStatus}`);
});

test('a download onto a full disk names the disk, and the next read downloads again', async () => {
  const source = media('full.bin', 70001);
  await service.setMedia(1003, source);
  await streamable(1003);
  const data = fs.mkdtempSync(path.join(work, 'data-'));
  const run = runHost(data, 1003, 'fullDisk,read');
  assert.equal(run.results.fullDisk, 'The track could not be written to disk (is the disk full?)');
  assert.equal(run.results.fullDiskLeft, false, 'the failed download leaves nothing beside the track');
  assert.deepEqual(run.read(0), fs.readFileSync(source));
});

test('a service that claims about 2 GB for a track costs the read only what arrives', async () => {
  const source = media('claimed.bin', 200003);
  await service.setMedia(1003, source);
  await streamable(1003, 2);
  // The size probe claims 2 GB; the body that follows is the real track,
  // slow enough that the first report carries the claim.
  await service.script({ method: 'HEAD', path: '/media/1003', status: 200, chunked: true, headers: { 'Content-Length': '2000000000' } });
  await service.script({ method: 'GET', path: '/media/1003', throttle: 100000 });
  const data = fs.mkdtempSync(path.join(work, 'data-'));
  const out = path.join(work, 'claimed-read.bin');
  Object.assign(process.env, { QUILLON_API_URL_DUDOVOZI_PRODUCTION: service.api });
  const child = runUnderMemoryCap({
    setup: `const { DudovoziClient } = loadAddon('quillon');
      const fs = await import('node:fs');
      await DudovoziClient.init('app://cb', ${JSON.stringify(data)});
      await DudovoziClient.login('test-code');
      const reader = await DudovoziClient.getTrackReader(1003);
      console.log(JSON.stringify({ claimed: reader.totalBytes }));`,
    call: `DudovoziClient.getTrackBytes(1003).then((bytes) => fs.writeFileSync(${JSON.stringify(out)}, Buffer.from(bytes)))`,
  });
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(child.outcome, { kind: 'resolved' });
  assert.equal(JSON.parse(child.stdout.split('\n')[0]).claimed, 2000000000, 'the claim reached the reader');
  assert.deepEqual(fs.readFileSync(out), fs.readFileSync(source));
});

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const trackSize = (data, track) => sqlite(path.join(userFolder(data), 'sqlite3.db'), `SELECT ifnull(size, 'null') FROM tracks WHERE id = ${track}`);

test('a body cut short without a length is never the track: not read, not kept, not served after a restart', async () => {
  const source = media('cut.bin', 481115);
  await service.setMedia(1001, source);
  await streamable(1001);
  // The body comes without a length and the connection closes at 200000
  // bytes, for the read and for the locker.
  await service.script({ method: 'GET', path: '/media/1001', times: 2, closeDelimited: true, cutAt: 200000 });
  const data = fs.mkdtempSync(path.join(work, 'data-'));
  const first = runHost(data, 1001, 'attempt,locker');
  // Refused, whether the failure came before the first report or during the read.
  assert.ok(['Unable to get track bytes.', 'Track reader not found or wrong status'].includes(first.results.attempt0),
    String(first.results.attempt0));
  assert.equal(first.results.locker0, 11, 'DownloadError');
  assert.deepEqual(first.results.locked0, []);
  assert.equal(trackSize(data, 1001), 'null', 'no size recorded');
  assert.deepEqual(fs.readdirSync(path.join(userFolder(data), 'tr')).filter((name) => name.startsWith('1001.')), []);
  await service.clearRequests();

  const again = runHost(data, 1001, 'attempt');
  assert.equal(sha256(again.attempt(0)), sha256(fs.readFileSync(source)));
  assert.equal(await mediaRequests(1001), 1, 'downloaded again');
  assert.equal(trackSize(data, 1001), '481115');
});

test('the first whole-track read is the whole track whatever length the size probe gives', async () => {
  const cases = [
    { name: 'a probe below the body', track: 1001, length: 481115, scripts: [{ method: 'HEAD', path: '/media/1001', contentLength: 1000 }] },
    { name: 'gzip-coded media, the probe giving the coded length', track: 1003, length: 471536,
      scripts: [{ method: 'HEAD', path: '/media/1003', gzip: true }, { method: 'GET', path: '/media/1003', gzip: true }] },
  ];
  for (const c of cases) {
    const source = media(`probe-${c.track}.bin`, c.length);
    await service.setMedia(c.track, source);
    await streamable(c.track);
    for (const script of c.scripts) await service.script(script);
    const data = fs.mkdtempSync(path.join(work, 'data-'));
    const run = runHost(data, c.track, 'attempt');
    assert.equal(run.results.attempt0, c.length, c.name);
    assert.equal(sha256(run.attempt(0)), sha256(fs.readFileSync(source)), c.name);
    assert.equal(trackSize(data, c.track), String(c.length), c.name);
  }
});

test('a download that fails on a full disk fails once and leaves nothing; with room the same host downloads it', async () => {
  const source = media('full-disk.bin', 3000001);
  await service.setMedia(1003, source);
  await streamable(1003);
  const data = fs.mkdtempSync(path.join(work, 'data-'));
  const run = runHost(data, 1003, 'sizeLimit,attempt,locker,sizeRoom,attempt,locker', { QUILLON_STORE_FSIZE: '1500000' });
  assert.equal(run.results.attempt0, 'The track could not be written to disk (is the disk full?)');
  assert.equal(run.results.locker0, 9, 'DiskError');
  assert.deepEqual(run.results.locked0, [], 'a locker entry without its file is not listed');
  assert.deepEqual(run.results.left0, [], 'neither the track nor its .part');
  assert.equal(sha256(run.attempt(1)), sha256(fs.readFileSync(source)));
  assert.equal(run.results.locker1, 0, 'FullyLoaded');
  assert.deepEqual(run.results.locked1, [1003]);
  assert.equal(trackSize(data, 1003), '3000001');
});
