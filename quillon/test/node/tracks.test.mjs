// Track readers, whole-track bytes, WAV images, audio information and
// sample ranges through the addon against the stand-in service, whose media
// for some tracks is replaced by real audio files; results are checked
// against the ffmpeg and ffprobe command lines.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { loadAddon } from '../../../testing/node/harness.mjs';
import { startService } from '../../../testing/service/start.mjs';

const fixtures = process.env.MIXLOOM_FIXTURES;
const mp3 = path.join(fixtures, 'stereo_44100.mp3');
const flac = path.join(fixtures, 'stereo_44100.flac');
let service;
const { DudovoziClient } = loadAddon('quillon');

before(async () => {
  service = await startService();
  process.env.QUILLON_API_URL_DUDOVOZI_PRODUCTION = service.api;
  process.env.DUDOVOZI_CLIENT_SECRET_PROD_MAC = 'guest-client-secret';
  await service.setMedia(1001, mp3);
  await service.setMedia(1002, flac);
});
after(async () => {
  DudovoziClient.release();
  await service.stop();
});

function run(command, args) {
  const result = spawnSync(command, args, { maxBuffer: 1 << 28 });
  assert.equal(result.status, 0, String(result.stderr));
  return result.stdout;
}
const f32 = (file) => {
  const raw = run('ffmpeg', ['-nostdin', '-loglevel', 'error', '-i', file, '-f', 'f32le', '-']);
  return new Float32Array(raw.buffer, raw.byteOffset, raw.length / 4);
};

