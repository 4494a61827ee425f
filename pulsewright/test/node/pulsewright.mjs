// Shared by the Pulsewright Node tests: the generated models, synthetic
// click tracks and a log file per test.
import { readFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { loadAddon, scratchFolder } from '../../../testing/node/harness.mjs';

export const pulsewright = loadAddon('pulsewright');
export const modelsDir = process.env.MIXLOOM_TEST_MODELS ?? path.resolve('models');
export const model = (name) => path.join(modelsDir, name);
export const SAMPLE_RATE = 44100;

// Clicks of a decaying 1 kHz tone every 60 / bpm seconds from `offset`, every
// fourth (from the first) at full level and the others at 0.4.
export function clickTrack(seconds, { bpm = 120, offset = 0 } = {}) {
  const samples = new Float32Array(Math.round(seconds * SAMPLE_RATE));
  const clicks = [];
  for (let beat = 0; ; beat++) {
    const time = offset + (beat * 60) / bpm;
    const start = Math.round(time * SAMPLE_RATE);
    if (start >= samples.length) break;
    clicks.push(time);
    const level = beat % 4 === 0 ? 1.0 : 0.4;
    for (let k = 0; k < 300 && start + k < samples.length; k++) {
      samples[start + k] = level * Math.sin((2 * Math.PI * 1000 * k) / SAMPLE_RATE) * Math.exp(-k / 60);
    }
  }
  return { samples, clicks };
}

// Points the addon's file log at a fresh file and switches it on.
export function freshLog() {
  const file = path.join(scratchFolder('pulsewright'), 'log.txt');
  pulsewright.setLogLocation(file);
  pulsewright.enableFileLogging(true);
  return {
    file,
    lines() {
      // The logger writes on its own thread; naming the same location again
      // waits for the lines queued so far (and reopens the same file).
      pulsewright.setLogLocation(file);
      return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
    },
    // A file line holds its pieces each followed by one blank.
    has(...pieces) {
      const text = pieces.join(' ') + ' ';
      return this.lines().some((line) => line.slice(line.indexOf('] ') + 2) === text);
    },
    stop: () => pulsewright.enableFileLogging(false),
  };
}
