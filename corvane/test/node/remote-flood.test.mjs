// A remote lane whose plug-in host floods it with parameter changes (the
// independent Python peer as a hostile host): no handleEvents call hands the
// JavaScript function more than a bounded share, every parameter arrives
// with its latest value, and the flood ends in time.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { loadCorvane } from './corvane.mjs';

const peerPath = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../testing/pluginhost/protocol_peer.py');

async function startPeer(...args) {
  const peer = spawn('/usr/bin/python3', [peerPath, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  let text = '';
  while (!/port \d+\n/.test(text)) {
    const [chunk] = await once(peer.stdout, 'data');
    text += chunk;
  }
  return { peer, port: Number(/port (\d+)/.exec(text)[1]) };
}

test('a flood of parameter changes reaches the function a bounded share per handleEvents call, latest values last', async () => {
  // 60,000 changes of three parameters, 7,500 of as many others, then "end".
  const { peer, port } = await startPeer('--hostile', 'flood', '60000');
  try {
    const corvane = loadCorvane();
    corvane.setRemotePluginHostPort(port);
    const object = new corvane.Corvane();
    const latest = new Map();
    let delivered = 0;
    object.supplyParameterChangedCallback((change) => {
      latest.set(change.parameterId, change.value);
      delivered += 1;
    });
    // The lane's first block makes it, and its group connects to the peer.
    const left = new Float32Array(2048);
    object.processAudio(0, left, new Float32Array(2048), { bpm: 120, timeInSamples: 0, beatPosition: 0, trackLoudness: 0, trackUuid: 0 });
    let most = 0;
    const end = Date.now() + 60000;
    while (!latest.has('end') && Date.now() < end) {
      const before = delivered;
      corvane.handleEvents();
      most = Math.max(most, delivered - before);
      await new Promise((resolve) => setImmediate(resolve));
    }
    assert.ok(latest.has('end'), `the flood never ended: ${delivered} changes delivered`);
    // The group hands over at most 256 changes a turn; the binding delivers
    // them from the framework's queue in that turn or the next, so one call
    // carries at most two turns' shares.
    assert.ok(most <= 512, `one handleEvents call delivered ${most} changes`);
    assert.ok(most > 0);
    assert.equal(latest.get('drive'), 0.5);
    assert.equal(latest.get('mix'), 0.25);
    assert.equal(latest.get('tone'), 0.125);
    assert.equal(latest.size, 3 + 7500 + 1);
    // How many repeats are folded depends on how fast the turns come (the
    // native tests check it with every change waiting); never more than sent.
    assert.ok(delivered <= 60000 + 7500 + 1, `${delivered} changes delivered`);
  } finally {
    peer.kill();
  }
});
