// Time per getDrives and getDriveInfo('/') call, next to findmnt listing the
// same mounts with their sizes in the same run. findmnt pays a process start
// per call, as a host shelling out to it would.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { loadAddon } from '../../testing/node/harness.mjs';

const platterly = loadAddon('platterly');
const calls = Number(process.env.BENCH_CALLS ?? 1000);

// Milliseconds per call with `inFlight` calls outstanding at any time.
async function perCall(call, count, inFlight = 1) {
  const start = performance.now();
  for (let done = 0; done < count; done += inFlight) {
    await Promise.all(Array.from({ length: Math.min(inFlight, count - done) }, () => call()));
  }
  return (performance.now() - start) / count;
}

const mounts = readFileSync('/proc/self/mountinfo', 'utf8').trim().split('\n').length;
const drives = await perCall(() => platterly.getDrives(), calls);
const drivesFour = await perCall(() => platterly.getDrives(), calls, 4);
const root = await perCall(() => platterly.getDriveInfo('/'), calls);
const peer = await perCall(
  async () => execFileSync('findmnt', ['-J', '-b', '-o', 'TARGET,SOURCE,FSTYPE,SIZE,AVAIL,LABEL']),
  Math.max(1, calls / 10));
const ms = (x) => `${x.toFixed(3)} ms`;
console.log(
  `${mounts} mounts: getDrives ${ms(drives)} per call (${ms(drivesFour)} with four in flight), ` +
    `getDriveInfo('/') ${ms(root)}; findmnt -J ${ms(peer)}`,
);
