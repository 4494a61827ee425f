// Platterly: the machine's drives, each mounted volume with its kind, sizes and access.
import assert from 'node:assert/strict';
import { requireAddon } from './addons.mjs';

const platterly = requireAddon('platterly');
for (const drive of await platterly.getDrives()) {
  console.log(`${drive.volumePath} (${drive.type || 'no disk'}): ${drive.availableFormatted} free of ${drive.sizeFormatted}`);
}
const root = await platterly.getDriveInfo('/');            // the mount whose mount point is exactly '/'
assert.equal(root.volumePath, '/');
await assert.rejects(platterly.getDriveInfo('/no/such/mount'), (reason) => reason === 'Drive not found');
