// One run of a host on a data folder, as a child process of store.test.mjs:
// signs in with the stand-in's test account and does what QUILLON_STORE_STEPS
// lists, writing each read track to QUILLON_STORE_OUT/<step>.bin and one JSON
// line of results to standard output.
//   read        the whole track QUILLON_STORE_TRACK
//   refresh     every access token expires, and a query makes the client refresh
//   release     the track's reader goes
//   announce    prints {"reading":true} once the track's reader is open
//   late        opens and at once releases the track's reader 24 times while
//               the service holds back its answer, waits for the answer, and
//               records the status of a reader of track 1003 as lateStatus
//   fullDisk    the track's download goes to a full disk (/dev/full): the
//               member's message as fullDisk
//   locker      puts the track into the offline locker: its status and the
//               locker's track ids after it, as lockerN and lockedN
//   attempt     the whole track, or the member's message, as attemptN (its
//               bytes, when it resolves, go to attemptN.bin)
//   sizeLimit   from here on no file of this process may grow past
//               QUILLON_STORE_FSIZE bytes (a disk that is full)
//   sizeRoom    the limit goes again (room on the disk once more); with it
//               whether the track's file or its .part is there, as leftN
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { loadAddon } from '../../../testing/node/harness.mjs';

const { DudovoziClient } = loadAddon('quillon');
const service = process.env.QUILLON_STORE_SERVICE;
const track = Number(process.env.QUILLON_STORE_TRACK);
const out = process.env.QUILLON_STORE_OUT;
const results = {};

await DudovoziClient.init('app://cb', process.env.QUILLON_STORE_DATA);
results.login = await DudovoziClient.login('test-code');
if (results.login.success) {
  for (const step of process.env.QUILLON_STORE_STEPS.split(',')) {
    if (step === 'read') {
      const bytes = Buffer.from(await DudovoziClient.getTrackBytes(track));
      const name = `read${Object.keys(results).filter((k) => k.startsWith('read')).length}`;
      fs.writeFileSync(path.join(out, `${name}.bin`), bytes);
      results[name] = bytes.length;
    } else if (step === 'refresh') {
      await fetch(`${service}/__state`, { method: 'POST', body: JSON.stringify({ expireAccessTokens: true }) });
      results.refreshed = (await DudovoziClient.query('/my/account/')) !== undefined;
    } else if (step === 'release') {
      results.released = DudovoziClient.releaseTrackReader(track);
    } else if (step === 'late') {
      for (let i = 0; i < 24; i++) {
        const opening = DudovoziClient.getTrackReader(track).then(() => 'opened', (error) => error.message);
        // Released once the opening waits for its first report.
        while (!DudovoziClient.getCurrentTrackReaders().includes(track)) await new Promise((resolve) => setTimeout(resolve, 5));
        DudovoziClient.releaseTrackReader(track);
        results.lateOpenings = [...(results.lateOpenings ?? []), await opening];
      }
      await new Promise((resolve) => setTimeout(resolve, Number(process.env.QUILLON_STORE_WAIT_MS)));
      results.lateStatus = (await DudovoziClient.getTrackReader(1003)).status;
    } else if (step === 'fullDisk') {
      const beside = path.join(process.env.QUILLON_STORE_DATA, '4711', 'tr', `${track}.trk.part`);
      fs.symlinkSync('/dev/full', beside);
      results.fullDisk = await DudovoziClient.getTrackBytes(track).then(() => 'resolved', (error) => error.message);
      results.fullDiskLeft = fs.existsSync(beside);
    } else if (step === 'locker') {
      const n = Object.keys(results).filter((k) => k.startsWith('locker')).length;
      results[`locker${n}`] = (await DudovoziClient.addOfflineFile(track)).status;
      results[`locked${n}`] = (await DudovoziClient.getOfflineTracks()).result.map((entry) => entry.track.id);
    } else if (step === 'attempt') {
      const name = `attempt${Object.keys(results).filter((k) => k.startsWith('attempt')).length}`;
      results[name] = await DudovoziClient.getTrackBytes(track).then((bytes) => {
        fs.writeFileSync(path.join(out, `${name}.bin`), Buffer.from(bytes));
        return bytes.byteLength;
      }, (error) => error.message);
    } else if (step === 'sizeLimit' || step === 'sizeRoom') {
      // A write past the limit then fails with EFBIG instead of ending the process.
      process.on('SIGXFSZ', () => {});
      const limit = step === 'sizeLimit' ? `${process.env.QUILLON_STORE_FSIZE}:unlimited` : 'unlimited:unlimited';
      const set = spawnSync('prlimit', ['--pid', String(process.pid), `--fsize=${limit}`]);
      if (set.status !== 0) throw new Error(`prlimit: ${set.stderr}`);
      if (step === 'sizeRoom') {
        const tracks = path.join(process.env.QUILLON_STORE_DATA, '4711', 'tr');
        const n = Object.keys(results).filter((k) => k.startsWith('left')).length;
        results[`left${n}`] = fs.readdirSync(tracks).filter((name) => name.startsWith(`${track}.`));
      }
    } else if (step === 'announce') {
      await DudovoziClient.getTrackReader(track);
      process.stdout.write(`${JSON.stringify({ reading: true })}\n`);
    }
  }
}
process.stdout.write(`${JSON.stringify(results)}\n`);
DudovoziClient.release();
