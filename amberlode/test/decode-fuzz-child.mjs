// Runs every decoding call on one file, one after another, and prints one
// JSON line per call as it settles; the parent sees a crash or a hang.
import { loadAddon } from '../../testing/node/harness.mjs';

const amberlode = loadAddon('amberlode');
const file = process.argv[2];
const rate = 44100;

async function report(call, run) {
  try {
    const samples = await run();
    process.stdout.write(`${JSON.stringify({ call, ok: true, samples })}\n`);
  } catch (e) {
    process.stdout.write(`${JSON.stringify({ call, ok: false, error: String(e?.message ?? e) })}\n`);
  }
}

const length = (r) => r.data[0]?.byteLength / 4 ?? 0;
await report('decodeAudioData', async () => length(await amberlode.decodeAudioData(file, rate)));
await report('getAudioHash', async () => (await amberlode.getAudioHash(file, rate)).hash);
await report('convertToWav', async () => ((await amberlode.convertToWav(file, rate)).byteLength - 44) / 4);
await report('getAudioInformation', async () => (await amberlode.getAudioInformation(file, rate)).totalSamples);
await report('chunks', async () => {
  const info = await amberlode.getAudioInformation(file, rate);
  let total = 0;
  for (let index = 0; index < info.frames.length; index += 16) {
    total += (await amberlode.decodeChunkAudioData(file, index, 16, rate)).samples;
  }
  return total;
});
await report('getAudioPreview', async () => length(await amberlode.getAudioPreview(file, rate)));
await report('getFullAudioPreview', async () => length(await amberlode.getFullAudioPreview(file, rate)));
