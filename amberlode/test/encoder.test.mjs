import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { loadAddon, ffprobe } from '../../testing/node/harness.mjs';

const amberlode = loadAddon('amberlode');
const dir = mkdtempSync(path.join(tmpdir(), 'amberlode-encoder-'));
process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
const out = (name) => path.join(dir, name);

function tone(frequency, start, length, rate = 44100, amplitude = 0.5) {
  const samples = new Float32Array(length);
  for (let i = 0; i < length; i++) samples[i] = amplitude * Math.sin((2 * Math.PI * frequency * (start + i)) / rate);
  return samples;
}

// Interleaved float samples as the command line tools decode them. FFmpeg's
// Ogg demuxer drops Vorbis's first 128 samples; sox honours the granules.
function decode(file, channels = 2) {
  const bytes = file.endsWith('.ogg')
    ? execFileSync('sox', [file, '-t', 'f32', '-'], { maxBuffer: 1 << 28 })
    : execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-i', file, '-ac', String(channels), '-f', 'f32le', '-'],
      { maxBuffer: 1 << 28 });
  return new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
}

// Power of one frequency in one channel of interleaved samples.
function goertzel(samples, channels, channel, frequency, rate = 44100) {
  const w = (2 * Math.PI * frequency) / rate;
  const k = 2 * Math.cos(w);
  let s1 = 0;
  let s2 = 0;
  for (let i = channel; i < samples.length; i += channels) {
    const s = samples[i] + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

async function rejection(promise) {
  return promise.then(() => assert.fail('resolved'), (e) => e);
}

async function encodeTone(file, options, { block = 2048, blocks = 10, flush = true } = {}) {
  const { encoderId } = await amberlode.startEncoder(file, options);
  for (let b = 0; b < blocks; b++) {
    await amberlode.processEncoder(encoderId, tone(440, b * block, block), tone(660, b * block, block));
  }
  if (flush) await amberlode.flushEncoder(encoderId);
  return amberlode.closeEncoder(encoderId);
}

test('ids count up by one and a failed start uses one up', async () => {
  const { encoderId: first } = await amberlode.startEncoder(out('ids-first.wav'));
  assert.ok(Number.isInteger(first) && first >= 1);
  const failed = await rejection(amberlode.startEncoder(out('no-folder/x.wav')));
  assert.ok(failed instanceof Error);
  const third = await amberlode.startEncoder(out('ids-third.wav'));
  assert.deepEqual(third, { message: 'Encoder buffer started successfully', encoderId: first + 2 });
  const missing = await rejection(amberlode.processEncoder(first + 1, tone(440, 0, 64), tone(440, 0, 64)));
  assert.equal(missing.message, 'Encoder not found during Encode.');
  await amberlode.closeEncoder(first);
  await amberlode.closeEncoder(third.encoderId);
});

test('a start that cannot open its file names every setting and the reason', async () => {
  const file = out('missing/out.flac');
  const reason = await rejection(amberlode.startEncoder(file, { format: 'flac', bitDepth: 24, bitrate: 5 }));
  assert.equal(
    reason.message,
    `Failed to start encoder buffer. Format: 0, Path: ${file}, SampleRate: 44100, Channels: 2, BitDepth: 24, ` +
      `Bitrate: 5. Last error: Failed to open output file '${file}': No such file or directory (code: -2)`,
  );
});

test('each format row gives the codec, rate, channels and sample width', async () => {
  const rows = [
    [{ format: 'flac' }, { codec_name: 'flac', sample_fmt: 's16', bits_per_raw_sample: '16' }],
    [{ format: 'flac', bitDepth: 24 }, { codec_name: 'flac', sample_fmt: 's32', bits_per_raw_sample: '24' }],
    [{ format: 'flac', bitDepth: 8 }, { codec_name: 'flac', sample_fmt: 's32', bits_per_raw_sample: '24' }],
    [{ format: 'mp3' }, { codec_name: 'mp3', bit_rate: '320000' }],
    [{ format: 'mp3', bitrate: 128, sampleRate: 48000, channels: 1 }, { codec_name: 'mp3', bit_rate: '128000' }],
    [{ format: 'aac' }, { codec_name: 'aac', profile: 'LC' }],
    [{ format: 'wav' }, { codec_name: 'pcm_s16le', bits_per_sample: 16 }],
    [{ format: 'wav', bitDepth: 24 }, { codec_name: 'pcm_s24le', bits_per_sample: 24 }],
    [{ format: 'wav', bitDepth: 32 }, { codec_name: 'pcm_f32le', bits_per_sample: 32 }],
    [{ format: 'wav', bitDepth: 8, sampleRate: 22050, channels: 1 }, { codec_name: 'pcm_s16le', bits_per_sample: 16 }],
    [{ format: 'ogg' }, { codec_name: 'vorbis' }],
    [{ format: 'MP3' }, { codec_name: 'pcm_s16le' }],
    [{ format: 'flac', sampleRate: '48000' }, { codec_name: 'flac' }],
  ];
  for (const [options, expected] of rows) {
    const file = out(`row-${JSON.stringify(options).replace(/\W+/g, '_')}.${options.format}`);
    await encodeTone(file, options, { blocks: 4 });
    const stream = ffprobe(file).streams[0];
    const where = JSON.stringify(options);
    const rate = typeof options.sampleRate === 'number' ? options.sampleRate : 44100;
    assert.equal(Number(stream.sample_rate), rate, where);
    assert.equal(stream.channels, options.channels ?? 2, where);
    for (const [key, value] of Object.entries(expected)) assert.equal(stream[key], value, `${where} ${key}`);
  }
});

test('a number as second argument is the sample rate; other values leave the defaults', async () => {
  const cases = [[48000, 48000], ['48000', 44100], [undefined, 44100]];
  for (const [argument, rate] of cases) {
    const file = out(`rate-${argument}.wav`);
    const { encoderId } = await amberlode.startEncoder(file, argument);
    await amberlode.processEncoder(encoderId, tone(440, 0, 100), tone(660, 0, 100));
    await amberlode.closeEncoder(encoderId);
    const stream = ffprobe(file).streams[0];
    assert.equal(stream.codec_name, 'pcm_s16le', String(argument));
    assert.equal(Number(stream.sample_rate), rate, String(argument));
    assert.equal(stream.channels, 2, String(argument));
  }
});

test('decoded length equals pushed length, also for whole multiples of the frame', async () => {
  const cases = [
    ['flac', 4608, 6, 'exact'], ['flac', 2048, 7, 'exact'], ['wav', 2048, 7, 'exact'],
    ['mp3', 1152, 12, 'exact'], ['mp3', 2048, 7, 'exact'], ['ogg', 2048, 7, 'exact'],
    ['aac', 1024, 14, 'covers'], ['aac', 2048, 7, 'covers'],
  ];
  for (const [format, block, blocks, rule] of cases) {
    const file = out(`length-${block}.${format}`);
    await encodeTone(file, { format }, { block, blocks });
    const frames = decode(file).length / 2;
    const where = `${format} ${block}x${blocks}`;
    if (rule === 'exact') assert.equal(frames, block * blocks, where);
    else assert.ok(frames >= block * blocks && frames <= block * blocks + 3 * 1024, `${where}: ${frames}`);
  }
});

test('flac -t verifies the MD5 and metaflac reads the total count', async () => {
  const file = out('verified.flac');
  await encodeTone(file, { format: 'flac', bitDepth: 24 }, { block: 4608, blocks: 5 });
  execFileSync('flac', ['-t', '-s', file]);
  const total = execFileSync('metaflac', ['--show-total-samples', file]).toString().trim();
  assert.equal(total, String(4608 * 5));
});

test('result objects of every call', async () => {
  const file = out('results.wav');
  const started = await amberlode.startEncoder(file, { format: 'wav' });
  assert.deepEqual(Object.keys(started), ['message', 'encoderId']);
  const id = started.encoderId;
  assert.deepEqual(await amberlode.processEncoder(id, tone(440, 0, 64), tone(660, 0, 64)), {
    message: 'Audio data encoded successfully', encoderId: id,
  });
  assert.deepEqual(await amberlode.flushEncoder(id), { message: 'Encoder buffer flushed successfully', encoderId: id });
  assert.deepEqual(await amberlode.closeEncoder(id), {
    message: 'Encoder buffer closed successfully', path: file, data: null,
  });
  assert.ok(existsSync(file));
});

test('extractAndDelete hands back the whole file and removes it', async () => {
  const kept = out('kept.flac');
  const gone = out('gone.flac');
  await encodeTone(kept, { format: 'flac' });
  const result = await encodeTone(gone, { format: 'flac', extractAndDelete: true });
  assert.ok(Buffer.isBuffer(result.data));
  assert.equal(result.path, gone);
  assert.ok(!existsSync(gone));
  assert.deepEqual(result.data, readFileSync(kept), 'the same audio makes the same file');
});

test('a close whose read-back fails rejects, keeps what is there and forgets the id', async () => {
  const file = out('replaced.wav');
  const { encoderId } = await amberlode.startEncoder(file, { extractAndDelete: true });
  await amberlode.processEncoder(encoderId, tone(440, 0, 512), tone(660, 0, 512));
  rmSync(file);
  mkdirSync(file);
  writeFileSync(path.join(file, 'precious.txt'), 'keep me');
  const reason = await rejection(amberlode.closeEncoder(encoderId));
  assert.equal(reason.message, `Failed to open file for reading: ${file}`);
  assert.ok(existsSync(path.join(file, 'precious.txt')));
  assert.equal((await rejection(amberlode.closeEncoder(encoderId))).message, 'Encoder not found when trying to Close.');
});

test('calls for unknown or closed encoders reject with their own texts', async () => {
  const { encoderId } = await amberlode.startEncoder(out('closed.wav'));
  await amberlode.closeEncoder(encoderId);
  const left = tone(440, 0, 16);
  const cases = [
    [() => amberlode.processEncoder(encoderId, left, left), 'Encoder not found during Encode.'],
    [() => amberlode.flushEncoder(encoderId), 'Encoder not found when trying to Flush.'],
    [() => amberlode.closeEncoder(encoderId), 'Encoder not found when trying to Close.'],
    [() => amberlode.processEncoder(999999, left, left), 'Encoder not found during Encode.'],
  ];
  for (const [call, message] of cases) {
    const reason = await rejection(call());
    assert.ok(reason instanceof Error);
    assert.equal(reason.message, message);
  }
});

test('audio after a drained flush is refused; WAV keeps taking it', async () => {
  const mp3 = await amberlode.startEncoder(out('drained.mp3'), { format: 'mp3' });
  await amberlode.processEncoder(mp3.encoderId, tone(440, 0, 2304), tone(660, 0, 2304));
  await amberlode.flushEncoder(mp3.encoderId);
  const reason = await rejection(amberlode.processEncoder(mp3.encoderId, tone(440, 0, 64), tone(660, 0, 64)));
  assert.equal(reason.message, 'Encoder was already flushed and takes no more audio');
  await amberlode.closeEncoder(mp3.encoderId);
  assert.equal(decode(out('drained.mp3')).length / 2, 2304);

  const wav = await amberlode.startEncoder(out('after-flush.wav'));
  await amberlode.processEncoder(wav.encoderId, tone(440, 0, 300), tone(660, 0, 300));
  await amberlode.flushEncoder(wav.encoderId);
  await amberlode.processEncoder(wav.encoderId, tone(440, 300, 200), tone(660, 300, 200));
  await amberlode.closeEncoder(wav.encoderId);
  assert.equal(decode(out('after-flush.wav')).length / 2, 500);
});

test('channel counts other than 1 and 2 are refused and register nothing', async () => {
  for (const channels of [0, 3, 6, -2]) {
    const file = out(`channels-${channels}.wav`);
    const reason = await rejection(amberlode.startEncoder(file, { channels }));
    assert.equal(reason.message, `Unsupported channel count: ${channels} (an encoder takes 1 or 2 channels)`);
    assert.ok(!existsSync(file));
  }
});

test('a mono encoder encodes the left array only', async () => {
  const file = out('mono.wav');
  const { encoderId } = await amberlode.startEncoder(file, { channels: 1, bitDepth: 32 });
  const left = tone(440, 0, 1000);
  await amberlode.processEncoder(encoderId, left, tone(660, 0, 1000));
  await amberlode.closeEncoder(encoderId);
  assert.deepEqual(decode(file, 1), left);
});

test('views into larger buffers are read from their own offset', async () => {
  const file = out('views.wav');
  const backing = new Float32Array(3000);
  backing.set(tone(440, 0, 3000));
  const { encoderId } = await amberlode.startEncoder(file, { bitDepth: 32 });
  await amberlode.processEncoder(encoderId, backing.subarray(1000, 1500), backing.subarray(2000, 2500));
  await amberlode.closeEncoder(encoderId);
  const decoded = decode(file);
  assert.equal(decoded.length, 1000);
  for (let i = 0; i < 500; i++) {
    assert.equal(decoded[2 * i], backing[1000 + i]);
    assert.equal(decoded[2 * i + 1], backing[2000 + i]);
  }
});

test('argument errors throw a TypeError before any promise exists', () => {
  const f = new Float32Array(8);
  const cases = [
    [() => amberlode.startEncoder(), 'Expected a string as the first argument (output path)'],
    [() => amberlode.startEncoder(42), 'Expected a string as the first argument (output path)'],
    [() => amberlode.processEncoder(1, f), 'Expected at least 3 arguments (encoderId, left channel, right channel)'],
    [() => amberlode.processEncoder('1', f, f), 'Expected a number as the first argument (encoderId)'],
    [() => amberlode.processEncoder(1, [0, 1], f), 'Expected Float32Arrays for left and right channels'],
    [() => amberlode.processEncoder(1, f, new Float64Array(8)), 'Expected Float32Arrays for left and right channels'],
    [() => amberlode.processEncoder(1, new Float32Array(512), new Float32Array(511)),
      'Left and right channel lengths must match'],
    [() => amberlode.processEncoder(1, new Float32Array(0), new Float32Array(0)), 'Audio channels cannot be empty'],
    [() => amberlode.flushEncoder(), 'Expected a number as the first argument (encoderId)'],
    [() => amberlode.flushEncoder('1'), 'Expected a number as the first argument (encoderId)'],
    [() => amberlode.closeEncoder(null), 'Expected a number as the first argument (encoderId)'],
  ];
  for (const [call, message] of cases) assert.throws(call, { name: 'TypeError', message });
});

test('eight encoders driven in turn each write their own file', async () => {
  const formats = ['flac', 'mp3', 'aac', 'wav', 'ogg', 'flac', 'wav', 'mp3'];
  const frequencies = [330, 470, 610, 750, 890, 1030, 1170, 1310];
  const block = 1500;
  const blocks = 20;
  const encoders = await Promise.all(formats.map((format, i) =>
    amberlode.startEncoder(out(`lane${i}.${format}`), { format, bitDepth: i === 6 ? 32 : 16 })));
  const ids = encoders.map((e) => e.encoderId);
  assert.equal(new Set(ids).size, 8);
  for (let b = 0; b < blocks; b++) {
    // One block for every encoder in flight at once, each encoder's calls in order.
    await Promise.all(ids.map((id, i) => {
      const samples = tone(frequencies[i], b * block, block, 44100, 0.4);
      return amberlode.processEncoder(id, samples, samples);
    }));
  }
  await Promise.all(ids.map((id) => amberlode.flushEncoder(id)));
  const closed = await Promise.all(ids.map((id) => amberlode.closeEncoder(id)));
  for (let i = 0; i < 8; i++) {
    const file = out(`lane${i}.${formats[i]}`);
    assert.equal(closed[i].path, file);
    const decoded = decode(file);
    const frames = decoded.length / 2;
    if (formats[i] === 'aac') assert.ok(frames >= block * blocks, `${file}: ${frames}`);
    else assert.equal(frames, block * blocks, file);
    const powers = frequencies.map((f) => goertzel(decoded, 2, 0, f));
    const loudest = powers.indexOf(Math.max(...powers));
    assert.equal(loudest, i, `${file} carries its own tone`);
  }
  const exact = decode(out('lane6.wav'));
  const expected = tone(frequencies[6], 0, block * blocks, 44100, 0.4);
  for (let n = 0; n < expected.length; n += 97) assert.equal(exact[2 * n], expected[n]);
  assert.ok(statSync(out('lane0.flac')).size > 0);
});
