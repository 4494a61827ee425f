// Loading plug-ins into a lane: the argument checks, the choice of the
// installed plug-in from the catalogue, the synchronous load, and the
// asynchronous one, which settles only while handleEvents is pumped and is
// rejected, not left pending, when its lane or the plug-in host goes away.
// Everything that loads a plug-in runs in a child process.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { after, before, describe, test } from 'node:test';
import { lineText, logLines, tempPath, testingPath } from './corvane.mjs';
import { bundle, catalogueSource, childJson, copiedBundle, dashedId, gain, scratchDir, startVelarium } from './class-plugins.mjs';

const require = createRequire(import.meta.url);

const latency = bundle('Mixloom Test Latency 512');
const failedPrefix = 'Loading plugin failed with error; ';

describe('argument checks', () => {
  const corvane = require(testingPath);
  const object = new corvane.Corvane();
  const cases = [
    [[], 'Wrong number of arguments, expected 3'],
    [[0, 'Gain'], 'Wrong number of arguments, expected 3'],
    [['0', 'Gain', 'VST3'], 'Wrong argument type received for argument index 0, expected type Number'],
    [[0, 1, 'VST3'], 'Wrong argument type received for argument index 1, expected type String'],
    [[0, 'Gain', null], 'Wrong argument type received for argument index 2, expected type String'],
    [[0, 'Gain', 'VST3', undefined, 5], 'Wrong argument type received for argument index 4, expected type Object'],
    [[0, 'Gain', 'VST3', 7, 'text'], 'Wrong argument type received for argument index 4, expected type Object'],
  ];
  for (const method of ['loadPlugin', 'loadPluginAsync']) {
    test(`${method} throws the TypeErrors of its count and types`, () => {
      for (const [args, message] of cases) {
        assert.throws(() => object[method](...args), (error) => error instanceof TypeError && error.message === message,
          `${method}(${args.map(String).join(', ')})`);
      }
    });
  }
});

