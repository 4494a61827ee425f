// The longest event-loop stall of Quillon's whole-track members on a
// 10-minute stereo MP3 (44.1 kHz, 320 kbit/s) served by the stand-in
// service, beside Amberlode's decodeAudioData of the same file in the same
// run: how long the JavaScript thread is held while each call runs. The
// track is downloaded once before the measured call, so the figure is the
// call's own (reading the cached file and decoding run on the worker). Each
// call runs in a process of its own, with its addon already loaded.
//   node quillon/bench/stall.bench.mjs
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { workload } from '../../amberlode/bench/workloads.mjs';
import { loadAddon } from '../../testing/node/harness.mjs';
import { longestStall } from '../../testing/node/stall.mjs';
import { startService } from '../../testing/service/start.mjs';

const seconds = 600;

// A signed-in client whose reader for track 1001 holds the whole file.
async function quillonWithTrack(file) {
  const service = await startService();
  await service.setMedia(1001, file);
  process.env.QUILLON_API_URL_DUDOVOZI_PRODUCTION = service.api;
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-stall-'));
  const { DudovoziClient } = loadAddon('quillon');
  await DudovoziClient.init('app://cb', data);
  const login = await DudovoziClient.login('test-code');
  if (!login.success) throw new Error(`sign-in failed: ${JSON.stringify(login)}`);
  const bytes = await DudovoziClient.getTrackBytes(1001);
  if (bytes.byteLength !== fs.statSync(file).size) throw new Error('the track did not download whole');
  return {
    client: DudovoziClient,
    done: async () => {
      DudovoziClient.release();
      await service.stop();
      fs.rmSync(data, { recursive: true, force: true });
    },
  };
}

const quillonCalls = {
  getTrackBytes: (client) => client.getTrackBytes(1001),
  getAudioSamples: (client) => client.getAudioSamples(1001, 0, seconds * 44100),
};

async function measure(name, file) {
  if (name === 'decodeAudioData') {
    const amberlode = loadAddon('amberlode');
    return longestStall(() => amberlode.decodeAudioData(file, 44100));
  }
  const { client, done } = await quillonWithTrack(file);
  try {
    return await longestStall(() => quillonCalls[name](client));
  } finally {
    await done();
  }
}

const [name, file] = process.argv.slice(2);
if (name) {
  const { stallMs, wallMs } = await measure(name, file);
  console.log(JSON.stringify({ name, stallMs, wallMs }));
} else {
  const track = workload('mp3', 44100, seconds);
  const run = (call) =>
    JSON.parse(execFileSync(process.execPath, [fileURLToPath(import.meta.url), call, track], { env: process.env })
      .toString().trim().split('\n').at(-1));
  const peer = run('decodeAudioData');
  const rows = [['amberlode decodeAudioData', peer], ...Object.keys(quillonCalls).map((call) => [`quillon ${call}`, run(call)])];
  console.log(`10-minute stereo MP3, ${(fs.statSync(track).size / 1e6).toFixed(1)} MB`);
  for (const [label, { stallMs, wallMs }] of rows) {
    console.log(`${label.padEnd(28)} ${stallMs.toFixed(1).padStart(7)} ms longest stall   ${(wallMs / 1000).toFixed(2).padStart(6)} s wall`);
  }
  // The bar the JavaScript thread is held to: twice the peer's stall, plus
  // timer noise on a loaded machine.
  const bar = 2 * peer.stallMs + 30;
  for (const [label, { stallMs }] of rows.slice(1)) {
    console.log(`${label.padEnd(28)} ${stallMs <= bar ? 'within' : 'OVER'} ${bar.toFixed(1)} ms (2 x peer + 30 ms)`);
  }
}
