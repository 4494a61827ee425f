import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { loadAddon, fixture, fixtureArrayBuffer } from '../../testing/node/harness.mjs';
import { ffmpeg, ffmpegFloat, maxDifference, withTempDir } from './reference.mjs';

const amberlode = loadAddon('amberlode');

async function rejection(promise) {
  return promise.then(() => assert.fail('resolved'), (e) => e);
}

const channel = (r, c) => new Float32Array(r.data[c]);

test('decodePacketAudioData checks its arguments synchronously', () => {
  const buffer = fixtureArrayBuffer('stereo_44100.mp3');
  const cases = [
    [[buffer, 0], 'Expected at least 4 arguments'],
    [[42, 0, 441000], 'Expected an ArrayBuffer or a string as the first argument'],
    [[new Uint8Array(4), 0, 441000], 'Expected an ArrayBuffer or a string as the first argument'],
    [[buffer, '0', 441000], 'Expected numbers for pts, byteOffset, and byteLength arguments'],
    [[buffer, 0, null], 'Expected numbers for pts, byteOffset, and byteLength arguments'],
    [[buffer, 0, 441000, undefined], 'Expected a number for sampleRate argument'],
    [[buffer, 0, 441000, '48000'], 'Expected a number for sampleRate argument'],
  ];
  for (const [args, message] of cases) {
    assert.throws(() => amberlode.decodePacketAudioData(...args), { name: 'TypeError', message }, message);
  }
});

test('decodePacketAudioData decodes from the start through the first packet at or after the end', async () => {
  const buffer = fixtureArrayBuffer('long_44100.flac');
  const r = await amberlode.decodePacketAudioData(buffer, 0, 441000);
  assert.deepEqual(Object.keys(r), ['sampleRate', 'channels', 'data']);
  assert.equal(r.sampleRate, 44100);
  assert.equal(r.channels, 2);
  const info = await amberlode.getAudioInformation(fixture('long_44100.flac'), 44100);
  const last = info.frames.findIndex((f) => f.pts >= 441000);
  const expected = info.frames.slice(0, last + 1).reduce((s, f) => s + f.actualSamples, 0);
  assert.equal(r.data[0].byteLength / 4, expected);
  const whole = await amberlode.decodeAudioData(fixture('long_44100.flac'), 44100);
  assert.equal(maxDifference(channel(r, 1), new Float32Array(whole.data[1]).subarray(0, expected)), 0);

  const at48 = await amberlode.decodePacketAudioData(fixture('long_44100.flac'), 0, 441000, 48000);
  assert.equal(at48.sampleRate, 48000);
  // A rate is a whole number of Hz: a fraction is refused, never cut.
  await assert.rejects(amberlode.decodePacketAudioData(fixture('long_44100.flac'), 0, 441000, 48000.9),
    { message: 'Sample rate out of range: must be 1000 to 768000 Hz (got 48000.9)' });
  for (const [start, end, name] of [[NaN, 10, 'startPts'], [0, 0.5, 'endPts'], [0, 1e20, 'endPts']]) {
    assert.throws(() => amberlode.decodePacketAudioData(fixture('long_44100.flac'), start, end, 44100),
      (error) => error instanceof RangeError && error.message.startsWith(`${name} must be a whole number`));
  }
});

