// Sign-in against the stand-in service run as a child process: init, the
// credentials settings, login with and without a code, the state listener,
// the client properties, logout, the login time-out and release.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { loadAddon, runNodeChild } from '../../../testing/node/harness.mjs';
import { startService } from '../../../testing/service/start.mjs';

const addonPath = path.join(process.env.MIXLOOM_ADDON_DIR ?? path.resolve('build/Release'), 'quillon.node');
let service;
const logFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-signin-log-')), 'quillon.log');
const folder = () => fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-data-'));

before(async () => {
  service = await startService();
  process.env.QUILLON_API_URL_DUDOVOZI_PRODUCTION = service.api;
  process.env.QUILLON_API_URL_BEATSOURCE_STAGING = service.api;
});
after(async () => {
  await service.stop();
});

const { DudovoziClient, BeatsourceClient } = loadAddon('quillon');

// Runs a script against a fresh copy of the module in a child process with
// extra environment variables; returns its last stdout line parsed.
function childRun(env, body) {
  const saved = { ...process.env };
  Object.assign(process.env, env);
  try {
    const result = runNodeChild(`
      import { createRequire } from 'node:module';
      const { DudovoziClient, BeatsourceClient } = createRequire(import.meta.url)(${JSON.stringify(addonPath)});
      ${body}
    `);
    assert.equal(result.status, 0, result.stderr);
    return JSON.parse(result.stdout.trim().split('\n').pop());
  } finally {
    for (const key of Object.keys(process.env)) if (!(key in saved)) delete process.env[key];
    Object.assign(process.env, saved);
  }
}

test('login without a code and nothing stored asks for the authorization URL', async () => {
  assert.equal(await DudovoziClient.init('app://callback', folder()), true);
  const result = await DudovoziClient.login();
  assert.deepEqual(Object.keys(result).sort(), ['loginUrl', 'state', 'status', 'success']);
  assert.equal(result.success, false);
  assert.equal(result.status, 1);
  assert.equal(result.state, 0);
  const url = new URL(result.loginUrl);
  assert.equal(`${url.origin}${url.pathname}`, `${service.api}/auth/o/authorize/`);
  assert.equal(url.searchParams.get('redirect_uri'), 'app://callback');
  assert.equal(url.searchParams.get('client_id'), 'mixloom-desktop');
});

test('a second init keeps the first client', async () => {
  assert.equal(await DudovoziClient.init('app://other', folder(), true), true);
  const { loginUrl } = await DudovoziClient.login();
  assert.equal(new URL(loginUrl).searchParams.get('redirect_uri'), 'app://callback');
});

test('the state listener, sign-in with a code, properties and logout', async () => {
  DudovoziClient.initializeLog(logFile, DudovoziClient.LogLevel.INFO, -1, false, true);
  const states = [];
  DudovoziClient.onStateChanged((state) => states.push(state));
  await new Promise((resolve) => setTimeout(resolve, 50));
  assert.deepEqual(states, [0], 'the current state is posted at once');

  const result = await DudovoziClient.login('test-code');
  assert.deepEqual(result, { success: true, status: 0, state: 2, message: 'Login success.' });
  assert.equal(await DudovoziClient.getState(), DudovoziClient.UserState.Online);
  assert.equal(await DudovoziClient.getUsername(), 'mixer');
  assert.equal(await DudovoziClient.getVersion('ignored'), 'v2.8.6');
  assert.deepEqual(await DudovoziClient.login(), { success: true, status: 0, state: 2 }, 'already online');
  const log = fs.readFileSync(logFile, 'utf8');
  assert.match(log, /\[updateMaxTracks\] Setting max tracks to: 16\n/, 'the signed-in user\'s reader limit');
  assert.match(log, /\[updateMaxTracks\] Setting max offline tracks to: 1000\n/);
  assert.match(log, /\[Login\] GetArgument\[0\] = \*\*\*\n/);
  assert.doesNotMatch(log, /test-code|access-\d|mixloom-guest-secret/, 'no code, token or secret in the log');

  const stray = path.join(os.tmpdir(), `quillon-logins-${process.pid}`);
  fs.mkdirSync(path.join(stray, '4711'), { recursive: true });
  fs.writeFileSync(path.join(stray, 'u.txt'), 'x');
  fs.writeFileSync(path.join(stray, '4711', 'r.txt'), 'x');
  assert.deepEqual(DudovoziClient.removeCachedLoginFiles(stray), { success: true });
  assert.ok(!fs.existsSync(path.join(stray, 'u.txt')) && !fs.existsSync(path.join(stray, '4711', 'r.txt')));

  assert.equal(await DudovoziClient.goOffline(), true);
  assert.equal(await DudovoziClient.getState(), 3);
  assert.equal(await DudovoziClient.goOnline(), true);
  assert.equal(await DudovoziClient.getState(), 2);

  assert.equal(await DudovoziClient.logout(), true);
  assert.equal(await DudovoziClient.getState(), 0);
  assert.equal(await DudovoziClient.goOnline(), false);
  assert.equal(await DudovoziClient.getUsername(), '');
  await new Promise((resolve) => setTimeout(resolve, 100));
  assert.ok(states.includes(2), `states seen: ${states}`);
  assert.equal(states.at(-1), 0, `states seen: ${states}`);
  assert.ok(states.every((state, i) => i === 0 || state !== states[i - 1]), `each change posted once: ${states}`);
  DudovoziClient.releaseStateChanged();
  const seen = states.length;
  await DudovoziClient.login('test-code');
  await DudovoziClient.logout();
  await new Promise((resolve) => setTimeout(resolve, 100));
  assert.equal(states.length, seen, 'a released listener hears nothing');
});

