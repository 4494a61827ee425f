// writeTags of one title into ten-minute files: the whole checked write
// (copy beside, TagLib, re-read of the untouched tags, both files' audio
// compared, rename), next to mutagen writing the same
// title in place, unchecked, in the same run. Then getAudioHash on the same
// file: what a check by decoding would cost instead.
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadAddon } from '../../testing/node/harness.mjs';
import { workload, compare, report } from './workloads.mjs';

const amberlode = loadAddon('amberlode');
const work = mkdtempSync(path.join(tmpdir(), 'amberlode-tags-bench-'));
const mutagen = 'import sys, mutagen; f = mutagen.File(sys.argv[1], easy=True); f["title"] = "Bench"; f.save()';
const tagtool = path.join(path.dirname(fileURLToPath(import.meta.url)), '../test/tagtool.py');

// An MP3 with an APE tag and ID3v1 after its audio: the demuxer reads on
// into them, so the check also compares the parsed packets and decodes the
// last ones.
for (const [codec, tagCase] of [['mp3'], ['flac'], ['mp3', 'ape-id3v1']]) {
  const ours = path.join(work, `ours.${codec}`);
  const theirs = path.join(work, `theirs.${codec}`);
  copyFileSync(workload(codec, 44100, 600), ours);
  if (tagCase) spawnSync('/usr/bin/python3', [tagtool, 'make', tagCase, ours]);
  copyFileSync(ours, theirs);
  let round = 0;
  const times = await compare(() => amberlode.writeTags(ours, { title: `Bench ${round++}` }), () => {
    const run = spawnSync('/usr/bin/python3', ['-c', mutagen, theirs]);
    if (run.status !== 0) throw new Error(run.stderr.toString());
  });
  report(`writeTags 10 min ${codec.padEnd(4)}${tagCase ? ` ${tagCase}` : ''}`, 'mutagen in place', times);
  const hash = await compare(() => amberlode.getAudioHash(ours, 44100), () => {});
  console.log(`  getAudioHash of the same file ${hash[0].toFixed(0).padStart(5)} ms`);
}
rmSync(work, { recursive: true, force: true });
