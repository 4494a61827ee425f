// The JavaScript plug-in description both ways, the tolerant readers and the
// reader of path lists.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { lineText, logLines, tempPath, testingPath, waitForLine } from './corvane.mjs';

const require = createRequire(import.meta.url);
const corvane = require(testingPath);
const { testing } = corvane;
const logFile = tempPath('records.log');
corvane.initializeLog(logFile, 3, 1000, false, true);

// ERROR lines are written before the logging call returns.
async function errorTexts(action) {
  const marker = `mark ${Math.random()}`;
  testing.infoLog(marker);
  await waitForLine(logFile, (line) => line.includes(marker));
  action();
  const lines = logLines(logFile);
  const start = lines.findIndex((line) => line.includes(marker));
  return lines.slice(start + 1).filter((line) => line.includes('[ERROR]')).map(lineText);
}

const echo = {
  name: 'Echo', descriptiveName: 'Echo delay', pluginFormatName: 'VST3', category: 'Fx|Delay',
  manufacturerName: 'Mixloom Test', version: '1.2.0', fileOrIdentifier: '/plugins/Echo.vst3',
  uniqueId: -123456, numInputChannels: 2, numOutputChannels: 2,
};

test('a description is written with every key in its fixed order', () => {
  const written = testing.describePlugin(echo);
  assert.deepEqual(Object.keys(written), ['name', 'pluginName', 'path', 'format', 'identifierString',
    'manufacturerName', 'version', 'fileOrIdentifier', 'uniqueId', 'xml', 'descriptiveName', 'isEffect', 'isStereo']);
  const { xml, identifierString, ...rest } = written;
  assert.deepEqual(rest, {
    name: 'Echo', pluginName: 'Echo', path: '/plugins/Echo.vst3', format: 'VST3', manufacturerName: 'Mixloom Test',
    version: '1.2.0', fileOrIdentifier: '/plugins/Echo.vst3', uniqueId: -123456, descriptiveName: 'Echo delay',
    isEffect: true, isStereo: true,
  });
  assert.match(identifierString, /^VST3-Echo-/);
  assert.ok(xml.startsWith('<?xml version="1.0" encoding="UTF-8"?>\r\n'), xml);
  // Checked by an XML parser of its own.
  const attribute = (name) => execFileSync('xmllint', ['--xpath', `string(/PLUGIN/@${name})`, '-'], { input: xml }).toString().trim();
  assert.equal(attribute('name'), 'Echo');
  assert.equal(attribute('file'), '/plugins/Echo.vst3');
  assert.equal(attribute('manufacturer'), 'Mixloom Test');
  assert.equal(attribute('numInputs'), '2');
});

test('name: an Audio Unit\'s whole identifier, else the file name without its extension', () => {
  const cases = [
    ['/plugins/Echo.vst3', 'Echo'],
    ['/plugins/My.Delay.vst3', 'My.Delay'],
    ['AudioUnit:Effects/aufx,dely,appl', 'AudioUnit:Effects/aufx,dely,appl'],
    ['/plugins/audiounit/Echo.component', 'Echo'],
    ['', ''],
  ];
  for (const [fileOrIdentifier, name] of cases) {
    assert.equal(testing.describePlugin({ ...echo, fileOrIdentifier }).name, name, fileOrIdentifier);
  }
});

test('isStereo needs at least two inputs and exactly two outputs; isEffect is not an instrument', () => {
  const cases = [[2, 2, true], [1, 2, false], [2, 4, false], [4, 2, true], [0, 2, false]];
  for (const [numInputChannels, numOutputChannels, stereo] of cases) {
    assert.equal(testing.describePlugin({ ...echo, numInputChannels, numOutputChannels }).isStereo, stereo);
  }
  assert.equal(testing.describePlugin({ ...echo, isInstrument: true }).isEffect, false);
});