test('decodeChunkAudioData checks its arguments', async () => {
  const file = fixture('stereo_44100.flac');
  assert.throws(() => amberlode.decodeChunkAudioData(file, 0, 10),
    { name: 'TypeError', message: 'Expected (filePath, startFrameIdx, frameCount, sampleRate)' });
  assert.throws(() => amberlode.decodeChunkAudioData(fixtureArrayBuffer('stereo_44100.flac'), 0, 10, 44100),
    { name: 'TypeError', message: 'Expected string filePath' });
  assert.throws(() => amberlode.decodeChunkAudioData(file, 'zero', 10, 44100), (e) => e instanceof Error);
  for (const [start, count] of [[-1, 10], [0, 0], [5, -3]]) {
    const reason = await rejection(amberlode.decodeChunkAudioData(file, start, count, 44100));
    assert.ok(reason instanceof Error);
    assert.match(reason.message, /^Invalid chunk range: /);
  }
  // Never wrapped to 32 bits: a start past the index gives nothing, a count
  // past it runs to the end; NaN and fractions are no entry at all.
  const info = await amberlode.getAudioInformation(file, 44100);
  const whole = info.frames.reduce((sum, frame) => sum + frame.actualSamples, 0);
  for (const start of [2 ** 31, 2 ** 32, 2 ** 53 - 1]) {
    const past = await amberlode.decodeChunkAudioData(file, start, 5, 44100);
    assert.equal(past.samples, 0, `start ${start}`);
    assert.equal(past.actualStartPts, -1);
  }
  for (const count of [2 ** 31, 2 ** 32, 1e12]) {
    assert.equal((await amberlode.decodeChunkAudioData(file, 0, count, 44100)).samples, whole, `count ${count}`);
  }
  for (const [start, count, name] of [[NaN, 5, 'startFrameIdx'], [0.5, 5, 'startFrameIdx'], [0, Infinity, 'frameCount'],
    [0, 2 ** 53, 'frameCount'], [-1e20, 5, 'startFrameIdx']]) {
    assert.throws(() => amberlode.decodeChunkAudioData(file, start, count, 44100),
      (error) => error instanceof RangeError && error.message.startsWith(`${name} must be a whole number`), `${start} ${count}`);
  }
  assert.throws(() => amberlode.decodeChunkAudioData(file, 0, 5, '44100'), { name: 'TypeError', message: 'A number was expected' });
  const missing = fixture('no-such-file.flac');
  assert.equal((await rejection(amberlode.decodeChunkAudioData(missing, 0, 1, 44100))).message,
    `Could not open input file: ${missing}`);
});

test('consecutive chunks tile decodeAudioData with no gap and no overlap', async () => {
  for (const [name, rate, tolerance] of [['long_44100.flac', 44100, 0], ['long_44100.mp3', 48000, 1e-4]]) {
    const file = fixture(name);
    const info = await amberlode.getAudioInformation(file, rate);
    const whole = await amberlode.decodeAudioData(file, rate);
    let offset = 0;
    let index = 0;
    while (index < info.frames.length) {
      const r = await amberlode.decodeChunkAudioData(file, index, 64, rate);
      assert.deepEqual(Object.keys(r), ['sampleRate', 'channels', 'samples', 'actualStartPts', 'actualLastPts', 'data']);
      const frames = info.frames.slice(index, index + 64);
      assert.equal(r.samples, frames.reduce((s, f) => s + f.samples, 0), `${name} chunk at ${index}`);
      assert.equal(r.actualStartPts, frames[0].pts);
      assert.equal(r.actualLastPts, frames.at(-1).pts);
      for (let c = 0; c < 2; c++) {
        const slice = new Float32Array(whole.data[c]).subarray(offset, offset + r.samples);
        assert.ok(maxDifference(channel(r, c), slice) <= tolerance, `${name} chunk at ${index}`);
      }
      offset += r.samples;
      index += 64;
    }
    assert.equal(offset, whole.data[0].byteLength / 4, name);
  }
});

test('every chunk of an Ogg Opus file with a pre-skip and negative first time stamps holds its audio', async () => {
  await withTempDir(async (dir) => {
    const plain = path.join(dir, 'mono.opus');
    ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=12.7', '-af', 'volume=0.5',
      '-c:a', 'libopus', '-b:a', '64k', plain);
    // The same packets shifted to start 0.3 s before zero: the pre-skip
    // stays and the first dozen packets carry negative pts.
    const shifted = path.join(dir, 'shifted.opus');
    ffmpeg('-i', plain, '-c', 'copy', '-output_ts_offset', '-0.3', '-avoid_negative_ts', 'disabled', shifted);
    for (const rate of [48000, 44100]) {
      const info = await amberlode.getAudioInformation(shifted, rate);
      assert.ok(info.frames[1].pts < 0, 'the fixture starts below zero');
      const whole = new Float32Array((await amberlode.decodeAudioData(shifted, rate)).data[0]);
      let offset = 0;
      for (let index = 0; index < info.frames.length; index += 50) {
        const r = await amberlode.decodeChunkAudioData(shifted, index, 50, rate);
        const expected = info.frames.slice(index, index + 50).reduce((sum, f) => sum + f.samples, 0);
        assert.equal(r.samples, expected, `chunk at ${index}, ${rate} Hz`);
        assert.ok(maxDifference(channel(r, 0), whole.subarray(offset, offset + expected)) <= 5e-3,
          `chunk at ${index}, ${rate} Hz`);
        offset += expected;
      }
      assert.equal(offset, whole.length);
    }
  });
});

