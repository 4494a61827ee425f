import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { loadAddon } from '../../testing/node/harness.mjs';

const platterly = loadAddon('platterly');

function run(command, args) {
  const result = spawnSync(command, args, { encoding: 'utf8' });
  if (result.error) return { ok: false, why: `${command}: ${result.error.message}` };
  if (result.status !== 0) return { ok: false, why: `${command} ${args.join(' ')}: ${result.stderr.trim()}` };
  return { ok: true, out: result.stdout.trim() };
}

// A labelled ext4 image attached to a loop device and mounted at a folder
// whose path holds blanks; always unmounted and detached afterwards.
test('a loop-mounted labelled image is described with its label and kept out of getDrives', async (t) => {
  if (process.getuid() !== 0) {
    t.skip('needs root to attach and mount loop devices');
    return;
  }
  const root = mkdtempSync(path.join(os.tmpdir(), 'platterly loop '));
  const image = path.join(root, 'gig backup.img');
  const mountPoint = path.join(root, 'Gig Backup');
  mkdirSync(mountPoint);
  let device = null;
  let mounted = false;
  try {
    execFileSync('truncate', ['-s', '16M', image]);
    const made = run('mkfs.ext4', ['-q', '-F', '-L', 'Gig Backup 2024', image]);
    assert.ok(made.ok, made.why);
    const attached = run('losetup', ['-f', '--show', image]);
    if (!attached.ok) {
      t.skip(`loop devices are unavailable here (${attached.why})`);
      return;
    }
    device = attached.out;
    const mount = run('mount', [device, mountPoint]);
    if (!mount.ok) {
      t.skip(`loop devices cannot be mounted here (${mount.why})`);
      return;
    }
    mounted = true;

    const label = run('blkid', ['-s', 'LABEL', '-o', 'value', device]);
    assert.ok(label.ok, label.why);
    const [fragment, blocks] = execFileSync('stat', ['-f', '-c', '%S %b', mountPoint]).toString().trim().split(' ');

    const drive = await platterly.getDriveInfo(mountPoint);
    assert.equal(drive.volumePath, mountPoint);
    assert.equal(drive.name, label.out);
    assert.equal(drive.name, 'Gig Backup 2024');
    assert.equal(drive.type, 'Virtual Disk Image');
    assert.equal(drive.sizeBytes, BigInt(fragment) * BigInt(blocks));
    assert.equal(drive.isReadable, true);
    assert.equal(drive.isWriteable, true);
    assert.equal(drive.isNetworkShare, false);
    assert.equal(drive.isExternal, false);

    const drives = await platterly.getDrives();
    assert.ok(!drives.some((d) => d.volumePath === mountPoint), 'disk images are not listed');
    assert.equal(await platterly.getDriveInfo(`${mountPoint}/`).catch((e) => e), 'Drive not found');

    // Even root cannot write to a read-only file system.
    const readOnly = run('mount', ['-o', 'remount,ro', mountPoint]);
    assert.ok(readOnly.ok, readOnly.why);
    const frozen = await platterly.getDriveInfo(mountPoint);
    assert.equal(frozen.isWriteable, false);
    assert.equal(frozen.isReadable, true);
    assert.equal(frozen.name, label.out);
  } finally {
    if (mounted) execFileSync('umount', [mountPoint]);
    if (device) execFileSync('losetup', ['-d', device]);
    rmSync(root, { recursive: true, force: true });
  }
});
