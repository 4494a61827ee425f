// The addons as a host loads them: each .node file required from the folder
// the build puts them in, build/Release beside this checkout.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const addonDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'build', 'Release');

export function requireAddon(name) {
  return require(path.join(addonDir, `${name}.node`));
}