describe('choosing the installed plug-in', () => {
  test('a name the catalogue does not have gives the plain failed result, from both methods', () => {
    const out = childJson(`
      ${catalogueSource([gain])}
      const object = new corvane.Corvane();
      const sync = object.loadPlugin(0, 'Nothing Like It', 'VST3');
      const async = object.loadPluginAsync(0, 'Nothing Like It', 'VST3');
      const wrongFormat = object.loadPlugin(0, 'Mixloom Test Gain', 'AudioUnit');
      console.log(JSON.stringify({ sync, async, asyncIsPromise: async instanceof Promise, wrongFormat }));`);
    const notFound = { errorMessage: "Cannot find plugin with name 'Nothing Like It' and format 'VST3'" };
    assert.deepEqual(out.sync, notFound);
    assert.deepEqual(out.async, notFound);
    assert.equal(out.asyncIsPromise, false);
    assert.deepEqual(out.wrongFormat, { errorMessage: "Cannot find plugin with name 'Mixloom Test Gain' and format 'AudioUnit'" });
  });

  test('a description object decides by name, format and maker exactly; otherwise its name and format, quoting the arguments', () => {
    const exact = { pluginName: 'Mixloom Test Latency 512', format: 'VST3', manufacturerName: 'Mixloom Test' };
    const cases = [
      ['exact match beats the arguments', exact, 'Mixloom Test Latency 512'],
      ['maker differs in case: the name still finds it', { ...exact, manufacturerName: 'mixloom test' }, 'Mixloom Test Latency 512'],
      ['name differs in case', { ...exact, pluginName: 'mixloom test latency 512' }, null],
      ['format differs in case', { ...exact, format: 'vst3' }, null],
      ['null means none', null, 'Mixloom Test Gain'],
      ['undefined means none', undefined, 'Mixloom Test Gain'],
      ['the written-out description of another plug-in', 'written', 'Mixloom Test Latency 512'],
    ];
    const out = childJson(`
      ${catalogueSource([gain, latency])}
      const object = new corvane.Corvane();
      const written = object.loadPlugin(3, 'Mixloom Test Latency 512', 'VST3').description;
      const cases = ${JSON.stringify(cases.map(([label, description]) => [label, description ?? null]))};
      const results = [];
      for (const [index, [label, description]] of cases.entries()) {
        const given = description === 'written' ? written : (label.startsWith('undefined') ? undefined : description);
        const result = object.loadPlugin(10 + index, 'Mixloom Test Gain', 'VST3', undefined, given);
        results.push([label, result.description?.pluginName ?? null, result.errorMessage]);
      }
      console.log(JSON.stringify(results));`);
    for (const [index, [label, , expected]] of cases.entries()) {
      const [gotLabel, loaded, errorMessage] = out[index];
      assert.equal(gotLabel, label);
      if (expected === null) {
        assert.equal(loaded, null, label);
        assert.equal(errorMessage, "Cannot find plugin with name 'Mixloom Test Gain' and format 'VST3'", label);
      } else {
        assert.equal(loaded, expected, label);
        assert.equal(errorMessage, '', label);
      }
    }
  });

  test('wrongly typed keys of the description are logged and read as missing', () => {
    const file = tempPath('keys.log');
    const out = childJson(`
      ${catalogueSource([gain])}
      corvane.initializeLog(${JSON.stringify(file)}, 1, 10000, false, true);
      const object = new corvane.Corvane();
      const result = object.loadPlugin(0, 'Mixloom Test Gain', 'VST3', undefined, { pluginName: 'Mixloom Test Gain', format: 'VST3', uniqueId: 'x', isEffect: 1 });
      const plain = object.loadPlugin(1, 'Mixloom Test Gain', 'VST3');
      console.log(JSON.stringify({ result: result.errorMessage, plain: plain.errorMessage }));`);
    assert.deepEqual(out, { result: '', plain: '' });
    const lines = logLines(file);
    const errors = lines.filter((line) => line.includes('[ERROR]')).map(lineText).filter((text) => text.startsWith('value is not'));
    assert.deepEqual(errors, ['value is not a number: "x"', 'value is not a bool: 1']);
    // Only the load without a description falls back to name and format.
    const warnings = lines.filter((line) => line.includes('[WARN ]')).map(lineText);
    assert.deepEqual(warnings.filter((text) => text.startsWith('Loading a plugin')),
      ['Loading a plugin which fallback method (using name and format)']);
  });

  test('a description a load gave loads again after the catalogue lists its bundle under the file name again', () => {
    // A bundle whose file is not named as its plug-in, as "3BandEQ.vst3" holds "3 Band EQ".
    const renamed = `${scratchDir()}/GainBundle.vst3`;
    const out = childJson(`
      const { cpSync, readdirSync, renameSync } = await import('node:fs');
      cpSync(${JSON.stringify(gain)}, ${JSON.stringify(renamed)}, { recursive: true });
      const arch = ${JSON.stringify(renamed)} + '/Contents/x86_64-linux';
      for (const name of readdirSync(arch)) renameSync(arch + '/' + name, arch + '/GainBundle.so');
      ${catalogueSource([renamed], { listOnly: true })}
      const object = new corvane.Corvane();
      const first = object.loadPlugin(0, 'GainBundle', 'VST3');
      corvane.testing.plugins.useCatalogue(scanDir, [${JSON.stringify(renamed)}], true);
      const again = object.loadPlugin(1, 'GainBundle', 'VST3', undefined, first.description);
      const elsewhere = object.loadPlugin(2, 'GainBundle', 'VST3', undefined,
        { ...first.description, fileOrIdentifier: ${JSON.stringify(renamed)} + '/../Other.vst3' });
      console.log(JSON.stringify({ first, again, elsewhere }));`);
    assert.equal(out.first.errorMessage, '');
    assert.equal(out.first.description.pluginName, 'Mixloom Test Gain');
    assert.equal(out.again.errorMessage, '');
    assert.equal(out.again.description.pluginName, 'Mixloom Test Gain');
    assert.equal(out.again.description.fileOrIdentifier, out.first.description.fileOrIdentifier);
    // A file the catalogue does not hold is not taken on a description's word.
    assert.equal(out.elsewhere.errorMessage, "Cannot find plugin with name 'GainBundle' and format 'VST3'");
  });

  test('an entry only listed is scanned on its first load; one that yields no plug-in fails the scan', () => {
    // Bundles that hold no plug-in; a failed scan files each under the
    // plug-ins without types, so each is tried once.
    const folder = scratchDir();
    const broken = [`${folder}/Broken.vst3`, `${folder}/Hollow.vst3`];
    const out = childJson(`
      const { mkdirSync, readFileSync } = await import('node:fs');
      for (const path of ${JSON.stringify(broken)}) mkdirSync(path);
      ${catalogueSource([gain, ...broken], { listOnly: true })}
      const before = readFileSync(scanDir + '/pluginlist.xml', 'utf8');
      const object = new corvane.Corvane();
      const loaded = object.loadPlugin(0, 'Mixloom Test Gain', 'VST3');
      const after = readFileSync(scanDir + '/pluginlist.xml', 'utf8');
      const failed = object.loadPlugin(0, 'Broken', 'VST3');
      const failedAsync = object.loadPluginAsync(1, 'Hollow', 'VST3');
      console.log(JSON.stringify({ before, after, loaded, failed, failedAsync }));`);
    assert.doesNotMatch(out.before, /manufacturer="Mixloom Test"/);
    assert.match(out.after, /name="Mixloom Test Gain"[^>]*manufacturer="Mixloom Test"/s);
    assert.equal(out.loaded.errorMessage, '');
    assert.equal(out.loaded.description.manufacturerName, 'Mixloom Test');
    assert.deepEqual(out.failed, { errorMessage: "Plugin Scan Failed: Failed to scan ''" });
    assert.deepEqual(out.failedAsync, { errorMessage: "Plugin Scan Failed: Failed to scan ''" });
  });
});

