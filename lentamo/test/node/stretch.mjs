// Helpers of the Lentamo Node tests: a sine source, a beat-by-beat run
// through one engine, and an FFT peak.
import { loadAddon } from '../../../testing/node/harness.mjs';

export const addon = loadAddon('lentamo');

export function sine(frequency, seconds, rate = 44100) {
  const n = Math.round(seconds * rate);
  const out = new Float32Array(n);
  for (let i = 0; i < n; ++i) out[i] = 0.5 * Math.sin((2 * Math.PI * frequency * i) / rate);
  return out;
}

// Strongest frequency of a block (Hann window, radix-2 FFT, parabolic refinement).
export function peakFrequency(samples, rate = 44100, size = 32768) {
  const re = new Float64Array(size);
  const im = new Float64Array(size);
  const start = Math.max(0, Math.floor((samples.length - size) / 2));
  for (let i = 0; i < size && start + i < samples.length; ++i) {
    re[i] = samples[start + i] * (0.5 - 0.5 * Math.cos((2 * Math.PI * i) / size));
  }
  for (let i = 1, j = 0; i < size; ++i) {
    let bit = size >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) { [re[i], re[j]] = [re[j], re[i]]; [im[i], im[j]] = [im[j], im[i]]; }
  }
  for (let len = 2; len <= size; len <<= 1) {
    const angle = (-2 * Math.PI) / len;
    for (let i = 0; i < size; i += len) {
      for (let k = 0; k < len / 2; ++k) {
        const wr = Math.cos(angle * k), wi = Math.sin(angle * k);
        const a = i + k, b = i + k + len / 2;
        const tr = re[b] * wr - im[b] * wi, ti = re[b] * wi + im[b] * wr;
        re[b] = re[a] - tr; im[b] = im[a] - ti; re[a] += tr; im[a] += ti;
      }
    }
  }
  let best = 1;
  const mag = (k) => Math.hypot(re[k], im[k]);
  for (let k = 1; k < size / 2 - 1; ++k) if (mag(k) > mag(best)) best = k;
  const [l, c, r] = [mag(best - 1), mag(best), mag(best + 1)];
  const shift = (0.5 * (l - r)) / (l - 2 * c + r || 1);
  return ((best + shift) * rate) / size;
}

// A one-entry map holding the ratios over the whole track.
export function constantMap(seconds, stretch, pitch, repitchFlags = 0) {
  return [{ time: 0, duration: seconds, outputTime: 0, outputDuration: seconds * stretch, repitchFlags,
            stretchRatio: stretch, pitchRatio: pitch }];
}

// Feeds `source` beat by beat through instance `id`; resolves with the
// replies once the closing reply of the last beat has arrived.
export function runTrack({ id, engine, source, beatFrames, stretch = 1, pitch = 1, rate = 44100, mode }) {
  return new Promise((resolve, reject) => {
    const replies = [];
    const beats = Math.ceil(source.length / beatFrames);
    runTrack.listeners.set(id, (reply) => {
      replies.push(reply);
      if (reply.lastBlock && reply.length === 0 && reply.beatNr === beats - 1) {
        runTrack.listeners.delete(id);
        resolve(replies);
      }
    });
    (async () => {
      await addon.initialize(null, id, engine, runTrack.dispatch);
      const message = { type: 'initialize', sampleRate: rate, workSequence: 0,
                        stretchMap: constantMap(source.length / rate, stretch, pitch) };
      if (mode) message.elastiqueMode = mode;
      await addon.initializeMessage(id, message);
      let outputOffset = 0;
      for (let beat = 0; beat < beats; ++beat) {
        const left = source.slice(beat * beatFrames, (beat + 1) * beatFrames);
        await addon.processRequest(id, {
          type: 'audio-stretch-request', sampleRate: rate, workId: 7, workSequence: beat, beatNr: beat,
          isFirstBeat: beat === 0, isLastBeat: beat === beats - 1, outputOffset, length: left.length,
          left, right: left.slice(),
        });
        outputOffset += Math.round(left.length * stretch);
      }
    })().catch(reject);
  });
}
runTrack.listeners = new Map();
runTrack.dispatch = (reply) => runTrack.listeners.get(reply.instanceId)?.(reply);

// The delivered samples placed at their output offsets, start delay dropped.
export function rebuild(replies) {
  const audio = replies.filter((r) => r.type === 'audio-stretch-reply' && r.length > 0);
  const delay = audio.length ? audio[0].startDelay : 0;
  const end = Math.max(0, ...audio.map((r) => r.outputOffset + r.length));
  const out = new Float32Array(Math.max(0, end));
  let written = 0;
  for (const r of audio) {
    for (let i = 0; i < r.length; ++i) {
      const at = r.outputOffset + i;
      if (at >= 0 && at < out.length) { out[at] = r.left[i]; written = Math.max(written, at + 1); }
    }
  }
  return { samples: out.subarray(0, written), delay };
}

// Frames from the first delivered frame past the start delay to the last
// audible one: the stretched length of a track that ends in silence.
export function audibleLength({ samples, delay }) {
  let last = samples.length - 1;
  while (last > 0 && Math.abs(samples[last]) < 0.01) --last;
  return last + 1 - delay;
}

export function writeWav(file, samples, rate = 44100) {
  const data = Buffer.alloc(samples.length * 4);
  for (let i = 0; i < samples.length; ++i) {
    const v = Math.max(-32768, Math.min(32767, Math.round(samples[i] * 32767)));
    data.writeInt16LE(v, 4 * i);
    data.writeInt16LE(v, 4 * i + 2);
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0); header.writeUInt32LE(36 + data.length, 4); header.write('WAVE', 8);
  header.write('fmt ', 12); header.writeUInt32LE(16, 16); header.writeUInt16LE(1, 20); header.writeUInt16LE(2, 22);
  header.writeUInt32LE(rate, 24); header.writeUInt32LE(rate * 4, 28); header.writeUInt16LE(4, 32);
  header.writeUInt16LE(16, 34); header.write('data', 36); header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}
