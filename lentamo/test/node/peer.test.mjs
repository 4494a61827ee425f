// Timing and bad input, each engine beside the rubberband command line
// (Debian rubberband-cli, the library Lentamo links, Lentamo's options as
// flags) on the same generated click track and tone in one run: the output
// ends where the map ends, to the frame; the pitch is the map's within 5
// cents; every click is there and within 5 ms of where the map puts it. The
// ratios that used to crash or hang the engine and the bad inputs run in
// child processes with a time limit.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { addon, peakFrequency } from './stretch.mjs';
import {
  RATE, clickTrack, tone, segmentMap, mapEnd, mapOutputTime, runMap, assemble, placeByOffset, firstDifference, clickOnsets,
  worstClickError, commandLine,
} from './peer.mjs';

const work = mkdtempSync(path.join(os.tmpdir(), 'lentamo-peer-'));
before(() => { process.chdir(work); addon.setSleepDurations(0, 0); });
after(async () => { await addon.dispose(); });

const SECONDS = 8;
const TOLERANCE = 0.005;
const { samples: clicks, clicks: clickTimes } = clickTrack(SECONDS);
const tones = new Map();
const toneOf = (seconds) => { if (!tones.has(seconds)) tones.set(seconds, tone(440, seconds)); return tones.get(seconds); };
const semitones = (n) => 2 ** (n / 12);

// Each case makes its map for a track of `seconds`.
const cases = [
  ...[0.5, 0.75, 1, 1.25, 1.5, 2].map((stretch) => ({ name: `stretch ${stretch}`,
    map: (seconds) => segmentMap(seconds, [{ stretch }]) })),
  { name: 'pitch 1.05', map: (seconds) => segmentMap(seconds, [{ stretch: 1, pitch: 1.05 }]) },
  ...[3, -3].map((n) => ({ name: `pitch ${n > 0 ? '+' : ''}${n} semitones`,
    map: (seconds) => segmentMap(seconds, [{ stretch: 1, pitch: semitones(n) }]) })),
  { name: 'four segments 1.0/1.5/0.75/1.2',
    map: (seconds) => segmentMap(seconds / 4, [{ stretch: 1 }, { stretch: 1.5 }, { stretch: 0.75 }, { stretch: 1.2 }]) },
  // Pitch changes inside a track move the library's own delay; the tone runs
  // as long as the clicks so that its middle lies well inside one entry. The
  // command line runs each entry apart, so its figure excuses nothing here.
  ...[
    ['pitch 1 → +3 → 1 semitones', [{ stretch: 1 }, { stretch: 1, pitch: semitones(3) }, { stretch: 1 }]],
    ['pitch +3 → −3 → 1 semitones, the last at stretch 1.2',
      [{ stretch: 1, pitch: semitones(3) }, { stretch: 1, pitch: semitones(-3) }, { stretch: 1.2 }]],
    ['pitch 1 → −3 semitones', [{ stretch: 1 }, { stretch: 1, pitch: semitones(-3) }, { stretch: 1, pitch: semitones(-3) }]],
    ['stretch and pitch together 1/1.25 +3/0.8 −3/1',
      [{ stretch: 1 }, { stretch: 1.25, pitch: semitones(3) }, { stretch: 0.8, pitch: semitones(-3) }, { stretch: 1 }]],
  ].map(([name, ratios]) => ({ name, toneSeconds: SECONDS, strict: true, map: (seconds) => segmentMap(seconds / ratios.length, ratios) })),
];

// The pitch of the map's entry under the middle of the output, where the
// tone's pitch is measured.
function pitchAtMiddle(map) {
  const middle = mapEnd(map) / 2;
  let entry = map[0];
  for (const e of map) if (e.outputTime <= middle) entry = e;
  return entry.pitchRatio;
}

const engines = ['rubberband', 'kit'];

