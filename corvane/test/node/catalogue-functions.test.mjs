// The catalogue functions of corvane.node: their refusals, the plug-in data
// directory and host port settings, full scans of the VST3 test bundles and
// the "AudioUnit" stand-in with their progress reports, the crashing bundle
// and the blacklist it earns, and the listing promise. Everything that scans
// or writes a list runs in a Node process of its own with a private home.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';
import { loadCorvane } from './corvane.mjs';
import {
  bundlesDir,
  catalogueTestingPath,
  checkWellFormed,
  defaultDataDir,
  installBundle,
  makeHome,
  parseLine,
  pedalLines,
  runInHome,
  texts,
  writeListFile,
  xpath,
} from './catalogue-support.mjs';

const gainProduct = 'Mixloom Test Gain';
const crashProduct = 'Mixloom Test Crash';

test('the VST3 test bundles stand where the build puts them', () => {
  for (const product of [gainProduct, crashProduct]) assert.ok(existsSync(path.join(bundlesDir, `${product}.vst3`)), product);
});

test('wrong arguments throw a TypeError with the exact text before anything happens', () => {
  const corvane = loadCorvane();
  let called = 0;
  const progress = () => ++called;
  const count = (n) => `Wrong number of arguments, expected ${n}`;
  const type = (index, name) => `Wrong argument type received for argument index ${index}, expected type ${name}`;
  const cases = [
    ['setRemotePluginHostPort', [], count(1)],
    ['setRemotePluginHostPort', ['8080'], type(0, 'Number')],
    ['setRemotePluginHostPort', [null, 8080], type(0, 'Number')],
    ['setPluginScannerDirectory', [], count(1)],
    ['setPluginScannerDirectory', [5], type(0, 'String')],
    ['setPluginScannerDirectory', [['/tmp']], type(0, 'String')],
    ['startPluginScan', [], count(2)],
    ['startPluginScan', [true], count(2)],
    ['startPluginScan', ['true', progress], type(0, 'Bool')],
    ['startPluginScan', [1, 'not a function'], type(0, 'Bool')],
    ['startPluginScan', [true, 'not a function'], type(1, 'Function')],
    ['startPluginScan', [false, {}], type(1, 'Function')],
    ['startPluginScan', [true, progress, '/tmp'], type(2, 'Array')],
    ['startPluginScan', [true, progress, undefined], type(2, 'Array')],
    ['startPluginScan', [true, progress, { 0: '/tmp' }], type(2, 'Array')],
  ];
  for (const [name, args, message] of cases) {
    assert.throws(() => corvane[name](...args), { name: 'TypeError', message }, `${name}(${JSON.stringify(args)})`);
  }
  assert.equal(called, 0);
});

test('a refused call logs its arguments at INFO and the message at ERROR and scans nothing', () => {
  const home = makeHome();
  const dataDir = path.join(home, 'data');
  const { status, stderr, out, lines } = runInHome(home, `
    corvane.setPluginScannerDirectory(${JSON.stringify(dataDir)});
    out.errors = [];
    for (const call of [() => corvane.setRemotePluginHostPort('8080'),
                        () => corvane.startPluginScan(true, () => {}, '/tmp')]) {
      try { call(); } catch (error) { out.errors.push(error.message); }
    }`);
  assert.equal(status, 0, stderr);
  assert.equal(out.errors.length, 2);
  const parsed = lines.map(parseLine)
    .filter((line) => ['TRACE', 'INFO', 'ERROR'].includes(line.level) && !line.text.startsWith('processId'));
  const tail = parsed.slice(-6).map(({ level, text }) => [level, text]);
  assert.deepEqual(tail, [
    ['TRACE', '[setRemotePluginHostPort] { "8080" }'],
    ['INFO', '{ "8080" }'],
    ['ERROR', 'Wrong argument type received for argument index 0, expected type Number'],
    ['TRACE', '[startPluginScan] { true, [Function], "/tmp" }'],
    ['INFO', '{ true, [Function], "/tmp" }'],
    ['ERROR', 'Wrong argument type received for argument index 2, expected type Array'],
  ]);
  // The ERROR line names the refusing function.
  assert.match(lines.filter((line) => line.includes('[ERROR]')).at(-1), /\[ERROR\] \[main\] \[Napi::Value startPluginScan\(const Napi::CallbackInfo&\)\] /);
  assert.equal(existsSync(dataDir), false, 'the refused scan built no list');
});

