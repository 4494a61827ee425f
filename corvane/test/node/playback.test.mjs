// The Playback class from JavaScript, on Virtual devices only: its argument
// checks, device records, pushes and FIFO counts, the four functions and
// when they are called, the audio a device renders (checked with sox and
// ffprobe), and clean exits with a device open.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { ffprobe } from '../../../testing/node/harness.mjs';
import { lineText, logLines, runChild, tempPath, testingPath } from './corvane.mjs';

// Set before the first device manager reads it (children inherit it).
process.env.CORVANE_VIRTUAL_AUDIO_ONLY = '1';
const require = createRequire(import.meta.url);
const corvane = require(testingPath);
const { Playback } = corvane;
const virtual = corvane.testing.virtualAudio;

const logFile = tempPath('playback.log');
corvane.initializeLog(logFile, 1, 100000, false, true);

function standardDevices() {
  virtual.clear();
  virtual.setDevices(
    [{ name: 'Speakers A' }, { name: 'Speakers B' }, { name: 'Studio', currentSampleRate: 48000, defaultBufferSize: 128 },
      { name: 'Microphone', inputChannels: 2, outputChannels: 0 }],
    'Microphone', 'Speakers B');
  virtual.setClock('manual');
}

// A playback whose four functions record what they were called with.
function recordingPlayback() {
  const calls = { dataNeeded: 0, startedOrStopped: [], errors: [], devicesChanged: [] };
  const playback = new Playback(
    () => { calls.dataNeeded += 1; },
    (started) => { calls.startedOrStopped.push(started); },
    (message) => { calls.errors.push(message); },
    (...args) => { calls.devicesChanged.push(args); });
  return { playback, calls };
}

const startOn = (playback, outputDevice) => playback.start({ deviceType: 'Virtual', inputDevice: '', outputDevice });

function pumpUntil(done, timeoutMs = 3000) {
  const end = Date.now() + timeoutMs;
  while (!done() && Date.now() < end) corvane.handleEvents();
  return done();
}

function noise(length, seed) {
  const out = new Float32Array(length);
  let x = seed >>> 0;
  for (let i = 0; i < length; i += 1) {
    x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
    out[i] = (x / 2 ** 32 - 0.5) * 1.8;
  }
  return out;
}

const constructorMessage = 'Invalid arguments - expected (onDataNeeded: () => void, onStartedOrStopped: (bool) => void, '
  + 'onError: (string) => void, onDevicesChanged: () => void)';
const startMessage = 'Invalid arguments - expected ({ deviceType: string, inputDevice: string, outputDevice: string })';
const pushMessage = 'Invalid arguments - expected (Float32Array,Float32Array)';
const noop = () => {};

test('the constructor needs new and four functions; CreateNewItem always fails its check', () => {
  assert.throws(() => Playback(noop, noop, noop, noop), { name: 'TypeError', message: "Class constructors cannot be invoked without 'new'" });
  const wrong = [[noop, noop, noop], [noop, noop, 3, noop], [], ['f', noop, noop, noop]];
  for (const args of wrong) {
    assert.throws(() => new Playback(...args), { name: 'TypeError', message: constructorMessage }, `${args.length} arguments`);
  }
  assert.throws(() => Playback.CreateNewItem(), { name: 'TypeError', message: constructorMessage });
  assert.throws(() => Playback.CreateNewItem(noop, noop, noop, noop), { name: 'TypeError', message: constructorMessage });
  const extra = new Playback(noop, noop, noop, noop, 'ignored');
  assert.equal(typeof extra.getOutputDevices, 'function');
  // A method called on something that is not a Playback fails in Node-API.
  assert.throws(() => Playback.prototype.stop.call({}), Error);
  const errors = logLines(logFile).filter((line) => line.includes('[ERROR]') && line.includes('[NapiPlayback::NapiPlayback]'));
  assert.ok(errors.some((line) => lineText(line) === constructorMessage));
});

