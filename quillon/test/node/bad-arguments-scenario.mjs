// The members of Quillon's client objects that take numbers (track ids,
// positions, counts), for the shared table of bad arguments
// (testing/node/bad-arguments.mjs). The client is left without init, so a
// good call settles by its refusal; the rows show what the arguments alone
// do. The module exports objects, not functions.
import { loadAddon } from '../../../testing/node/harness.mjs';

export function load() {
  return loadAddon('quillon');
}

const member = (name, kinds, good) => ({
  kinds,
  args: () => good,
  call: (addon, args) => addon.DudovoziClient[name](...args),
});

export const functions = {
  'DudovoziClient.getTrackReader': member('getTrackReader', ['number'], [1]),
  // A report is fire-and-forget and answers true whatever track it names.
  'DudovoziClient.reportPosition': { ...member('reportPosition', ['number', 'number'], [1, 0]),
    tolerate: (label, index) => ['-1', '2^31', '2^32'].includes(label) && (index === 0 || label === '-1') },
  'DudovoziClient.getTrackBytes': member('getTrackBytes', ['number'], [1]),
  'DudovoziClient.getTrackAudioInformation': member('getTrackAudioInformation', ['number'], [1]),
  'DudovoziClient.getAudioSamples': member('getAudioSamples', ['number', 'number', 'number'], [1, 0, 1024]),
  // The good folder is missing, so the call settles by its refusal; the
  // row that names a folder of the child's own is a usable one.
  'DudovoziClient.init': { ...member('init', ['string', 'path'], ['app://cb', '/nonexistent-quillon-data']),
    tolerate: (label, index) => index === 1 && label === 'a folder' },
};
