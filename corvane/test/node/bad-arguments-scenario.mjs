// Every exported function of Corvane with good arguments, and the lane
// methods of its Corvane class, for the shared table of bad arguments
// (testing/node/bad-arguments.mjs). The catalogue works on a folder of the
// child's own.
import { mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fixture, loadAddon } from '../../../testing/node/harness.mjs';

const wav = fixture('stereo_44100_s16.wav');
const fileLabels = ['a missing path', 'a folder', 'an empty file', 'a FIFO', 'garbage', 'an empty string'];
let corvane;

export function load() {
  corvane = loadAddon('corvane');
  corvane.setPluginScannerDirectory(mkdtempSync(path.join(os.tmpdir(), 'corvane-bad-arguments-')));
  return corvane;
}

const lane = (call) => ({
  kinds: ['number'],
  args: () => [0],
  call: (addon, [index]) => call(new addon.Corvane(), index),
});

export const functions = {
  setRemotePluginHostPort: { kinds: ['number'], args: () => [0] },
  // A folder that is not there yet scans as empty; '' is the default.
  setPluginScannerDirectory: { kinds: ['path'], args: () => ['/tmp'], tolerate: (label) => fileLabels.includes(label) },
  startPluginScan: {
    kinds: ['boolean', 'function'],
    args: () => [false, () => {}],
  },
  removeDeadMansPedalFile: { kinds: [], args: () => [] },
  clearBlackListedPlugins: { kinds: [], args: () => [] },
  getPluginList: { kinds: [], args: () => [] },
  getPluginListWithoutScanning: { kinds: [], args: () => [] },
  getBlackListedPlugins: { kinds: [], args: () => [] },
  handleEvents: { kinds: [], args: () => [] },
  // Anything but a path leaves the bundle unset, which is what it reports.
  setMultiEffect: { kinds: ['path'], args: () => [''], tolerate: () => true },
  // "File does not exist." and "Unsupported codec..." are its answers.
  getAudioFileInfo: { kinds: ['path'], args: () => [wav], tolerate: (label) => fileLabels.includes(label) },
  decodeAudio: {
    kinds: ['path', 'number', 'number'],
    args: () => [wav, 0, 100],
    // A start past the file gives nothing, a length past it runs to the end.
    tolerate: (label, index) => index > 0 && ['2^31', '2^32', '2^53'].includes(label),
  },
  decodeFullAudio: { kinds: ['path'], args: () => [wav] },
  decodeFullAudioBuffer: { kinds: ['buffer'], args: () => [new ArrayBuffer(64)] },
  initializeLog: {
    kinds: ['path', 'number', 'number', 'boolean', 'boolean'],
    args: () => ['/tmp/corvane-bad-arguments.log', 3, 100, false, false],
    // A log file is made where it is missing, one the logger cannot open
    // leaves it writing to the console alone; a level outside 0 to 6 logs
    // with a blank level name.
    tolerate: (label, index) => (index === 0 && ['a missing path', 'an empty file', 'garbage', 'an empty string',
      'a folder', 'a FIFO'].includes(label)) || (index === 1 && label === '-1'),
  },
  Corvane: { kinds: [], args: () => [], call: (addon) => new addon.Corvane() },
  Playback: { kinds: [], args: () => [], call: () => 'left to the playback tests: it needs a device' },
  'Corvane#getParameterValue': lane((c, i) => c.getParameterValue(i, '', 'effect_block_dry_wet')),
  'Corvane#resetProcessing': lane((c, i) => c.resetProcessing(i)),
  // The master's index is compared with the lanes, -1 (or any other
  // whole number) naming none.
  'Corvane#initializeProcessAudio': { ...lane((c, i) => c.initializeProcessAudio(i)),
    tolerate: (label) => label === '-1' },
  'Corvane#getEffectBlockParameterLayout': lane((c, i) => c.getEffectBlockParameterLayout(i)),
  'Corvane#getProcessingPerformancePerPlugin': lane((c, i) => c.getProcessingPerformancePerPlugin(i)),
  'Corvane#getMultiEffectInstances': lane((c, i) => c.getMultiEffectInstances(i)),
  'Corvane#processAudio': {
    kinds: ['number', 'float32', 'float32', 'object'],
    args: () => [0, new Float32Array(2048), new Float32Array(2048),
      { bpm: 120, timeInSamples: 0, beatPosition: 0, trackLoudness: -14, trackUuid: 1 }],
    call: (addon, args) => new addon.Corvane().processAudio(...args),
  },
};