describe('in process', () => {
  test('a synchronous load gives the id, the layout and the description; an id given is used in dashed form', () => {
    const out = childJson(`
      ${catalogueSource([gain])}
      const object = new corvane.Corvane();
      const first = object.loadPlugin(0, 'Mixloom Test Gain', 'VST3');
      const named = object.loadPlugin(2, 'Mixloom Test Gain', 'VST3', '00112233445566778899aabbccddeeff');
      const numberId = object.loadPlugin(1, 'Mixloom Test Gain', 'VST3', 42);
      console.log(JSON.stringify({ first, named, numberId }));`);
    assert.deepEqual(Object.keys(out.first), ['errorMessage', 'pluginId', 'parameterLayout', 'description']);
    assert.equal(out.first.errorMessage, '');
    assert.match(out.first.pluginId, dashedId);
    assert.ok(out.first.parameterLayout.length > 0);
    assert.ok(out.first.parameterLayout.every((parameter) => parameter.type === 4));
    assert.equal(out.first.description.pluginName, 'Mixloom Test Gain');
    assert.equal(out.first.description.path, gain);
    assert.equal(out.named.pluginId, '00112233-4455-6677-8899-aabbccddeeff');
    assert.match(out.numberId.pluginId, dashedId);
    assert.notEqual(out.numberId.pluginId, out.first.pluginId);
  });

  test('an asynchronous load stays pending without handleEvents and resolves once it is pumped', () => {
    const out = childJson(`
      ${catalogueSource([gain])}
      const object = new corvane.Corvane();
      const promise = object.loadPluginAsync(0, 'Mixloom Test Gain', 'VST3', 'aaaaaaaabbbbccccddddeeeeeeeeeeee');
      await sleep(500);
      const unpumped = (await stateOf(promise)) === pending;
      const outcome = await pumpUntilSettled(promise);
      console.log(JSON.stringify({ isPromise: promise instanceof Promise, unpumped, outcome }));`);
    assert.equal(out.isPromise, true);
    assert.equal(out.unpumped, true, 'settled without handleEvents');
    const result = out.outcome.resolved;
    assert.ok(result, JSON.stringify(out.outcome));
    assert.deepEqual(Object.keys(result), ['errorMessage', 'pluginId', 'parameterLayout', 'description']);
    assert.equal(result.errorMessage, '');
    assert.equal(result.pluginId, 'aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee');
    assert.equal(result.description.pluginName, 'Mixloom Test Gain');
  });

  test('pending loads hold no worker-pool thread: other promise work still runs, then all of them settle', () => {
    const products = ['Gain', 'Latency 512', 'Latency 2048', 'Sidechain'].map((name) => `Mixloom Test ${name}`);
    const out = childJson(`
      const { writeFileSync } = await import('node:fs');
      ${catalogueSource(products.map(bundle))}
      const object = new corvane.Corvane();
      const products = ${JSON.stringify(products)};
      // Twice the pool's four threads, none of them pumped yet.
      const loads = [];
      for (let lane = 0; lane < 2; lane += 1)
        for (const product of products) loads.push(object.loadPluginAsync(lane, product, 'VST3'));
      const fake = scanDir + '/not-audio.wav';
      writeFileSync(fake, 'not audio');
      const info = await Promise.race([corvane.getAudioFileInfo(fake), sleep(10000).then(() => 'timed out')]);
      const stillPending = (await Promise.all(loads.map(stateOf))).filter((state) => state === pending).length;
      const outcomes = [];
      for (const load of loads) outcomes.push(await pumpUntilSettled(load));
      console.log(JSON.stringify({ info, stillPending, errors: outcomes.map((outcome) => outcome.resolved?.errorMessage) }));`);
    assert.deepEqual(out.info, { supported: false, reason: 'Unsupported codec or invalid audio file.' });
    assert.equal(out.stillPending, 8);
    assert.deepEqual(out.errors, Array(8).fill(''));
  });

  test('an answer the group gives at once resolves at once, even with an error', () => {
    const products = ['Gain', 'Latency 512', 'Latency 2048', 'Sidechain', 'Mono'].map((name) => `Mixloom Test ${name}`);
    const out = childJson(`
      ${catalogueSource(products.map(bundle))}
      const object = new corvane.Corvane();
      const products = ${JSON.stringify(products)};
      const loaded = products.slice(0, 4).map((product) => object.loadPlugin(0, product, 'VST3').errorMessage);
      if (loaded.some((message) => message !== '')) throw new Error(loaded.join());
      const promise = object.loadPluginAsync(0, products[4], 'VST3');
      const outcome = await stateOf(promise);
      console.log(JSON.stringify({ isPromise: promise instanceof Promise, outcome }));`);
    assert.equal(out.isPromise, true);
    assert.deepEqual(out.outcome, { resolved: { errorMessage: 'No free plugin slots available' } });
  });

  test('a failure that comes later rejects with a String naming the error and the description', () => {
    const copy = copiedBundle('Mixloom Test Gain');
    const out = childJson(`
      const { rmSync } = await import('node:fs');
      ${catalogueSource([copy])}
      rmSync(${JSON.stringify(copy)}, { recursive: true });
      const object = new corvane.Corvane();
      const promise = object.loadPluginAsync(0, 'Mixloom Test Gain', 'VST3');
      const outcome = await pumpUntilSettled(promise);
      console.log(JSON.stringify({ outcome, type: typeof outcome.rejected }));`);
    assert.equal(out.type, 'string', JSON.stringify(out.outcome));
    assert.ok(out.outcome.rejected.startsWith(failedPrefix), out.outcome.rejected);
    assert.match(out.outcome.rejected, / \(<\?xml version="1\.0" encoding="UTF-8"\?>\r\n\r\n<PLUGIN name="Mixloom Test Gain"/);
    assert.ok(out.outcome.rejected.endsWith('/>\r\n)'), JSON.stringify(out.outcome.rejected.slice(-20)));
  });

  test('a load whose object is collected before it answers is rejected, not left pending', () => {
    const out = childJson(`
      const v8 = await import('node:v8');
      const vm = await import('node:vm');
      v8.setFlagsFromString('--expose-gc');
      const gc = vm.runInNewContext('gc');
      ${catalogueSource([gain])}
      let object = new corvane.Corvane();
      const promise = object.loadPluginAsync(0, 'Mixloom Test Gain', 'VST3');
      object = null;
      for (let i = 0; i < 5; i += 1) {
        gc();
        await sleep(10);
      }
      const outcome = await pumpUntilSettled(promise);
      console.log(JSON.stringify(outcome));`);
    assert.equal(typeof out.rejected, 'string', JSON.stringify(out));
    assert.ok(out.rejected.startsWith(`${failedPrefix}the plugin slot was destroyed before the load finished (<?xml`),
      out.rejected);
  });

  test('an asynchronous Audio Unit load logs that it should not run off the main thread, and loads', () => {
    const file = tempPath('audiounit.log');
    const out = childJson(`
      ${catalogueSource(['AudioUnit:Mixloom Unit'])}
      corvane.initializeLog(${JSON.stringify(file)}, 1, 10000, false, true);
      const object = new corvane.Corvane();
      const outcome = await pumpUntilSettled(object.loadPluginAsync(0, 'Mixloom Unit', 'AudioUnit'));
      console.log(JSON.stringify(outcome));`);
    assert.equal(out.resolved?.errorMessage, '', JSON.stringify(out));
    assert.equal(out.resolved.description.format, 'AudioUnit');
    const lines = logLines(file);
    assert.ok(lines.some((line) => line.includes('[FATAL]') && lineText(line) === 'Audio Units cannot be loaded from a background thread!'));
    const started = lines.map(lineText).find((text) => text.startsWith('Start loading plugin async: '));
    assert.equal(started, `Start loading plugin async: ${out.resolved.description.identifierString} (-)`);
    assert.ok(lines.map(lineText).includes(`Plugin created: ${out.resolved.pluginId}`));
  });

  test('reset with a load pending rejects it', () => {
    const out = childJson(`
      ${catalogueSource([gain])}
      const object = new corvane.Corvane();
      const promise = object.loadPluginAsync(0, 'Mixloom Test Gain', 'VST3');
      object.reset();
      const outcome = await pumpUntilSettled(promise);
      console.log(JSON.stringify(outcome));`);
    assert.equal(typeof out.rejected, 'string', JSON.stringify(out));
    assert.ok(out.rejected.startsWith(`${failedPrefix}the plugin slot was destroyed before the load finished (`),
      out.rejected);
  });

  test('a process that ends with a load pending exits cleanly', () => {
    const out = childJson(`
      ${catalogueSource([gain])}
      globalThis.kept = new corvane.Corvane();
      globalThis.kept.loadPluginAsync(0, 'Mixloom Test Gain', 'VST3');
      console.log(JSON.stringify('started'));`);
    assert.equal(out, 'started');
  });
});

describe('through the plug-in host program', () => {
  let host;
  before(async () => {
    host = await startVelarium(tempPath('velarium.log'));
  });
  after(async () => {
    await host?.stop();
  });

  test('both loads run in the host: the synchronous one at once, the asynchronous one while pumped', () => {
    const out = childJson(`
      ${catalogueSource([gain])}
      corvane.testing.plugins.setRemotePluginHostPort(${host.port});
      const object = new corvane.Corvane();
      const sync = object.loadPlugin(0, 'Mixloom Test Gain', 'VST3');
      const promise = object.loadPluginAsync(1, 'Mixloom Test Gain', 'VST3');
      await sleep(500);
      const unpumped = (await stateOf(promise)) === pending;
      const outcome = await pumpUntilSettled(promise);
      console.log(JSON.stringify({ sync, unpumped, outcome }));`);
    assert.equal(out.sync.errorMessage, '');
    assert.match(out.sync.pluginId, dashedId);
    assert.equal(out.sync.description.pluginName, 'Mixloom Test Gain');
    assert.equal(out.unpumped, true, 'settled without handleEvents');
    const result = out.outcome.resolved;
    assert.ok(result, JSON.stringify(out.outcome));
    assert.equal(result.errorMessage, '');
    assert.match(result.pluginId, dashedId);
    assert.notEqual(result.pluginId, out.sync.pluginId);
    assert.ok(result.parameterLayout.length > 0);
  });

  test('a failure the host reports later rejects with the String of it', () => {
    const copy = copiedBundle('Mixloom Test Gain');
    const out = childJson(`
      const { rmSync } = await import('node:fs');
      ${catalogueSource([copy])}
      rmSync(${JSON.stringify(copy)}, { recursive: true });
      corvane.testing.plugins.setRemotePluginHostPort(${host.port});
      const object = new corvane.Corvane();
      const promise = object.loadPluginAsync(0, 'Mixloom Test Gain', 'VST3');
      const outcome = await pumpUntilSettled(promise);
      console.log(JSON.stringify(outcome));`);
    assert.equal(typeof out.rejected, 'string', JSON.stringify(out));
    assert.ok(out.rejected.startsWith(failedPrefix), out.rejected);
    assert.ok(out.rejected.includes('<PLUGIN name="Mixloom Test Gain"'), out.rejected);
  });
});

describe('when the plug-in host goes away', () => {
  // Each case stops its own host (SIGSTOP) so the request is sent but never
  // answered, then ends it or the lane.
  const run = async (ending) => {
    const host = await startVelarium();
    try {
      return childJson(`
        const { execFileSync } = await import('node:child_process');
        const v8 = await import('node:v8');
        const vm = await import('node:vm');
        v8.setFlagsFromString('--expose-gc');
        const gc = vm.runInNewContext('gc');
        ${catalogueSource([gain])}
        corvane.testing.plugins.setRemotePluginHostPort(${host.port});
        let object = new corvane.Corvane();
        // The lanes connect on their first use, and prove the host while it
        // still answers: a host stopped before that is no host to them.
        const first = object.loadPlugin(0, 'Mixloom Test Gain', 'VST3');
        object.removePlugin(1, object.loadPlugin(1, 'Mixloom Test Gain', 'VST3').pluginId);
        execFileSync('kill', ['-STOP', '${host.pid}']);
        const promise = object.loadPluginAsync(1, 'Mixloom Test Gain', 'VST3');
        await sleep(200);
        const unanswered = (await stateOf(promise)) === pending;
        const start = Date.now();
        ${ending(host)}
        const outcome = await pumpUntilSettled(promise, 30000);
        console.log(JSON.stringify({ first: first.errorMessage, unanswered, outcome, ms: Date.now() - start }));`);
    } finally {
      await host.stop();
    }
  };

  test('a host killed mid-load rejects promptly, not after the load time-out', async () => {
    const out = await run((host) => `execFileSync('kill', ['-KILL', '${host.pid}']);`);
    assert.equal(out.first, '');
    assert.equal(out.unanswered, true);
    assert.equal(typeof out.outcome.rejected, 'string', JSON.stringify(out.outcome));
    assert.ok(out.outcome.rejected.startsWith(`${failedPrefix}Could not reach out of process plugin host (<?xml`),
      out.outcome.rejected);
    assert.ok(out.ms < 10000, `rejected after ${out.ms} ms`);
  });

  test('a lane destroyed with the load pending rejects it', async () => {
    const out = await run(() => 'object = null; for (let i = 0; i < 5; i += 1) { gc(); await sleep(10); }');
    assert.equal(out.unanswered, true);
    assert.equal(typeof out.outcome.rejected, 'string', JSON.stringify(out.outcome));
    assert.ok(out.outcome.rejected.startsWith(`${failedPrefix}the plugin slot was destroyed before the load finished (`),
      out.outcome.rejected);
    assert.ok(out.ms < 10000, `rejected after ${out.ms} ms`);
  });

  test('reset with a load pending in the host rejects it', async () => {
    const out = await run(() => 'object.reset();');
    assert.equal(out.unanswered, true);
    assert.equal(typeof out.outcome.rejected, 'string', JSON.stringify(out.outcome));
    assert.ok(out.outcome.rejected.startsWith(`${failedPrefix}the plugin slot was destroyed before the load finished (`),
      out.outcome.rejected);
    assert.ok(out.ms < 10000, `rejected after ${out.ms} ms`);
  });
});