test('the functions without arguments ignore extra ones; clearBlackListedPlugins does not log them', () => {
  const home = makeHome();
  const { status, stderr, out, lines } = runInHome(home, `
    out.plugins = corvane.getPluginListWithoutScanning(1, 'x');
    out.blacklist = corvane.getBlackListedPlugins({});
    out.cleared = corvane.clearBlackListedPlugins(7, 'y');
    out.removed = corvane.removeDeadMansPedalFile([1]);`);
  assert.equal(status, 0, stderr);
  assert.deepEqual(out, { plugins: [], blacklist: [], cleared: null, removed: true });
  assert.deepEqual(texts(lines, 'TRACE'), [
    '[getPluginListWithoutScanning] { 1, "x" }',
    '[getBlackListedPlugins] { [Object]{} }',
    '[removeDeadMansPedalFile] { [Array]{ "0": 1 } }',
  ]);
});

test('setRemotePluginHostPort stores a 32-bit integer that only lanes made afterwards take', async () => {
  // Ports nobody listens on, so the lanes' connections fail at once.
  const freePort = () => new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
  const [first, second] = [await freePort(), await freePort()];
  const home = makeHome();
  const { status, stderr, out } = runInHome(home, `
    out.atLoad = corvane.testing.remotePluginHostPort();
    out.laneBefore = corvane.testing.lanePort(0);
    out.stored = [];
    for (const value of [8080.9, -2.5, 2 ** 32 + 7, 2 ** 31, 65536, NaN]) {
      try {
        corvane.setRemotePluginHostPort(value);
        out.stored.push([String(value), 'stored', corvane.testing.remotePluginHostPort()]);
      } catch (error) {
        out.stored.push([String(value), error.name, corvane.testing.remotePluginHostPort()]);
      }
    }
    corvane.setRemotePluginHostPort(65535);
    out.highest = corvane.testing.remotePluginHostPort();
    corvane.setRemotePluginHostPort(${first});
    out.lanes = [corvane.testing.lanePort(0), corvane.testing.lanePort(1)];
    corvane.setRemotePluginHostPort(${second});
    out.lanesAfter = [corvane.testing.lanePort(0), corvane.testing.lanePort(1), corvane.testing.lanePort(2)];`,
  { addon: catalogueTestingPath });
  assert.equal(status, 0, stderr);
  assert.equal(out.atLoad, null);
  assert.equal(out.laneBefore, null);
  // A port is a whole number up to 65535, never one cut to 32 bits.
  assert.deepEqual(out.stored, ['8080.9', '-2.5', String(2 ** 32 + 7), String(2 ** 31), '65536', 'NaN']
    .map((value) => [value, 'RangeError', null]));
  assert.equal(out.highest, 65535);
  assert.deepEqual(out.lanes, [null, first]);
  assert.deepEqual(out.lanesAfter, [null, first, second]);
});

