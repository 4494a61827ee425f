// Labelled slow: the frame index of an hour of MP3 under a sweep of
// address-space caps, each in a child process of its own, the cap set once
// the addon has loaded and made a first call.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { loadAddon, runUnderMemoryCap } from '../../testing/node/harness.mjs';
import { ffmpeg, withTempDir } from './reference.mjs';

const MB = 1024 * 1024;
const amberlode = loadAddon('amberlode');

test('getAudioInformation on an hour under memory caps: the whole index or a rejection, never the end of the process', async () => {
  await withTempDir(async (dir) => {
    const hour = path.join(dir, 'hour.mp3');
    const short = path.join(dir, 'short.mp3');
    ffmpeg('-f', 'lavfi', '-i', 'sine=440:d=3600', '-ac', '1', '-c:a', 'libmp3lame', '-b:a', '32k', hour);
    ffmpeg('-f', 'lavfi', '-i', 'sine=440:d=2', '-ac', '1', '-c:a', 'libmp3lame', '-b:a', '32k', short);
    // As many frames as ffprobe counts packets.
    const packets = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'a:0', '-count_packets', '-show_entries',
      'stream=nb_read_packets', '-of', 'csv=p=0', hour]).toString().trim();
    const frames = (await amberlode.getAudioInformation(hour)).frames.length;
    assert.equal(frames, Number(packets));

    // One pool thread in each child, the one the first call already ran on:
    // a thread that first touches a loaded library's thread-local data under
    // the cap dies in the C library's loader, before any of our code runs.
    process.env.UV_THREADPOOL_SIZE = '1';
    const outcomes = [];
    // From caps where the decode itself runs out to ones where everything fits.
    for (let headroom = 130; headroom <= 578; headroom += 16) {
      const child = runUnderMemoryCap({
        setup: `const amberlode = loadAddon('amberlode'); await amberlode.getAudioInformation(${JSON.stringify(short)});`,
        call: `amberlode.getAudioInformation(${JSON.stringify(hour)})
          .then((r) => console.log(JSON.stringify({ frames: r.frames.length, last: r.frames.at(-1).index })))`,
        headroomBytes: headroom * MB,
      });
      const what = `cap +${headroom} MB`;
      assert.equal(child.signal, null, `${what}: ${child.stderr}`);
      assert.equal(child.status, 0, `${what}: ${child.stderr}`);
      if (child.outcome.kind === 'resolved') {
        assert.deepEqual(JSON.parse(child.stdout.trim().split('\n').at(-2)), { frames, last: frames - 1 }, what);
        outcomes.push('resolved');
      } else {
        assert.equal(child.outcome.kind, 'error', what);
        assert.match(child.outcome.message, new RegExp(`^Not enough memory for the frame index: its ${frames} frames need ` +
          'about \\d+ MB, and \\d+ MB are left$|^Could not decode audio: out of memory while decoding \\(.+\\)$'), what);
        outcomes.push(child.outcome.message.slice(0, 30));
      }
    }
    assert.ok(outcomes.includes('resolved'), outcomes.join('\n'));
    assert.ok(outcomes.some((o) => o.startsWith('Not enough memory for the fr')), outcomes.join('\n'));
  });
});
