import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const scenario = fileURLToPath(new URL('./namespace-scenario.mjs', import.meta.url));

// Runs one case of namespace-scenario.mjs in a private mount namespace of a
// child with a time limit, so a hang or crash fails the test instead of the
// suite. Gives the child's result and standard error, or the reason the
// machine cannot run it.
function inPrivateNamespace(t, name, ...args) {
  if (process.getuid() !== 0) return { skip: 'needs root to mount in a private mount namespace' };
  const root = mkdtempSync(path.join(os.tmpdir(), 'platterly-ns-'));
  t.after(() => rmSync(root, { recursive: true, force: true }));
  const child = spawnSync('unshare', ['-m', '--propagation', 'private', process.execPath, scenario, name, root, ...args],
    { encoding: 'utf8', timeout: 120_000, maxBuffer: 1 << 28 });
  if (child.error?.code === 'ENOENT') return { skip: 'unshare is not installed' };
  if (child.status !== 0 && /unshare failed|Operation not permitted/.test(child.stderr)) {
    return { skip: `private mount namespaces are refused here (${child.stderr.trim()})` };
  }
  assert.equal(child.signal, null, `child ended by ${child.signal}: ${child.stderr}`);
  assert.equal(child.status, 0, child.stderr);
  return { root, result: JSON.parse(child.stdout.trim().split('\n').pop()), stderr: child.stderr };
}

test('a mount point whose name is not UTF-8 is left out with a log line; every listed path reaches its mount', async (t) => {
  const run = inPrivateNamespace(t, 'not-utf8');
  if (run.skip) return t.skip(run.skip);
  const { root, result, stderr } = run;

  const latin1 = Buffer.from(`${root}/caf\xe9`, 'latin1');
  const utf8 = Buffer.from(`${root}/café`, 'utf8');
  const seen = result.findmnt.map((f) => Buffer.from(f.target, 'latin1'));
  assert.ok(seen.some((b) => b.equals(latin1)), 'findmnt sees the Latin-1 mount point');
  assert.ok(seen.some((b) => b.equals(utf8)), 'findmnt sees the UTF-8 mount point');
  const good = result.findmnt.find((f) => Buffer.from(f.target, 'latin1').equals(utf8));
  if (!good.source.startsWith('/dev/')) return t.skip(`the temporary folder is not on a block device (${good.source})`);

  assert.deepEqual(result.drives.map((d) => d.volumePath), [`${root}/café`]);
  assert.deepEqual(result.missing, []);
  assert.equal(result.drives[0].name, 'café');
  assert.equal(BigInt(result.drives[0].sizeBytes), BigInt(good.size));
  assert.equal(result.good.value?.volumePath, `${root}/café`);
  assert.equal(result.lossy.error, 'Drive not found');
  const line = `[DriveHelper] Leaving out a mount point whose name is not UTF-8: ${root}/caf\\xe9`;
  assert.equal(stderr.split('\n').filter((l) => l === line).length, 1, stderr);
});

test('mount points and bind sources holding carriage returns, vertical tabs and form feeds read as findmnt reads them', async (t) => {
  const run = inPrivateNamespace(t, 'control-characters');
  if (run.skip) return t.skip(run.skip);
  const { root, result } = run;
  const targets = result.findmnt.map((f) => f.target);
  const expected = [`${root}/m/usb\rdisk`, `${root}/m/v\vf\ff`, `${root}/from-cr`];
  for (const target of expected) assert.ok(targets.includes(target), `findmnt lists ${JSON.stringify(target)}`);
  if (!result.findmnt[0].source.startsWith('/dev/')) {
    return t.skip(`the temporary folder is not on a block device (${result.findmnt[0].source})`);
  }
  // Every mount findmnt lists under the root, and nothing else: no drive at
  // the folder m/usb, whose name only begins the real mount point's.
  assert.deepEqual(result.drives.map((d) => d.volumePath).sort(), [...targets].sort());
  for (const drive of result.drives) {
    const listed = result.findmnt.find((f) => f.target === drive.volumePath);
    assert.equal(BigInt(drive.sizeBytes), BigInt(listed.size), drive.volumePath);
  }
  assert.equal(result.usb.value?.volumePath, `${root}/m/usb\rdisk`);
  assert.equal(result.parent.error, 'Drive not found');
});

test('300 binds of one disk, with a labelled image between them, are each described as alone', async (t) => {
  const run = inPrivateNamespace(t, 'many-binds', '300');
  if (run.skip) return t.skip(run.skip);
  const { root, result } = run;
  if (result.loop) t.diagnostic(`the image part is left out: ${result.loop}`);

  const disks = result.findmnt.filter((f) => path.basename(f.target).startsWith('disk-'));
  const images = result.findmnt.filter((f) => path.basename(f.target).startsWith('image-'));
  assert.equal(disks.length, 300);
  if (!disks[0].source.startsWith('/dev/')) return t.skip(`the temporary folder is not on a block device (${disks[0].source})`);
  if (!result.loop) assert.equal(images.length, 30);

  // getDrives lists every bind of the disk, named as blkid labels the disk
  // (or by its folder), and none of the image's.
  assert.deepEqual(result.drives.map((d) => d.volumePath), disks.map((f) => f.target));
  for (const [i, drive] of result.drives.entries()) {
    assert.equal(drive.name, result.diskLabel || path.basename(drive.volumePath));
    assert.equal(BigInt(drive.sizeBytes), BigInt(disks[i].size));
  }
  // Each mount described on its own (one mount per call) says the same as
  // the listing does, and the image's binds carry its label.
  const byTarget = new Map(result.one.map((r, i) => [result.findmnt[i].target, r]));
  for (const drive of result.drives) {
    const alone = byTarget.get(drive.volumePath).value;
    assert.deepEqual({ ...alone, freeBytes: 0, freeFormatted: '', availableBytes: 0, availableFormatted: '' },
      { ...drive, freeBytes: 0, freeFormatted: '', availableBytes: 0, availableFormatted: '' });
  }
  for (const image of images) {
    const alone = byTarget.get(image.target).value;
    assert.equal(alone.name, result.imageLabel);
    assert.equal(alone.name, 'Crate 7');
    assert.equal(alone.type, 'Virtual Disk Image');
  }
  assert.ok(root);
});