test('setPluginScannerDirectory chooses the list file of the next call; the empty text returns to the default', () => {
  const home = makeHome();
  const first = path.join(home, 'first');
  const second = path.join(home, 'second');
  const firstList = writeListFile(first, {
    plugins: [{ name: 'Kept', file: '/plugins/Kept.vst3' }],
    blacklist: ['/plugins/Bad.vst3', 'AudioUnit:Bad'],
  });
  const secondList = writeListFile(second, { blacklist: ['/elsewhere/Other.vst3'] });
  const secondBefore = readFileSync(secondList, 'utf8');
  const work = path.join(home, 'work');
  mkdirSync(work);
  const { status, stderr, out, lines } = runInHome(home, `
    const { existsSync } = await import('node:fs');
    out.mixloomAtLoad = existsSync(${JSON.stringify(path.join(home, '.config', 'Mixloom'))});
    out.pluginsAtLoad = existsSync(${JSON.stringify(defaultDataDir(home))});
    out.byDefault = corvane.getBlackListedPlugins();
    out.setFirst = corvane.setPluginScannerDirectory(${JSON.stringify(first)});
    out.first = corvane.getBlackListedPlugins();
    corvane.setPluginScannerDirectory(${JSON.stringify(second)});
    out.second = corvane.getBlackListedPlugins();
    corvane.setPluginScannerDirectory(${JSON.stringify(first)});
    out.cleared = corvane.clearBlackListedPlugins();
    out.firstAfterClear = corvane.getBlackListedPlugins();
    out.kept = corvane.getPluginListWithoutScanning().map((plugin) => plugin.pluginName);
    corvane.setPluginScannerDirectory('~/tilde');
    corvane.getBlackListedPlugins();
    process.chdir(${JSON.stringify(work)});
    corvane.setPluginScannerDirectory('relative/dir');
    corvane.getBlackListedPlugins();
    corvane.setPluginScannerDirectory('');
    out.backToDefault = corvane.getBlackListedPlugins();`);
  assert.equal(status, 0, stderr);
  assert.equal(out.mixloomAtLoad, true, 'the Mixloom folder is made when the addon loads');
  assert.equal(out.pluginsAtLoad, false, 'its Plugins folder only by the first list built on it');
  assert.deepEqual(out.byDefault, []);
  assert.equal(out.setFirst, null);
  assert.deepEqual(out.first, ['/plugins/Bad.vst3', 'AudioUnit:Bad']);
  assert.deepEqual(out.second, ['/elsewhere/Other.vst3']);
  assert.equal(out.cleared, null);
  assert.deepEqual(out.firstAfterClear, []);
  assert.deepEqual(out.kept, ['Kept']);
  assert.deepEqual(out.backToDefault, []);

  assert.ok(existsSync(defaultDataDir(home)));
  assert.ok(existsSync(path.join(home, 'tilde')), '"~" is the home folder');
  assert.ok(existsSync(path.join(work, 'relative', 'dir')), 'a relative path counts from the working directory');
  checkWellFormed(firstList);
  assert.equal(xpath(firstList, 'count(/KNOWNPLUGINS/BLACKLISTED)'), '0');
  assert.equal(xpath(firstList, 'string(/KNOWNPLUGINS/PLUGIN/@name)'), 'Kept');
  assert.equal(readFileSync(secondList, 'utf8'), secondBefore, 'reading a list leaves its file alone');

  const warning = `Using default plugin scan directory: '${defaultDataDir(home)}'`;
  assert.equal(texts(lines, 'WARN').filter((text) => text === warning).length, 2, lines.join('\n'));
});

// The reports of one full scan as the progress function saw them.
function scanBody(dataDir, directories, { clear = false, before = '', after = '' } = {}) {
  return `
    corvane.setPluginScannerDirectory(${JSON.stringify(dataDir)});
    ${before}
    out.reports = [];
    out.result = corvane.startPluginScan(${clear}, function (report) {
      out.reports.push({ keys: Object.keys(report), report, thisUndefined: this === undefined });
      emit({ report });
    }, ${JSON.stringify(directories)});
    ${after}`;
}

