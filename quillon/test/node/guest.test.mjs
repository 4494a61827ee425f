// A guest query through the test addon against the stand-in service: guest
// mode is switched on with the secret setting, and a refused secret leaves
// it off and fails the query with the SDK's reason.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { loadAddon } from '../../../testing/node/harness.mjs';
import { startService } from '../../../testing/service/start.mjs';

let service;
const probe = loadAddon('quillon_probe');

before(async () => {
  service = await startService();
  process.env.QUILLON_API_URL_DUDOVOZI_PRODUCTION = service.api;
  await probe.init('app://cb', fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-guest-')));
});
after(async () => {
  probe.release();
  await service.stop();
});

test('a refused secret leaves guest mode off and rejects with the reason', async () => {
  process.env.DUDOVOZI_CLIENT_SECRET_PROD_MAC = 'not-the-secret';
  await service.clearRequests();
  await assert.rejects(probe.guestSearch('night'), { message: 'Cannot get anonymous token! Unauthorized (wrong credentials)' });
  const sent = await service.requests();
  assert.deepEqual(sent.map((r) => r.path), [`${new URL(service.api).pathname}/auth/o/token/`], 'no search was sent');
});

test('the secret from the environment switches guest mode on and the search is answered', async () => {
  process.env.DUDOVOZI_CLIENT_SECRET_PROD_MAC = 'guest-client-secret';
  const result = await probe.guestSearch('night');
  assert.equal(result.status, 0);
  assert.equal(result.numResults, 1);
  assert.deepEqual(result.result.map((track) => [track.id, track.name]), [[1001, 'Night Drive']]);
  const again = await probe.guestSearch('i');
  assert.equal(again.numResults, 3, 'guest mode stays on');
  assert.throws(() => probe.guestSearch(), { name: 'TypeError', message: 'Argument 0 is missing or not a string' });
});