test('reading back keeps what the host may hand over and defaults the rest', async () => {
  const back = testing.readPluginDescription(testing.describePlugin({ ...echo, isInstrument: true }));
  assert.deepEqual(back, {
    name: 'Echo', descriptiveName: 'Echo delay', pluginFormatName: 'VST3', category: '', manufacturerName: 'Mixloom Test',
    version: '1.2.0', fileOrIdentifier: '/plugins/Echo.vst3', uniqueId: -123456, deprecatedUid: 0, isInstrument: true,
    numInputChannels: 0, numOutputChannels: 0, hasSharedContainer: false,
  });
  const errors = await errorTexts(() => {
    const only = testing.readPluginDescription({ pluginName: 'Echo' });
    assert.equal(only.name, 'Echo');
    assert.equal(only.pluginFormatName, '');
    assert.equal(only.uniqueId, 0);
    assert.equal(only.isInstrument, false);
  });
  assert.deepEqual(errors, []);
});

test('wrongly typed keys are logged, quoted, and read as their defaults', async () => {
  let read;
  const errors = await errorTexts(() => {
    read = testing.readPluginDescription({ pluginName: 5, uniqueId: '1234', isEffect: null, version: { v: 1 } });
  });
  assert.equal(read.name, '');
  assert.equal(read.uniqueId, 0);
  assert.equal(read.isInstrument, false);
  assert.equal(read.version, '');
  assert.deepEqual(errors, [
    'value is not a string: 5',
    'value is not a string: [Object]{ "v": 1 }',
    'value is not a number: "1234"',
    'value is not a bool: null',
  ]);
  assert.equal(testing.readPluginDescription({ uniqueId: 1234 }).uniqueId, 1234);
});

test('the readers: their type, the default silently for undefined, with a line for anything else', async () => {
  const errors = await errorTexts(() => {
    assert.equal(testing.readString('Grüße'), 'Grüße');
    assert.equal(testing.readString(undefined), 'fallback');
    assert.equal(testing.readStringOfNothing(), 'fallback');
    assert.equal(testing.readString(null), 'fallback');
    assert.equal(testing.readInt(42.9), 42);
    assert.equal(testing.readInt(-1.5), -1);
    assert.equal(testing.readInt(2 ** 32 + 5), 5);
    assert.equal(testing.readInt(NaN), 0);
    assert.equal(testing.readInt(undefined), -7);
    assert.equal(testing.readInt(true), -7);
    assert.equal(testing.readBool(false), false);
    assert.equal(testing.readBool(undefined), true);
    assert.equal(testing.readBool(0), true);
  });
  assert.deepEqual(errors, ['value is not a string: null', 'value is not a number: true', 'value is not a bool: 0']);
});

test('path lists keep the existing paths in order and log each element that is not a string', async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'corvane-paths-'));
  const folder = path.join(dir, 'Plugins');
  mkdirSync(folder);
  const file = path.join(dir, 'Echo.vst3');
  writeFileSync(file, '');
  const missing = path.join(dir, 'missing');
  let files;
  const input = [folder, missing, 3, '', file, folder, null];
  const errors = await errorTexts(() => { files = testing.parseFiles(input); });
  assert.deepEqual(files, [folder, file, folder]);
  const quoted = `[Array]{ "0": "${folder}", "1": "${missing}", "2": 3, "3": "", "4": "${file}", "5": "${folder}", "6": null }`;
  assert.deepEqual(errors, [`Argument should be a string array: ${quoted}`, `Argument should be a string array: ${quoted}`]);
});

test('a leading ~ in a path means the home folder', () => {
  const home = mkdtempSync(path.join(tmpdir(), 'corvane-home-'));
  mkdirSync(path.join(home, 'Plugins'));
  const saved = process.env.HOME;
  process.env.HOME = home;
  try {
    assert.deepEqual(testing.parseFiles(['~/Plugins', '~/missing']), [path.join(home, 'Plugins')]);
  } finally {
    process.env.HOME = saved;
  }
});