test('a full scan reports each step in order and writes the scanned type to pluginlist.xml', () => {
  const home = makeHome();
  const dataDir = path.join(home, 'data');
  const gain = installBundle(gainProduct, path.join(home, 'plugins'));
  const { status, stderr, out, lines } = runInHome(home, scanBody(dataDir, [path.join(home, 'plugins')], {
    after: `out.plugins = corvane.getPluginListWithoutScanning();`,
  }));
  assert.equal(status, 0, stderr);
  assert.equal(out.result, null);
  const keys = ['pluginFormat', 'plugin', 'progress', 'pluginIndex', 'numPlugins'];
  assert.deepEqual(out.reports, [
    { keys, report: { pluginFormat: 'VST3', plugin: gain, progress: 0, pluginIndex: 0, numPlugins: 1 }, thisUndefined: true },
    {
      keys: [...keys, 'typeName'],
      report: { pluginFormat: 'VST3', plugin: gain, progress: 0, pluginIndex: 0, numPlugins: 1, typeName: gainProduct },
      thisUndefined: true,
    },
    // A format with nothing to scan has finished.
    { keys, report: { pluginFormat: 'AudioUnit', plugin: '', progress: 1, pluginIndex: 0, numPlugins: 0 }, thisUndefined: true },
  ]);
  const info = texts(lines, 'INFO');
  assert.deepEqual(info.filter((text) => text.startsWith('Scan:')), [
    `Scan: 0% - ${gain}`,
    `Scan: 0% - ${gain}`,
    'Scan: 100% - ',
    'Scan: done',
  ]);

  assert.equal(out.plugins.length, 1);
  const [plugin] = out.plugins;
  assert.equal(plugin.name, gainProduct);
  assert.equal(plugin.pluginName, gainProduct);
  assert.equal(plugin.format, 'VST3');
  assert.equal(plugin.fileOrIdentifier, gain);
  assert.equal(plugin.manufacturerName, 'Mixloom Test');
  assert.equal(plugin.version, '1.0.0');
  assert.equal(plugin.isEffect, true);
  assert.equal(plugin.isStereo, true);
  assert.notEqual(plugin.uniqueId, 0);

  const list = path.join(dataDir, 'pluginlist.xml');
  checkWellFormed(list);
  assert.match(readFileSync(list, 'utf8'), /\r\n/);
  assert.equal(xpath(list, 'count(/KNOWNPLUGINS/*)'), '1');
  assert.equal(xpath(list, 'string(/KNOWNPLUGINS/PLUGIN/@name)'), gainProduct);
  assert.equal(xpath(list, 'string(/KNOWNPLUGINS/PLUGIN/@format)'), 'VST3');
  assert.equal(xpath(list, 'string(/KNOWNPLUGINS/PLUGIN/@file)'), gain);
  assert.equal(xpath(list, 'string(/KNOWNPLUGINS/PLUGIN/@manufacturer)'), 'Mixloom Test');
  assert.equal(xpath(list, 'string(/KNOWNPLUGINS/PLUGIN/@version)'), '1.0.0');
  assert.equal(parseInt(xpath(list, 'string(/KNOWNPLUGINS/PLUGIN/@uniqueId)'), 16) | 0, plugin.uniqueId);
  assert.equal(existsSync(path.join(dataDir, '.dead_mans_pedal.txt')), false);
});

test('a VST3 file without types is reported once and listed as a file-only entry', () => {
  const home = makeHome();
  const dataDir = path.join(home, 'data');
  const broken = path.join(home, 'plugins', 'Broken.vst3');
  mkdirSync(broken, { recursive: true });
  const { status, stderr, out } = runInHome(home, scanBody(dataDir, [path.join(home, 'plugins')], {
    after: `out.plugins = corvane.getPluginListWithoutScanning();`,
  }));
  assert.equal(status, 0, stderr);
  assert.deepEqual(out.reports.map(({ report }) => report), [
    { pluginFormat: 'VST3', plugin: broken, progress: 0, pluginIndex: 0, numPlugins: 1 },
    { pluginFormat: 'AudioUnit', plugin: '', progress: 1, pluginIndex: 0, numPlugins: 0 },
  ]);
  assert.equal(out.plugins.length, 1);
  const [entry] = out.plugins;
  assert.deepEqual([entry.name, entry.pluginName, entry.descriptiveName, entry.format, entry.fileOrIdentifier, entry.isStereo],
    ['Broken', 'Broken', 'Broken', 'VST3', broken, false]);
  const list = path.join(dataDir, 'pluginlist.xml');
  checkWellFormed(list);
  assert.equal(xpath(list, 'count(/KNOWNPLUGINS/PLUGIN)'), '0');
  assert.equal(xpath(list, 'string(/KNOWNPLUGINS/PLUGIN_WITHOUT_TYPES/@file)'), broken);
});