test('a refused code resolves as a failed sign-in', async () => {
  const result = await DudovoziClient.login('wrong-code');
  assert.equal(result.success, false);
  assert.equal(result.status, 3);
  assert.equal(result.state, 0);
  assert.equal(typeof result.message, 'string');
  assert.equal(result.loginUrl, undefined);
});

test('removeCachedLoginFiles while signed out', () => {
  assert.deepEqual(DudovoziClient.removeCachedLoginFiles(folder()), { success: false, message: 'Client not initialized' });
});

test('a login that hears nothing for 20 seconds gives up', { timeout: 40000 }, async () => {
  // A token reply trickling in above the transfer's low-speed limit keeps the
  // SDK from failing the request before the login's own wait ends.
  const apiPath = new URL(service.api).pathname.replace(/\/$/, '');
  await service.script({
    method: 'POST', path: `${apiPath}/auth/o/token/`, status: 200, throttle: 1500,
    body: { access_token: 'slow', refresh_token: 'slow', expires_in: 3600, padding: 'x'.repeat(36000) },
  });
  const start = Date.now();
  await assert.rejects(DudovoziClient.login('test-code'), { message: 'Timeout occurred while waiting for login callback' });
  const waited = Date.now() - start;
  assert.ok(waited >= 19500 && waited < 25000, `waited ${waited} ms`);
});

test('credentials and the staging environment come from the environment', () => {
  const data = folder();
  const answer = childRun({ DUDOVOZI_CLIENT_ID_STAGING: 'id-from-env' }, `
    await BeatsourceClient.init('app://cb', ${JSON.stringify(data)}, true);
    const result = await BeatsourceClient.login();
    BeatsourceClient.release();
    console.log(JSON.stringify(result));
  `);
  const url = new URL(answer.loginUrl);
  assert.equal(`${url.origin}${url.pathname}`, `${service.api}/auth/o/authorize/`, 'staging base of the second service');
  assert.equal(url.searchParams.get('client_id'), 'id-from-env');

  const empty = childRun({ DUDOVOZI_CLIENT_ID_STAGING: '' }, `
    await BeatsourceClient.init('app://cb', ${JSON.stringify(folder())}, true);
    console.log(JSON.stringify(await BeatsourceClient.login()));
  `);
  assert.equal(new URL(empty.loginUrl).searchParams.get('client_id'), '', 'an empty variable wins too');

  const badBlob = childRun({ DUDOVOZI_KEY_BLOB_PROD_MAC: 'abc' }, `
    const outcome = await DudovoziClient.init('app://cb', ${JSON.stringify(folder())}).then(() => 'resolved', (e) => e.message);
    console.log(JSON.stringify(outcome));
  `);
  assert.match(badBlob, /DUDOVOZI_KEY_BLOB_PROD_MAC must hold at least 321 bytes/);
});

test('a process with a signed-in client and a listener exits once released', () => {
  const answer = childRun({}, `
    DudovoziClient.onStateChanged(() => {});
    await DudovoziClient.init('app://cb', ${JSON.stringify(folder())});
    const login = await DudovoziClient.login('test-code');
    DudovoziClient.release();
    const after = await DudovoziClient.getState().then(() => 'resolved', (e) => e.message);
    console.log(JSON.stringify({ login: login.state, after }));
  `);
  assert.deepEqual(answer, { login: 2, after: 'Client not initialized' });
});

test('release before init and init again afterwards', async () => {
  BeatsourceClient.release();
  DudovoziClient.release();
  await assert.rejects(DudovoziClient.getState(), { message: 'Client not initialized' });
  assert.equal(await DudovoziClient.init('app://again', folder()), true);
  assert.equal(await DudovoziClient.getState(), 0);
  DudovoziClient.release();
});

test('init refuses a data folder it cannot keep anything in, naming the folder and why', () => {
  const base = folder();
  const file = path.join(base, 'a-file');
  fs.writeFileSync(file, 'not a folder');
  const cases = [
    [path.join(base, 'missing'), 'No such file or directory'],
    [path.join(base, 'missing', 'deeper'), 'No such file or directory'],
    [file, 'Not a directory'],
    ['', 'No such file or directory'],
  ];
  const outcomes = childRun({}, `
    const outcomes = [];
    for (const data of ${JSON.stringify(cases.map(([data]) => data))}) {
      outcomes.push(await DudovoziClient.init('app://cb', data).then((r) => 'resolved ' + r, (e) => e.message));
    }
    outcomes.push(await DudovoziClient.init('app://cb', ${JSON.stringify(base)}).then((r) => 'resolved ' + r, (e) => e.message));
    DudovoziClient.release();
    console.log(JSON.stringify(outcomes));
  `);
  assert.deepEqual(outcomes, [...cases.map(([data, why]) => `Data folder cannot be used: "${data}": ${why}`),
    'resolved true']);
});
