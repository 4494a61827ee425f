// One table of bad arguments, run against every exported function of an
// addon: each row puts one bad value in one argument of one call whose other
// arguments are good, in a child process of its own with a time limit. A row
// passes when the call throws, or its promise settles, within the limit; it
// never resolves a result for input it could not use; and the child's peak
// resident memory grows by no more than a bound while the row runs. A crash
// shows as the child's signal, a hang as its time-out.
//
// An addon describes its functions in a module that exports
//   load()     the addon, loaded and set up as a host does (may be async);
//   functions  { name: { args, call?, tolerate? } } where
//     args       (context) => the good argument list, as an array; `context`
//                is what prepare() returned;
//     kinds      the kind of each argument, one of the keys of `badValues`
//                below ('number', 'string', 'path', 'object', 'buffer',
//                'function', 'boolean', 'array');
//     call       (addon, args, context) => the call's result (default:
//                addon[name](...args));
//     tolerate   (label, index) => true where a bad value may still resolve
//                because the call's documented reading takes it (an
//                optional argument of another kind reads as its default);
//   outside    (optional) { name: reason } for exported functions the table
//              leaves out, each with the reason;
//   prepare()  (optional, may be async) once per child, before the row:
//              builds what the good arguments need; gets the addon.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const self = import.meta.url;

// Bad values by the kind of argument they replace, as expressions the child
// evaluates (so each child builds its own). `scratch` is a folder of the
// row's own.
const numbers = {
  NaN: 'NaN', Infinity: 'Infinity', '-Infinity': '-Infinity', '-1': '-1', '0.5': '0.5', '2^31': '2 ** 31',
  '2^32': '2 ** 32', '2^53': '2 ** 53', '1e20': '1e20',
};
const wrongKinds = {
  'a string': "'7'", 'an object': '({})', Buffer: 'Buffer.from([1, 2, 3, 4])', ArrayBuffer: 'new ArrayBuffer(16)',
  null: 'null',
};
const strings = { 'an empty string': "''", 'a number': '7', Buffer: 'Buffer.from("abc")', ArrayBuffer: 'new ArrayBuffer(4)' };
const paths = {
  ...strings,
  'a missing path': "path.join(scratch, 'no-such-file.wav')",
  'a folder': 'scratch',
  'an empty file': "path.join(scratch, 'empty.wav')",
  'a FIFO': "path.join(scratch, 'fifo.wav')",
  'garbage': "path.join(scratch, 'garbage.wav')",
};
export const badValues = {
  number: { ...numbers, ...wrongKinds },
  string: strings,
  path: paths,
  object: { 'a number': '7', 'a string': "'x'", null: 'null' },
  buffer: { 'a number': '7', 'a string': "'x'", 'an empty ArrayBuffer': 'new ArrayBuffer(0)', 'an object': '({})' },
  function: { 'a number': '7', 'an object': '({})' },
  boolean: { 'a number': '1', 'a string': "'true'" },
  array: { 'a number': '7', 'an object': '({})', 'an array of NaN': '[NaN]' },
  float32: {
    'a number': '7', 'an Array': '[0, 0, 0]', 'a Float64Array': 'new Float64Array(4096)', Buffer: 'Buffer.alloc(4096)',
    ArrayBuffer: 'new ArrayBuffer(4096)', 'an empty Float32Array': 'new Float32Array(0)',
  },
};

// The labels of the numbers that are whole, for calls where such a number is
// one the call can use (a position past the end, a count that runs to it).
export const wholeNumbers = ['-1', '2^31', '2^32', '2^53'];
// The labels of the wrong kinds, for optional arguments that read anything
// but a number as their default.
export const otherKinds = [...Object.keys(wrongKinds), 'missing'];

// ---- inside the child -----------------------------------------------------

