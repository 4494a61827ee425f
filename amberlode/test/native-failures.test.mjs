// A native allocation that fails (here under a capped address space, as on a
// machine that does not overcommit) fails the call with a JavaScript error;
// the process goes on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { runUnderMemoryCap } from '../../testing/node/harness.mjs';

const MB = 1024 * 1024;
const load = "const amberlode = loadAddon('amberlode');";

const cases = [
  // The Node buffer is copied on the JavaScript thread.
  { name: 'readTags with an 800 MB Buffer', setup: `${load} const big = Buffer.alloc(${800 * MB}, 1);`,
    call: 'amberlode.readTags(big)' },
  // The ArrayBuffer is copied on the worker.
  { name: 'decodeAudioData with a 600 MB ArrayBuffer',
    setup: `${load} const big = new ArrayBuffer(${600 * MB}); new Uint8Array(big).fill(1);`,
    call: 'amberlode.decodeAudioData(big)' },
];

// Room for V8's own growth after the cap (a heap that cannot grow aborts the
// process), still well short of either copy.
const headroomBytes = 448 * MB;

for (const c of cases) {
  test(`${c.name} under a memory cap fails the call, and the process lives`, () => {
    const child = runUnderMemoryCap({ ...c, headroomBytes });
    assert.equal(child.signal, null, child.stderr);
    assert.equal(child.status, 0, child.stderr);
    assert.deepEqual(child.outcome, { kind: 'error', message: 'std::bad_alloc' });
  });
}
