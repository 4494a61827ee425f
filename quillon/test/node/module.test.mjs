// The module's surface: the two objects, their members in order, the
// enumeration objects, argument errors of the synchronous members and the
// log window. Nothing here needs a service.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { loadAddon } from '../../../testing/node/harness.mjs';

const quillon = loadAddon('quillon');
const { DudovoziClient, BeatsourceClient } = quillon;

const members = [
  'context', 'name', 'initializeLog', 'testLog', 'initializeSentry', 'setUser', 'testSentry', 'onStateChanged',
  'releaseStateChanged', 'init', 'login', 'release', 'logout', 'removeCachedLoginFiles', 'LogLevel', 'UserState',
  'LoadStatus', 'SearchType', 'QueryStatus', 'getVersion', 'getState', 'getUsername', 'goOnline', 'goOffline',
  'getTrackReader', 'releaseTrackReader', 'releaseAllTrackReaders', 'reportPosition', 'getAudioData', 'getTrackBytes',
  'getCurrentTrackReaders', 'getAudioSamples', 'getGuestAudioSamples', 'getTrackAudioInformation',
  'getGuestTrackAudioInformation', 'getGuestTrackReader', 'releaseGuestTrackReader', 'getGuestTrackBytes',
  'guestReportPosition', 'addOfflineFile', 'removeOfflineFile', 'search', 'query', 'guestSearch', 'advancedGuestSearch',
  'guestQuery', 'getGenres', 'getTopNTracksForGenre', 'getOfflineTracks', 'searchOfflineTracks',
  'getAvailableStreamingQuality', 'setCurrentStreamingQuality', 'getPlaylists', 'getPlaylistTracks', 'addPlaylistTracks',
  'removePlaylistTracks', 'createPlaylist', 'deletePlaylist', 'renamePlaylist',
];

test('exports the two client objects with their members in order', () => {
  assert.deepEqual(Object.keys(quillon), ['DudovoziClient', 'BeatsourceClient']);
  for (const client of [DudovoziClient, BeatsourceClient]) {
    assert.deepEqual(Object.keys(client), members);
    assert.equal(typeof client.context, 'object');
  }
  assert.equal(DudovoziClient.name, 'Dudovozi');
  assert.equal(BeatsourceClient.name, 'Beatsource');
  assert.notEqual(DudovoziClient.context, BeatsourceClient.context);
});

const enums = {
  LogLevel: { VERBOSE: 0, INFO: 1, WARNING: 2, FATAL: 3 },
  UserState: { SignedOut: 0, Updating: 1, Online: 2, Offline: 3 },
  LoadStatus: {
    FullyLoaded: 0, DownloadProgress: 1, LoginRequired: 2, UpdatingUser: 3, CantConnect: 4, OutOfMemory: 5,
    TooManyTracksOpen: 6, DiskError: 9, UnknownTrack: 10, DownloadError: 11, LockerFull: 12,
    AnotherDeviceIsPlaying: 13, Cancelled: 14,
  },
  SearchType: { Tracks: 0, Releases: 1, Artists: 2, Labels: 3, Charts: 4, All: 5 },
  QueryStatus: {
    NotModified: -1, Success: 0, LoginRequired: 1, UpdatingUser: 2, CantConnect: 3, OutOfMemory: 4, DiskError: 5,
    BadRequest: 6, Unauthorized: 7, Forbidden: 8, NotFound: 9, HttpError: 10, Offline: 11,
  },
};

test('enumeration objects map both ways, separately per object', () => {
  for (const [property, entries] of Object.entries(enums)) {
    const object = DudovoziClient[property];
    assert.equal(Object.keys(object).length, 2 * Object.keys(entries).length, property);
    for (const [name, value] of Object.entries(entries)) {
      assert.equal(object[name], value, `${property}.${name}`);
      assert.equal(object[String(value)], name, `${property}[${value}]`);
    }
    assert.deepEqual(BeatsourceClient[property], object);
    assert.notEqual(BeatsourceClient[property], object);
  }
  assert.equal(DudovoziClient.LoadStatus[9], 'DiskError');
  assert.equal(DudovoziClient.QueryStatus['-1'], 'NotModified');
});

