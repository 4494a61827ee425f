// Helpers of the timing tests: a click track and a tone, a stretch map's own
// output position for an input position, a beat-by-beat run along any map,
// click onsets, and the rubberband command line on the same input.
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { addon, writeWav } from './stretch.mjs';

export const RATE = 44100;

// Clicks every `spacing` seconds from `first` on: 5 ms bursts of 3 kHz with
// a sharp onset and a fast decay, silence between.
export function clickTrack(seconds, { spacing = 0.5, first = 0.25, rate = RATE } = {}) {
  const out = new Float32Array(Math.round(seconds * rate));
  const clicks = [];
  for (let t = first; t < seconds - 0.2; t += spacing) {
    const at = Math.round(t * rate);
    clicks.push(at / rate);
    for (let i = 0; i < Math.round(0.005 * rate); ++i) {
      out[at + i] = 0.8 * Math.exp(-i / (0.0015 * rate)) * Math.sin((2 * Math.PI * 3000 * i) / rate);
    }
  }
  return { samples: out, clicks };
}

export function tone(frequency, seconds, rate = RATE) {
  const out = new Float32Array(Math.round(seconds * rate));
  for (let i = 0; i < out.length; ++i) out[i] = 0.5 * Math.sin((2 * Math.PI * frequency * i) / rate);
  return out;
}

// Consecutive segments of `seconds` input each, one ratio pair per segment.
export function segmentMap(seconds, ratios) {
  const map = [];
  let time = 0, outputTime = 0;
  for (const { stretch, pitch = 1 } of ratios) {
    map.push({ time, duration: seconds, outputTime, outputDuration: seconds * stretch, repitchFlags: 0,
               stretchRatio: stretch, pitchRatio: pitch });
    time += seconds;
    outputTime += seconds * stretch;
  }
  return map;
}

// Where the map puts input time `x` in the output (seconds).
export function mapOutputTime(map, x) {
  let entry = map[0];
  for (const e of map) if (e.time <= x) entry = e;
  return entry.outputTime + ((x - entry.time) * entry.outputDuration) / entry.duration;
}

export function mapEnd(map) {
  const last = map[map.length - 1];
  return last.outputTime + last.outputDuration;
}

// Feeds `source` beat by beat along `map` through instance `id`; each beat's
// outputOffset is where the map puts its first frame. Resolves with the
// replies after the closing reply of the last beat.
export function runMap({ id, engine, source, map, beatFrames = RATE / 2, listeners }) {
  return new Promise((resolve, reject) => {
    const replies = [];
    const beats = Math.ceil(source.length / beatFrames);
    listeners.set(id, (reply) => {
      replies.push(reply);
      if (reply.lastBlock && reply.length === 0 && reply.beatNr === beats - 1) {
        listeners.delete(id);
        resolve(replies);
      }
    });
    (async () => {
      await addon.initialize(null, id, engine, (reply) => listeners.get(reply.instanceId)?.(reply));
      await addon.initializeMessage(id, { type: 'initialize', sampleRate: RATE, workSequence: 0, stretchMap: map });
      for (let beat = 0; beat < beats; ++beat) {
        const left = source.slice(beat * beatFrames, (beat + 1) * beatFrames);
        await addon.processRequest(id, {
          type: 'audio-stretch-request', sampleRate: RATE, workId: 1, workSequence: beat, beatNr: beat,
          isFirstBeat: beat === 0, isLastBeat: beat === beats - 1,
          outputOffset: Math.round(mapOutputTime(map, (beat * beatFrames) / RATE) * RATE),
          length: left.length, left, right: left.slice(),
        });
      }
    })().catch(reject);
  });
}

// The output as the host assembles it: each reply's frames at its
// outputOffset, the reported start delay dropped from the front.
export function assemble(replies) {
  const audio = replies.filter((r) => r.type === 'audio-stretch-reply' && r.length > 0);
  if (audio.length === 0) return new Float32Array(0);
  const delay = audio[0].startDelay;
  const origin = audio[0].outputOffset + delay;
  const end = Math.max(...audio.map((r) => r.outputOffset + r.length));
  const out = new Float32Array(Math.max(0, end - origin));
  for (const r of audio) {
    for (let i = 0; i < r.length; ++i) {
      const at = r.outputOffset + i - origin;
      if (at >= 0 && at < out.length) out[at] = r.left[i];
    }
  }
  return out;
}

