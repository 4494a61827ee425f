// The addon's life seen from JavaScript: argument errors, order of replies,
// terminate draining, dispose dropping replies, and the process exiting.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { runNodeChild, addonDir, scratchFolder } from '../../../testing/node/harness.mjs';
import { addon, sine } from './stretch.mjs';

const work = scratchFolder('lentamo');
before(() => { process.chdir(work); addon.setSleepDurations(0, 0); });

const beat = sine(440, 0.5);
const request = (overrides) => ({
  type: 'audio-stretch-request', sampleRate: 44100, workId: 1, workSequence: 0, beatNr: 0, isFirstBeat: false,
  isLastBeat: false, outputOffset: 0, length: beat.length, left: beat, right: beat, ...overrides,
});

test('argument errors throw at once', () => {
  const cases = [
    [() => addon.initialize(1, 2, 'kit'), /Wrong number of arguments, expected 4/],
    [() => addon.processRequest(1), /Wrong number of arguments, expected 2/],
    [() => addon.initializeMessage(1), /Wrong number of arguments, expected 2/],
    [() => addon.terminate(), /Wrong number of arguments, expected 1/],
    [() => addon.setSleepDurations(1), /Two number arguments expected/],
    [() => addon.initializeLog('x', 1, 2, true), /String, number, number, boolean, boolean arguments expected/],
    [() => addon.initialize(null, 1, 'kit', 'not a function'), /callback must be a function/],
    [() => addon.processRequest(1, request({ left: new Int16Array(10) })), /left must be a Float32Array/],
    [() => addon.processRequest(1, request({ sampleRate: 'fast' })), /number was expected/],
  ];
  for (const [call, message] of cases) assert.throws(call, (e) => e instanceof TypeError && message.test(e.message));
});

test('calls before initialize', async () => {
  await assert.rejects(addon.terminate(1), (e) => e === 'workerPool is null.');
  assert.equal(await addon.processRequest(3, request({})), true);
  assert.equal(await addon.dispose(), true);
  assert.equal(addon.initializeLog(path.join(work, 'addon.log'), 1, 100, false, true), true);
});

for (const engine of ['rubberband', 'kit']) {
  test(`${engine}: replies keep request order, terminate drains the queue`, async () => {
    const seen = [];
    await addon.initialize(null, 5, engine, (reply) => seen.push(reply));
    await addon.initializeMessage(5, { type: 'initialize', sampleRate: 44100, workSequence: 100 });
    for (let i = 0; i < 8; ++i) {
      await addon.processRequest(5, request({ workSequence: i, beatNr: i, isFirstBeat: i === 0, isLastBeat: i === 7,
                                              outputOffset: i * beat.length }));
    }
    assert.equal(await addon.terminate(5), undefined);
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.equal(seen[0].type, 'initialized');
    assert.equal(seen[0].workSequence, 100);
    assert.equal(seen[0].length, 0);
    const closing = seen.filter((r) => r.lastBlock && r.length === 0).map((r) => r.workSequence);
    assert.deepEqual(closing, [0, 1, 2, 3, 4, 5, 6, 7]);
    const order = seen.slice(1).map((r) => r.workSequence);
    assert.deepEqual(order, [...order].sort((a, b) => a - b));
    for (const r of seen) {
      assert.equal(r.left.length, r.length);
      assert.ok(r.left instanceof Float32Array && r.right instanceof Float32Array);
    }
    // Terminated: later requests are dropped without a reply.
    const before = seen.length;
    await addon.processRequest(5, request({}));
    await new Promise((resolve) => setTimeout(resolve, 100));
    assert.equal(seen.length, before);
    await addon.dispose();
  });
}

test('dispose drops the replies of queued requests and the process then exits', () => {
  const script = `
    import { createRequire } from 'node:module';
    const require = createRequire(import.meta.url);
    process.chdir(${JSON.stringify(work)});
    const addon = require(${JSON.stringify(path.join(addonDir, 'lentamo.node'))});
    addon.setSleepDurations(0, 0);
    let replies = 0;
    await addon.initialize(null, 1, 'rubberband', () => { replies += 1; });
    const beat = new Float32Array(22050).map((_, i) => Math.sin(i / 10) * 0.5);
    for (let i = 0; i < 20; ++i) {
      await addon.processRequest(1, { type: 'audio-stretch-request', sampleRate: 44100, workId: 1, workSequence: i,
        beatNr: i, isFirstBeat: i === 0, isLastBeat: false, outputOffset: 0, length: beat.length, left: beat, right: beat });
    }
    await addon.dispose();
    const after = replies;
    setTimeout(() => { console.log(JSON.stringify({ after, later: replies })); }, 300);
  `;
  const child = runNodeChild(script);
  assert.equal(child.status, 0, child.stderr);
  const line = child.stdout.split('\n').find((l) => l.startsWith('{'));
  const { after, later } = JSON.parse(line);
  assert.equal(after, later);
  assert.equal(later, 0);
});

