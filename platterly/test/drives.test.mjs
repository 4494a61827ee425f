import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { accessSync, constants, existsSync } from 'node:fs';
import path from 'node:path';
import { addonDir, loadAddon } from '../../testing/node/harness.mjs';

const platterly = loadAddon('platterly');

const driveKeys = [
  'name', 'volumePath', 'type', 'sizeBytes', 'sizeFormatted', 'freeBytes', 'freeFormatted',
  'availableBytes', 'availableFormatted', 'isNetworkShare', 'isReadable', 'isWriteable',
  'isTimeMachine', 'isExternal',
];
const formatted = /^\d+\.\d{2} (B|KB|MB|GB|TB)$/;
// Other tests write to the same file systems while these run.
const tolerance = 256 * 1024 * 1024;

async function rejection(promise) {
  return promise.then((value) => assert.fail(`resolved with ${JSON.stringify(value, (k, v) => (typeof v === 'bigint' ? `${v}` : v))}`), (e) => e);
}

function assertDriveShape(drive) {
  assert.deepEqual(Object.keys(drive), driveKeys);
  assert.equal(typeof drive.sizeBytes, 'bigint');
  assert.equal(typeof drive.freeBytes, 'number');
  assert.equal(typeof drive.availableBytes, 'number');
  for (const key of ['sizeFormatted', 'freeFormatted', 'availableFormatted']) assert.match(drive[key], formatted, key);
  for (const key of ['isNetworkShare', 'isReadable', 'isWriteable', 'isTimeMachine', 'isExternal']) {
    assert.equal(typeof drive[key], 'boolean', key);
  }
}

function findmnt(target) {
  const out = execFileSync('findmnt', ['-J', '-b', '-o', 'TARGET,SOURCE,FSTYPE,SIZE,AVAIL', '--target', target]);
  return JSON.parse(out.toString()).filesystems[0];
}

function mountTargets() {
  const out = execFileSync('findmnt', ['-J', '-l', '-o', 'TARGET']);
  return new Set(JSON.parse(out.toString()).filesystems.map((f) => f.target));
}

function statFs(target) {
  const [fragment, blocks, free, available] = execFileSync('stat', ['-f', '-c', '%S %b %f %a', target])
    .toString().trim().split(' ').map(BigInt);
  return { size: fragment * blocks, free: fragment * free, available: fragment * available };
}

function accessible(target, mode) {
  try {
    accessSync(target, mode);
    return true;
  } catch {
    return false;
  }
}

test('the module exports getDrives then getDriveInfo and declares Node-API 7', () => {
  assert.deepEqual(Object.keys(platterly), ['getDrives', 'getDriveInfo']);
  const symbols = execFileSync('nm', ['-D', '--defined-only', path.join(addonDir, 'platterly.node')]).toString();
  assert.match(symbols, /\bnapi_register_module_v1\b/);
  assert.match(symbols, /\bnode_api_module_get_api_version_v1\b/);
});

test('getDriveInfo checks its argument before any promise exists', () => {
  const message = 'Expected a string argument for volumePath';
  for (const args of [[], [undefined], [42], [null], [{ path: '/' }], [new String('/')], [['/']]]) {
    assert.throws(() => platterly.getDriveInfo(...args), (e) => e instanceof TypeError && e.message === message,
      `${args.length ? typeof args[0] : 'no argument'}`);
  }
});

test('getDriveInfo rejects with the string "Drive not found" when no mount point equals the path', async () => {
  for (const target of ['', '/proc/', '//', '/no/such/mount', '/PROC', 'proc']) {
    assert.equal(await rejection(platterly.getDriveInfo(target)), 'Drive not found', JSON.stringify(target));
  }
});

test('getDriveInfo("/") agrees with stat -f and findmnt', async () => {
  const before = statFs('/');
  const drive = await platterly.getDriveInfo('/', 'ignored', 7);
  const after = statFs('/');
  const mount = findmnt('/');
  assertDriveShape(drive);

  assert.equal(drive.volumePath, mount.target);
  assert.equal(drive.sizeBytes, before.size);
  assert.equal(drive.sizeBytes, BigInt(mount.size));
  for (const [ours, a, b] of [[drive.freeBytes, before.free, after.free],
    [drive.availableBytes, before.available, after.available]]) {
    const low = Number(a < b ? a : b) - tolerance;
    const high = Number(a < b ? b : a) + tolerance;
    assert.ok(ours >= low && ours <= high, `${ours} outside ${low}..${high}`);
  }
  assert.ok(Math.abs(drive.availableBytes - Number(mount.avail)) <= tolerance);
  assert.ok(drive.freeBytes >= drive.availableBytes);
  assert.equal(drive.isNetworkShare, false);
  assert.equal(drive.isReadable, accessible('/', constants.R_OK));
  assert.equal(drive.isWriteable, accessible('/', constants.W_OK));
  assert.equal(drive.isTimeMachine, false);
  assert.equal(drive.isExternal, false, 'only folders under /Volumes/ count as external');

  // The name is the file system's label, or "Untitled" for the root without one.
  if (mount.source.startsWith('/dev/')) {
    const blkid = spawnSync('blkid', ['-s', 'LABEL', '-o', 'value', mount.source]);
    const label = blkid.status === 0 ? blkid.stdout.toString().trim() : '';
    if (label) assert.equal(drive.name, label);
    else if (!existsSync('/run/udev/data')) assert.equal(drive.name, 'Untitled');
  }
});

