// The mixing step of the demo: two tracks decoded by Amberlode play through
// two Corvane lanes, each with the built-in effects and the gain test
// plug-in hosted out of process by Velarium; the gain plug-ins cross-fade
// the tracks, and the summed mix is written to a WAV by Amberlode.
//   import { renderMix } from './mix-demo.mjs'; await renderMix(root, firstTrack);
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { requireAddon } from './addons.mjs';
import { startVelarium } from '../testing/node/velarium.mjs';

const BLOCK = 2048;
const RATE = 44100;
const BPM = 124;

// A second track in the first one's tempo: chords, a clap on two and four.
function secondTrack(root) {
  const file = path.join(root, 'build', 'demo', 'demo-track-2.flac');
  if (existsSync(file)) return file;
  const beat = 60 / BPM;
  const chord = [220, 277.18, 329.63].map((f) => `sin(2*PI*${f}*t)`).join('+');
  const pad = `0.12*(${chord})*(0.6+0.4*sin(2*PI*t/(${beat}*4)))`;
  const clap = `0.3*(random(0)-0.5)*exp(-mod(t+${beat},${beat * 2})*40)`;
  const kick = `0.5*sin(2*PI*(45+80*exp(-mod(t,${beat})*25))*t)*exp(-mod(t,${beat})*8)`;
  const mono = `${pad}+${clap}+${kick}`;
  execFileSync('ffmpeg', [
    '-nostdin', '-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi',
    '-i', `aevalsrc='${mono}|${mono}':s=${RATE}:d=30`, '-c:a', 'flac', file,
  ]);
  return file;
}

async function decode(amberlode, file) {
  const decoded = await amberlode.decodeAudioData(file, RATE);
  const [left, right = left] = decoded.data.map((buffer) => new Float32Array(buffer));
  return { left, right };
}

export async function renderMix(root, firstTrack) {
  const amberlode = requireAddon('amberlode');
  const corvane = requireAddon('corvane');
  const work = path.join(root, 'build', 'demo', 'mix');
  rmSync(work, { recursive: true, force: true });
  mkdirSync(path.join(work, 'plugins'), { recursive: true });

  // A catalogue of the gain test plug-in alone, away from the user's own.
  cpSync(path.join(root, 'build', 'testing', 'plugins', 'bundles', 'VST3', 'Mixloom Test Gain.vst3'),
    path.join(work, 'plugins', 'Mixloom Test Gain.vst3'), { recursive: true });
  process.env.CORVANE_VST3_SYSTEM_DIRS = '';
  corvane.setPluginScannerDirectory(path.join(work, 'catalogue'));
  corvane.startPluginScan(true, () => {}, [path.join(work, 'plugins')]);

  const tracks = [await decode(amberlode, firstTrack), await decode(amberlode, secondTrack(root))];
  const velarium = await startVelarium(path.join(root, 'build', 'velarium', 'velarium'));
  try {
    corvane.setRemotePluginHostPort(velarium.port);
    const engine = new corvane.Corvane();
    const plugins = [];
    for (const lane of [0, 1]) {
      const loaded = engine.loadPlugin(lane, 'Mixloom Test Gain', 'VST3');
      if (loaded.errorMessage) throw new Error(`lane ${lane}: ${loaded.errorMessage}`);
      // A plug-in starts switched off; the host switches it on.
      engine.enablePluginProcessing(lane, loaded.pluginId, true);
      const gain = loaded.parameterLayout.find((parameter) => parameter.name === 'Gain');
      plugins.push({ id: loaded.pluginId, gain: gain.parameterId });
    }
    // The first lane dry, the second through the reverb and driven 6 dB into
    // its limiter; both limited.
    engine.setParameters(0, [
      { parameterId: 'production_effects_limiter_enabled', value: true },
    ]);
    engine.setParameters(1, [
      { parameterId: 'effect_block_enabled', value: true },
      { parameterId: 'effect_block_effect_type', value: 0 },
      { parameterId: 'effect_block_dry_wet', value: 0.3 },
      { parameterId: 'production_effects_limiter_enabled', value: true },
      { parameterId: 'production_effects_limiter_gain', value: 6 },
    ]);
    const { mixerLatency } = engine.initializeProcessAudio(-1);

    // The second track starts 8 bars in; the cross-fade takes the next 8.
    const barSamples = Math.round((RATE * 60 * 4) / BPM);
    const secondStart = 8 * barSamples;
    const fadeLength = 8 * barSamples;
    const total = secondStart + tracks[1].left.length;
    const blocks = Math.ceil(total / BLOCK);
    const out = { left: new Float32Array(blocks * BLOCK), right: new Float32Array(blocks * BLOCK) };
    const left = new Float32Array(BLOCK);
    const right = new Float32Array(BLOCK);
    const started = process.hrtime.bigint();
    let reduction = 0;
    for (let block = 0; block < blocks; block++) {
      const at = block * BLOCK;
      const fade = Math.min(1, Math.max(0, (at - secondStart) / fadeLength));
      for (const lane of [0, 1]) {
        const track = tracks[lane];
        const offset = at - (lane === 0 ? 0 : secondStart);
        left.fill(0);
        right.fill(0);
        if (offset + BLOCK > 0 && offset < track.left.length) {
          const from = Math.max(0, offset);
          const to = Math.min(track.left.length, offset + BLOCK);
          left.set(track.left.subarray(from, to), from - offset);
          right.set(track.right.subarray(from, to), from - offset);
        }
        // Gain 0..2 is the plug-in's 0..1, so 0.5 is unity.
        const gain = 0.5 * (lane === 0 ? 1 - fade : fade);
        engine.setParameters(lane, [{ parameterId: plugins[lane].gain, pluginId: plugins[lane].id, value: gain }]);
        const readings = engine.processAudio(lane, left, right, {
          bpm: BPM, timeInSamples: Math.max(0, offset), beatPosition: (Math.max(0, offset) * BPM) / (60 * RATE),
          trackLoudness: -9, trackUuid: lane + 1,
        });
        reduction = Math.min(reduction, readings.limiterReductionGain);
        // Two lanes at full scale need 6 dB of headroom on the master.
        for (let i = 0; i < BLOCK; i++) {
          out.left[at + i] += 0.5 * left[i];
          out.right[at + i] += 0.5 * right[i];
        }
      }
      corvane.handleEvents();
    }
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;

    const file = path.join(work, 'demo-mix.wav');
    const { encoderId } = await amberlode.startEncoder(file, { format: 'wav', sampleRate: RATE, channels: 2 });
    for (let at = 0; at < total; at += RATE) {
      const end = Math.min(total, at + RATE);
      await amberlode.processEncoder(encoderId, out.left.subarray(at, end), out.right.subarray(at, end));
    }
    await amberlode.flushEncoder(encoderId);
    await amberlode.closeEncoder(encoderId);
    let peak = 0;
    for (let i = 0; i < total; i++) peak = Math.max(peak, Math.abs(out.left[i]), Math.abs(out.right[i]));
    console.log(`Mix            ${file}`);
    console.log(`               ${(total / RATE).toFixed(1)} s, two lanes through Velarium (port ${velarium.port}), ` +
      `rendered in ${seconds.toFixed(2)} s, latency ${mixerLatency} samples`);
    console.log(`               peak ${(20 * Math.log10(peak || 1e-10)).toFixed(1)} dBFS, ` +
      `deepest limiter reduction ${reduction.toFixed(1)} dB`);
    engine.reset();
  } finally {
    await velarium.stop();
  }
}