test('a second initialize keeps the first callback', async () => {
  let first = 0, second = 0;
  await addon.initialize(null, 1, 'kit', () => { first += 1; });
  await addon.initialize(null, 2, 'kit', () => { second += 1; });
  await addon.initializeMessage(2, { type: 'initialize', sampleRate: 44100, workSequence: 0 });
  await addon.terminate(2);
  await new Promise((resolve) => setTimeout(resolve, 100));
  assert.equal(first, 1);
  assert.equal(second, 0);
  await addon.dispose();
});

test('a request the engines could not stretch is refused with its reason, queues nothing and writes nothing', () => {
  const script = `
    import { createRequire } from 'node:module';
    const require = createRequire(import.meta.url);
    process.chdir(${JSON.stringify(work)});
    const addon = require(${JSON.stringify(path.join(addonDir, 'lentamo.node'))});
    addon.setSleepDurations(0, 0);
    const replies = [];
    await addon.initialize(null, 1, 'kit', (r) => replies.push(r));
    const base = { type: 'audio-stretch-request', sampleRate: 44100, workId: 1, workSequence: 4, beatNr: 0,
      isFirstBeat: true, isLastBeat: false, outputOffset: 0, length: 100 };
    const cases = [
      { left: new Float32Array(100) },
      { right: new Float32Array(100) },
      { left: new Float32Array(100), right: [0, 0] },
      { left: new Float32Array(100), right: new Float32Array(99) },
      { left: new Float32Array(100), right: new Float32Array(100), length: -1 },
      { left: new Float32Array(100), right: new Float32Array(100), length: 101 },
      { left: new Float32Array(100), right: new Float32Array(100), length: 0.5 },
    ];
    const reasons = [];
    for (const fields of cases) {
      reasons.push(await addon.processRequest(1, { ...base, ...fields }).then((r) => 'resolved ' + r, (e) => e));
    }
    // An offset the engines' frame count could not reach its end from.
    for (const outputOffset of [-441000, 2 ** 31 - 30000, NaN, 0.5]) {
      try {
        addon.processRequest(1, { ...base, outputOffset, left: new Float32Array(100), right: new Float32Array(100) });
        reasons.push('not thrown');
      } catch (error) {
        reasons.push(error.name + ': ' + error.message);
      }
    }
    await addon.terminate(1);
    setTimeout(async () => {
      process.stdout.write('\\n' + JSON.stringify({ reasons, replies: replies.length }) + '\\n');
      await addon.dispose();
    }, 100);
  `;
  const child = runNodeChild(script);
  assert.equal(child.status, 0, child.stderr);
  // Only the child's own report names the reason; the addon wrote nothing.
  assert.doesNotMatch(child.stdout.split('\n').filter((l) => !l.startsWith('{')).join('\n'), /left or right object/);
  const { reasons, replies } = JSON.parse(child.stdout.split('\n').find((l) => l.startsWith('{')));
  const noChannels = 'Error: left or right object is not a TypedArray';
  assert.deepEqual(reasons, [noChannels, noChannels, noChannels,
    'left and right must be of equal length (got 100 and 99)',
    'length must be a whole number from 0 to 100 (got -1), the length of the channels',
    'length must be a whole number from 0 to 100 (got 101), the length of the channels',
    'length must be a whole number from 0 to 100 (got 0.5), the length of the channels',
    ...['-441000', String(2 ** 31 - 30000), 'NaN', '0.5'].map((got) =>
      `RangeError: outputOffset must be a whole number from 0 to 1879048191 (got ${got})`)]);
  assert.equal(replies, 0);
});

test('terminate with beats queued settles once they are worked off, and the JavaScript thread runs meanwhile', async () => {
  const replies = [];
  await addon.initialize(null, 8, 'rubberband', (reply) => replies.push(reply));
  for (let i = 0; i < 40; ++i) {
    await addon.processRequest(8, request({ workSequence: i, beatNr: i, isFirstBeat: i === 0 }));
  }
  let ticks = 0;
  const timer = setInterval(() => { ticks += 1; }, 1);
  const settled = await addon.terminate(8);
  clearInterval(timer);
  assert.equal(settled, undefined);
  // Timer callbacks ran while the queue was worked off: the wait was not on
  // this thread.
  assert.ok(ticks > 0, 'no timer tick during terminate');
  // Every queued beat was processed before the worker stopped: each one's
  // closing reply comes, and nothing after them.
  const closing = () => replies.filter((r) => r.lastBlock && r.length === 0).length;
  for (let n = 0; closing() < 40 && n < 1000; ++n) await new Promise((resolve) => setTimeout(resolve, 10));
  assert.deepEqual(replies.filter((r) => r.lastBlock && r.length === 0).map((r) => r.beatNr),
                   Array.from({ length: 40 }, (_, i) => i));
  await addon.processRequest(8, request({}));
  await new Promise((resolve) => setTimeout(resolve, 100));
  assert.equal(closing(), 40);
  await addon.dispose();
});