test('argument errors of the synchronous members', () => {
  const cases = [
    [() => DudovoziClient.initializeLog('/tmp/x.log', 1, 10, true), 'String, number, number, boolean, boolean arguments expected'],
    [() => DudovoziClient.initializeLog(5, 1, 10, true, true), 'String, number, number, boolean, boolean arguments expected'],
    [() => DudovoziClient.initializeLog('/tmp/x.log', 1, '10', true, true), 'String, number, number, boolean, boolean arguments expected'],
    [() => DudovoziClient.initializeLog('/tmp/x.log', 1, 10, true, 1), 'String, number, number, boolean, boolean arguments expected'],
    [() => DudovoziClient.initializeSentry('a', 'b'), 'String arguments expected'],
    [() => DudovoziClient.setUser('a', 2, 'c'), 'String arguments expected'],
    [() => DudovoziClient.initializeSentry('a', 'b', 'c', 4), 'Boolean argument expected'],
    [() => DudovoziClient.setUser('a', 'b'), 'String arguments expected'],
    [() => DudovoziClient.onStateChanged(3), 'Function expected'],
    [() => DudovoziClient.init('app://cb'), 'Invalid number of arguments'],
    [() => DudovoziClient.init('a', 'b', 'c', 'd'), 'Invalid number of arguments'],
    [() => DudovoziClient.init('app://cb', '/tmp', undefined), 'Expected boolean for stagingAPI'],
    [() => DudovoziClient.login(undefined), "Expected a string argument for 'code'"],
    [() => DudovoziClient.login(null), "Expected a string argument for 'code'"],
    [() => DudovoziClient.login('a', 'b'), 'Too many arguments'],
    [() => DudovoziClient.removeCachedLoginFiles(), 'String expected for folder path'],
    [() => DudovoziClient.removeCachedLoginFiles(4), 'String expected for folder path'],
  ];
  for (const [call, message] of cases) assert.throws(call, { name: 'TypeError', message });
  // A member taken off its object has no context to work for.
  const { testLog } = DudovoziClient;
  assert.throws(() => testLog(), Error);
});

test('crash-report members only answer true', () => {
  assert.equal(DudovoziClient.initializeSentry('dsn', 'env', 'rel'), true);
  assert.equal(DudovoziClient.initializeSentry('dsn', 'env', 'rel', true), true);
  assert.equal(DudovoziClient.setUser('id', 'mail', 'name'), true);
  assert.equal(DudovoziClient.testSentry(), true);
});

test('members that need a client reject before init', async () => {
  await assert.rejects(DudovoziClient.login(), { message: 'Client is not initialized' });
  await assert.rejects(DudovoziClient.logout(), { message: 'Client is not initialized' });
  for (const member of ['getVersion', 'getState', 'getUsername', 'goOnline', 'goOffline']) {
    await assert.rejects(BeatsourceClient[member](), { message: 'Client not initialized' }, member);
  }
  assert.deepEqual(DudovoziClient.removeCachedLoginFiles('/tmp'), { success: false, message: 'Client not initialized' });
});

test('the log file is a window on the newest lines, one per service', () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-log-'));
  const first = path.join(folder, 'dudovozi.log');
  const second = path.join(folder, 'beatsource.log');
  assert.equal(DudovoziClient.initializeLog(first, DudovoziClient.LogLevel.INFO, 3, false, true), true);
  assert.equal(BeatsourceClient.initializeLog(second, 0, -1, false, true), true);
  for (let i = 0; i < 5; i++) DudovoziClient.testLog();
  const lines = fs.readFileSync(first, 'utf8').trimEnd().split('\n');
  assert.equal(lines.length, 3);
  for (const line of lines) assert.match(line, /^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[main\] \[Test\] Test message$/);
  BeatsourceClient.testLog();
  assert.match(fs.readFileSync(second, 'utf8'), /\[main\] \[Test\] Test message\n$/);
  assert.doesNotMatch(fs.readFileSync(second, 'utf8'), /Initialized/);
});

test('a state listener before init is kept and not called', async () => {
  let calls = 0;
  assert.equal(DudovoziClient.onStateChanged(() => calls++), undefined);
  await new Promise((resolve) => setTimeout(resolve, 50));
  assert.equal(calls, 0);
  assert.equal(DudovoziClient.releaseStateChanged(), undefined);
  assert.equal(DudovoziClient.releaseStateChanged(), undefined);
});

test('a worker thread that is stopped takes its state listener along', async () => {
  const { Worker } = await import('node:worker_threads');
  const addon = path.join(process.env.MIXLOOM_ADDON_DIR ?? path.resolve('build/Release'), 'quillon.node');
  const worker = new Worker(`
    const { DudovoziClient } = require(${JSON.stringify(addon)});
    DudovoziClient.onStateChanged(() => {});
    require('node:worker_threads').parentPort.postMessage('listening');
  `, { eval: true });
  // The listener keeps the worker's loop alive, so it only ends when stopped.
  await new Promise((resolve, reject) => {
    worker.once('error', reject);
    worker.once('message', resolve);
  });
  await worker.terminate();
  assert.equal(await DudovoziClient.init('app://cb', fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-data-'))), true);
  const states = [];
  DudovoziClient.onStateChanged((state) => states.push(state));
  await new Promise((resolve) => setTimeout(resolve, 50));
  assert.deepEqual(states, [0]);
  DudovoziClient.release();
});
