// A tag write among other writers: another process of ours, another
// program editing the file in place, another user, and a writer killed
// halfway. Every write here runs in a real process of its own; what the
// file holds afterwards is read by mutagen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { chmodSync, chownSync, copyFileSync, existsSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync, statSync,
  writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { addonDir, loadAddon } from '../../testing/node/harness.mjs';
import { ffmpeg } from './reference.mjs';

const amberlode = loadAddon('amberlode');
const here = path.dirname(fileURLToPath(import.meta.url));
const tagcall = path.join(here, 'tagcall.mjs');
const work = mkdtempSync(path.join(tmpdir(), 'amberlode-tag-writers-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));

const view = (file) => JSON.parse(execFileSync('/usr/bin/python3', [path.join(here, 'tagtool.py'), 'view', file]).toString());
const env = { ...process.env, MIXLOOM_ADDON_DIR: path.resolve(addonDir) };

// One writeTags call in a child process; `prefix` runs it through another
// program (setpriv). Resolves with the child and its outcome.
function writeInChild(file, tags, prefix = [], script = tagcall) {
  const [command, ...args] = [...prefix, process.execPath, script, 'write', file, JSON.stringify(tags)];
  let child;
  const done = new Promise((resolve) => {
    child = execFile(command, args, { env, cwd: prefix.length > 0 ? '/' : here, timeout: 120000 }, (error, stdout) => {
      resolve({ error, signal: child.signalCode, out: stdout.trim() ? JSON.parse(stdout) : null });
    });
  });
  return { child, done };
}

let made = 0;
// Seconds of noise as FLAC, in a folder of its own: long enough that a
// write takes a while.
function noiseFlac(seconds, dir = mkdtempSync(path.join(work, 'f-'))) {
  const file = path.join(dir, `${made++}-noise.flac`);
  ffmpeg('-f', 'lavfi', '-i', `anoisesrc=d=${seconds}:a=0.5:seed=${made}`, '-ac', '2', '-c:a', 'flac', file);
  return file;
}

const copiesOf = (file) => readdirSync(path.dirname(file)).filter((name) => name.startsWith('.tags-'));

async function until(condition, what, limitMs = 60000) {
  const start = Date.now();
  while (!condition()) {
    if (Date.now() - start > limitMs) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
}

test('two processes writing one file at the same time: both succeed and both fields are kept', async () => {
  const base = noiseFlac(120);
  for (let trial = 0; trial < 6; trial++) {
    const file = path.join(path.dirname(base), `trial-${trial}.flac`);
    copyFileSync(base, file);
    const [a, b] = [writeInChild(file, { title: `Title ${trial}` }), writeInChild(file, { artist: `Artist ${trial}` })];
    const outcomes = await Promise.all([a.done, b.done]);
    for (const { error, out } of outcomes) assert.ok(!error && out?.ok, `trial ${trial}: ${error ?? out?.message}`);
    const tags = view(file);
    assert.deepEqual([tags.TITLE, tags.ARTIST], [[`Title ${trial}`], [`Artist ${trial}`]], `trial ${trial}`);
    assert.deepEqual(copiesOf(file), []);
  }
});

test('metaflac editing the file in place during a write: its edit is never lost', async () => {
  const base = noiseFlac(120);
  // When the edit lands: as soon as the write has made its copy, and at
  // fixed delays after the write started.
  for (const timing of ['copy', 0, 20, 60, 150]) {
    const file = path.join(path.dirname(base), `metaflac-${timing}.flac`);
    copyFileSync(base, file);
    const inode = statSync(file).ino;
    const ours = writeInChild(file, { title: 'Ours' });
    if (timing === 'copy') await until(() => copiesOf(file).length > 0, 'the copy');
    else await new Promise((resolve) => setTimeout(resolve, timing));
    execFileSync('metaflac', ['--set-tag=ARTIST=Theirs', file]);
    const { error, out } = await ours.done;
    assert.ok(!error && out, `${timing}: ${error}`);
    const tags = view(file);
    assert.deepEqual(tags.ARTIST, ['Theirs'], `${timing}: metaflac's edit is kept (ours: ${JSON.stringify(out)})`);
    if (out.ok) assert.deepEqual(tags.TITLE, ['Ours'], `${timing}: a write that succeeded is in the file`);
    else assert.match(out.message, /another program changed it while its tags were being written/, `${timing}`);
    if (timing === 'copy') assert.ok(out.ok, 'one edit during the write is met by doing the write again');
    if (timing === 'copy') assert.notEqual(statSync(file).ino, inode, 'the write was redone and replaced the file');
  }
});

// Another program replacing the file by a rename while our write runs: the
// write is done again on the new file, whose audio it keeps (the check had
// taken the replacement for a change of audio and refused).
test('a file renamed over during a write: the write is redone on the new file', async () => {
  const base = noiseFlac(120);
  const other = noiseFlac(60, path.dirname(base));
  const audio = (file) => ffmpeg('-i', file, '-f', 'f32le', '-').toString('base64');
  const otherAudio = audio(other);
  const file = path.join(path.dirname(base), 'renamed-over.flac');
  copyFileSync(base, file);
  // Made beforehand, so that the rename lands at once after the copy shows,
  // well inside the write, however slow the machine.
  const replacement = path.join(path.dirname(base), 'replacement.flac');
  copyFileSync(other, replacement);
  const ours = writeInChild(file, { title: 'Ours' });
  await until(() => copiesOf(file).length > 0, 'the copy');
  renameSync(replacement, file);
  const { error, out } = await ours.done;
  assert.ok(!error && out?.ok, `${error ?? out?.message}`);
  assert.deepEqual(view(file).TITLE, ['Ours']);
  assert.equal(audio(file), otherAudio, 'the file holds the replacement\'s audio');
  assert.deepEqual(copiesOf(file), []);
});

test('another user: a file that user may not write is refused with the reason and left alone', async () => {
  const nobody = 65534;
  chmodSync(work, 0o755);
  const dir = mkdtempSync(path.join(work, 'user-'));
  chmodSync(dir, 0o777);
  const base = noiseFlac(2, dir);
  // The checkout and the build may lie in a folder only their owner can
  // enter: the other user runs a copy of the addon and of the call.
  const reach = mkdtempSync(path.join(work, 'reach-'));
  chmodSync(reach, 0o755);
  copyFileSync(path.join(addonDir, 'amberlode.node'), path.join(reach, 'amberlode.node'));
  const script = path.join(reach, 'tagcall.cjs');
  writeFileSync(script, `const amberlode = require(require('node:path').join(__dirname, 'amberlode.node'));
const [, , , file, tags] = process.argv;
amberlode.writeTags(file, JSON.parse(tags)).then(() => console.log(JSON.stringify({ ok: true })),
  (error) => console.log(JSON.stringify({ ok: false, message: error.message })));
`);
  for (const made of [script, path.join(reach, 'amberlode.node')]) chmodSync(made, 0o755);
  // [owner, mode, written]: as an in-place writer would fare, whoever owns the folder
  const cases = [[0, 0o444, false], [nobody, 0o444, false], [0, 0o644, false], [nobody, 0o644, true], [0, 0o666, true]];
  for (const [owner, mode, written] of cases) {
    const what = `owner ${owner}, mode ${mode.toString(8)}`;
    const file = path.join(dir, `${owner}-${mode.toString(8)}.flac`);
    copyFileSync(base, file);
    chownSync(file, owner, owner);
    chmodSync(file, mode);
    const before = readFileSync(file);
    const { ino } = statSync(file);
    const { error, out } = await writeInChild(file, { title: 'By Nobody' },
      ['setpriv', `--reuid=${nobody}`, `--regid=${nobody}`, '--clear-groups'], script).done;
    assert.ok(!error && out, `${what}: ${error}`);
    assert.equal(out.ok, written, `${what}: ${out.message}`);
    if (written) {
      assert.deepEqual(view(file).TITLE, ['By Nobody'], what);
      assert.equal(statSync(file).mode & 0o777, mode, `${what}: the mode is kept`);
    } else {
      assert.match(out.message, /: it may not be written \(Permission denied\)$/, what);
      assert.ok(readFileSync(file).equals(before), `${what}: the file is as it was`);
      assert.equal(statSync(file).ino, ino, `${what}: the file was not replaced`);
    }
    assert.deepEqual(copiesOf(file), [], what);
  }
  // Root may write any file in place, and so a read-only one here too.
  const own = path.join(dir, 'root-444.flac');
  copyFileSync(base, own);
  chmodSync(own, 0o444);
  await amberlode.writeTags(own, { title: 'By Root' });
  assert.deepEqual(view(own).TITLE, ['By Root']);
  assert.equal(statSync(own).mode & 0o777, 0o444);
});

test('a writer killed midway: the next write removes the copies dead writers left, and nothing else', async () => {
  const dir = mkdtempSync(path.join(work, 'killed-'));
  const file = noiseFlac(240, dir);
  const name = path.basename(file);
  const original = readFileSync(file);
  const seen = [];
  for (let kill = 0; kill < 3; kill++) {
    const { child, done } = writeInChild(file, { title: `Killed ${kill}` });
    await until(() => copiesOf(file).some((copy) => !seen.includes(copy)), 'the copy');
    seen.push(...copiesOf(file).filter((copy) => !seen.includes(copy)));
    // A little later each time, so that the copy is cut at different lengths.
    await new Promise((resolve) => setTimeout(resolve, kill * 5));
    child.kill('SIGKILL');
    const { signal } = await done;
    assert.equal(signal, 'SIGKILL');
    assert.ok(readFileSync(file).equals(original), 'the file is still the old one');
  }
  // Each writer removed the copy the one killed before it left.
  const left = copiesOf(file);
  assert.equal(seen.length, 3);
  assert.deepEqual(left, [seen.at(-1)]);

  // Copies of another file, names that only look alike, and the copy of a
  // writer still alive (its lock held by another process) stay.
  const others = [`.tags-AbC123-other.flac`, `.tags-AbC12-${name}`, `.tags-AbC123-${name}.part`, `.tags-AbC123-x${name}`];
  for (const other of others) writeFileSync(path.join(dir, other), 'not ours');
  const alive = path.join(dir, `.tags-L1ve00-${name}`);
  writeFileSync(alive, 'a living writer\'s copy');
  const holder = spawn('flock', ['--exclusive', alive, 'sleep', '120'], { stdio: 'ignore' });
  try {
    await until(() => {
      try {
        execFileSync('flock', ['--exclusive', '--nonblock', alive, 'true']);
        return false;
      } catch {
        return true;
      }
    }, 'the living writer\'s lock');

    await amberlode.writeTags(file, { title: 'After The Kills' });
    assert.deepEqual(view(file).TITLE, ['After The Kills']);
    for (const copy of seen) assert.ok(!existsSync(path.join(dir, copy)), `${copy} is removed`);
    assert.deepEqual(copiesOf(file).sort(), [...others, path.basename(alive)].sort());
  } finally {
    holder.kill('SIGKILL');
  }
});