test('the methods are writable, configurable and not enumerable', () => {
  const names = ['getInputDevices', 'getOutputDevices', 'getDefaultInputDevice', 'getDefaultOutputDevice',
    'getCurrentInputDevice', 'getCurrentOutputDevice', 'start', 'stop', 'numFramesNeeded', 'numFramesReady',
    'pushAudio', 'getMissedBufferCount'];
  assert.deepEqual(Object.getOwnPropertyNames(Playback.prototype).filter((n) => n !== 'constructor'), names);
  for (const name of [...names.map((n) => [Playback.prototype, n]), [Playback, 'CreateNewItem']]) {
    const descriptor = Object.getOwnPropertyDescriptor(...name);
    assert.deepEqual([descriptor.writable, descriptor.configurable, descriptor.enumerable], [true, true, false], name[1]);
  }
});

test('construction scans the devices, calls none of the functions, and the records have three keys in order', () => {
  standardDevices();
  const { playback, calls } = recordingPlayback();
  assert.deepEqual(calls, { dataNeeded: 0, startedOrStopped: [], errors: [], devicesChanged: [] });
  assert.deepEqual(playback.getOutputDevices(), [
    { isDefault: true, deviceType: 'Virtual', deviceName: 'Speakers B' },
    { isDefault: false, deviceType: 'Virtual', deviceName: 'Speakers A' },
    { isDefault: false, deviceType: 'Virtual', deviceName: 'Studio' }]);
  assert.deepEqual(Object.keys(playback.getDefaultInputDevice()), ['isDefault', 'deviceType', 'deviceName']);
  assert.deepEqual(playback.getDefaultInputDevice(), { isDefault: true, deviceType: 'Virtual', deviceName: 'Microphone' });
});

test('the product on a machine without devices lists nothing and reports no defaults', () => {
  const child = runChild(`
    const corvane = require(PRODUCT);
    const p = new corvane.Playback(() => {}, () => {}, () => {}, () => {});
    console.log(JSON.stringify([p.getInputDevices(), p.getOutputDevices(), p.getDefaultInputDevice(),
      p.getDefaultOutputDevice(), p.getCurrentOutputDevice()]));`);
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), [[], [], null, null, null]);
});

test('start and pushAudio check their arguments', () => {
  standardDevices();
  const { playback, calls } = recordingPlayback();
  for (const args of [[], [{}], [{ deviceType: 'Virtual', inputDevice: 3, outputDevice: '' }], ['Virtual']]) {
    assert.throws(() => playback.start(...args), { name: 'TypeError', message: startMessage });
  }
  assert.equal(playback.start({ deviceType: '', inputDevice: '', outputDevice: '' }), null);
  assert.deepEqual(calls.startedOrStopped, [true]);
  const block = new Float32Array(2048);
  for (const args of [[block], [block, new Float64Array(2048)], [new Float64Array(2048), block], [block, [1, 2]]]) {
    assert.throws(() => playback.pushAudio(...args), { name: 'TypeError', message: pushMessage });
  }
  // A block always holds 2048 frames: shorter arrays are refused, never read
  // past their end.
  assert.throws(() => playback.pushAudio(block, new Float32Array(2047)),
    { name: 'TypeError', message: `${pushMessage} of at least 2048 samples each` });
  assert.equal(playback.numFramesReady(), 0);
  playback.stop();
});

test('the FIFO counts: nothing before a start and after a stop, what a push can take while playing, one slot kept free', () => {
  standardDevices();
  const { playback, calls } = recordingPlayback();
  const block = new Float32Array(2048);
  assert.deepEqual([playback.numFramesNeeded(), playback.numFramesReady(), playback.pushAudio(block, block)], [0, 0, false]);
  assert.equal(startOn(playback, 'Speakers A'), null);
  assert.deepEqual(calls.startedOrStopped, [true], 'reported before start returned');
  assert.deepEqual([playback.numFramesNeeded(), playback.numFramesReady()], [8191, 0]);
  assert.deepEqual([1, 2, 3, 4].map(() => playback.pushAudio(block, block)), [true, true, true, false]);
  // 2047 frames fit, not a whole block: a host that pushes while 2048 are
  // needed is never refused.
  assert.deepEqual([playback.numFramesNeeded(), playback.numFramesReady()], [2047, 6144]);
  assert.equal(virtual.step('Speakers A', 1), 1);
  assert.deepEqual([playback.numFramesNeeded(), playback.numFramesReady()], [2559, 5632]);
  assert.equal(playback.pushAudio(block, block), true);
  assert.deepEqual([playback.numFramesNeeded(), playback.numFramesReady()], [511, 7680]);
  playback.stop();
  assert.deepEqual(calls.startedOrStopped, [true, false], 'reported before stop returned');
  assert.deepEqual([playback.numFramesNeeded(), playback.numFramesReady(), playback.pushAudio(block, block)], [0, 0, false]);
});

