// Twenty-minute streams as a DJ's tempo automation makes them, both engines
// beside the rubberband command line in the same run: a new stretch ratio
// (0.8-1.25) at every half-second beat, and the same with the pitch changing
// every 8 beats (0.9-1.1); a click 0.25 s into each beat over a quiet pad.
// Every click is found within 5 ms of where the map puts it, in every minute,
// and the stream ends on the map's last frame. The replies are read the two
// ways a host reads them (each at its outputOffset; or from the first one on,
// its startDelay dropped), which must agree. The figures per minute are
// printed beside the command line's.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { closeSync, mkdtempSync, openSync, readSync, rmSync, writeSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { addon } from './stretch.mjs';
import { RATE } from './peer.mjs';

const run = promisify(execFile);
const work = mkdtempSync(path.join(os.tmpdir(), 'lentamo-stream-'));
before(() => { process.chdir(work); addon.setSleepDurations(0, 0); });
// Twenty minutes of audio through each engine and the command line leave
// hundreds of megabytes here.
after(async () => { await addon.dispose(); process.chdir(os.tmpdir()); rmSync(work, { recursive: true, force: true }); });

const MINUTES = 20;
const BEAT = RATE / 2;
const BEATS = MINUTES * 120;
const CLICK = 0.8, PAD = 0.05;
const WINDOW = Math.round(0.05 * RATE);  // a click is looked for this far either side of its place

// A small seeded generator, so that every run streams the same ratios.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function streamMap({ pitchEvery, seed }) {
  const next = random(seed);
  const map = [];
  let outputTime = 0, pitch = 1;
  for (let b = 0; b < BEATS; ++b) {
    const stretch = 0.8 + 0.45 * next();
    if (pitchEvery && b % pitchEvery === 0) pitch = 0.9 + 0.2 * next();
    map.push({ time: b * 0.5, duration: 0.5, outputTime, outputDuration: 0.5 * stretch, repitchFlags: 0,
               stretchRatio: stretch, pitchRatio: pitch });
    outputTime += 0.5 * stretch;
  }
  return map;
}

const mapOutput = (map, x) => {
  const e = map[Math.min(map.length - 1, Math.max(0, Math.floor(x / 0.5)))];
  return e.outputTime + ((x - e.time) * e.outputDuration) / e.duration;
};
const mapEndFrames = (map) => Math.round(mapOutput(map, BEATS * 0.5) * RATE);

// Beat b of the input: the pad (two quiet tones) and a 5-ms 3-kHz click with
// a sharp onset 0.25 s in.
function beatSamples(b) {
  const out = new Float32Array(BEAT);
  for (let i = 0; i < BEAT; ++i) {
    const n = b * BEAT + i;
    out[i] = PAD * (0.6 * Math.sin((2 * Math.PI * 220 * n) / RATE) + 0.4 * Math.sin((2 * Math.PI * 331 * n) / RATE));
  }
  for (let k = 0; k < 220; ++k) {
    out[BEAT / 2 + k] += CLICK * Math.exp(-k / (0.0015 * RATE)) * Math.sin((2 * Math.PI * 3000 * k) / RATE);
  }
  return out;
}

// The input frame of each click's onset, found the way the output's are.
const onsetIn = (() => {
  const beat = beatSamples(0);
  for (let i = BEAT / 2; i < BEAT; ++i) if (Math.abs(beat[i]) > 0.25 * CLICK + PAD) return i - BEAT / 2;
  throw new Error('no onset in the input');
})();
const expectedAt = (map, b) => Math.round(mapOutput(map, (b * BEAT + BEAT / 2 + onsetIn) / RATE) * RATE);

// Collects only the output around each click's place: a stream's whole
// output would be hundreds of megabytes.
class Windows {
  constructor(map) {
    this.starts = Array.from({ length: BEATS }, (_, b) => expectedAt(map, b) - WINDOW);
    this.samples = this.starts.map(() => new Float32Array(2 * WINDOW));
    this.next = 0;
  }
  put(offset, frames) {
    while (this.next < BEATS && this.starts[this.next] + 2 * WINDOW <= offset) ++this.next;
    for (let w = this.next; w < BEATS && this.starts[w] < offset + frames.length; ++w) {
      const from = Math.max(offset, this.starts[w]), to = Math.min(offset + frames.length, this.starts[w] + 2 * WINDOW);
      for (let at = from; at < to; ++at) this.samples[w][at - this.starts[w]] = frames[at - offset];
    }
  }
  // Per minute of output: mean and worst offset (ms) of the clicks found, and the clicks lost.
  figures(map) {
    const minutes = [];
    let lost = 0, worst = 0;
    for (let b = 0; b < BEATS; ++b) {
      const x = this.samples[b];
      let found = -1;
      for (let i = 0; i < x.length; ++i) if (Math.abs(x[i]) > 0.25 * CLICK + PAD) { found = i; break; }
      if (found < 0) { ++lost; continue; }
      const ms = ((found - WINDOW) * 1000) / RATE;
      const m = Math.floor(expectedAt(map, b) / RATE / 60);
      minutes[m] ??= { sum: 0, count: 0, worst: 0 };
      minutes[m].sum += ms; minutes[m].count += 1;
      if (Math.abs(ms) > Math.abs(minutes[m].worst)) minutes[m].worst = ms;
      worst = Math.max(worst, Math.abs(ms));
    }
    return { lost, worst, minutes: minutes.map((m) => m && { mean: m.sum / m.count, worst: m.worst }) };
  }
}

