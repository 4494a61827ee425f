// One tag call in a process of its own, for the damaged-file runs: a crash
// shows as a signal or exit code, a hang as a time-out, in the parent.
//   node tagcall.mjs read|write|write-buffer FILE [TAGS-AS-JSON]
import { readFileSync } from 'node:fs';
import { loadAddon } from '../../testing/node/harness.mjs';

const amberlode = loadAddon('amberlode');
const [mode, file, given] = process.argv.slice(2);
const tags = given ? JSON.parse(given) : { title: 'Damaged Run', bpm: 120 };
const call = {
  read: () => amberlode.readTags(file),
  write: () => amberlode.writeTags(file, tags),
  'write-buffer': () => amberlode.writeTags(readFileSync(file), tags),
}[mode];
call().then(
  (result) => console.log(JSON.stringify({ ok: true, buffer: result.buffer ? result.buffer.toString('base64') : undefined })),
  (error) => console.log(JSON.stringify({ ok: false, message: error.message })),
);