const peakResident = async () => {
  const { readFileSync } = await import('node:fs');
  return Number(/VmHWM:\s+(\d+) kB/.exec(readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
};

// Runs one row (or, with index -1, the good call): prints one JSON line with
// the outcome and the growth of peak memory.
export async function runRow({ scenarioUrl, name, index, expression, limit, list }) {
  const fs = await import('node:fs');
  if (list) {
    const addon = await (await import(scenarioUrl)).load();
    console.log(JSON.stringify(Object.keys(addon).filter((key) => typeof addon[key] === 'function')));
    process.exit(0);
  }
  // Each row's own: a call of one row (an encoder's output) may write where
  // another row's missing or empty file would be.
  const scratch = makeScratch();
  const scenario = await import(scenarioUrl);
  const addon = await scenario.load();
  const context = scenario.prepare ? await scenario.prepare(addon) : undefined;
  const entry = scenario.functions[name];
  const call = entry.call ?? ((target, args) => target[name](...args));
  const args = entry.args(context);
  if (index >= 0) {
    // eslint-disable-next-line no-new-func
    const value = new Function('path', 'scratch', `return (${expression});`)(path, scratch);
    if (expression === undefined) args.length = index;
    else args[index] = value;
  }
  // Peak resident memory counts from here: the addon is loaded and warm.
  try {
    fs.writeFileSync('/proc/self/clear_refs', '5');
  } catch {
    // Without the reset the peak includes the load: the bound still holds.
  }
  const before = await peakResident();
  let outcome;
  let timer;
  try {
    const late = new Promise((_, reject) => {
      timer = setTimeout(() => reject(Object.assign(new Error('late'), { late: true })), limit);
    });
    const value = await Promise.race([Promise.resolve().then(() => call(addon, args, context)), late]);
    outcome = { kind: 'resolved', value: describe(value) };
  } catch (error) {
    if (error?.late) outcome = { kind: 'late' };
    else outcome = { kind: 'refused', name: error?.name ?? typeof error, message: String(error?.message ?? error) };
  } finally {
    clearTimeout(timer);
  }
  outcome.grew = (await peakResident()) - before;
  fs.rmSync(scratch, { recursive: true, force: true });
  console.log(JSON.stringify(outcome));
  process.exit(0);
}

function describe(value) {
  try {
    const text = JSON.stringify(value, (key, v) => (ArrayBuffer.isView(v) || v instanceof ArrayBuffer
      ? `<${v.byteLength} bytes>` : v));
    return text === undefined ? String(value) : text.slice(0, 200);
  } catch {
    return String(value);
  }
}

// ---- in the test file ------------------------------------------------------

function makeScratch() {
  const scratch = mkdtempSync(path.join(os.tmpdir(), 'mixloom-bad-arguments-'));
  writeFileSync(path.join(scratch, 'empty.wav'), '');
  writeFileSync(path.join(scratch, 'garbage.wav'), Buffer.alloc(4096, 0x5a));
  execFileSync('mkfifo', [path.join(scratch, 'fifo.wav')]);
  return scratch;
}

function runChild(row, childLimit) {
  const script = `
    import path from 'node:path';
    const { runRow } = await import(${JSON.stringify(self)});
    await runRow(${JSON.stringify(row)});`;
  return new Promise((resolve) => {
    // Whatever the row's set-up makes in the temporary folder goes with the
    // row, also when the child is killed.
    const temporary = mkdtempSync(path.join(os.tmpdir(), 'mixloom-bad-argument-row-'));
    const child = spawn(process.execPath, ['--input-type=module', '-e', script],
      { env: { ...process.env, TMPDIR: temporary } });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => { stdout += chunk; });
    child.stderr.on('data', (chunk) => { stderr += chunk.toString().slice(0, 4000); });
    const timer = setTimeout(() => child.kill('SIGKILL'), childLimit);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      rmSync(temporary, { recursive: true, force: true });
      const last = stdout.trim().split('\n').at(-1);
      let outcome;
      try {
        outcome = JSON.parse(last);
      } catch {
        outcome = undefined;
      }
      resolve({ status, signal, stderr, outcome });
    });
  });
}

// Runs `jobs` at most `parallel` at a time.
async function pool(jobs, parallel) {
  const results = new Array(jobs.length);
  let next = 0;
  await Promise.all(Array.from({ length: parallel }, async () => {
    while (next < jobs.length) {
      const mine = next++;
      results[mine] = await jobs[mine]();
    }
  }));
  return results;
}

// Registers one test per exported function of the scenario's addon.
// `limit` bounds each call, `childLimit` each child, `memoryBound` the growth
// of a child's peak resident memory in bytes.
export function badArgumentSuite(scenarioUrl, {
  limit = 20000, childLimit = 60000, memoryBound = 256 * 1024 * 1024, parallel = 4,
} = {}) {
  test('the table covers every exported function', async () => {
    const scenario = await import(scenarioUrl);
    // Loaded in a child of its own, as the rows are, so that what the
    // scenario's set-up makes in the temporary folder goes with it.
    const { status, signal, stderr, outcome } = await runChild({ scenarioUrl, list: true }, childLimit);
    assert.ok(status === 0 && signal === null && Array.isArray(outcome),
      `listing the exports: status ${status} signal ${signal}\n${stderr}`);
    const exported = outcome;
    const covered = [...Object.keys(scenario.functions), ...Object.keys(scenario.outside ?? {})];
    assert.deepEqual(exported.filter((name) => !covered.includes(name)), [], 'exported functions outside the table');
  });
  test('the good call of every function settles within its limit (the rows start from it)', async () => {
    const scenario = await import(scenarioUrl);
    const names = Object.keys(scenario.functions);
    const results = await pool(names.map((name) => () => runChild({ scenarioUrl, name, index: -1, limit },
      childLimit)), parallel);
    names.forEach((name, i) => {
      const { status, signal, stderr, outcome } = results[i];
      assert.ok(status === 0 && signal === null && outcome && outcome.kind !== 'late',
        `${name}: status ${status} signal ${signal} ${JSON.stringify(outcome)}\n${stderr}`);
    });
  });
  test('every bad argument is refused, settles within its limit and allocates within the bound', async (t) => {
    const scenario = await import(scenarioUrl);
    const rows = [];
    for (const [name, entry] of Object.entries(scenario.functions)) {
      entry.kinds.forEach((kind, index) => {
        for (const [label, expression] of Object.entries(badValues[kind])) rows.push({ name, index, label, expression });
        rows.push({ name, index, label: 'missing', expression: undefined });
      });
    }
    const results = await pool(rows.map((row) => () => runChild({ scenarioUrl, name: row.name, index: row.index,
      expression: row.expression, limit }, childLimit)), parallel);
    const failures = [];
    rows.forEach((row, i) => {
      const { status, signal, stderr, outcome } = results[i];
      const what = `${row.name} argument ${row.index} = ${row.label}`;
      const tolerated = scenario.functions[row.name].tolerate?.(row.label, row.index) ?? false;
      if (signal !== null || status !== 0 || !outcome) {
        failures.push(`${what}: the child ended with status ${status}, signal ${signal}\n${stderr.slice(0, 600)}`);
      } else if (outcome.kind === 'late') {
        failures.push(`${what}: not settled within ${limit} ms`);
      } else if (outcome.kind === 'resolved' && !tolerated) {
        failures.push(`${what}: resolved ${outcome.value}`);
      } else if (outcome.grew > memoryBound) {
        failures.push(`${what}: peak memory grew by ${outcome.grew} bytes`);
      }
    });
    t.diagnostic(`${rows.length} rows`);
    assert.deepEqual(failures, []);
  });
}