const listeners = new Map();
let nextId = 700;

// One stream through one engine; resolves with the click figures, where the
// stream ends and how its replies read.
function stream(engine, map) {
  const id = nextId++;
  const windows = new Windows(map);
  const reading = { origin: undefined, contiguous: true, end: 0 };
  // Beats closed so far, and the feeder waiting for the next closing.
  let closed = -1, wake = null;
  return new Promise((resolve, reject) => {
    listeners.set(id, (reply) => {
      if (reply.lastBlock && reply.length === 0) { closed = reply.beatNr; wake?.(); }
      if (reply.type === 'audio-stretch-reply' && reply.length > 0) {
        // By outputOffset: frame i of the reply at outputOffset + i. From the
        // first reply: startDelay frames dropped, the rest one after another.
        if (reading.origin === undefined) {
          reading.origin = reply.outputOffset + reply.startDelay;
          reading.end = reply.outputOffset;
        }
        reading.contiguous &&= reply.outputOffset === reading.end;
        reading.end = reply.outputOffset + reply.length;
        windows.put(reply.outputOffset, reply.left);
      }
      if (reply.lastBlock && reply.length === 0 && reply.beatNr === BEATS - 1) {
        listeners.delete(id);
        resolve({ ...windows.figures(map), ...reading });
      }
    });
    (async () => {
      await addon.initialize(null, id, engine, (reply) => listeners.get(reply.instanceId)?.(reply));
      await addon.initializeMessage(id, { type: 'initialize', sampleRate: RATE, workSequence: 0, stretchMap: map });
      for (let b = 0; b < BEATS; ++b) {
        const left = beatSamples(b);
        await addon.processRequest(id, {
          type: 'audio-stretch-request', sampleRate: RATE, workId: 1, workSequence: b, beatNr: b,
          isFirstBeat: b === 0, isLastBeat: b === BEATS - 1,
          outputOffset: Math.round(mapOutput(map, b * 0.5) * RATE), length: BEAT, left, right: left.slice(),
        });
        // A few beats ahead, as a host feeds a stream while it plays.
        while (b - closed > 16) await new Promise((r) => { wake = r; });
      }
    })().catch(reject);
  }).finally(() => addon.terminate(id));
}

// The stream's input as a 16-bit stereo WAV, written a beat at a time.
function writeInput(file) {
  const fd = openSync(file, 'w');
  const bytes = BEATS * BEAT * 4;
  const header = Buffer.alloc(44);
  header.write('RIFF', 0); header.writeUInt32LE(36 + bytes, 4); header.write('WAVE', 8);
  header.write('fmt ', 12); header.writeUInt32LE(16, 16); header.writeUInt16LE(1, 20); header.writeUInt16LE(2, 22);
  header.writeUInt32LE(RATE, 24); header.writeUInt32LE(RATE * 4, 28); header.writeUInt16LE(4, 32);
  header.writeUInt16LE(16, 34); header.write('data', 36); header.writeUInt32LE(bytes, 40);
  writeSync(fd, header);
  for (let b = 0; b < BEATS; ++b) {
    const x = beatSamples(b);
    const data = Buffer.alloc(BEAT * 4);
    for (let i = 0; i < BEAT; ++i) {
      const v = Math.max(-32768, Math.min(32767, Math.round(x[i] * 32767)));
      data.writeInt16LE(v, 4 * i); data.writeInt16LE(v, 4 * i + 2);
    }
    writeSync(fd, data);
  }
  closeSync(fd);
}