test('at 44.1 kHz the device renders the first 2048 samples of each pushed array, one frame late, bit for bit', () => {
  standardDevices();
  const { playback } = recordingPlayback();
  startOn(playback, 'Speakers A');
  const left = noise(4096, 1);
  const right = noise(4096, 2);
  const nextLeft = noise(2048, 3);
  const nextRight = noise(2048, 4);
  assert.equal(playback.pushAudio(left, right), true);
  assert.equal(playback.pushAudio(nextLeft, nextRight), true);
  assert.equal(virtual.step('Speakers A', 8), 8);
  const [outLeft, outRight] = virtual.capture('Speakers A');
  const expect = (first, second) => Float32Array.from([0, ...first.subarray(0, 2048), ...second.subarray(0, 2047)]);
  assert.deepEqual(outLeft, expect(left, nextLeft));
  assert.deepEqual(outRight, expect(right, nextRight));
  assert.equal(playback.getMissedBufferCount(), 0);
  playback.stop();
});

test('at 48 kHz a pushed 1 kHz sine comes out as a 1 kHz sine of the same level (sox, ffprobe)', () => {
  standardDevices();
  const { playback } = recordingPlayback();
  startOn(playback, 'Studio');
  let phase = 0;
  const sine = () => {
    const block = new Float32Array(2048);
    for (let i = 0; i < 2048; i += 1, phase += 1) block[i] = 0.5 * Math.sin((2 * Math.PI * 1000 * phase) / 44100);
    return block;
  };
  const blocks = Math.floor((2 * 48000) / 128);
  for (let b = 0; b < blocks; b += 1) {
    while (playback.numFramesReady() < 4096) {
      const block = sine();
      assert.equal(playback.pushAudio(block, block), true);
    }
    assert.equal(virtual.step('Studio', 1), 1);
  }
  assert.equal(playback.getMissedBufferCount(), 0);
  playback.stop();
  const wav = tempPath('sine48k.wav');
  assert.equal(virtual.writeCapture('Studio', wav), true);

  const stream = ffprobe(wav).streams[0];
  assert.deepEqual([stream.codec_name, stream.sample_rate, stream.channels], ['pcm_f32le', '48000', 2]);
  assert.equal(Number(stream.duration_ts), blocks * 128);
  // Past the filter's first milliseconds.
  // sox writes its statistics to standard error.
  const stat = spawnSync('sox', [wav, '-n', 'trim', '0.1', 'remix', '1', 'stat'], { encoding: 'utf8' });
  assert.equal(stat.status, 0, stat.stderr);
  const text = stat.stderr;
  const field = (name) => Number(new RegExp(`${name}:\\s+(\\S+)`).exec(text)[1]);
  assert.ok(Math.abs(field('Rough\\s+frequency') - 1000) <= 5, text);
  assert.ok(Math.abs(field('RMS\\s+amplitude') - 0.5 / Math.SQRT2) < 0.005, text);
  assert.ok(Math.abs(field('Maximum\\s+amplitude') - 0.5) < 0.01, text);
});

