// The plug-in window methods on an X server of the test's own (run under
// xvfb-run): the stored visibility the methods report, checked against the
// editor windows the server really maps (xwininfo), in process, in the
// plug-in host program and for Loopcloud.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { createRequire } from 'node:module';
import { testingPath } from './corvane.mjs';
import { bundle, catalogueSource, childJson, gain, seedXAtoms, startVelarium } from './class-plugins.mjs';

const require = createRequire(import.meta.url);
const latency = bundle('Mixloom Test Latency 512');

before(() => {
  assert.ok(process.env.DISPLAY, 'these tests run under xvfb-run');
  seedXAtoms();
});

// Child helpers: the mapped windows by title, after the events have run.
const windowHelpers = `
  const { execFileSync } = await import('node:child_process');
  const settle = () => { for (let i = 0; i < 100; i += 1) corvane.handleEvents(); };
  const windows = () => {
    settle();
    const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
    const count = (title) => tree.split('\\n').filter((line) => line.includes('"' + title + '"')).length;
    return { gain: count('Mixloom Test Gain'), latency: count('Mixloom Test Latency 512') };
  };
  const seen = (lane, id) => object.getPluginGuiVisibility(lane, id).visibility;`;

test('argument checks of the five methods', () => {
  const object = new (require(testingPath).Corvane)();
  const cases = [
    ['setPluginGuiVisibility', [0], 'Wrong number of arguments, expected 2'],
    ['getPluginGuiVisibility', [0], 'Wrong number of arguments, expected 2'],
    ['togglePluginGuiVisibility', [], 'Wrong number of arguments, expected 2'],
    ['restorePluginGuiVisibility', [], 'Wrong number of arguments, expected 1'],
    ['getPluginGuiVisibility', ['0', 'id'], 'Wrong argument type received for argument index 0, expected type Number'],
    ['setPluginGuiVisibility', [0, 5, true], 'Wrong argument type received for argument index 1, expected type String'],
    ['togglePluginGuiVisibility', [0, null], 'Wrong argument type received for argument index 1, expected type String'],
    ['restorePluginGuiVisibility', ['1'], 'Wrong argument type received for argument index 0, expected type Number'],
  ];
  for (const [method, args, message] of cases) {
    assert.throws(() => object[method](...args), (error) => error instanceof TypeError && error.message === message,
      `${method}: ${message}`);
  }
  assert.equal(object.hideAllPluginGuis(1, 'ignored'), null);
});

