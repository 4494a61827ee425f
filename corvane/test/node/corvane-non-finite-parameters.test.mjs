// NaN and the infinities given to setParameters, for every lane parameter and
// for the gain test plug-in's parameter: each is refused with the
// mistyped-entry line, the parameter keeps its value, and the lane's audio is
// exactly what it is without the call. Each parameter runs in a child
// process of its own, so that a crash on the next block is seen.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { catalogueSource, childJson, gain } from './class-plugins.mjs';
import { tempPath } from './corvane.mjs';

const OWN = [
  'track_compressor_amount',
  'transition_effect_delay_time', 'transition_effect_delay_dry_wet',
  'effect_block_enabled', 'effect_block_effect0', 'effect_block_effect1', 'effect_block_dry_wet',
  'effect_block_effect_type',
  'production_effects_limiter_enabled', 'production_effects_limiter_attack', 'production_effects_limiter_release',
  'production_effects_limiter_knee', 'production_effects_limiter_lookahead', 'production_effects_limiter_soft_clip',
  'production_effects_limiter_gain', 'production_effects_limiter_ceiling', 'production_effects_limiter_stereo_link',
  'production_effects_limiter_envelope_mode',
];
// Every stage on, so that a value that got through would be heard.
const BASE = [
  ['track_compressor_amount', 0.5], ['effect_block_enabled', 1], ['effect_block_dry_wet', 0.3],
  ['production_effects_limiter_enabled', 1], ['production_effects_limiter_gain', 6],
  ['transition_effect_delay_time', 0.25],
];
const VALUES = { NaN: 'NaN', '+Inf': 'Infinity', '-Inf': '-Infinity' };

// A child that, for each bad value, builds two objects (one left alone, one
// given the value between blocks), runs the same blocks through both and
// reports both.
function runCase({ parameter, plugin, viaName }) {
  const file = tempPath('nonfinite.log');
  return childJson(`
    ${plugin ? catalogueSource([gain]) : ''}
    const { readFileSync } = await import('node:fs');
    corvane.initializeLog(${JSON.stringify(file)}, 0, 100000, false, true);
    const base = ${JSON.stringify(BASE)}.map(([parameterId, value]) => ({ parameterId, value }));
    const make = () => {
      const object = new corvane.Corvane();
      object.setParameters(0, base);
      const pluginId = ${plugin} ? object.loadPlugin(0, 'Mixloom Test Gain', 'VST3').pluginId : '';
      if (pluginId) object.enablePluginProcessing(0, pluginId, true);
      return { object, pluginId };
    };
    const run = ({ object }, before) => {
      const blocks = [];
      for (let b = 0; b < 6; b += 1) {
        if (b === 2) before();
        const left = new Float32Array(2048);
        const right = new Float32Array(2048);
        for (let i = 0; i < 2048; i += 1) {
          const n = b * 2048 + i;
          left[i] = 0.6 * Math.sin(2 * Math.PI * 440 * n / 44100);
          right[i] = 0.4 * Math.sin(2 * Math.PI * 660 * n / 44100);
        }
        object.processAudio(0, left, right, { trackLoudness: 0, trackUuid: 0 });
        blocks.push(Array.from(left), Array.from(right));
      }
      return blocks;
    };
    const results = [];
    for (const value of [${Object.values(VALUES).join(', ')}]) {
    const reference = make();
    const touched = make();
    const target = ${plugin} ? touched.pluginId : '';
    const text = ${plugin} ? touched.object.getPluginParameterValueAsText(0, target, 'Gain') : '';
    const key = ${viaName} ? 'parameterName' : 'parameterId';
    const read = (lane) => lane.object.getParameterValue(0, ${plugin} ? lane.pluginId : '', ${JSON.stringify(parameter)});
    const r = { before: read(touched) };
    const expected = run(reference, () => {});
    const actual = run(touched, () => {
      touched.object.setParameters(0, [{ pluginId: target || undefined, [key]: ${JSON.stringify(parameter)},
                                         value }]);
    });
    // Samples that differ from the untouched lane's, and any that is not finite.
    const want = expected.flat();
    const got = actual.flat();
    r.differing = want.filter((x, i) => x !== got[i]).length + Math.abs(want.length - got.length);
    r.nonFinite = got.filter((x) => !Number.isFinite(x)).length;
    r.heard = want.some((x) => Math.abs(x) > 0.1);
    r.after = read(touched);
    r.textAfter = ${plugin} ? touched.object.getPluginParameterValueAsText(0, target, 'Gain') : '';
    r.textBefore = text;
    // ERROR lines reach the file at once.
    r.refusals = readFileSync(${JSON.stringify(file)}, 'utf8').split('\\n')
      .filter((l) => l.includes('[ERROR]') && l.includes('Incorrect types for parameter properties')).length;
    results.push(r);
    }
    console.log(JSON.stringify(results));`);
}

const cases = [
  ...OWN.map((parameter) => ({ parameter })),
  { parameter: 'Gain', plugin: true, viaName: true },
  { parameter: 'gain', plugin: true, viaName: false },
];

test('a non-finite value for any parameter is refused at the binding and changes neither value nor audio', () => {
  for (const c of cases) {
    const results = runCase(c);
    assert.equal(results.length, 3);
    results.forEach((out, i) => {
      const name = `${c.plugin ? 'plug-in ' : ''}${c.parameter} = ${Object.keys(VALUES)[i]}`;
      // The log is read after each value, so the refusals add up.
      assert.equal(out.refusals, i + 1, `${name}: one refusal line`);
      assert.equal(out.after, out.before, `${name}: value held`);
      assert.equal(out.textAfter, out.textBefore, `${name}: text held`);
      assert.equal(out.differing, 0, `${name}: audio unchanged`);
      assert.equal(out.nonFinite, 0, `${name}: audio finite`);
      assert.ok(out.heard, `${name}: the lane sounds`);
    });
  }
});

test('finite values beyond the float range are clamped, not turned into infinities', () => {
  const out = childJson(`
    const object = new corvane.Corvane();
    object.setParameters(0, [
      { parameterId: 'transition_effect_delay_time', value: 1e300 },
      { parameterId: 'production_effects_limiter_gain', value: -1e300 },
      { parameterId: 'effect_block_dry_wet', value: Number.NaN },
      { parameterId: 'effect_block_effect0', value: 0.25 },
    ]);
    const left = new Float32Array(2048).fill(0.25);
    const right = new Float32Array(2048).fill(0.25);
    object.processAudio(0, left, right, { trackLoudness: 0, trackUuid: 0 });
    console.log(JSON.stringify({
      time: object.getParameterValue(0, '', 'transition_effect_delay_time'),
      gain: object.getParameterValue(0, '', 'production_effects_limiter_gain'),
      wet: object.getParameterValue(0, '', 'effect_block_dry_wet'),
      size: object.getParameterValue(0, '', 'effect_block_effect0'),
      finite: [...left, ...right].every(Number.isFinite),
    }));`);
  assert.deepEqual(out, { time: 8, gain: -24, wet: 0.5, size: 0.25, finite: true });
});