const listeners = new Map();
let nextId = 300;
// The track as a host gets it that drops each track's startDelay frames; a
// host that places every reply at its outputOffset must get the same frames
// at the same places (the first beat's outputOffset is 0).
async function lentamo(engine, source, map) {
  const id = nextId++;
  const replies = await runMap({ id, engine, source, map, listeners });
  await addon.terminate(id);
  const out = assemble(replies);
  const differs = firstDifference(placeByOffset(replies, 0), out);
  assert.equal(differs, -1, `${engine}: placed by outputOffset, the track differs from frame ${differs} on ` +
                            `(first reply at ${replies.find((r) => r.length > 0)?.outputOffset}, ` +
                            `startDelay ${replies.find((r) => r.length > 0)?.startDelay})`);
  return out;
}

const cents = (frequency, expected) => 1200 * Math.log2(frequency / expected);

for (const c of cases) {
  test(`${c.name}: length, pitch and clicks against the map, beside the command line`, async () => {
    const clickMap = c.map(SECONDS);
    const sound = toneOf(c.toneSeconds ?? 4);
    const toneMap = c.map(sound.length / RATE);
    const expectedPitch = 440 * pitchAtMiddle(toneMap);
    const reference = commandLine(work, clicks, clickMap, 'clicks');
    const referenceError = worstClickError(clickOnsets(reference), clickTimes, clickMap);
    const referenceCents = cents(peakFrequency(commandLine(work, sound, toneMap, 'tone')), expectedPitch);
    // The command line's own figures: the library is the same, so where it
    // misses the goal itself, the RubberBand engine is held to the library's
    // figure; the kit always to the goal.
    assert.equal(reference.length, Math.round(mapEnd(clickMap) * RATE), 'command line length');
    assert.ok(Number.isFinite(referenceError), 'command line lost a click');
    for (const engine of engines) {
      const allowed = engine === 'rubberband' && !c.strict ? Math.max(TOLERANCE, referenceError + 0.0005) : TOLERANCE;
      const out = await lentamo(engine, clicks, clickMap);
      assert.equal(out.length, Math.round(mapEnd(clickMap) * RATE), `${engine}: output length against the map's`);
      const onsets = clickOnsets(out);
      assert.equal(onsets.length, clickTimes.length, `${engine}: clicks found`);
      const error = worstClickError(onsets, clickTimes, clickMap);
      console.log(`${c.name}: ${engine} clicks within ${(error * 1000).toFixed(1)} ms of the map, ` +
                  `command line ${(referenceError * 1000).toFixed(1)} ms`);
      assert.ok(error <= allowed, `${engine}: a click ${(error * 1000).toFixed(1)} ms off the map ` +
                                  `(allowed ${(allowed * 1000).toFixed(1)} ms)`);
      const pitch = cents(peakFrequency(await lentamo(engine, sound, toneMap)), expectedPitch);
      assert.ok(Math.abs(pitch) <= 5, `${engine}: pitch ${pitch.toFixed(2)} cents off, command line ${referenceCents.toFixed(2)}`);
    }
  });
}

