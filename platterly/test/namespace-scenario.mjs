// Runs inside a private mount namespace (unshare -m, as root): makes the
// mounts a case needs under the folder it is given, asks Platterly and
// findmnt about them, and prints what both saw as one JSON line. The mounts
// end with the namespace, so nothing outlives the child.
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { loadAddon } from '../../testing/node/harness.mjs';

const platterly = loadAddon('platterly');
const [scenario, root, count] = process.argv.slice(2);

// Mount targets are given as shell printf formats, so a name may hold bytes
// that a JavaScript string cannot carry.
function sh(script, ...args) {
  execFileSync('sh', ['-c', script, 'sh', ...args]);
}
function bind(source, targetFormat) {
  sh('t=$(printf "$2"); mkdir -p "$t" && mount --bind "$1" "$t"', source, targetFormat);
}

// findmnt writes a name's bytes as they are; read as Latin-1 every byte
// survives, and Buffer.from(target, 'latin1') gives them back.
function findmnt() {
  const out = execFileSync('findmnt', ['-J', '-b', '-l', '-o', 'TARGET,SOURCE,SIZE,LABEL'], { maxBuffer: 1 << 26 });
  return JSON.parse(out.toString('latin1')).filesystems.filter((f) => f.target.startsWith(root));
}

// The block device behind the binds of the source folder.
function diskSource() {
  return result.findmnt.find((f) => f.target === `${root}/disk-0`).source.replace(/\[.*$/, '');
}

function plain(value) {
  return JSON.parse(JSON.stringify(value, (k, v) => (typeof v === 'bigint' ? `${v}` : v)));
}

async function settled(promise) {
  return promise.then((value) => ({ value: plain(value) }), (error) => ({ error: String(error) }));
}

const source = path.join(root, 'source');
mkdirSync(source);
const result = {};

if (scenario === 'not-utf8') {
  bind(source, `${root}/caf\\351`);
  bind(source, `${root}/caf\\303\\251`);
  const drives = (await platterly.getDrives()).filter((d) => d.volumePath.startsWith(root));
  result.findmnt = findmnt();
  result.drives = plain(drives);
  result.missing = drives.filter((d) => !existsSync(d.volumePath)).map((d) => d.volumePath);
  result.good = await settled(platterly.getDriveInfo(`${root}/café`));
  result.lossy = await settled(platterly.getDriveInfo(`${root}/caf\uFFFD`));
} else if (scenario === 'control-characters') {
  // The kernel writes carriage returns, vertical tabs and form feeds in a
  // mount-table field as they are: a mount point holding one, beside a
  // folder named by its first part, and a bind whose source folder holds one.
  mkdirSync(path.join(root, 'm', 'usb'), { recursive: true });
  bind(source, `${root}/m/usb\\rdisk`);
  bind(source, `${root}/m/v\\vf\\ff`);
  sh('s=$(printf "$1/src\\rdir"); mkdir -p "$s" && mkdir -p "$2" && mount --bind "$s" "$2"', root, `${root}/from-cr`);
  const drives = (await platterly.getDrives()).filter((d) => d.volumePath.startsWith(root));
  result.findmnt = findmnt();
  result.drives = plain(drives);
  result.usb = await settled(platterly.getDriveInfo(`${root}/m/usb\rdisk`));
  result.parent = await settled(platterly.getDriveInfo(`${root}/m/usb`));
} else if (scenario === 'many-binds') {
  // Binds of one folder of the disk, and, where a loop device can be had,
  // of a labelled image between them, so that two devices alternate in the
  // mount table.
  const image = path.join(root, 'image.img');
  const imageMount = path.join(root, 'image');
  execFileSync('truncate', ['-s', '16M', image]);
  execFileSync('mkfs.ext4', ['-q', '-F', '-L', 'Crate 7', image]);
  const attached = spawnSync('losetup', ['-f', '--show', image], { encoding: 'utf8' });
  let device = null;
  if (attached.status === 0) {
    device = attached.stdout.trim();
    mkdirSync(imageMount);
    if (spawnSync('mount', [device, imageMount]).status !== 0) device = null;
  }
  result.loop = device ? null : `no loop device could be attached and mounted (${attached.stderr?.trim()})`;
  for (let i = 0; i < Number(count); ++i) {
    bind(source, `${root}/disk-${i}`);
    if (device && i % 10 === 0) bind(imageMount, `${root}/image-${i}`);
  }
  try {
    const drives = (await platterly.getDrives()).filter((d) => d.volumePath.startsWith(root));
    result.findmnt = findmnt();
    result.drives = plain(drives);
    result.one = [];
    for (const target of result.findmnt.map((f) => f.target)) {
      result.one.push(await settled(platterly.getDriveInfo(target)));
    }
    result.diskLabel = spawnSync('blkid', ['-s', 'LABEL', '-o', 'value', diskSource()],
      { encoding: 'utf8' }).stdout.trim();
    if (device) result.imageLabel = execFileSync('blkid', ['-s', 'LABEL', '-o', 'value', device]).toString().trim();
  } finally {
    if (device) {
      spawnSync('umount', ['-R', imageMount]);
      spawnSync('losetup', ['-d', device]);
    }
  }
}
console.log(JSON.stringify(result));
