// Every exported function of Lentamo with good arguments, for the shared
// table of bad arguments (testing/node/bad-arguments.mjs). The fields of a
// request are rows of their own: processRequest's arguments here are the
// instance id and each field, put into one request by `call`.
import { mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { loadAddon } from '../../../testing/node/harness.mjs';

export function load() {
  process.chdir(mkdtempSync(path.join(os.tmpdir(), 'lentamo-bad-arguments-')));
  const addon = loadAddon('lentamo');
  addon.setSleepDurations(0, 0);
  return addon;
}

export async function prepare(addon) {
  await addon.initialize(null, 1, 'rubberband', () => {});
}

// Any whole number an int32 holds is an id, whether or not an instance has
// it: a request for an unknown one is dropped, as the host expects.
const ids = ['-1'];

const requestFields = ['sampleRate', 'workId', 'workSequence', 'beatNr', 'isFirstBeat', 'isLastBeat', 'outputOffset',
  'length', 'left', 'right'];
const request = (values) => ({
  type: 'audio-stretch-request',
  ...Object.fromEntries(requestFields.map((field, i) => [field, values[i]]).filter(([, v]) => v !== undefined)),
});

export const functions = {
  initializeLog: {
    kinds: ['path', 'number', 'number', 'boolean', 'boolean'],
    args: () => ['/tmp/lentamo-bad-arguments.log', 3, 100, false, false],
    // A log file is made where it is missing, and one the logger cannot
    // open leaves it writing to the console alone; -1 lines keeps every line.
    tolerate: (label, index) => (index === 0 && ['a missing path', 'an empty file', 'garbage', 'an empty string',
      'a folder', 'a FIFO'].includes(label))
      || ((index === 1 || index === 2) && label === '-1'),
  },
  processRequest: {
    kinds: ['number', 'number', 'number', 'number', 'number', 'boolean', 'boolean', 'number', 'number', 'float32',
      'float32'],
    args: () => [1, 44100, 1, 0, 0, true, false, 0, 1024, new Float32Array(1024), new Float32Array(1024)],
    call: (addon, [id, ...fields]) => addon.processRequest(id, request(fields)),
    tolerate: (label, index) => [0, 2, 3, 4].includes(index) && ids.includes(label),
  },
  initializeMessage: {
    kinds: ['number', 'object'],
    args: () => [1, { type: 'initialize', sampleRate: 44100, workSequence: 0, stretchMap: [] }],
    tolerate: (label, index) => index === 0 && ids.includes(label),
  },
  initialize: {
    kinds: ['number', 'string', 'function'],
    args: () => [2, 'kit', () => {}],
    call: (addon, args) => addon.initialize(null, ...args),
    // Any engine name but "rubberband" names the kit; the callback of the
    // environment's first initialize stays.
    tolerate: (label, index) => (index === 0 && ids.includes(label)) || (index === 1 && label === 'an empty string')
      || index === 2,
  },
  terminate: { kinds: ['number'], args: () => [1], tolerate: (label) => ids.includes(label) },
  dispose: { kinds: [], args: () => [] },
  setSleepDurations: { kinds: ['number', 'number'], args: () => [0, 0], tolerate: (label) => label === '-1' },
};
