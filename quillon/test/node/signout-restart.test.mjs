// Sessions across processes with the built-in client ids: a sign-in resumed
// by a second process, and what a signed-out user leaves in the data folder
// once the host removes it. Each process is a child with a time limit, so a
// crash or a hang fails the test instead of stalling the run.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startService } from '../../../testing/service/start.mjs';

const addonPath = path.join(process.env.MIXLOOM_ADDON_DIR ?? path.resolve('build/Release'), 'quillon.node');
let service;

before(async () => {
  service = await startService();
});
after(async () => {
  await service.stop();
});

// Runs `body` (module code with DudovoziClient and BeatsourceClient in
// scope) in a child process with the built-in credentials (any override in
// this environment removed) plus `env`; returns the last stdout line parsed.
function child(body, env = {}) {
  const clean = Object.fromEntries(Object.entries(process.env).filter(([key]) => !key.startsWith('DUDOVOZI_')));
  const script = `
    import { createRequire } from 'node:module';
    const { DudovoziClient, BeatsourceClient } = createRequire(import.meta.url)(${JSON.stringify(addonPath)});
    ${body}`;
  const run = spawnSync(process.execPath, ['--input-type=module', '-e', script], {
    env: { ...clean, QUILLON_API_URL_DUDOVOZI_PRODUCTION: service.api, QUILLON_API_URL_BEATSOURCE_STAGING: service.api, ...env },
    timeout: 60000,
  });
  assert.equal(run.signal, null, `child ended by ${run.signal}: ${run.stderr}`);
  assert.equal(run.status, 0, String(run.stderr));
  return JSON.parse(String(run.stdout).trim().split('\n').pop());
}

const dataFolder = () => fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-restart-'));
const tokenGrants = async () => (await service.takeRequests())
  .filter((r) => r.path.endsWith('/auth/o/token/'))
  .map((r) => Object.fromEntries(new URLSearchParams(r.body)));

test('a sign-in with the built-in client ids is resumed by the next process', async () => {
  const objects = [
    ['DudovoziClient', 'false', 'mixloom-desktop'],
    ['BeatsourceClient', 'true', 'mixloom-desktop-staging'],
  ];
  for (const [object, staging, clientId] of objects) {
    const folder = dataFolder();
    await service.clearRequests();
    const first = child(`
      await ${object}.init('app://cb', ${JSON.stringify(folder)}, ${staging});
      const login = await ${object}.login('test-code');
      ${object}.release();
      console.log(JSON.stringify(login));`);
    assert.equal(first.success, true, object);
    for (const file of ['u.txt', 'v.txt', '4711/r.txt']) assert.ok(fs.statSync(path.join(folder, file)).size >= 24, `${object} ${file}`);
    assert.ok(!fs.readFileSync(path.join(folder, '4711/r.txt'), 'utf8').includes('refresh'), 'the token is not in the clear');

    const second = child(`
      await ${object}.init('app://cb', ${JSON.stringify(folder)}, ${staging});
      const login = await ${object}.login();
      const name = await ${object}.getUsername();
      ${object}.release();
      console.log(JSON.stringify({ ...login, name }));`);
    assert.deepEqual([second.success, second.state, second.name, second.loginUrl], [true, 2, 'mixer', undefined], object);
    const grants = await tokenGrants();
    assert.deepEqual(grants.map((g) => [g.grant_type, g.client_id]),
      [['authorization_code', clientId], ['refresh_token', clientId]], object);
    assert.equal(grants[1].refresh_token, '4711-refresh-' + grants[1].refresh_token.split('-').pop(), 'the token the first process got');

    // Another client id derives other keys: nothing to resume.
    const other = child(`
      await ${object}.init('app://cb', ${JSON.stringify(folder)}, ${staging});
      const login = await ${object}.login();
      ${object}.release();
      console.log(JSON.stringify(login));`, { [staging === 'true' ? 'DUDOVOZI_CLIENT_ID_STAGING' : 'DUDOVOZI_CLIENT_ID_PROD_MAC']: 'another-app' });
    assert.equal(other.success, false, object);
    assert.equal(new URL(other.loginUrl).searchParams.get('client_id'), 'another-app');
    assert.deepEqual(await tokenGrants(), [], 'no refresh tried with keys that do not fit');
  }
});