test('progress is index over total in single precision; the logged percentage rounds halves to even', async (t) => {
  // The stand-in names each ".component" folder's plug-in by the folder's
  // name; its scans report before each file only.
  const cases = [
    { count: 3, percentages: [0, 0, 33] },
    { count: 8, percentages: [0, 0, 12, 25, 38, 50, 62, 75] },
  ];
  for (const { count, percentages } of cases) {
    await t.test(`${count} Audio Units`, () => {
      const home = makeHome();
      const units = path.join(home, 'units');
      const names = Array.from({ length: count }, (_, i) => `Unit ${i}`);
      for (const name of names) mkdirSync(path.join(units, `${name}.component`), { recursive: true });
      const { status, stderr, out, lines } = runInHome(home, scanBody(path.join(home, 'data'), [units]));
      assert.equal(status, 0, stderr);
      const reports = out.reports.map(({ report }) => report).filter((report) => report.pluginFormat === 'AudioUnit');
      const indexes = [0, ...Array.from({ length: count - 1 }, (_, i) => i)];
      assert.deepEqual(reports.map((report) => report.pluginIndex), indexes);
      for (const report of reports) {
        assert.equal(report.numPlugins, count);
        assert.equal(report.progress, Math.fround(report.pluginIndex / count));
        assert.equal('typeName' in report, false);
      }
      if (count === 3) assert.notEqual(reports[2].progress, 1 / 3, 'single, not double precision');
      assert.deepEqual(reports.map((report) => report.plugin).sort(), names);
      const logged = texts(lines, 'INFO').filter((text) => text.startsWith('Scan: ') && / - Unit /.test(text));
      assert.deepEqual(logged, reports.map((report, i) => `Scan: ${percentages[i]}% - ${report.plugin}`));
    });
  }
});

test('a progress function that throws ends the scan with its exception; the list keeps what was saved', () => {
  const home = makeHome();
  const dataDir = path.join(home, 'data');
  const units = path.join(home, 'units');
  for (const name of ['A', 'B', 'C']) mkdirSync(path.join(units, `${name}.component`), { recursive: true });
  const { status, stderr, out, lines } = runInHome(home, `
    corvane.setPluginScannerDirectory(${JSON.stringify(dataDir)});
    const thrown = new RangeError('stop here');
    out.calls = 0;
    try {
      corvane.startPluginScan(false, () => { if (++out.calls === 3) throw thrown; }, [${JSON.stringify(units)}]);
    } catch (error) {
      out.same = error === thrown;
      out.message = error.message;
    }`);
  assert.equal(status, 0, stderr);
  assert.deepEqual(out, { calls: 3, same: true, message: 'stop here' });
  assert.equal(texts(lines, 'INFO').includes('Scan: done'), false);
  const list = path.join(dataDir, 'pluginlist.xml');
  checkWellFormed(list);
  // Saved after the first Audio Unit, before the report that threw.
  assert.equal(xpath(list, 'count(/KNOWNPLUGINS/PLUGIN)'), '1');
});