// The CRC of an Ogg page (polynomial 0x04c11db7, no reflection), its own
// CRC field taken as 0.
function oggCrc(bytes) {
  let crc = 0;
  for (const byte of bytes) {
    crc ^= byte << 24;
    for (let bit = 0; bit < 8; bit++) crc = crc & 0x80000000 ? (crc << 1) ^ 0x04c11db7 : crc << 1;
    crc >>>= 0;
  }
  return crc;
}

// A copy of an Ogg file whose page `which` states a granule position
// `factor` times its real one, with a valid CRC: the demuxer believes it,
// so the packets after it carry time stamps out of sequence.
function withGranuleOutOfSequence(source, target, which, factor) {
  const bytes = readFileSync(source);
  let at = 0;
  for (let page = 0; ; page++) {
    at = bytes.indexOf('OggS', at);
    assert.ok(at >= 0, `page ${which} exists`);
    const segments = bytes[at + 26];
    let size = 27 + segments;
    for (let k = 0; k < segments; k++) size += bytes[at + 27 + k];
    if (page === which) {
      bytes.writeBigInt64LE(bytes.readBigInt64LE(at + 6) * BigInt(factor), at + 6);
      bytes.writeUInt32LE(0, at + 22);
      bytes.writeUInt32LE(oggCrc(bytes.subarray(at, at + size)), at + 22);
      break;
    }
    at += size;
  }
  writeFileSync(target, bytes);
}

// Opus as encoders write it, on noise, where a chunk that is out of phase
// or decoded from an unsettled decoder cannot pass for the slice: Ogg pages
// that a seek lands on exactly (the decoder then drops the start padding
// again from the first frame), packets of 2.5 ms (four of them are no
// pre-roll), Matroska's millisecond time stamps, a cut with negative time
// stamps, a page whose granule position is out of sequence (ffprobe shows
// the packets after it 76 s late; every chunk from there on came back
// empty), and the single-frame chunks around the resampler checkpoint after
// ten seconds.
test('every chunk of real-world Opus layouts equals the slice of the whole decode', async () => {
  await withTempDir(async (dir) => {
    const noise = 'anoisesrc=color=pink:sample_rate=48000:duration=10.5:amplitude=0.3';
    const encode = (name, ...options) => {
      const file = path.join(dir, name);
      ffmpeg('-f', 'lavfi', '-i', noise, '-c:a', 'libopus', '-b:a', '64k', ...options, file);
      return file;
    };
    const pages = encode('pages.opus');
    const cut = path.join(dir, 'cut.opus');
    ffmpeg('-ss', '3.3', '-i', pages, '-c', 'copy', cut);
    const granule = path.join(dir, 'granule.opus');
    withGranuleOutOfSequence(pages, granule, 5, 20);
    const packets = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'a', '-show_entries', 'packet=pts',
      '-of', 'csv=p=0', granule]).toString().trim().split('\n').map(Number);
    assert.ok(packets.some((pts, i) => i > 0 && pts < packets[i - 1]), 'ffprobe sees time stamps out of sequence');
    const files = [granule, pages, encode('short.opus', '-frame_duration', '2.5'), encode('mkv.webm'), cut];
    for (const file of files) {
      for (const rate of [48000, 44100]) {
        const info = await amberlode.getAudioInformation(file, rate);
        const whole = new Float32Array((await amberlode.decodeAudioData(file, rate)).data[0]);
        const offsets = [0];
        for (const f of info.frames) offsets.push(offsets.at(-1) + f.samples);
        const size = Math.max(7, Math.round(info.frames.length / 80));
        const starts = [];
        for (let index = 0; index < info.frames.length; index += size) starts.push([index, size]);
        const checkpoint = Math.round(441000 / (rate === 48000 ? 960 : 882));
        for (let index = checkpoint - 6; index <= checkpoint + 6 && index < info.frames.length; index++) {
          starts.push([index, 1]);
        }
        for (const [index, count] of starts) {
          const label = `${path.basename(file)} chunk ${index}+${count} at ${rate} Hz`;
          const r = await amberlode.decodeChunkAudioData(file, index, count, rate);
          const end = Math.min(index + count, info.frames.length);
          assert.equal(r.samples, offsets[end] - offsets[index], label);
          assert.ok(maxDifference(channel(r, 0), whole.subarray(offsets[index], offsets[end])) <= 1e-3, label);
        }
      }
    }
  });
});

