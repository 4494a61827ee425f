// Quillon as a host uses it in each JavaScript environment: the first
// service's client, initialised and signed in with the stand-in service's
// test account. The child process's main thread starts one stand-in for
// every environment of the process and hands its address and the data folder
// to the worker threads through the environment.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { isMainThread } from 'node:worker_threads';

import { loadAddon } from '../../../testing/node/harness.mjs';
import { startService } from '../../../testing/service/start.mjs';

export const trackFile = path.join(process.env.MIXLOOM_FIXTURES, 'stereo_44100.mp3');
// The stand-in holds back each answer of this path, so a call on it is
// still under way when a worker ends.
export const slowAnswerMs = 1500;

if (isMainThread && !process.env.QUILLON_ENVIRONMENTS_API) {
  const service = await startService();
  // The process ends by itself once its own work is done; the stand-in goes
  // with it.
  service.child.unref();
  service.child.stdout.unref();
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-environments-'));
  process.on('exit', () => {
    service.child.kill();
    // The client is still alive at exit and may be ending a write (a database
    // journal comes and goes): a file that appears while the folder is emptied
    // is taken on a second pass.
    fs.rmSync(data, { recursive: true, force: true, maxRetries: 5 });
  });
  await service.setMedia(1001, trackFile);
  const apiPath = new URL(service.api).pathname.replace(/\/$/, '');
  await service.script({ method: 'GET', path: `${apiPath}/my/streaming-quality/`, delayMs: slowAnswerMs, times: 1000 });
  process.env.QUILLON_API_URL_DUDOVOZI_PRODUCTION = service.api;
  process.env.QUILLON_ENVIRONMENTS_API = service.api;
  process.env.QUILLON_ENVIRONMENTS_DATA = data;
}

export async function load() {
  const { DudovoziClient } = loadAddon('quillon');
  assert.equal(await DudovoziClient.init('app://cb', process.env.QUILLON_ENVIRONMENTS_DATA), true);
  const login = await DudovoziClient.login('test-code');
  assert.equal(login.success, true, JSON.stringify(login));
  return DudovoziClient;
}

export async function use(client) {
  const [username, bytes, samples] = await Promise.all([
    client.getUsername(),
    client.getTrackBytes(1001),
    client.getAudioSamples(1001, 0, 4410),
  ]);
  assert.equal(username, 'mixer');
  assert.ok(Buffer.from(bytes).equals(fs.readFileSync(trackFile)), 'the track\'s bytes are the file\'s');
  assert.deepEqual(samples.map((channel) => channel.length), [4410, 4410]);
}

export function startPending(client) {
  return client.getAvailableStreamingQuality();
}