test('a plug-in that crashes its scan is blacklisted by the next scan unless its pedal file is removed', async (t) => {
  const home = makeHome();
  const dataDir = path.join(home, 'data');
  const plugins = path.join(home, 'plugins');
  const gain = installBundle(gainProduct, plugins);
  const crash = installBundle(crashProduct, plugins);
  const pedal = path.join(dataDir, '.dead_mans_pedal.txt');
  const list = path.join(dataDir, 'pluginlist.xml');
  const crashingScan = () => {
    const run = runInHome(home, scanBody(dataDir, [plugins]));
    assert.equal(run.signal, 'SIGSEGV', run.stderr);
    // The last report names the file whose scan never returned.
    assert.equal(run.emitted.at(-1).report.plugin, crash);
    assert.deepEqual(pedalLines(pedal), [crash]);
  };

  await t.test('the scan dies and its pedal file names the crashing bundle', crashingScan);

  await t.test('removeDeadMansPedalFile deletes it, so the next scan loads the bundle again', () => {
    const { status, stderr, out, lines } = runInHome(home, `
      corvane.setPluginScannerDirectory(${JSON.stringify(dataDir)});
      out.removed = corvane.removeDeadMansPedalFile();
      out.again = corvane.removeDeadMansPedalFile();`);
    assert.equal(status, 0, stderr);
    assert.deepEqual(out, { removed: true, again: true });
    assert.equal(existsSync(pedal), false);
    assert.equal(texts(lines, 'INFO').filter((text) => text === `"${pedal}"`).length, 2);
    crashingScan();
  });

  await t.test('the next scan blacklists it, finishes and keeps the other bundle', () => {
    const { status, stderr, out } = runInHome(home, scanBody(dataDir, [plugins], {
      after: `out.blacklist = corvane.getBlackListedPlugins();
              out.plugins = corvane.getPluginListWithoutScanning().map((plugin) => plugin.fileOrIdentifier);`,
    }));
    assert.equal(status, 0, stderr);
    assert.equal(out.result, null);
    assert.deepEqual(out.blacklist, [crash]);
    assert.deepEqual(out.plugins, [gain]);
    assert.equal(existsSync(pedal), false);
    checkWellFormed(list);
    assert.equal(xpath(list, 'string(/KNOWNPLUGINS/BLACKLISTED/@id)'), crash);
    assert.equal(xpath(list, 'string(/KNOWNPLUGINS/PLUGIN/@file)'), gain);
  });

  await t.test('clearBlackListedPlugins empties the blacklist and keeps the types', () => {
    const { status, stderr, out } = runInHome(home, `
      corvane.setPluginScannerDirectory(${JSON.stringify(dataDir)});
      out.cleared = corvane.clearBlackListedPlugins();
      out.blacklist = corvane.getBlackListedPlugins();`);
    assert.equal(status, 0, stderr);
    assert.deepEqual(out, { cleared: null, blacklist: [] });
    checkWellFormed(list);
    assert.equal(xpath(list, 'count(/KNOWNPLUGINS/BLACKLISTED)'), '0');
    assert.equal(xpath(list, 'string(/KNOWNPLUGINS/PLUGIN/@file)'), gain);
  });

  await t.test('removeDeadMansPedalFile is false when the pedal cannot be deleted', () => {
    mkdirSync(path.join(pedal, 'inside'), { recursive: true });
    const { status, stderr, out } = runInHome(home, `
      corvane.setPluginScannerDirectory(${JSON.stringify(dataDir)});
      out.removed = corvane.removeDeadMansPedalFile();`);
    assert.equal(status, 0, stderr);
    assert.deepEqual(out, { removed: false });
  });
});