// A copy of an Ogg Opus file whose header states another pre-skip, with the
// page's CRC made valid again.
function withPreSkip(source, target, preSkip) {
  const bytes = readFileSync(source);
  const head = bytes.indexOf('OpusHead');
  assert.ok(head > 0 && head < 64, 'the header is in the first page');
  bytes.writeUInt16LE(preSkip, head + 10);
  const segments = bytes[26];
  let size = 27 + segments;
  for (let k = 0; k < segments; k++) size += bytes[27 + k];
  bytes.writeUInt32LE(0, 22);
  bytes.writeUInt32LE(oggCrc(bytes.subarray(0, size)), 22);
  writeFileSync(target, bytes);
}

// After a seek FFmpeg drops the pre-skip from the first frames it decodes
// once more: a chunk whose priming frames hold less than that lost its
// start. Pre-skips from none through one pre-roll (11,520 samples) to the
// largest the header holds, on 120-ms packets (the fewest frames to prime
// through) and on the pages a plain remux lays out anew.
test('every chunk of Opus with any pre-skip equals the slice of the whole decode, which equals ffmpeg\'s', async () => {
  await withTempDir(async (dir) => {
    const base = path.join(dir, 'base.opus');
    ffmpeg('-f', 'lavfi', '-i', 'anoisesrc=color=pink:sample_rate=48000:duration=12:amplitude=0.3', '-c:a', 'libopus',
      '-b:a', '64k', '-frame_duration', '120', base);
    for (const preSkip of [0, 312, 3840, 11520, 11521, 20000, 40000, 65535]) {
      const patched = path.join(dir, `${preSkip}.opus`);
      withPreSkip(base, patched, preSkip);
      const remuxed = path.join(dir, `${preSkip}-remuxed.opus`);
      ffmpeg('-i', patched, '-c', 'copy', remuxed);
      for (const file of [patched, remuxed]) {
        const reference = ffmpegFloat(file, 1);
        for (const rate of [48000, 44100]) {
          const label = `${path.basename(file)} at ${rate} Hz`;
          const info = await amberlode.getAudioInformation(file, rate);
          const whole = new Float32Array((await amberlode.decodeAudioData(file, rate)).data[0]);
          if (rate === 48000) {
            assert.equal(whole.length, reference.length, `${label}: as long as ffmpeg's decode`);
            assert.ok(maxDifference(whole, reference) <= 2e-4, `${label}: as ffmpeg decodes it`);
          }
          const offsets = [0];
          for (const f of info.frames) offsets.push(offsets.at(-1) + f.samples);
          assert.equal(offsets.at(-1), whole.length, label);
          for (const size of [1, 8, 30]) {
            for (let index = 0; index < info.frames.length; index += size) {
              const r = await amberlode.decodeChunkAudioData(file, index, size, rate);
              const end = Math.min(index + size, info.frames.length);
              const at = `${label}, chunk ${index}+${size}`;
              assert.equal(r.samples, offsets[end] - offsets[index], at);
              assert.ok(maxDifference(channel(r, 0), whole.subarray(offsets[index], offsets[end])) <= 2e-4, at);
            }
          }
        }
      }
    }
  });
});

