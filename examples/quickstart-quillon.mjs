// Quillon: sign in to a streaming service (the stand-in, on 127.0.0.1), search it, fetch a track's bytes.
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startService } from '../testing/service/start.mjs';
import { requireAddon } from './addons.mjs';

const service = await startService();
process.env.QUILLON_API_URL_DUDOVOZI_PRODUCTION = service.api;   // read when the client starts
const { DudovoziClient: client } = requireAddon('quillon');
const folder = mkdtempSync(path.join(os.tmpdir(), 'quickstart-'));   // the client's own store
try {
  await client.init('mixloom://quickstart', folder);
  const login = await client.login('test-code');
  if (!login.success) throw new Error(`sign-in failed: ${login.message}`);
  const [track] = (await client.search('night', client.SearchType.Tracks, 5)).result;
  await service.setMedia(track.id, fileURLToPath(new URL('../build/fixtures/stereo_44100.mp3', import.meta.url)));
  const bytes = await client.getTrackBytes(track.id);
  console.log(`"${track.name}" at ${track.bpm} BPM: ${bytes.byteLength} bytes`);
  await client.releaseAllTrackReaders();
  await client.logout();
} finally {
  client.release();
  await service.stop();
  rmSync(folder, { recursive: true, force: true });
}