// A child process that stretches one second of tone in four beats along
// `map` (text of a JavaScript expression), with `message` and `request`
// (texts of objects) laid over the message and every request, and a NaN at
// `nanAt` of the second beat when given; prints what came back and ends.
// With `replies` it waits for the four closing replies. Killed after 60 s,
// so a hang shows as a failure.
function childRun(engine, { map, message = '{}', request = '{}', nanAt, replies = true }) {
  const script = `
    const { addon, sine } = await import(${JSON.stringify(new URL('./stretch.mjs', import.meta.url).href)});
    addon.setSleepDurations(0, 0);
    const summary = { closing: 0, frames: 0, nonFinite: 0, refusals: [] };
    let done;
    const finished = new Promise((resolve) => { done = resolve; });
    await addon.initialize(null, 1, ${JSON.stringify(engine)}, (reply) => {
      for (const x of reply.left) if (!Number.isFinite(x)) ++summary.nonFinite;
      summary.frames += reply.length;
      if (reply.lastBlock && reply.length === 0 && ++summary.closing === 4) done();
    });
    const refused = (error) => { summary.refusals.push(String(error)); };
    await addon.initializeMessage(1, { type: 'initialize', sampleRate: 44100, workSequence: 0, stretchMap: ${map},
                                       ...${message} }).catch(refused);
    const source = sine(440, 1);
    for (let beat = 0; beat < 4; ++beat) {
      const left = source.slice(beat * 11025, (beat + 1) * 11025);
      if (beat === 1 && ${nanAt ?? -1} >= 0) left[${nanAt ?? -1}] = NaN;
      await addon.processRequest(1, { type: 'audio-stretch-request', sampleRate: 44100, workId: 1, workSequence: beat,
        beatNr: beat, isFirstBeat: beat === 0, isLastBeat: beat === 3, outputOffset: 0, length: left.length, left,
        right: left.slice(), ...${request} }).catch(refused);
    }
    if (${replies}) await finished;
    await addon.terminate(1);
    await addon.dispose();
    console.log(JSON.stringify(summary));`;
  const result = spawnSync(process.execPath, ['--input-type=module', '-e', script],
                           { env: process.env, timeout: 60000, killSignal: 'SIGKILL' });
  const last = result.stdout.toString().trim().split('\n').at(-1);
  return { status: result.status, signal: result.signal, stderr: result.stderr.toString(),
           summary: result.status === 0 ? JSON.parse(last) : undefined };
}

const entry = (stretchRatio, pitchRatio) =>
  `[{ time: 0, duration: 1, outputTime: 0, outputDuration: 1, repitchFlags: 0, stretchRatio: ${stretchRatio}, pitchRatio: ${pitchRatio} }]`;
const wild = [
  ['stretch 1e4', entry('1e4', 1)], ['pitch 5000', entry(1, 5000)], ['pitch 1e6', entry(1, '1e6')],
  ['pitch 5e4', entry(1, '5e4')], ['stretch NaN', entry('NaN', 1)], ['pitch Infinity', entry(1, 'Infinity')],
  ['stretch -Infinity', entry('-Infinity', 1)], ['stretch 0', entry(0, 1)], ['pitch -2', entry(1, -2)],
  ['output times not numbers', '[{ time: 0, duration: 1, outputTime: NaN, outputDuration: Infinity, repitchFlags: 0, ' +
                               'stretchRatio: 1, pitchRatio: 1 }]'],
  ['output a thousand times the input', '[{ time: 0, duration: 1, outputTime: 0, outputDuration: 1000, ' +
                                        'repitchFlags: 0, stretchRatio: 1000, pitchRatio: 1 }]'],
];

for (const engine of ['rubberband', 'kit']) {
  test(`${engine}: wild ratios are bounded: every beat replies, the output stays finite and within the range`, () => {
    for (const [name, map] of wild) {
      const { status, signal, stderr, summary } = childRun(engine, { map });
      assert.equal(signal, null, `${name}: child ended by ${signal}; ${stderr}`);
      assert.equal(status, 0, `${name}: ${stderr}`);
      assert.equal(summary.closing, 4, `${name}: closing replies`);
      assert.equal(summary.nonFinite, 0, `${name}: non-finite output samples`);
      // One second of input: at most 4 s of output, at least a quarter second.
      assert.ok(summary.frames <= 4 * 44100 + 16384 && summary.frames >= 0.25 * 44100 - 16384,
                `${name}: ${summary.frames} frames`);
    }
  });

  test(`${engine}: bad sample rates are refused with a clear error, a NaN sample comes out as silence`, () => {
    for (const rate of [0, -44100, 1e7]) {
      const message = childRun(engine, { map: entry(1, 1), message: `{ sampleRate: ${rate} }` });
      assert.equal(message.status, 0, `${rate}: ${message.stderr}`);
      assert.deepEqual(message.summary.refusals, ['sampleRate must lie between 1 and 768000 frames per second']);
      // The refused message changed nothing: the instance stretches at its default rate.
      assert.equal(message.summary.closing, 4);
      const request = childRun(engine, { map: entry(1, 1), request: `{ sampleRate: ${rate} }`, replies: false });
      assert.equal(request.status, 0, `${rate}: ${request.stderr}`);
      assert.equal(request.summary.refusals.length, 4);
      assert.match(request.summary.refusals[0], /sampleRate must lie between 1 and 768000/);
    }
    const nan = childRun(engine, { map: entry(1, 1), nanAt: 100 });
    assert.equal(nan.status, 0, nan.stderr);
    assert.equal(nan.summary.closing, 4);
    assert.equal(nan.summary.nonFinite, 0);
  });
}

