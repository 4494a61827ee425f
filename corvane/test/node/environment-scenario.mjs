// Corvane as a host uses it from any JavaScript environment: a catalogue in
// a plug-in data folder of this process, the gain test plug-in loaded on a
// lane and a block processed through it; the long work is a decode.
// Each environment pumps handleEvents as a host does; only the one that owns
// the message thread dispatches anything.
import { createRequire } from 'node:module';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fixture } from '../../../testing/node/harness.mjs';
import { gain, pluginDir } from './class-plugins.mjs';
import { productPath } from './corvane.mjs';

const require = createRequire(import.meta.url);

export async function load() {
  const corvane = require(productPath);
  setInterval(() => corvane.handleEvents(), 1).unref();
  // One data folder per process: every environment's catalogue is the same.
  const dataDir = path.join(tmpdir(), `corvane-environments-${process.pid}`);
  mkdirSync(dataDir, { recursive: true });
  corvane.setPluginScannerDirectory(dataDir);
  await corvane.getPluginList(false, [pluginDir]);
  return corvane;
}

const blockSamples = 2048;

// The gain plug-in switched on at a quarter of its range (a gain of 0.5): a
// steady 0.5 comes out at 0.25 once the lane's ramps have settled.
export async function use(corvane) {
  const object = new corvane.Corvane();
  const lane = 3;
  const loaded = object.loadPlugin(lane, 'Mixloom Test Gain', 'VST3');
  if (loaded.errorMessage !== '' || !loaded.pluginId) throw new Error(`load failed: ${JSON.stringify(loaded)}`);
  if (loaded.description?.fileOrIdentifier !== gain) {
    throw new Error(`another plug-in was loaded: ${JSON.stringify(loaded.description)}`);
  }
  const enabled = object.enablePluginProcessing(lane, loaded.pluginId, true);
  if (enabled.errorMessage !== '') throw new Error(`enable failed: ${enabled.errorMessage}`);
  object.setParameters(lane, [{ parameterName: 'Gain', value: 0.25, pluginId: loaded.pluginId }]);
  const left = new Float32Array(blockSamples);
  const right = new Float32Array(blockSamples);
  for (let block = 0; block < 3; block += 1) {
    left.fill(0.5);
    right.fill(0.5);
    object.processAudio(lane, left, right, { trackLoudness: 0, trackUuid: 0 });
  }
  for (const [name, channel] of [['left', left], ['right', right]]) {
    for (const index of [0, blockSamples / 2, blockSamples - 1]) {
      if (channel[index] !== 0.25) throw new Error(`${name}[${index}] is ${channel[index]}, not 0.25`);
    }
  }
  const removed = object.removePlugin(lane, loaded.pluginId);
  if (removed.errorMessage !== '') throw new Error(`removal failed: ${removed.errorMessage}`);
}

export function startPending(corvane) {
  return corvane.decodeFullAudio(fixture('long_48000.opus'));
}
