// The streaming step of the demo: Quillon signs in to the stand-in music
// service (started here on 127.0.0.1), searches its catalogue, downloads the
// track it found (whose media the service serves from `file`), and the
// downloaded bytes are decoded by Amberlode and analysed by Pulsewright.
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { requireAddon } from './addons.mjs';
import { startService } from '../testing/service/start.mjs';

export async function streamingDemo(file, beatModel) {
  const service = await startService();
  const folder = mkdtempSync(path.join(os.tmpdir(), 'mixloom-demo-'));
  process.env.QUILLON_API_URL_DUDOVOZI_PRODUCTION = service.api;
  const { DudovoziClient: client } = requireAddon('quillon');
  try {
    await client.init('mixloom://demo', folder);
    const login = await client.login('test-code');
    if (!login.success) throw new Error(`sign-in failed: ${login.message}`);
    console.log(`Signed in      as ${await client.getUsername()} on the stand-in service ${service.url}`);

    const found = await client.search('night', client.SearchType.Tracks, 5);
    const [track] = found.result;
    console.log(`Search         "night": ${found.numResults} track(s); first ${track.id} "${track.name}" (${track.mix_name}), ${track.bpm} BPM, ${track.key.name}`);

    await service.setMedia(track.id, file);
    const started = Date.now();
    const bytes = await client.getTrackBytes(track.id);
    console.log(`Downloaded     ${bytes.byteLength} bytes through a track reader in ${Date.now() - started} ms`);

    const decoded = await requireAddon('amberlode').decodeAudioData(bytes, 44100);
    const channels = decoded.data.map((buffer) => new Float32Array(buffer));
    const mono = new Float32Array(channels[0].length);
    for (const channel of channels) {
      for (let i = 0; i < mono.length; i++) mono[i] += channel[i] / channels.length;
    }
    const analysis = await requireAddon('pulsewright').processAsync(mono, beatModel);
    const grid = analysis.beatTimes;
    const tempo = grid.length > 1 ? (60 * (grid.length - 1)) / (grid.at(-1) - grid[0]) : 0;
    console.log(`Analysed       ${(mono.length / 44100).toFixed(1)} s decoded by Amberlode: ${tempo.toFixed(2)} BPM over ${grid.length} grid beats`);

    await client.releaseAllTrackReaders();
    await client.logout();
  } finally {
    client.release();
    await service.stop();
    rmSync(folder, { recursive: true, force: true });
  }
}