// The windows and length of a 16-bit stereo WAV the command line wrote.
function readOutput(file, map) {
  const fd = openSync(file, 'r');
  const head = Buffer.alloc(4096);
  readSync(fd, head, 0, head.length, 0);
  let at = 12, data = -1, size = 0;
  while (at + 8 <= head.length) {
    const id = head.toString('ascii', at, at + 4);
    size = head.readUInt32LE(at + 4);
    if (id === 'data') { data = at + 8; break; }
    at += 8 + size + (size & 1);
  }
  assert.ok(data > 0, `${file}: no data chunk`);
  const windows = new Windows(map);
  const chunk = Buffer.alloc(2 * WINDOW * 4);
  windows.starts.forEach((start, w) => {
    const got = readSync(fd, chunk, 0, chunk.length, data + 4 * Math.max(0, start));
    for (let i = 0; 4 * i + 2 <= got; ++i) windows.samples[w][i + Math.max(0, -start)] = chunk.readInt16LE(4 * i) / 32768;
  });
  closeSync(fd);
  return { ...windows.figures(map), end: size / 4 };
}

const flags = ['--fine', '--formant', '--window-long', '--detector-perc', '-q'];

// The command line: the per-beat ratios as its time map (offline only, the
// one way it takes a ratio that changes within a run); the pitch changes as
// its pitch map (real-time only, so at the stream's overall ratio), judged
// against a map of that ratio with the same pitches.
async function commandLine(input, map, name) {
  const endFrames = mapEndFrames(map);
  const output = path.join(work, `${name}.wav`);
  if (!map.some((e) => e.pitchRatio !== 1)) {
    const timeMap = path.join(work, `${name}.timemap`);
    const fd = openSync(timeMap, 'w');
    map.forEach((e, b) => writeSync(fd, `${b * BEAT} ${Math.round(e.outputTime * RATE)}\n`));
    closeSync(fd);
    await run('rubberband', [...flags, '-D', String(endFrames / RATE), '--timemap', timeMap, input, output],
              { maxBuffer: 1 << 24 });
    return { ...readOutput(output, map), mapEnd: endFrames };
  }
  const ratio = mapEndFrames(map) / (BEATS * BEAT);
  const evenMap = map.map((e, b) => ({ ...e, outputTime: b * 0.5 * ratio, outputDuration: 0.5 * ratio, stretchRatio: ratio }));
  const pitchMap = path.join(work, `${name}.pitchmap`);
  const fd = openSync(pitchMap, 'w');
  map.forEach((e, b) => { if (b === 0 || e.pitchRatio !== map[b - 1].pitchRatio) writeSync(fd, `${b * BEAT} ${12 * Math.log2(e.pitchRatio)}\n`); });
  closeSync(fd);
  await run('rubberband', [...flags, '--realtime', '-t', String(ratio), '--pitchmap', pitchMap, input, output],
            { maxBuffer: 1 << 24 });
  return { ...readOutput(output, evenMap), mapEnd: mapEndFrames(evenMap) };
}

const line = (name, f, mapEnd) =>
  `${name.padEnd(22)} lost ${String(f.lost).padStart(3)}, worst ${f.worst.toFixed(2)} ms, end ${f.end - mapEnd >= 0 ? '+' : ''}${f.end - mapEnd} frames; ` +
  `per minute mean/worst ms: ${f.minutes.map((m, i) => m ? `${i + 1}: ${m.mean.toFixed(2)}/${m.worst.toFixed(2)}` : `${i + 1}: -`).join(', ')}`;

// Both streams at once: the RubberBand engine runs about six times real time.
describe('streams', { concurrency: true }, () => {
  for (const [name, pitchEvery, seed] of [['per-beat ratios', 0, 11], ['per-beat ratios, pitch every 8 beats', 8, 12]]) {
    test(`${MINUTES}-minute stream, ${name}: every click within 5 ms of the map, the end on the map's, both readings alike`, async () => {
      const map = streamMap({ pitchEvery, seed });
      const mapEnd = mapEndFrames(map);
      const input = path.join(work, `in-${seed}.wav`);
      writeInput(input);
      // The engines and the command line at once: each instance has a worker thread of its own.
      const [reference, rubberband, kit] = await Promise.all([
        commandLine(input, map, `cli-${seed}`), stream('rubberband', map), stream('kit', map)]);
      console.log(line(`${name}: command line`, reference, reference.mapEnd));
      for (const [engine, f] of [['rubberband', rubberband], ['kit', kit]]) {
        console.log(line(`${name}: ${engine}`, f, mapEnd));
        assert.equal(f.origin, 0, `${engine}: the first reply's outputOffset + startDelay is the first beat's outputOffset`);
        assert.ok(f.contiguous, `${engine}: each reply starts where the one before ended`);
        assert.equal(f.end - f.origin, mapEnd, `${engine}: the stream ends on the map's last frame`);
        assert.equal(f.lost, 0, `${engine}: clicks lost`);
        assert.ok(f.worst <= 5, `${engine}: a click ${f.worst.toFixed(2)} ms off the map`);
      }
    });
  }
});