test('after logout the host removes all of the user from the data folder', async () => {
  const folder = dataFolder();
  const elsewhere = dataFolder();
  fs.writeFileSync(path.join(elsewhere, 'u.txt'), 'not ours');
  const answer = child(`
    const fs = await import('node:fs');
    const path = await import('node:path');
    const list = (dir) => fs.readdirSync(dir, { recursive: true }).sort();
    await DudovoziClient.init('app://cb', ${JSON.stringify(folder)});
    await DudovoziClient.login('test-code');
    await DudovoziClient.getTrackBytes(1001);
    await DudovoziClient.addOfflineFile(1002);
    await DudovoziClient.getTrackBytes(1002);
    await DudovoziClient.getPlaylists();
    await DudovoziClient.getPlaylistTracks(7);
    // A play reported while offline: its events wait in files.
    await DudovoziClient.getTrackReader(1001);
    await DudovoziClient.goOffline();
    for (const at of [100, 1500, 3000, 6000]) {
      await DudovoziClient.reportPosition(1001, at);
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    DudovoziClient.releaseTrackReader(1001);
    await new Promise((resolve) => setTimeout(resolve, 1000));
    await DudovoziClient.releaseAllTrackReaders();
    const { spawnSync } = await import('node:child_process');
    const rows = String(spawnSync('sqlite3', [path.join(${JSON.stringify(folder)}, '4711', 'sqlite3.db'),
      'SELECT group_concat(id) FROM track_cache; SELECT group_concat(id) FROM track_locker;']).stdout).trim().split('\\n');
    await DudovoziClient.logout();
    const before = list(${JSON.stringify(folder)});
    const wrongFolder = DudovoziClient.removeCachedLoginFiles(${JSON.stringify(elsewhere)});
    const removed = DudovoziClient.removeCachedLoginFiles(${JSON.stringify(folder)});
    const afterRemoval = list(${JSON.stringify(folder)});
    const found = String(spawnSync('find', [${JSON.stringify(folder)}, '-mindepth', '1', '-printf', '%P\\n']).stdout).trim().split('\\n').sort();
    const again = DudovoziClient.removeCachedLoginFiles(${JSON.stringify(folder)});
    const relogin = await DudovoziClient.login('test-code');
    DudovoziClient.release();
    console.log(JSON.stringify({ rows, before, wrongFolder, removed, afterRemoval, found, again, relogin: relogin.success }));`);
  await fetch(`${service.url}/__script`, { method: 'DELETE' });

  const userFiles = answer.before.filter((p) => p.startsWith('4711'));
  for (const expected of ['4711/sqlite3.db', '4711/u.txt', '4711/tr/1001.trk', '4711/tr/1002.trk']) {
    assert.ok(userFiles.some((p) => p.startsWith(expected)), `${expected} was there: ${userFiles}`);
  }
  assert.ok(userFiles.some((p) => p.startsWith('4711/pl/')), `page caches were there: ${userFiles}`);
  assert.ok(userFiles.some((p) => /^4711\/ev\/.+\.ev\.txt$/.test(p)), `unsent events were there: ${userFiles}`);

  assert.deepEqual(answer.wrongFolder, { success: false, message: 'Client not initialized' });
  assert.equal(fs.readFileSync(path.join(elsewhere, 'u.txt'), 'utf8'), 'not ours');
  assert.deepEqual(answer.rows, ['1001', '1002'], 'sqlite3 saw the cached and the locker track');
  assert.deepEqual(answer.removed, { success: true });
  // Only what belongs to the installation stays: its device id and version marker.
  assert.deepEqual(answer.afterRemoval, ['d.txt', 'v.txt']);
  assert.deepEqual(answer.found, answer.afterRemoval, 'find lists the same');
  assert.deepEqual(answer.again, { success: false, message: 'Client not initialized' }, 'nobody left to remove');
  assert.equal(answer.relogin, true);
});