// The output as a host that mixes tracks on a timeline assembles it: frame
// i of each reply at its outputOffset + i, from output frame `start` (where
// the map puts the track's first frame) on; what lies before it is dropped.
export function placeByOffset(replies, start = 0) {
  const audio = replies.filter((r) => r.type === 'audio-stretch-reply' && r.length > 0);
  const end = Math.max(start, ...audio.map((r) => r.outputOffset + r.length));
  const out = new Float32Array(end - start);
  for (const r of audio) {
    for (let i = 0; i < r.length; ++i) {
      const at = r.outputOffset + i - start;
      if (at >= 0) out[at] = r.left[i];
    }
  }
  return out;
}

// The first frame where two readings differ, or -1 when they are the same.
export function firstDifference(a, b) {
  if (a.length !== b.length) return Math.min(a.length, b.length);
  for (let i = 0; i < a.length; ++i) if (a[i] !== b[i]) return i;
  return -1;
}

// Onsets (seconds) of the clicks: the first frame whose level passes a
// quarter of the loudest after at least 100 ms below it.
export function clickOnsets(samples, rate = RATE) {
  let peak = 0;
  for (const x of samples) peak = Math.max(peak, Math.abs(x));
  const threshold = 0.25 * peak;
  const quiet = Math.round(0.1 * rate);
  const onsets = [];
  let below = quiet;
  for (let i = 0; i < samples.length; ++i) {
    if (Math.abs(samples[i]) >= threshold) {
      if (below >= quiet) onsets.push(i / rate);
      below = 0;
    } else {
      ++below;
    }
  }
  return onsets;
}

// The worst distance (seconds) between the onsets found and where the map
// puts each click, or Infinity when the counts differ.
export function worstClickError(onsets, clicks, map) {
  if (onsets.length !== clicks.length) return Infinity;
  let worst = 0;
  clicks.forEach((c, i) => { worst = Math.max(worst, Math.abs(onsets[i] - mapOutputTime(map, c))); });
  return worst;
}

// Mono 32-bit float samples of a 16-bit stereo WAV that writeWav or the
// command line wrote (first channel).
export function readWav(file) {
  const data = readFileSync(file);
  let at = 12;
  let channels = 2, bits = 16, format = 1;
  while (at + 8 <= data.length) {
    const id = data.toString('ascii', at, at + 4);
    const size = data.readUInt32LE(at + 4);
    if (id === 'fmt ') {
      format = data.readUInt16LE(at + 8);
      channels = data.readUInt16LE(at + 10);
      bits = data.readUInt16LE(at + 22);
    } else if (id === 'data') {
      const frameBytes = (channels * bits) / 8;
      const frames = Math.floor(Math.min(size, data.length - at - 8) / frameBytes);
      const out = new Float32Array(frames);
      for (let i = 0; i < frames; ++i) {
        const p = at + 8 + i * frameBytes;
        out[i] = format === 3 ? data.readFloatLE(p) : bits === 16 ? data.readInt16LE(p) / 32768 : data.readInt32LE(p) / 2 ** 31;
      }
      return out;
    }
    at += 8 + size + (size & 1);
  }
  throw new Error(`${file}: no data chunk`);
}

// The rubberband command line with Lentamo's option set, one constant
// stretch and pitch per call; a map is run segment by segment and the
// pieces joined.
export function commandLine(work, source, map, name) {
  const pieces = [];
  map.forEach((entry, i) => {
    const from = Math.round(entry.time * RATE), to = Math.round((entry.time + entry.duration) * RATE);
    const input = path.join(work, `${name}-${i}-in.wav`);
    const output = path.join(work, `${name}-${i}-out.wav`);
    writeFileSync(input, writeWav(input, source.subarray(from, to)));
    execFileSync('rubberband', ['--fine', '--realtime', '--formant', '--window-long', '--detector-perc', '-q',
      '-t', String(entry.stretchRatio), '-p', String(12 * Math.log2(entry.pitchRatio)), input, output],
    { stdio: 'ignore' });
    pieces.push(readWav(output));
  });
  const out = new Float32Array(pieces.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of pieces) { out.set(p, at); at += p.length; }
  return out;
}
