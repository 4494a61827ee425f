// processPhrasesAsync with 1,500 beat windows (12.7 minutes at 22050 Hz,
// a beat every 0.5 s) against a stand-in endpoint on 127.0.0.1: wall time,
// the addon's processTime and the peak memory of the process, in a child
// process per run. With PULSEWRIGHT_BASELINE_ADDON_DIR naming the Release
// folder of another build, the same run is made on it too, and the last
// field gives the largest difference between the embeddings both sent,
// relative to the largest embedding value.
//   MIXLOOM_ADDON_DIR=build/Release MIXLOOM_TEST_MODELS=build/models \
//     node pulsewright/bench/process-phrases-async.bench.mjs
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { addonDir } from '../../testing/node/harness.mjs';

const helpers = new URL('../test/node/pulsewright.mjs', import.meta.url).href;
const baseline = process.env.PULSEWRIGHT_BASELINE_ADDON_DIR;

const script = `
  import { createServer } from 'node:http';
  import { writeFileSync } from 'node:fs';
  import { pulsewright, model } from ${JSON.stringify(helpers)};

  const RATE = 22050;
  const BEATS = 1499;  // frame 0 is added: 1,500 windows
  const samples = new Float32Array(Math.round(760 * RATE));
  for (let i = 0; i < samples.length; i++) samples[i] = 0.3 * Math.sin((2 * Math.PI * 220 * i) / RATE);
  const beats = new Float32Array(BEATS);
  for (let i = 0; i < BEATS; i++) beats[i] = (i + 1) * 0.5;

  const body = [];
  let boundary = '';
  const server = createServer((req, res) => {
    boundary = req.headers['content-type'].split('boundary=')[1];
    req.on('data', (c) => body.push(c));
    req.on('end', () => { res.writeHead(200); res.end('{"est_idxs":[0,500,1000],"est_labels":["a","b","c"]}'); });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = 'http://127.0.0.1:' + server.address().port + '/';

  const rssBefore = process.resourceUsage().maxRSS / 1024;
  const start = performance.now();
  const result = await pulsewright.processPhrasesAsync(samples, beats, model('phrase_band_mean.pt'), url);
  const wall = performance.now() - start;
  server.close();
  const request = Buffer.concat(body);
  // The first part of the request is the embeddings block.
  const from = request.indexOf('\\r\\n\\r\\n') + 4;
  writeFileSync(process.argv[1], request.subarray(from, request.indexOf('\\r\\n--' + boundary, from)));
  console.log(JSON.stringify({
    windows: BEATS + 1, wall_ms: Math.round(wall), processTime_ms: result.processTime, request_bytes: request.length,
    peak_rss_before_MB: Math.round(rssBefore), peak_rss_MB: Math.round(process.resourceUsage().maxRSS / 1024),
  }));`;

const dir = mkdtempSync(path.join(tmpdir(), 'pulsewright-bench-'));
function runOne(name, addon) {
  const file = path.join(dir, `${name}.bin`);
  const out = execFileSync(process.execPath, ['--input-type=module', '-e', script, file],
    { env: { ...process.env, MIXLOOM_ADDON_DIR: addon } });
  const bytes = readFileSync(file);
  return { ...JSON.parse(out.toString().trim().split('\n').at(-1)),
    embeddings: new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4) };
}

function relativeDifference(a, b) {
  if (a.length !== b.length) return Infinity;
  let largest = 0;
  let difference = 0;
  for (let i = 0; i < a.length; i++) {
    largest = Math.max(largest, Math.abs(b[i]));
    difference = Math.max(difference, Math.abs(a[i] - b[i]));
  }
  return difference / largest;
}

try {
  const runs = baseline ? [['after', addonDir], ['before', baseline]] : [['this', addonDir]];
  const results = runs.map(([name, addon]) => [name, runOne(name, addon)]);
  for (const [name, { embeddings, ...figures }] of results) {
    const difference = results.length > 1 ? relativeDifference(embeddings, results[1][1].embeddings) : '-';
    console.log(JSON.stringify({ build: name, ...figures, embeddings_max_rel_diff: difference }));
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}
