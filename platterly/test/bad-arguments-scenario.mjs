// Every exported function of Platterly with good arguments, for the shared
// table of bad arguments (testing/node/bad-arguments.mjs).
import { loadAddon } from '../../testing/node/harness.mjs';

export function load() {
  return loadAddon('platterly');
}

export const functions = {
  getDrives: { kinds: [], args: () => [] },
  getDriveInfo: { kinds: ['path'], args: () => ['/'] },
};