describe('in process', () => {
  test('set, toggle and restore: the stored values and the windows on the screen agree', () => {
    const out = childJson(`
      ${catalogueSource([gain, latency])}
      ${windowHelpers}
      const object = new corvane.Corvane();
      const a = object.loadPlugin(0, 'Mixloom Test Gain', 'VST3').pluginId;
      const steps = [];
      const step = (label, result) => steps.push([label, result, seen(0, a), windows().gain]);
      step('shown', object.setPluginGuiVisibility(0, a, true));
      step('no flag', object.setPluginGuiVisibility(0, a));
      step('restored', object.restorePluginGuiVisibility(0));
      step('false', object.setPluginGuiVisibility(0, a, false));
      step('restore leaves it', object.restorePluginGuiVisibility(0));
      step('toggle from 0', object.togglePluginGuiVisibility(0, a));
      step('number flag', object.setPluginGuiVisibility(0, a, 1));
      step('toggle from 2', object.togglePluginGuiVisibility(0, a));
      step('toggle from 1', object.togglePluginGuiVisibility(0, a));
      step('shown again', object.setPluginGuiVisibility(0, a, true));
      step('fourth argument', object.setPluginGuiVisibility(0, a, true, 'extra'));
      step('false, no window', object.setPluginGuiVisibility(0, a, false));
      console.log(JSON.stringify({ a, steps }));`);
    const id = out.a;
    const plain = { errorMessage: '', pluginId: id };
    const expected = [
      ['shown', plain, 1, 1],
      ['no flag', plain, 2, 0],
      ['restored', null, 1, 1],
      ['false', plain, 0, 0],
      ['restore leaves it', null, 0, 0],
      ['toggle from 0', { ...plain, visibility: 1 }, 1, 1],
      ['number flag', plain, 2, 0],
      ['toggle from 2', { ...plain, visibility: 1 }, 1, 1],
      ['toggle from 1', { ...plain, visibility: 0 }, 0, 0],
      ['shown again', plain, 1, 1],
      ['fourth argument', plain, 2, 0],
      // Without a window the slot keeps what it stored: still restorable.
      ['false, no window', plain, 2, 0],
    ];
    assert.deepEqual(out.steps, expected);
  });

  test('one lane at a time: the others are hidden restorably; hide-all marks the open windows', () => {
    const out = childJson(`
      ${catalogueSource([gain, latency])}
      ${windowHelpers}
      const object = new corvane.Corvane();
      const a = object.loadPlugin(0, 'Mixloom Test Gain', 'VST3').pluginId;
      const b = object.loadPlugin(0, 'Mixloom Test Latency 512', 'VST3').pluginId;
      const c = object.loadPlugin(1, 'Mixloom Test Gain', 'VST3').pluginId;
      const state = () => [seen(0, a), seen(0, b), seen(1, c), windows()];
      const steps = [];
      object.setPluginGuiVisibility(0, a, true);
      steps.push(state());
      object.setPluginGuiVisibility(1, c, true);
      steps.push(state());
      object.restorePluginGuiVisibility(0);
      steps.push(state());
      object.hideAllPluginGuis();
      steps.push(state());
      object.restorePluginGuiVisibility(1);
      steps.push(state());
      object.setPluginGuiVisibility(0, '', true);
      steps.push(state());
      object.restorePluginGuiVisibility(0);
      steps.push(state());
      console.log(JSON.stringify(steps));`);
    // A hide marks the windows that were open (b never was); a slot whose
    // window is already closed keeps its mark.
    assert.deepEqual(out, [
      [1, 0, 0, { gain: 1, latency: 0 }],
      [2, 0, 1, { gain: 1, latency: 0 }],
      [1, 0, 2, { gain: 1, latency: 0 }],
      [2, 0, 2, { gain: 0, latency: 0 }],
      [2, 0, 1, { gain: 1, latency: 0 }],
      // The null id hides the lane's own windows and the other lanes'.
      [2, 0, 2, { gain: 0, latency: 0 }],
      [1, 0, 2, { gain: 1, latency: 0 }],
    ]);
  });

  test('errors come back in the result, without visibility', () => {
    const out = childJson(`
      ${catalogueSource([gain])}
      const object = new corvane.Corvane();
      const unknown = 'ffffffff-0000-0000-0000-00000000dead';
      console.log(JSON.stringify({
        neverUsedLane: object.getPluginGuiVisibility(9, unknown),
        emptyGet: object.getPluginGuiVisibility(0, ''),
        emptyToggle: object.togglePluginGuiVisibility(0, ''),
        emptySet: object.setPluginGuiVisibility(0, '', true),
        unknownSet: object.setPluginGuiVisibility(0, unknown, true),
      }));`);
    assert.deepEqual(out, {
      neverUsedLane: { errorMessage: 'No plugin found for plugin id ffffffff-0000-0000-0000-00000000dead' },
      emptyGet: { errorMessage: 'Cannot retreive plugin visibility with an empty plugin instance id' },
      emptyToggle: { errorMessage: 'Cannot retreive plugin visibility with an empty plugin instance id' },
      emptySet: { errorMessage: '', pluginId: '00000000-0000-0000-0000-000000000000' },
      unknownSet: { errorMessage: 'No plugin found for plugin id ffffffff-0000-0000-0000-00000000dead' },
    });
  });

  test('openLoopcloud shows the Loopcloud window', () => {
    const out = childJson(`
      ${catalogueSource([bundle('Loopcloud')])}
      const { execFileSync } = await import('node:child_process');
      const object = new corvane.Corvane();
      const opened = object.openLoopcloud();
      for (let i = 0; i < 100; i += 1) corvane.handleEvents();
      const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
      console.log(JSON.stringify({ opened: opened.errorMessage, windows: tree.split('\\n').filter((line) => line.includes('"Loopcloud"')).length }));`);
    assert.deepEqual(out, { opened: '', windows: 1 });
  });
});

describe('in the plug-in host program', () => {
  let host;
  before(async () => {
    host = await startVelarium();
  });
  after(async () => {
    await host?.stop();
  });

  test('the host opens and closes the windows; the results come back from it', () => {
    const out = childJson(`
      ${catalogueSource([gain])}
      ${windowHelpers}
      corvane.testing.plugins.setRemotePluginHostPort(${host.port});
      const object = new corvane.Corvane();
      const a = object.loadPlugin(0, 'Mixloom Test Gain', 'VST3').pluginId;
      const shown = object.setPluginGuiVisibility(0, a, true);
      await sleep(300);
      const open = [seen(0, a), windows().gain];
      const toggled = object.togglePluginGuiVisibility(0, a);
      await sleep(300);
      const closed = [seen(0, a), windows().gain];
      console.log(JSON.stringify({ a, shown, open, toggled, closed }));`);
    assert.deepEqual(out.shown, { errorMessage: '', pluginId: out.a });
    assert.deepEqual(out.open, [1, 1]);
    assert.deepEqual(out.toggled, { errorMessage: '', pluginId: out.a, visibility: 0 });
    assert.deepEqual(out.closed, [0, 0]);
  });
});
