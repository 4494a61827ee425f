// Damaged, joined and less common files decode to exactly what the ffmpeg
// command line gives, on every decoding path, and the paths agree.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { closeSync, copyFileSync, openSync, writeSync } from 'node:fs';
import path from 'node:path';
import { loadAddon, fixture } from '../../testing/node/harness.mjs';
import { ffmpegFloat, interleave, maxDifference, withTempDir } from './reference.mjs';

const amberlode = loadAddon('amberlode');

const cases = [
  'damaged_frame.flac', 'damaged_short.flac', 'zeroed_range_alac.m4a', 'zeroed_range.flac',
  'joined_stereo_mono.mp3', 'joined_44100_22050.mp3',
  'stereo_48000.ac3', 'stereo_44100.mp2', 'stereo_44100.wv', 'stereo_44100.tta', 'stereo_44100_wmav1.wma',
  'truncated.mp3', 'truncated_stereo_44100_aac.aac', 'truncated_stereo_44100_flac.flac',
  'truncated_stereo_48000_opus.opus', 'truncated_stereo_44100_s16_wav.wav', 'truncated_long_44100_wma.wma',
  'truncated_stereo_48000_ac3.ac3', 'truncated_stereo_44100_wv.wv',
];

function referenceHash(file, channels, rate) {
  return execFileSync('bash', ['-c',
    `ffmpeg -nostdin -v error -i "$1" -f f32le -ac ${channels} -ar ${rate} - | sha256sum`, 'hash', file])
    .toString().slice(0, 64);
}

// Sample frames of ffmpeg's 16-bit stereo decode, as convertToWav writes it.
function referenceWavFrames(file, rate) {
  const bytes = execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-i', file, '-f', 's16le', '-ac', '2', '-ar',
    String(rate), '-'], { maxBuffer: 1 << 30 });
  return bytes.length / 4;
}

for (const rate of [44100, 48000, 22050]) {
  test(`at ${rate} Hz every decoding path gives what ffmpeg gives, and the index and chunks agree`, async () => {
    for (const name of cases) {
      const file = fixture(name);
      const label = `${name} at ${rate}`;
      const whole = await amberlode.decodeAudioData(file, rate);
      const reference = ffmpegFloat(file, whole.channels, rate);
      const ours = interleave(whole.data);
      assert.equal(ours.length, reference.length, `${label}: decoded length`);
      assert.ok(maxDifference(ours, reference) <= 1e-6, `${label}: samples`);

      const { hash } = await amberlode.getAudioHash(file, rate);
      assert.equal(hash, referenceHash(file, whole.channels, rate), `${label}: hash`);

      const wav = await amberlode.convertToWav(file, rate);
      assert.equal((wav.byteLength - 44) / 4, referenceWavFrames(file, rate), `${label}: WAV frames`);

      const preview = await amberlode.getFullAudioPreview(file, rate);
      assert.equal(preview.data[0].byteLength, whole.data[0].byteLength, `${label}: full preview`);

      const perChannel = whole.data[0].byteLength / 4;
      const info = await amberlode.getAudioInformation(file, rate);
      assert.equal(info.totalSamples, perChannel, `${label}: index total`);

      // Chunks of 5 frames, from the start to the end, tile the whole decode.
      let offset = 0;
      for (let index = 0; index < info.frames.length; index += 5) {
        const chunk = await amberlode.decodeChunkAudioData(file, index, 5, rate);
        for (let c = 0; c < whole.channels; c++) {
          const slice = new Float32Array(whole.data[c]).subarray(offset, offset + chunk.samples);
          // A lossy decoder primed after a seek settles to within 2e-4.
          assert.ok(maxDifference(new Float32Array(chunk.data[c]), slice) <= 2e-4, `${label}: chunk at ${index}`);
        }
        offset += chunk.samples;
      }
      assert.equal(offset, perChannel, `${label}: chunks`);
    }
  });
}

test('a stream that changes channel count or rate keeps every part, each at the right speed', async () => {
  // The second half of each file is a stream of its own: mono, or 22050 Hz.
  for (const name of ['joined_stereo_mono.mp3', 'joined_44100_22050.mp3']) {
    const r = await amberlode.decodeAudioData(fixture(name), 44100);
    assert.equal(r.channels, 2, name);
    const seconds = r.data[0].byteLength / 4 / 44100;
    assert.ok(seconds > 2.05 && seconds < 2.15, `${name}: ${seconds} s`);
  }
});

test('files that nothing decodes from reject on every path, naming the stage', async () => {
  await withTempDir(async (dir) => {
    // Every FLAC frame keeps its header and loses its body: the container
    // opens, and the decoder refuses each frame.
    const file = path.join(dir, 'all_frames_broken.flac');
    copyFileSync(fixture('stereo_44100.flac'), file);
    const { packets } = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'a:0', '-show_entries',
      'packet=pos,size', '-of', 'json', file]).toString());
    const fd = openSync(file, 'r+');
    for (const { pos, size } of packets) {
      const body = Buffer.alloc(Number(size) - 18, 0xff);
      writeSync(fd, body, 0, body.length, Number(pos) + 16);
    }
    closeSync(fd);
    const ffmpegRun = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-i', file, '-f', 'f32le', '-']);
    assert.notEqual(ffmpegRun.status, 0, 'ffmpeg fails on it');
    assert.equal(ffmpegRun.stdout.length, 0, 'ffmpeg writes nothing');
    for (const [call, run] of [
      ['decodeAudioData', () => amberlode.decodeAudioData(file)],
      ['getAudioHash', () => amberlode.getAudioHash(file)],
      ['convertToWav', () => amberlode.convertToWav(file)],
      ['getFullAudioPreview', () => amberlode.getFullAudioPreview(file)],
      ['getAudioInformation', () => amberlode.getAudioInformation(file)],
      ['decodeChunkAudioData', () => amberlode.decodeChunkAudioData(file, 0, 4, 44100)],
    ]) {
      await assert.rejects(run(), {
        message: 'Could not decode audio: the decoder rejected the stream (Invalid data found when processing input)',
      }, call);
    }
  });
  // A file that is valid and holds no audio frames still resolves empty.
  await withTempDir(async (dir) => {
    const file = path.join(dir, 'empty.wav');
    execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-f', 'lavfi', '-i', 'anullsrc=r=44100:cl=stereo', '-t', '0',
      '-c:a', 'pcm_s16le', file]);
    assert.equal((await amberlode.decodeAudioData(file)).data[0].byteLength, 0);
    assert.equal((await amberlode.getAudioInformation(file)).totalSamples, 0);
  });
});
