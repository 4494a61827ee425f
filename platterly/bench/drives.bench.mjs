// Time per getDrives and getDriveInfo('/') call, next to findmnt listing the
// same mounts with their sizes in the same run. findmnt pays a process start
// per call, as a host shelling out to it would.
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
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

const ms = (x) => `${x.toFixed(3)} ms`;
const mountCount = () => readFileSync('/proc/self/mountinfo', 'utf8').trim().split('\n').length;
const findmntSizes = () => execFileSync('findmnt', ['-J', '-b'], { maxBuffer: 1 << 28 });

// Inside a private mount namespace (a child of this script, as root): bind
// one folder of the disk that holds the temporary folder at `count` more
// places, as containers and bind-heavy set-ups do, then time getDrives
// beside findmnt -J -b over the same table.
if (process.argv[2] === '--binds') {
  const [root, count] = [process.argv[3], Number(process.argv[4])];
  const source = path.join(root, 'source');
  mkdirSync(source);
  for (let i = 0; i < count; ++i) {
    const target = path.join(root, `bind-${i}`);
    mkdirSync(target);
    execFileSync('mount', ['--bind', source, target]);
  }
  const rounds = Math.max(10, Math.ceil(calls / 20));
  const listed = (await platterly.getDrives()).length;
  const drives = await perCall(() => platterly.getDrives(), rounds);
  const peer = await perCall(async () => findmntSizes(), rounds);
  console.log(
    `${mountCount()} mounts (${count} binds of one disk, ${listed} listed): getDrives ${ms(drives)} per call; ` +
      `findmnt -J -b ${ms(peer)} (${(drives / peer).toFixed(2)}x)`,
  );
  process.exit(0);
}

const mounts = readFileSync('/proc/self/mountinfo', 'utf8').trim().split('\n').length;
const drives = await perCall(() => platterly.getDrives(), calls);
const drivesFour = await perCall(() => platterly.getDrives(), calls, 4);
const root = await perCall(() => platterly.getDriveInfo('/'), calls);
const peer = await perCall(
  async () => execFileSync('findmnt', ['-J', '-b', '-o', 'TARGET,SOURCE,FSTYPE,SIZE,AVAIL,LABEL']),
  Math.max(1, calls / 10));
console.log(
  `${mounts} mounts: getDrives ${ms(drives)} per call (${ms(drivesFour)} with four in flight), ` +
    `getDriveInfo('/') ${ms(root)}; findmnt -J ${ms(peer)}`,
);

for (const count of [300, 1300]) {
  if (process.getuid() !== 0) {
    console.log(`${count} binds: skipped (needs root to mount in a private mount namespace)`);
    continue;
  }
  const root = mkdtempSync(path.join(os.tmpdir(), 'platterly-bench-'));
  try {
    const child = spawnSync('unshare', ['-m', '--propagation', 'private', process.execPath,
      fileURLToPath(import.meta.url), '--binds', root, String(count)], { encoding: 'utf8', timeout: 600_000 });
    if (child.status === 0) process.stdout.write(child.stdout);
    else console.log(`${count} binds: skipped (${(child.stderr || child.error?.message || '').trim().split('\n').pop()})`);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}