test('getPluginList lists bundles by file name on a promise, without loading them and without Loopcloud', async (t) => {
  const home = makeHome();
  const dataDir = path.join(home, 'data');
  const plugins = path.join(home, 'plugins');
  const gain = installBundle(gainProduct, plugins);
  // Listing never loads a bundle, so the crashing one is listed safely.
  const crash = installBundle(crashProduct, plugins);
  const deep = path.join(plugins, 'nested', 'Deep.vst3');
  const loopcloud = path.join(plugins, 'LOOPcloud Five.vst3');
  for (const folder of [deep, loopcloud]) mkdirSync(folder, { recursive: true });
  const list = path.join(dataDir, 'pluginlist.xml');
  const listCall = (args) => `
    corvane.setPluginScannerDirectory(${JSON.stringify(dataDir)});
    const promise = corvane.getPluginList(${args});
    out.isPromise = promise instanceof Promise;
    out.plugins = await promise;
    out.blacklist = corvane.getBlackListedPlugins();
    out.withoutScanning = corvane.getPluginListWithoutScanning().map((plugin) => plugin.name).sort();`;

  await t.test('false with directories keeps the blacklist and drops the scanned entries', () => {
    writeListFile(dataDir, { plugins: [{ name: 'Scanned', file: gain }], blacklist: ['/somewhere/Bad.vst3'] });
    const { status, stderr, out, lines } = runInHome(home,
      listCall(`false, [${JSON.stringify(plugins)}, ${JSON.stringify(path.join(home, 'missing'))}, 5]`));
    assert.equal(status, 0, stderr);
    assert.equal(out.isPromise, true);
    const byName = Object.fromEntries(out.plugins.map((plugin) => [plugin.name, plugin]));
    assert.deepEqual(Object.keys(byName).sort(), ['Deep', crashProduct, gainProduct]);
    assert.deepEqual([byName.Deep.fileOrIdentifier, byName[crashProduct].fileOrIdentifier, byName[gainProduct].fileOrIdentifier],
      [deep, crash, gain]);
    for (const plugin of out.plugins) {
      assert.deepEqual([plugin.format, plugin.version, plugin.uniqueId, plugin.isStereo, plugin.manufacturerName],
        ['VST3', '', 0, true, ''], plugin.name);
    }
    assert.deepEqual(out.blacklist, ['/somewhere/Bad.vst3']);
    assert.deepEqual(out.withoutScanning, ['Deep', 'LOOPcloud Five', crashProduct, gainProduct]);
    checkWellFormed(list);
    assert.equal(xpath(list, 'count(/KNOWNPLUGINS/PLUGIN)'), '4');
    assert.equal(xpath(list, 'count(/KNOWNPLUGINS/PLUGIN[@version])'), '4');
    assert.equal(xpath(list, 'count(/KNOWNPLUGINS/PLUGIN[@version!=""])'), '0');
    const info = texts(lines, 'INFO');
    const missing = path.join(home, 'missing');
    assert.ok(info.includes(`Requested plugin scan: { false, [Array]{ "0": "${plugins}", "1": "${missing}", "2": 5 } }`),
      info.join('\n'));
    // The number in the array is left out with a line that quotes the array;
    // the missing folder silently.
    assert.deepEqual(texts(lines, 'ERROR'),
      [`Argument should be a string array: [Array]{ "0": "${plugins}", "1": "${missing}", "2": 5 }`]);
    assert.ok(info.includes('Plugin list scan succeeded'));
  });

  await t.test('true empties the blacklist too', () => {
    const { status, stderr, out } = runInHome(home, listCall(`true, [${JSON.stringify(plugins)}]`));
    assert.equal(status, 0, stderr);
    assert.equal(out.plugins.length, 3);
    assert.deepEqual(out.blacklist, []);
    assert.equal(xpath(list, 'count(/KNOWNPLUGINS/BLACKLISTED)'), '0');
  });

  const refusals = [
    { args: '', errors: ['AsyncPluginListScanner first argument should be a boolean'] },
    { args: `'yes', [${JSON.stringify(plugins)}]`, errors: ['AsyncPluginListScanner first argument should be a boolean'], listed: 3 },
    { args: `true, ${JSON.stringify(plugins)}`, errors: [`AsyncPluginListScanner second argument should be a string array "${plugins}"`] },
    { args: `true, [${JSON.stringify(plugins)}], [${JSON.stringify(plugins)}]`, errors: [] },
    { args: 'true', errors: [] },
  ];
  for (const { args, errors, listed = 0 } of refusals) {
    await t.test(`getPluginList(${args.replaceAll(home, '~')}) logs, lists with the defaults and resolves`, () => {
      const { status, stderr, out, lines } = runInHome(home, listCall(args));
      assert.equal(status, 0, stderr);
      assert.equal(out.isPromise, true);
      assert.equal(out.plugins.length, listed);
      assert.deepEqual(texts(lines, 'ERROR').filter((text) => text.startsWith('AsyncPluginListScanner')), errors);
    });
  }
});

