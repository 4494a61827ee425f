// Every exported function of Pulsewright with good arguments, for the shared
// table of bad arguments (testing/node/bad-arguments.mjs). The phrase
// endpoint is a closed port: the good call settles by its rejection.
import { loadAddon } from '../../../testing/node/harness.mjs';
import { model } from './pulsewright.mjs';

export function load() {
  return loadAddon('pulsewright');
}

const samples = () => new Float32Array(44100 * 3).map((_, i) => Math.sin(i * 0.01) * 0.1);
const logPaths = ['a missing path', 'an empty file', 'garbage'];

export const functions = {
  processAsync: {
    kinds: ['float32', 'string', 'number'],
    args: () => [samples(), model('const_0.pt'), 1],
    tolerate: (label, index) => index === 2 && label === 'missing',
  },
  processPhrasesAsync: {
    kinds: ['float32', 'float32', 'string', 'string'],
    args: () => [samples(), new Float32Array([1.0, 2.0]), model('phrase_band_mean.pt'), 'http://127.0.0.1:9/'],
  },
  enableLogging: { kinds: ['boolean'], args: () => [false] },
  // The path is stored and opened only once file logging is on; a log file
  // is made where it is missing and written after what is there, and one
  // that cannot be opened is reported on standard error, its lines dropped.
  setLogLocation: { kinds: ['path'], args: () => ['/tmp/pulsewright-bad-arguments.log'],
    tolerate: (label) => logPaths.includes(label) || ['an empty string', 'a folder', 'a FIFO'].includes(label) },
  enableFileLogging: { kinds: ['boolean'], args: () => [false] },
  enableConsoleLogging: { kinds: ['boolean'], args: () => [false] },
  forceCleanup: { kinds: [], args: () => [] },
};
