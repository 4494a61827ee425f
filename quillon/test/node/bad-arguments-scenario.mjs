// The members of Quillon's client objects that take numbers (track ids,
// positions, pages, counts), for the shared table of bad arguments
// (testing/node/bad-arguments.mjs). The client is left without init, so a
// good call settles by its refusal and nothing reaches a network; the rows
// show what the arguments alone do. The module exports objects, not
// functions; the guest members, which would ask the service, are left to
// the tests with the stand-in service.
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
  'DudovoziClient.getAudioData': member('getAudioData', ['number'], [1001]),
  'DudovoziClient.addOfflineFile': member('addOfflineFile', ['number'], [1001]),
  'DudovoziClient.addPlaylistTracks': member('addPlaylistTracks', ['number', 'array'], [7, [1001]]),
  'DudovoziClient.deletePlaylist': member('deletePlaylist', ['number'], [7]),
  'DudovoziClient.getPlaylistTracks': member('getPlaylistTracks', ['number', 'number'], [7, 1]),
  'DudovoziClient.getPlaylists': member('getPlaylists', ['number'], [1]),
  'DudovoziClient.getGenres': member('getGenres', ['number', 'number'], [1, 2]),
  'DudovoziClient.getTopNTracksForGenre': member('getTopNTracksForGenre',
    ['number', 'boolean', 'number', 'number', 'number'], [5, true, 1, 10, 25]),
  'DudovoziClient.advancedGuestSearch': member('advancedGuestSearch', ['string', 'number', 'number'], ['night', 0, 20]),
  // The good folder is missing, so the call settles by its refusal; the
  // row that names a folder of the child's own is a usable one.
  'DudovoziClient.init': { ...member('init', ['string', 'path'], ['app://cb', '/nonexistent-quillon-data']),
    tolerate: (label, index) => index === 1 && label === 'a folder' },
};