test('before init and before sign-in the members refuse', async () => {
  await assert.rejects(DudovoziClient.getAudioSamples(1001, 0, 10), { message: 'Client is not valid' });
  await assert.rejects(DudovoziClient.getTrackBytes(1001), { message: 'Client is not valid' });
  await assert.rejects(DudovoziClient.getTrackReader(1001), { message: 'Client is not valid or user is not logged in.' });
  assert.equal(await DudovoziClient.init('app://cb', fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-tracks-'))), true);
  await assert.rejects(DudovoziClient.getTrackAudioInformation(1001), { message: 'Client is not valid or user is not logged in.' });
  await assert.rejects(DudovoziClient.getAudioData(1001), { message: 'Client is not valid' });
  await assert.rejects(DudovoziClient.getAudioSamples(1001, 0, 10), { message: 'Client is not valid' });
  assert.equal(await DudovoziClient.reportPosition(1001, 5), true, 'nothing to report, no failure');
  assert.equal(await DudovoziClient.removeOfflineFile(1001), true);
});

test('wrong arguments throw at once', () => {
  for (const args of [[], [1, 2], ['1001'], [1001n]]) {
    assert.throws(() => DudovoziClient.getTrackReader(...args), { name: 'TypeError', message: 'Wrong arguments' });
    assert.throws(() => DudovoziClient.getTrackAudioInformation(...args), { name: 'TypeError', message: 'Wrong arguments' });
  }
  assert.throws(() => DudovoziClient.getTrackBytes('1'), { name: 'TypeError', message: 'Wrong arguments' });
  assert.throws(() => DudovoziClient.reportPosition(1), { name: 'TypeError', message: 'Wrong arguments' });
  assert.throws(() => DudovoziClient.removeOfflineFile('x'), { name: 'TypeError', message: 'Invalid arguments' });
  for (const args of [[1, 2], [1, 2, 3, 4], [1n, 0, 1], ['1', 0, 1]]) {
    assert.throws(() => DudovoziClient.getAudioSamples(...args), { name: 'TypeError', message: 'Invalid arguments' });
    assert.throws(() => DudovoziClient.getGuestAudioSamples(...args), { name: 'TypeError', message: 'Invalid arguments' });
  }
});

test('a signed-in reader gives the file, its frame index, its samples and a WAV image', async () => {
  assert.equal((await DudovoziClient.login('test-code')).success, true);
  const file = fs.readFileSync(mp3);
  assert.throws(() => DudovoziClient.getTrackReader(1001.9), {
    name: 'RangeError', message: 'A whole number from -9007199254740991 to 9007199254740991 was expected (got 1001.9)',
  });
  const reader = await DudovoziClient.getTrackReader(1001);
  assert.deepEqual(Object.keys(reader), ['totalBytes', 'downloadedBytes', 'trackId', 'status']);
  assert.equal(reader.trackId, 1001);
  assert.equal(reader.totalBytes, file.length);
  assert.ok([0, 1].includes(reader.status));
  assert.deepEqual(DudovoziClient.getCurrentTrackReaders(), [1001]);

  // Each call hands over a buffer of its own: writing into one leaves the
  // next call's bytes as they are.
  const first = new Uint8Array(await DudovoziClient.getTrackBytes(1001));
  assert.deepEqual(Buffer.from(first), file);
  first.fill(0);
  assert.deepEqual(Buffer.from(await DudovoziClient.getTrackBytes(1001)), file);

  const info = await DudovoziClient.getTrackAudioInformation(1001);
  assert.deepEqual(Object.keys(info), ['sampleRate', 'channels', 'bitRate', 'totalSamples', 'frames']);
  assert.equal(info.sampleRate, 44100);
  assert.equal(info.channels, 2);
  assert.deepEqual(Object.keys(info.frames[0]), ['byteOffset', 'byteLength', 'frameIx', 'samples']);
  const probed = String(run('ffprobe', ['-v', 'error', '-show_frames', '-show_entries', 'frame=pkt_pos,pkt_size,nb_samples',
    '-of', 'csv=p=0', mp3])).trim().split('\n').map((line) => line.split(',').map(Number));
  assert.deepEqual(info.frames.map((f) => [f.byteOffset, f.byteLength, f.samples]), probed);
  assert.equal(info.totalSamples, info.frames.reduce((sum, f) => sum + f.samples, 0));

  const reference = f32(mp3);
  const samples = await DudovoziClient.getAudioSamples(1001, 20000, 4410);
  assert.equal(samples.length, 2);
  for (const [c, channel] of samples.entries()) {
    assert.ok(channel instanceof Float32Array);
    assert.equal(channel.length, 4410);
    for (let i = 0; i < channel.length; i++) assert.equal(channel[i], reference[(20000 + i) * 2 + c]);
  }
  samples[0].fill(2);
  const again = await DudovoziClient.getAudioSamples(1001, 20000, 4410);
  for (let i = 0; i < again[0].length; i++) assert.equal(again[0][i], reference[(20000 + i) * 2]);
  const past = await DudovoziClient.getAudioSamples(1001, 10_000_000, 10);
  assert.deepEqual(past.map((channel) => channel.length), [0, 0]);
  await assert.rejects(DudovoziClient.getAudioSamples(1001, 0, 0), { message: 'Invalid start or length' });
  await assert.rejects(DudovoziClient.getAudioSamples(1001, -1, 10), { message: 'Invalid start or length' });

  const wavPath = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-wav-')), 'track.wav');
  fs.writeFileSync(wavPath, Buffer.from(await DudovoziClient.getAudioData(1001)));
  assert.equal(String(run('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name,sample_rate,channels', '-of', 'csv=p=0', wavPath])).trim(),
    'pcm_s16le,44100,2');
  assert.equal(String(run('sox', ['--i', '-r', wavPath])).trim(), '44100');
  assert.equal(String(run('sox', ['--i', '-c', wavPath])).trim(), '2');

  assert.equal(await DudovoziClient.reportPosition(1001, 1500), true);
  assert.equal(DudovoziClient.releaseTrackReader(1001), true);
  assert.equal(DudovoziClient.releaseTrackReader(424242), true, 'no reader is no error');
  assert.deepEqual(DudovoziClient.getCurrentTrackReaders(), []);
});

test('a track that is not audio fails to decode, its bytes still come', async () => {
  // Track 1003 keeps the service's synthetic bytes.
  const bytes = await DudovoziClient.getTrackBytes(1003);
  assert.equal(bytes.byteLength, 32768);
  await assert.rejects(DudovoziClient.getTrackAudioInformation(1003), { message: 'Error opening the input' });
  await assert.rejects(DudovoziClient.getAudioData(1003), { message: 'Error opening the input' });
  assert.equal(await DudovoziClient.releaseAllTrackReaders(), true);
  assert.deepEqual(DudovoziClient.getCurrentTrackReaders(), []);
});

test('a track whose load fails resolves its reader with the status and refuses its bytes', async () => {
  const reader = await DudovoziClient.getTrackReader(9999);
  assert.equal(reader.trackId, 9999);
  assert.ok(![0, 1].includes(reader.status), `status ${reader.status}`);
  await assert.rejects(DudovoziClient.getTrackBytes(9999), { message: 'Unable to get track bytes.' });
  await assert.rejects(DudovoziClient.getTrackAudioInformation(9999), { message: 'Unable to get audio information for track' });
  await assert.rejects(DudovoziClient.getAudioData(9999), { message: 'Unable to get track bytes.' });
  await assert.rejects(DudovoziClient.getAudioSamples(9999, 0, 10), { message: 'Failed to read track bytes' });
  assert.equal(await DudovoziClient.releaseAllTrackReaders(), true);
});

test('readers during a throttled download wait for the whole file', async () => {
  const file = fs.readFileSync(flac);
  await service.script({ path: '/media/1002', method: 'GET', throttle: Math.ceil(file.length / 2) });
  const [bytes, samples] = await Promise.all([
    DudovoziClient.getTrackBytes(1002),
    DudovoziClient.getAudioSamples(1002, 44100, 1000),
  ]);
  assert.deepEqual(Buffer.from(bytes), file);
  const reference = f32(flac);
  assert.deepEqual(Array.from(samples[1]), Array.from(reference.filter((_, i) => i % 2 === 1).slice(44100, 45100)));
  assert.equal(await DudovoziClient.releaseAllTrackReaders(), true);
});

test('guest members work without a signed-in user', async () => {
  await DudovoziClient.logout();
  await assert.rejects(DudovoziClient.getAudioSamples(1001, 0, 10), { message: 'Client is not valid' });
  const reader = await DudovoziClient.getGuestTrackReader(1001);
  assert.equal(reader.trackId, 1001);
  const samples = await DudovoziClient.getGuestAudioSamples(1001, 0, 1);
  assert.deepEqual(samples.map((channel) => channel.length), [1, 1]);
  const info = await DudovoziClient.getGuestTrackAudioInformation(1001);
  assert.equal(info.channels, 2);
  assert.deepEqual(Buffer.from(await DudovoziClient.getGuestTrackBytes(1001)), fs.readFileSync(mp3));
  assert.equal(await DudovoziClient.guestReportPosition(1001, 10), true);
  assert.equal(DudovoziClient.releaseGuestTrackReader(1001), true);
});