// Ogg pages hold several packets: a seek to a later one of a page lands on
// the page start, and FFmpeg stamped the page's first packet with the pts
// sought (an Ogg FLAC chunk held the frame before its own). White noise
// needs more Opus pre-roll than pink noise does (240 ms left 2.7e-4).
test('every chunk of Ogg FLAC and of Ogg files holding several streams equals the slice of the whole decode', async () => {
  await withTempDir(async (dir) => {
    const noise = ['-f', 'lavfi', '-i', 'anoisesrc=d=8:a=0.3:r=48000'];
    const picture = ['-f', 'lavfi', '-i', 'testsrc=s=64x48:r=10:d=8'];
    const tone = ['-f', 'lavfi', '-i', 'sine=880:d=8:r=44100'];
    const make = (name, args, tolerance) => {
      const file = path.join(dir, name);
      ffmpeg(...args, file);
      return [file, tolerance];
    };
    const files = [
      make('flac.oga', [...noise, '-c:a', 'flac'], 0),
      make('tone-first.ogg', [...noise, ...tone, '-map', '1', '-map', '0', '-c:a', 'flac'], 0),
      make('opus.ogg', [...noise, '-c:a', 'libopus'], 2e-4),
      make('theora-opus.ogg', [...picture, ...noise, '-c:v', 'libtheora', '-c:a', 'libopus'], 2e-4),
      make('opus-vorbis.ogg', [...noise, ...tone, '-map', '0', '-map', '1', '-c:a:0', 'libopus', '-c:a:1', 'libvorbis'], 2e-4),
      make('theora-vorbis.ogg', [...picture, ...noise, '-c:v', 'libtheora', '-c:a', 'libvorbis'], 0),
    ];
    for (const [file, tolerance] of files) {
      for (const rate of [48000, 44100]) {
        const info = await amberlode.getAudioInformation(file, rate);
        const whole = (await amberlode.decodeAudioData(file, rate)).data.map((b) => new Float32Array(b));
        const offsets = [0];
        for (const f of info.frames) offsets.push(offsets.at(-1) + f.samples);
        assert.equal(offsets.at(-1), whole[0].length);
        for (const size of [1, 7, 50]) {
          for (let index = 0; index < info.frames.length; index += size) {
            const label = `${path.basename(file)} chunk ${index}+${size} at ${rate} Hz`;
            const r = await amberlode.decodeChunkAudioData(file, index, size, rate);
            const end = Math.min(index + size, info.frames.length);
            assert.equal(r.samples, offsets[end] - offsets[index], label);
            for (let c = 0; c < whole.length; c++) {
              assert.ok(maxDifference(channel(r, c), whole[c].subarray(offsets[index], offsets[end])) <= tolerance, label);
            }
          }
        }
      }
    }
  });
});

test('a chunk starting past the last frame resolves empty; one running over the end is cut there', async () => {
  const file = fixture('stereo_44100.ogg');
  const info = await amberlode.getAudioInformation(file, 48000);
  const n = info.frames.length;
  const empty = await amberlode.decodeChunkAudioData(file, n, 10, 48000);
  assert.equal(empty.samples, 0);
  assert.equal(empty.actualStartPts, -1);
  assert.equal(empty.actualLastPts, -1);
  assert.equal(empty.channels, 2);
  assert.deepEqual(empty.data.map((b) => b.byteLength), [0, 0]);

  const over = await amberlode.decodeChunkAudioData(file, n - 5, 2 ** 31 - 1, 48000);
  const exact = await amberlode.decodeChunkAudioData(file, n - 5, 5, 48000);
  assert.equal(over.samples, exact.samples);
  assert.equal(over.samples, info.frames.slice(n - 5).reduce((s, f) => s + f.samples, 0));
  assert.deepEqual(channel(over, 0), channel(exact, 0));
});

// The cache is observed through a file replaced behind its path: a chunk
// that uses a cached index keeps seeing the frames of the old file.
test('chunks take the index getAudioInformation or an earlier chunk cached for the path and rate', async () => {
  await withTempDir(async (dir) => {
    const short = fixture('stereo_44100.flac');
    const long = fixture('long_44100.flac');
    const shortFrames = (await amberlode.getAudioInformation(short, 44100)).frames.length;

    const viaInformation = path.join(dir, 'a.flac');
    copyFileSync(short, viaInformation);
    await amberlode.getAudioInformation(viaInformation, 44100);
    copyFileSync(long, viaInformation);
    const cached = await amberlode.decodeChunkAudioData(viaInformation, shortFrames + 10, 5, 44100);
    assert.equal(cached.samples, 0, 'the index of the short file answered');
    const otherRate = await amberlode.decodeChunkAudioData(viaInformation, shortFrames + 10, 5, 48000);
    assert.ok(otherRate.samples > 0, 'another rate is another key, built from the long file');

    const viaChunk = path.join(dir, 'b.flac');
    copyFileSync(short, viaChunk);
    assert.ok((await amberlode.decodeChunkAudioData(viaChunk, 0, 1, 44100)).samples > 0);
    copyFileSync(long, viaChunk);
    assert.equal((await amberlode.decodeChunkAudioData(viaChunk, shortFrames + 10, 5, 44100)).samples, 0);

    // getAudioInformation never reads the cache: it rescans and replaces.
    await amberlode.getAudioInformation(viaChunk, 44100);
    assert.ok((await amberlode.decodeChunkAudioData(viaChunk, shortFrames + 10, 5, 44100)).samples > 0);
  });
});