// Every block the device renders silent while playing is one missed buffer,
// counted from the capture itself: the host can size its own buffering by
// the count, and a feeding loop that pushes while numFramesNeeded() allows
// a block is never refused.
test('the missed-buffer count equals the silent blocks the device rendered, and the feeding loop is never refused', () => {
  standardDevices();
  const { playback } = recordingPlayback();
  startOn(playback, 'Studio');
  let seed = 10;
  const feed = () => {
    let refused = 0;
    while (playback.numFramesNeeded() >= 2048) {
      const block = noise(2048, seed += 1).map((v) => (Math.abs(v) < 0.01 ? 0.5 : v));
      if (!playback.pushAudio(block, block)) refused += 1;
    }
    return refused;
  };
  const refusals = () => logLines(logFile).filter((line) => lineText(line) === 'Pushing too much data to audio playback').length;
  const refusalsBefore = refusals();
  // Fed at every block for a while, then starved for longer than the FIFO
  // holds, then fed again.
  const plan = [...Array(200).fill(true), ...Array(100).fill(false), ...Array(100).fill(true)];
  let refused = 0;
  for (const fed of plan) {
    if (fed) refused += feed();
    assert.equal(virtual.step('Studio', 1), 1);
  }
  assert.equal(refused, 0);
  playback.stop();
  const [left] = virtual.capture('Studio');
  let silent = 0;
  for (let b = 0; b < plan.length; b += 1) {
    if (left.subarray(b * 128, (b + 1) * 128).every((v) => v === 0)) silent += 1;
  }
  assert.ok(silent > 0 && silent < 100, `silent blocks ${silent}`);
  assert.equal(playback.getMissedBufferCount(), silent);
  assert.equal(refusals(), refusalsBefore);
});

test('any number of low-FIFO events before a pump give one onDataNeeded call, and later events another', () => {
  standardDevices();
  const { playback, calls } = recordingPlayback();
  startOn(playback, 'Speakers A');
  assert.equal(calls.dataNeeded, 0, 'never called from inside start');
  assert.equal(virtual.step('Speakers A', 5), 5);
  assert.equal(playback.getMissedBufferCount(), 5);
  assert.equal(calls.dataNeeded, 0);
  pumpUntil(() => calls.dataNeeded > 0);
  for (let i = 0; i < 20; i += 1) corvane.handleEvents();
  assert.equal(calls.dataNeeded, 1);
  virtual.step('Speakers A', 2);
  pumpUntil(() => calls.dataNeeded > 1);
  assert.equal(calls.dataNeeded, 2);
  playback.stop();
  assert.equal(startOn(playback, 'Speakers A'), null);
  virtual.step('Speakers A', 3);
  assert.equal(playback.getMissedBufferCount(), 10, 'the count is never reset');
  playback.stop();
});

test('device errors and device-list changes reach onError and onDevicesChanged when the host pumps', () => {
  standardDevices();
  const { playback, calls } = recordingPlayback();
  startOn(playback, 'Speakers A');
  assert.equal(virtual.raiseError('Speakers A', 'The driver gave up'), true);
  assert.ok(pumpUntil(() => calls.errors.length === 1));
  assert.deepEqual(calls.errors, ['The driver gave up']);
  virtual.addDevice({ name: 'Headphones' });
  assert.ok(pumpUntil(() => calls.devicesChanged.length === 1));
  assert.deepEqual(calls.devicesChanged, [[]]);
  assert.ok(playback.getOutputDevices().some((device) => device.deviceName === 'Headphones'));
  playback.stop();
});

test('a failed start calls onError with its reason', () => {
  standardDevices();
  const { playback, calls } = recordingPlayback();
  playback.start({ deviceType: 'Nothing', inputDevice: '', outputDevice: '' });
  assert.deepEqual(calls.errors, ['AudioDevice type "Nothing" does not exist']);
  assert.deepEqual(calls.startedOrStopped, []);
});

test('a default-device change a second after the start restarts a default-mode playback on the new default', async () => {
  standardDevices();
  const { playback, calls } = recordingPlayback();
  startOn(playback, '');
  assert.deepEqual(playback.getCurrentOutputDevice(), { isDefault: true, deviceType: 'Virtual', deviceName: 'Speakers B' });
  const started = Date.now();
  while (Date.now() - started < 1100) {
    corvane.handleEvents();
    await sleep(5);
  }
  virtual.setDefaultOutput('Speakers A');
  assert.ok(pumpUntil(() => calls.startedOrStopped.length === 3), JSON.stringify(calls));
  assert.deepEqual(calls.startedOrStopped, [true, false, true]);
  assert.deepEqual(playback.getCurrentOutputDevice(), { isDefault: true, deviceType: 'Virtual', deviceName: 'Speakers A' });
  assert.equal(virtual.openState('Speakers A').playing, true);
  playback.stop();
});

