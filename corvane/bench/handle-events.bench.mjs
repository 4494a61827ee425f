// What one handleEvents turn costs the JavaScript thread: idle (nothing
// posted), and with one message posted from another thread before each turn.
// Beside it, the same thread blocked for 1 ms by Atomics.wait, the shortest
// timed wait the host could do itself.
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(import.meta.url);
const addonDir = process.env.MIXLOOM_ADDON_DIR ?? path.resolve('build/Release');
const testingPath = path.resolve(addonDir, '..', 'corvane-testing', 'corvane_testing.node');
const turns = 2000;

function measure(label, turn) {
  const times = new Float64Array(turns);
  const cpuBefore = process.cpuUsage();
  for (let i = 0; i < turns; i += 1) {
    const start = process.hrtime.bigint();
    turn();
    times[i] = Number(process.hrtime.bigint() - start) / 1e6;
  }
  const cpu = process.cpuUsage(cpuBefore);
  const sorted = Array.from(times).sort((a, b) => a - b);
  const mean = sorted.reduce((sum, t) => sum + t, 0) / turns;
  const at = (q) => sorted[Math.min(turns - 1, Math.floor(q * turns))];
  console.log(`${label.padEnd(34)} mean ${mean.toFixed(3)} ms  p50 ${at(0.5).toFixed(3)}  p99 ${at(0.99).toFixed(3)}` +
    `  max ${sorted[turns - 1].toFixed(3)}  CPU ${((cpu.user + cpu.system) / 1000 / turns).toFixed(4)} ms/turn`);
}

const corvane = require(path.join(addonDir, 'corvane.node'));
measure('handleEvents, idle', () => corvane.handleEvents());
const cell = new Int32Array(new SharedArrayBuffer(4));
measure('peer: Atomics.wait 1 ms', () => Atomics.wait(cell, 0, 0, 1));

if (existsSync(testingPath)) {
  // A second copy of the module with its own framework state; the product's
  // copy above is left idle.
  const withTesting = require(testingPath);
  measure('post from a new thread + handleEvents', () => {
    withTesting.testing.postFromThread(1);
    withTesting.handleEvents();
  });
  console.log(`posted messages delivered: ${withTesting.testing.deliveries().count} of ${turns}`);
}
