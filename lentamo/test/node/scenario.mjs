// Lentamo as the environment cases use it (testing/node/environments.mjs):
// each environment stretches its own instance (ids from its thread id) and
// receives its own replies.
import { threadId } from 'node:worker_threads';
import { loadAddon } from '../../../testing/node/harness.mjs';
import { rebuild, audibleLength } from './stretch.mjs';

const RATE = 44100;
const BEAT = RATE / 4;

// Replies by instance, for whichever callback the environment's first
// initialize handed over.
const listeners = new Map();
const dispatch = (reply) => listeners.get(reply.instanceId)?.(reply);

export function load() {
  const addon = loadAddon('lentamo');
  addon.setSleepDurations(0, 0);
  return addon;
}

function beat(index, frequency = 440) {
  const samples = new Float32Array(BEAT);
  for (let i = 0; i < BEAT; ++i) samples[i] = 0.5 * Math.sin((2 * Math.PI * frequency * (index * BEAT + i)) / RATE);
  return samples;
}

export function request(id, index, { first = index === 0, last = false } = {}) {
  const left = beat(index);
  return { type: 'audio-stretch-request', sampleRate: RATE, workId: 1, workSequence: index, beatNr: index,
           isFirstBeat: first, isLastBeat: last, outputOffset: 0, length: left.length, left, right: left.slice() };
}

// Sets up instance `id` (RubberBand, stretch `stretch`) and collects its
// replies; `closed(beatNr)` resolves at the closing reply of that beat.
export async function open(addon, id, stretch = 1.25) {
  const replies = [];
  const waiting = new Map();
  listeners.set(id, (reply) => {
    replies.push(reply);
    if (reply.lastBlock && reply.length === 0) waiting.get(reply.beatNr)?.();
  });
  await addon.initialize(null, id, 'rubberband', dispatch);
  await addon.initializeMessage(id, { type: 'initialize', sampleRate: RATE, workSequence: 0, stretchMap: [
    { time: 0, duration: 3600, outputTime: 0, outputDuration: 3600 * stretch, repitchFlags: 0, stretchRatio: stretch,
      pitchRatio: 1 }] });
  const closed = (beatNr) => new Promise((resolve) => waiting.set(beatNr, resolve));
  return { replies, closed };
}

// Four beats stretched by 1.25: the replies are well formed, carry sound,
// and rebuilt at their offsets last the stretched length.
export async function use(addon) {
  const id = 100 + threadId;
  const { replies, closed } = await open(addon, id);
  const done = closed(3);
  for (let i = 0; i < 4; ++i) {
    if ((await addon.processRequest(id, request(id, i, { last: i === 3 }))) !== true) throw new Error('not queued');
  }
  await done;
  let peak = 0;
  for (const reply of replies) {
    if (!(reply.left instanceof Float32Array) || !(reply.right instanceof Float32Array)) throw new Error('no channels');
    if (reply.left.length !== reply.length || reply.right.length !== reply.length) {
      throw new Error(`reply of length ${reply.length} has ${reply.left.length}/${reply.right.length} samples`);
    }
    if (reply.instanceId !== id) throw new Error(`reply for instance ${reply.instanceId} reached ${id}`);
    for (const x of reply.left) peak = Math.max(peak, Math.abs(x));
  }
  const frames = audibleLength(rebuild(replies));
  const expected = 4 * BEAT * 1.25;
  if (Math.abs(frames - expected) / expected > 0.05) throw new Error(`${frames} frames, expected about ${expected}`);
  if (peak < 0.2) throw new Error(`output peak ${peak}: no sound`);
  listeners.delete(id);
  if ((await addon.terminate(id)) !== undefined) throw new Error('terminate');
  if ((await addon.dispose()) !== true) throw new Error('dispose');
}

// Forty beats queued, then terminate, which settles once they are worked off.
export async function startPending(addon) {
  const id = 200 + threadId;
  await open(addon, id);
  for (let i = 0; i < 40; ++i) await addon.processRequest(id, request(id, i));
  return addon.terminate(id);
}