test('a function that throws is logged and goes no further than the dispatch', () => {
  const file = tempPath('throwing.log');
  const child = runChild(`
    const corvane = require(TESTING);
    const virtual = corvane.testing.virtualAudio;
    corvane.initializeLog(${JSON.stringify(file)}, 3, 1000, false, true);
    virtual.setDevices([{ name: 'Out' }], '', 'Out');
    virtual.setClock('manual');
    let dataCalls = 0;
    const p = new corvane.Playback(
      () => { dataCalls += 1; throw new Error('data handler broke'); },
      (started) => { throw new Error('started handler broke ' + started); },
      () => {}, () => {});
    const results = [p.start({ deviceType: 'Virtual', inputDevice: '', outputDevice: 'Out' })];
    virtual.step('Out', 2);
    for (let i = 0; i < 200 && dataCalls === 0; i += 1) results.push(corvane.handleEvents());
    results.push(p.stop());
    console.log(JSON.stringify({ dataCalls, results: [...new Set(results)] }));`);
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), { dataCalls: 1, results: [null] });
  const errors = logLines(file).filter((line) => line.includes('[ERROR]')).map(lineText);
  assert.ok(errors.includes('JavaScript callback threw: started handler broke true'), errors.join('\n'));
  assert.ok(errors.includes('JavaScript callback threw: started handler broke false'), errors.join('\n'));
  assert.ok(errors.includes('JavaScript callback threw: data handler broke'), errors.join('\n'));
});

test('a playing object that the garbage collector takes closes its device without calling JavaScript', () => {
  const file = tempPath('collected.log');
  const child = runChild(`
    import v8 from 'node:v8';
    import vm from 'node:vm';
    v8.setFlagsFromString('--expose-gc');
    const gc = vm.runInNewContext('gc');
    const corvane = require(TESTING);
    const virtual = corvane.testing.virtualAudio;
    corvane.initializeLog(${JSON.stringify(file)}, 3, 1000, false, true);
    virtual.setDevices([{ name: 'Out', defaultBufferSize: 128 }], '', 'Out');
    let called = 0;
    (() => {
      const p = new corvane.Playback(() => {}, () => { called += 1; }, () => {}, () => {});
      p.start({ deviceType: 'Virtual', inputDevice: '', outputDevice: 'Out' });
    })();
    const before = virtual.openState('Out').playing;
    for (let i = 0; i < 20 && virtual.openState('Out').open; i += 1) {
      gc();
      await new Promise((resolve) => setImmediate(resolve));
      corvane.handleEvents();
    }
    console.log(JSON.stringify({ before, open: virtual.openState('Out').open, called }));`);
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), { before: true, open: false, called: 1 });
  const errors = logLines(file).filter((line) => line.includes('[ERROR]')).map(lineText);
  assert.deepEqual(errors, ['function onDeviceStartedOrStopped is invalid']);
});

test('twenty runs that exit with a device playing in real time end cleanly, the device closed first', () => {
  for (let run = 0; run < 20; run += 1) {
    const file = tempPath(`exit${run}.log`);
    const child = runChild(`
      const corvane = require(TESTING);
      const virtual = corvane.testing.virtualAudio;
      corvane.initializeLog(${JSON.stringify(file)}, 3, 1000, false, true);
      virtual.setDevices([{ name: 'Out', defaultBufferSize: 128 }], '', 'Out');
      const block = new Float32Array(2048).fill(0.25);
      const p = new corvane.Playback(() => {
        while (p.numFramesNeeded() >= 2048 && p.pushAudio(block, block)) {}
      }, () => {}, () => {}, () => {});
      p.start({ deviceType: 'Virtual', inputDevice: '', outputDevice: 'Out' });
      const timer = setInterval(() => corvane.handleEvents(), 1);
      setTimeout(() => {
        console.log(virtual.openState('Out').playing && virtual.openState('Out').blocksRendered > 0 ? 'playing' : 'idle');
        process.exit(0);
      }, ${20 + run * 3});`);
    assert.equal(child.signal, null, `run ${run}: ${child.stderr}`);
    assert.equal(child.status, 0, `run ${run}: ${child.stderr}`);
    assert.equal(child.stdout.trim(), 'playing', `run ${run}`);
    const playbackLines = logLines(file).filter((line) => line.includes('[Playback::')).map(lineText);
    assert.equal(playbackLines.at(-1), 'Audio playback stopped', `run ${run}`);
  }
});
