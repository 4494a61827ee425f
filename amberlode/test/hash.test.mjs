import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { loadAddon, fixture } from '../../testing/node/harness.mjs';
import { ffmpeg, withTempDir } from './reference.mjs';

const amberlode = loadAddon('amberlode');

function referenceHash(file, channels, rate) {
  return execFileSync('bash', ['-c',
    `ffmpeg -nostdin -v error -i "$1" -f f32le -ac ${channels} -ar ${rate} - | sha256sum`, 'hash', file])
    .toString().slice(0, 64);
}

test('getAudioHash equals sha256sum of what ffmpeg decodes at the same rate', async () => {
  const cases = [
    ['stereo_44100.mp3', 2, 44100], ['stereo_44100.mp3', 2, 48000], ['stereo_48000.m4a', 2, 44100],
    ['mono_22050.mp3', 1, 22050], ['stereo_44100.aac', 2, 44100],
  ];
  for (const [name, channels, rate] of cases) {
    const { hash } = await amberlode.getAudioHash(fixture(name), rate);
    assert.match(hash, /^[0-9a-f]{64}$/);
    assert.equal(hash, referenceHash(fixture(name), channels, rate), `${name} at ${rate}`);
  }
  const byDefault = await amberlode.getAudioHash(fixture('stereo_44100.mp3'));
  assert.equal(byDefault.hash, (await amberlode.getAudioHash(fixture('stereo_44100.mp3'), 44100)).hash);
  assert.notEqual(byDefault.hash, (await amberlode.getAudioHash(fixture('stereo_44100.mp3'), 48000)).hash);
});

test('files that differ only in their tags hash the same', async () => {
  await withTempDir(async (dir) => {
    for (const ext of ['mp3', 'flac', 'm4a']) {
      const source = fixture(ext === 'm4a' ? 'stereo_48000.m4a' : `stereo_44100.${ext}`);
      const a = path.join(dir, `a.${ext}`);
      const b = path.join(dir, `b.${ext}`);
      ffmpeg('-i', source, '-c', 'copy', '-metadata', 'title=First', '-metadata', 'artist=Somebody', a);
      ffmpeg('-i', source, '-c', 'copy', '-metadata', 'title=A much longer second title', '-metadata', 'genre=Other', b);
      const [x, y] = await Promise.all([amberlode.getAudioHash(a), amberlode.getAudioHash(b)]);
      assert.equal(x.hash, y.hash, ext);
    }
  });
});

test('audio that decodes to nothing gives the digest of the empty message', async () => {
  await withTempDir(async (dir) => {
    const file = path.join(dir, 'empty.wav');
    ffmpeg('-f', 'lavfi', '-i', 'anullsrc=r=44100:cl=stereo', '-t', '0', '-c:a', 'pcm_s16le', file);
    const { hash } = await amberlode.getAudioHash(file);
    assert.equal(hash, 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
  });
});

test('argument errors throw; failures reject', async () => {
  assert.throws(() => amberlode.getAudioHash(), { name: 'TypeError', message: 'Expected a file path as the first argument' });
  for (const bad of [42, new ArrayBuffer(8), null]) {
    assert.throws(() => amberlode.getAudioHash(bad),
      { name: 'TypeError', message: 'Expected a string file path as the first argument' });
  }
  const missing = fixture('absent.mp3');
  for (const [file, message] of [[fixture('video_only.mp4'), 'Could not find audio stream'],
    [missing, `Could not open input file: ${missing}`]]) {
    const reason = await amberlode.getAudioHash(file).then(() => assert.fail('resolved'), (e) => e);
    assert.ok(reason instanceof Error);
    assert.equal(reason.message, message);
  }
});