// Music-like material: a plucked arpeggio (a note every quarter second), a
// bass note every half second, a kick on every beat, a snare between and a
// hat on every eighth; the clicks on top at 0.25 s into each half second.
function musicLike(seconds, { clicks = true } = {}) {
  const out = new Float32Array(Math.round(seconds * RATE));
  const notes = [220, 277.2, 329.6, 440, 329.6, 277.2];
  const add = (at, frames, f) => { for (let i = 0; i < frames && at + i < out.length; ++i) out[at + i] += f(i, i / RATE); };
  for (let t = 0, k = 0; t < seconds; t += 0.25, ++k) {
    const at = Math.round(t * RATE), f = notes[k % notes.length];
    add(at, RATE / 4, (i, s) => 0.12 * Math.exp(-s / 0.08) * (Math.sin(2 * Math.PI * f * s) + 0.4 * Math.sin(4 * Math.PI * f * s)));
    add(at + RATE / 8, RATE / 16, (i, s) => 0.015 * Math.exp(-s / 0.01) * Math.sin(2 * Math.PI * 7000 * s + 3 * Math.sin(2 * Math.PI * 5100 * s)));
    if (k % 2 === 0) {
      add(at, RATE / 2, (i, s) => 0.1 * Math.min(1, s / 0.01) * Math.exp(-s / 0.3) * Math.sin(2 * Math.PI * 55 * s));
      add(at, RATE / 5, (i, s) => 0.3 * Math.exp(-s / 0.05) * Math.sin(2 * Math.PI * (50 + 60 * Math.exp(-s / 0.02)) * s));
    } else {
      add(at, RATE / 10, (i, s) => Math.exp(-s / 0.03) * (0.15 * Math.sin(2 * Math.PI * 200 * s) + 0.05 * Math.sin(2 * Math.PI * 1500 * s)));
    }
  }
  if (clicks) out.forEach((x, i) => { out[i] = x + musicClicks.samples[i]; });
  return out;
}
const MUSIC_SECONDS = 8;
// The clicks stand out of the mix in the second difference, where its low
// notes and drums hardly reach.
const secondDifference = (x) => x.map((v, i) => (i < 2 ? 0 : v - 2 * x[i - 1] + x[i - 2]));
const musicClicks = clickTrack(MUSIC_SECONDS, { spacing: 0.5, first: 0.375 });

// Onsets (seconds) of any material: 5-ms frames of the first difference's
// energy (where attacks stand out over sustained low notes), an onset where
// a frame's exceeds three times the mean of the 50 ms before it and a floor,
// at most one per 50 ms. The same detector reads both outputs.
function onsets(samples) {
  const frame = Math.round(0.005 * RATE);
  const energy = [];
  for (let at = 1; at + frame <= samples.length; at += frame) {
    let e = 0;
    for (let i = at; i < at + frame; ++i) e += (samples[i] - samples[i - 1]) ** 2;
    energy.push(e);
  }
  const found = [];
  let last = -Infinity;
  for (let k = 10; k < energy.length; ++k) {
    let before = 0;
    for (let j = k - 10; j < k; ++j) before += energy[j];
    before /= 10;
    const t = (k * frame) / RATE;
    if (energy[k] > 3 * before + 1e-4 && t - last > 0.05) { found.push(t); last = t; }
  }
  return found;
}

