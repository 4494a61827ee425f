// getDrives and getDriveInfo('/') calls per second, next to findmnt listing
// the same mounts with their sizes in the same run. findmnt pays a process
// start per call, as a host shelling out to it would.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { loadAddon } from '../../testing/node/harness.mjs';

const platterly = loadAddon('platterly');
const seconds = Number(process.env.BENCH_SECONDS ?? 2);

async function rate(fn, width = 1) {
  const end = performance.now() + seconds * 1000;
  let n = 0;
  const lane = async () => {
    while (performance.now() < end) {
      await fn();
      n++;
    }
  };
  await Promise.all(Array.from({ length: width }, lane));
  return n / seconds;
}

const mounts = readFileSync('/proc/self/mountinfo', 'utf8').trim().split('\n').length;
const drives = await rate(() => platterly.getDrives());
const drivesWide = await rate(() => platterly.getDrives(), 4);
const root = await rate(() => platterly.getDriveInfo('/'));
const peer = await rate(() => execFileSync('findmnt', ['-J', '-b', '-o', 'TARGET,SOURCE,FSTYPE,SIZE,AVAIL,LABEL']));
console.log(
  `${mounts} mounts: getDrives ${drives.toFixed(0)}/s one at a time, ${drivesWide.toFixed(0)}/s four at a time; ` +
    `getDriveInfo('/') ${root.toFixed(0)}/s; findmnt -J ${peer.toFixed(0)}/s`,
);
