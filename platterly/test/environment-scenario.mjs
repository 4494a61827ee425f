// What one JavaScript environment does with Platterly in the environment
// cases (testing/node/environments.mjs).
import assert from 'node:assert/strict';
import { loadAddon } from '../../testing/node/harness.mjs';

export function load() {
  return loadAddon('platterly');
}

function assertSaneRoot(drive) {
  assert.equal(drive.volumePath, '/');
  assert.equal(drive.name, 'Untitled');
  assert.equal(typeof drive.sizeBytes, 'bigint');
  assert.ok(drive.sizeBytes > 0n, `${drive.sizeBytes}`);
  assert.ok(drive.freeBytes <= Number(drive.sizeBytes) && drive.availableBytes <= drive.freeBytes);
  assert.match(drive.sizeFormatted, /^\d+\.\d{2} (B|KB|MB|GB|TB)$/);
  assert.equal(drive.isReadable, true);
}

// The root file system is listed where it is on a disk, as on the machines
// these tests run on; getDriveInfo describes it either way.
export async function use(addon) {
  const [drives, root] = await Promise.all([addon.getDrives(), addon.getDriveInfo('/')]);
  assertSaneRoot(root);
  const listed = drives.find((d) => d.volumePath === '/');
  assert.ok(listed, `/ is not among ${drives.map((d) => d.volumePath).join(', ')}`);
  assertSaneRoot(listed);
  assert.equal(listed.sizeBytes, root.sizeBytes);
}

// Many overlapping listings: each measures every mount, one mount-table read
// at a time.
export function startPending(addon) {
  return Promise.all(Array.from({ length: 3000 }, () => addon.getDrives()));
}