// F-measure of `found` against `reference`, each reference onset matched at
// most once within `tolerance` seconds (50 ms, the usual onset tolerance).
function fMeasure(found, reference, tolerance = 0.05) {
  const used = new Set();
  let hits = 0;
  for (const t of found) {
    const k = reference.findIndex((r, i) => !used.has(i) && Math.abs(r - t) <= tolerance);
    if (k >= 0) { used.add(k); ++hits; }
  }
  return found.length + reference.length === 0 ? 1 : (2 * hits) / (found.length + reference.length);
}

test('kit: clicks over a quiet pad and over a mix stay, within 5 ms; its onsets on music-like material agree with the command line', async () => {
  const pad = tone(220, MUSIC_SECONDS).map((x, i) => 0.1 * x + 0.04 * Math.sin((2 * Math.PI * 331 * i) / RATE));
  const backgrounds = [
    ['silence', musicClicks.samples],
    ['a quiet pad', musicClicks.samples.map((x, i) => x + pad[i])],
    ['a mix', musicLike(MUSIC_SECONDS)],
  ];
  const music = musicLike(MUSIC_SECONDS, { clicks: false });
  const cases = [0.25, 0.5, 0.8, 1.25, 2, 4].map((stretch) => ({ stretch, pitch: 1 }))
    .concat([3, -3].map((n) => ({ stretch: 1, pitch: semitones(n) })));
  const failures = [];
  for (const { stretch, pitch } of cases) {
    const map = segmentMap(MUSIC_SECONDS, [{ stretch, pitch }]);
    const name = `stretch ${stretch}, pitch ${pitch.toFixed(3)}`;
    for (const [background, source] of backgrounds) {
      const out = await lentamo('kit', source, map);
      const found = clickOnsets(secondDifference(out));
      const error = worstClickError(found, musicClicks.clicks, map);
      const reference = commandLine(work, source, map, 'music-clicks');
      const referenceError = worstClickError(clickOnsets(secondDifference(reference)), musicClicks.clicks, map);
      console.log(`${name} over ${background}: kit ${found.length}/${musicClicks.clicks.length} clicks, within ` +
                  `${(error * 1000).toFixed(1)} ms; command line within ${(referenceError * 1000).toFixed(1)} ms`);
      if (!(error <= TOLERANCE)) failures.push(`${name} over ${background}: ${found.length} clicks, ${(error * 1000).toFixed(1)} ms`);
    }
    // Against the command line, and against the input's own onsets where the
    // map puts them: the kit is held to the map's always, to the command
    // line's where that keeps to the map itself.
    const kitOnsets = onsets(await lentamo('kit', music, map));
    const referenceOnsets = onsets(commandLine(work, music, map, 'music'));
    const mapped = onsets(music).map((t) => mapOutputTime(map, t));
    const f = fMeasure(kitOnsets, referenceOnsets);
    const fMap = fMeasure(kitOnsets, mapped);
    const referenceMap = fMeasure(referenceOnsets, mapped);
    console.log(`${name}, music-like: kit onset F ${f.toFixed(3)} against the command line, ${fMap.toFixed(3)} against ` +
                `the map; command line ${referenceMap.toFixed(3)} against the map (onsets: kit ${kitOnsets.length}, ` +
                `command line ${referenceOnsets.length}, input ${mapped.length})`);
    if (!(fMap >= 0.95)) failures.push(`${name}, music-like: F ${fMap.toFixed(3)} against the map`);
    if (referenceMap >= 0.95 && !(f >= 0.95)) failures.push(`${name}, music-like: F ${f.toFixed(3)} against the command line`);
  }
  assert.deepEqual(failures, []);
});