test('getDriveInfo describes a mount that getDrives leaves out', async () => {
  const proc = await platterly.getDriveInfo('/proc');
  assertDriveShape(proc);
  assert.equal(proc.volumePath, '/proc');
  assert.equal(proc.name, '', 'a virtual file system has no disk to name it');
  assert.equal(proc.type, '');
  const drives = await platterly.getDrives();
  assert.ok(!drives.some((d) => d.volumePath === '/proc'));
});

test('getDrives lists named, readable, mounted volumes that are not disk images', async () => {
  const drives = await platterly.getDrives('arguments', 'are', 'ignored');
  assert.ok(Array.isArray(drives));
  const targets = mountTargets();
  for (const drive of drives) {
    assertDriveShape(drive);
    assert.ok(targets.has(drive.volumePath), drive.volumePath);
    assert.notEqual(drive.name, '');
    assert.equal(drive.isReadable, true);
    assert.notEqual(drive.type, 'Virtual Disk Image');
    assert.doesNotMatch(drive.name, /Recovery|Update|GoogleUpdater/);
    const alone = await platterly.getDriveInfo(drive.volumePath);
    assert.deepEqual({ ...alone, freeBytes: 0, freeFormatted: '', availableBytes: 0, availableFormatted: '' },
      { ...drive, freeBytes: 0, freeFormatted: '', availableBytes: 0, availableFormatted: '' });
  }
  const root = findmnt('/');
  if (root.source.startsWith('/dev/') && !root.source.startsWith('/dev/loop')) {
    assert.ok(drives.some((d) => d.volumePath === '/'), 'the root file system on a disk is listed');
  }
});

test('calls that overlap each read the mount table whole', async () => {
  const lists = await Promise.all(Array.from({ length: 24 }, () => platterly.getDrives()));
  const roots = await Promise.all(Array.from({ length: 24 }, () => platterly.getDriveInfo('/')));
  const paths = lists.map((list) => list.map((d) => d.volumePath).join('\n'));
  assert.equal(new Set(paths).size, 1);
  assert.equal(new Set(roots.map((r) => `${r.name}|${r.sizeBytes}`)).size, 1);
});

// A setter the host puts on a prototype makes building the result fail; the
// promise must still settle. Run apart so the prototypes of this process stay
// clean.
test('a failure while building the result rejects the promise', () => {
  const script = `
    const platterly = require(${JSON.stringify(path.join(addonDir, 'platterly.node'))});
    const outcome = (p) => p.then(() => 'resolved', (e) => (e instanceof Error ? 'Error: ' + e.message : 'other: ' + e));
    (async () => {
      const results = [];
      Object.defineProperty(Object.prototype, 'sizeFormatted', {
        set() { throw new Error('host setter refused'); }, configurable: true });
      results.push(await outcome(platterly.getDriveInfo('/')));
      results.push(await outcome(platterly.getDrives()));
      Object.defineProperty(Object.prototype, 'sizeFormatted', {
        set() { throw new Error(''); }, configurable: true });
      results.push(await outcome(platterly.getDriveInfo('/')));
      delete Object.prototype.sizeFormatted;
      results.push(await outcome(platterly.getDriveInfo('/')));
      console.log(JSON.stringify(results));
    })();`;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 30000 });
  assert.equal(child.status, 0, child.stderr);
  const hasDrives = JSON.parse(execFileSync(process.execPath, ['-e',
    `require(${JSON.stringify(path.join(addonDir, 'platterly.node'))}).getDrives().then((d) => console.log(d.length > 0))`]).toString());
  assert.deepEqual(JSON.parse(child.stdout), [
    'Error: Error in OnOK: host setter refused',
    hasDrives ? 'Error: Error in OnOK: host setter refused' : 'resolved',
    'Error: Unknown error occurred in OnOK',
    'resolved',
  ]);
});
