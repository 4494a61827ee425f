// processPhrasesAsync with 1,500 beat windows (12.7 minutes at 22050 Hz,
// a beat every 0.5 s) against a stand-in endpoint on 127.0.0.1: wall time,
// the addon's processTime and the peak memory of the process.
//   MIXLOOM_TEST_MODELS=build/models node pulsewright/bench/processPhrasesAsync.bench.mjs
import { createServer } from 'node:http';
import { pulsewright, model } from '../test/node/pulsewright.mjs';

const RATE = 22050;
const BEATS = 1499;  // frame 0 is added: 1,500 windows
const samples = new Float32Array(Math.round(760 * RATE));
for (let i = 0; i < samples.length; i++) samples[i] = 0.3 * Math.sin((2 * Math.PI * 220 * i) / RATE);
const beats = new Float32Array(BEATS);
for (let i = 0; i < BEATS; i++) beats[i] = (i + 1) * 0.5;

let bytes = 0;
const server = createServer((req, res) => {
  req.on('data', (c) => { bytes += c.length; });
  req.on('end', () => { res.writeHead(200); res.end('{"est_idxs":[0,500,1000],"est_labels":["a","b","c"]}'); });
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const url = `http://127.0.0.1:${server.address().port}/`;

const rssBefore = process.resourceUsage().maxRSS / 1024;
const start = performance.now();
const result = await pulsewright.processPhrasesAsync(samples, beats, model('phrase_band_mean.pt'), url);
const wall = performance.now() - start;
server.close();
console.log(JSON.stringify({
  windows: BEATS + 1, wall_ms: Math.round(wall), processTime_ms: result.processTime, request_bytes: bytes,
  peak_rss_before_MB: Math.round(rssBefore), peak_rss_MB: Math.round(process.resourceUsage().maxRSS / 1024),
}));