test('concurrent getPluginList calls list and save one after the other', () => {
  const home = makeHome();
  const dataDir = path.join(home, 'data');
  const sizes = [150, 300, 450, 600];
  const folders = sizes.map((size, i) => {
    const folder = path.join(home, `plugins${i}`);
    for (let n = 0; n < size; ++n) mkdirSync(path.join(folder, `Bundle ${n}.vst3`), { recursive: true });
    return folder;
  });
  const { status, stderr, out, lines } = runInHome(home, `
    corvane.setPluginScannerDirectory(${JSON.stringify(dataDir)});
    const results = await Promise.all(${JSON.stringify(folders)}.map((folder) => corvane.getPluginList(false, [folder])));
    out.lengths = results.map((result) => result.length);`);
  assert.equal(status, 0, stderr);
  for (const length of out.lengths) assert.ok(sizes.includes(length), String(out.lengths));

  // Each worker's two format listings and its save come as one block from
  // one thread, never interleaved with another worker's.
  const steps = lines.map(parseLine).filter(({ text }) =>
    text === 'Plugin listing starting' || text === 'Plugin listing done' || text.startsWith('Save plugin list state to '));
  assert.equal(steps.length, 4 * 5, steps.map((step) => step.text).join('\n'));
  const shape = ['Plugin listing starting', 'Plugin listing done', 'Plugin listing starting', 'Plugin listing done'];
  for (let block = 0; block < 4; ++block) {
    const lines = steps.slice(block * 5, block * 5 + 5);
    assert.deepEqual(lines.slice(0, 4).map((step) => step.text), shape);
    assert.match(lines[4].text, /^Save plugin list state to /);
    assert.equal(new Set(lines.map((step) => step.thread)).size, 1, JSON.stringify(lines));
    assert.notEqual(lines[0].thread, 'main');
  }
  const list = path.join(dataDir, 'pluginlist.xml');
  checkWellFormed(list);
  assert.ok(sizes.map(String).includes(xpath(list, 'count(/KNOWNPLUGINS/PLUGIN)')));
});

test('getPluginListWithoutScanning reads the stored types and nothing else', () => {
  const home = makeHome();
  const dataDir = path.join(home, 'data');
  const list = writeListFile(dataDir, {
    plugins: [
      { name: 'First', file: '/plugins/First.vst3', uniqueId: '11' },
      { name: 'Loopcloud', file: '/plugins/Loopcloud.vst3', uniqueId: '22' },
    ],
  });
  writeFileSync(list, readFileSync(list, 'utf8').replace('</KNOWNPLUGINS>',
    '  <PLUGIN_WITHOUT_TYPES format="VST3" file="/plugins/Empty.vst3" fileTime="10" infoUpdateTime="20"/>\r\n</KNOWNPLUGINS>'));
  const before = readFileSync(list, 'utf8');
  const { status, stderr, out } = runInHome(home, `
    corvane.setPluginScannerDirectory(${JSON.stringify(dataDir)});
    out.plugins = corvane.getPluginListWithoutScanning().map((plugin) => [plugin.pluginName, plugin.uniqueId, plugin.version]);`);
  assert.equal(status, 0, stderr);
  // Read back to front, as the list stores new types first; the file-only
  // entry last.
  assert.deepEqual(out.plugins, [['Loopcloud', 0x22, '1.0.0'], ['First', 0x11, '1.0.0'], ['Empty', 0, '']]);
  assert.equal(readFileSync(list, 'utf8'), before);
});
