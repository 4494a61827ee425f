// The longest event-loop stall of processAsync and processPhrasesAsync on
// one hour of audio (a 120 BPM click track, mono; 44.1 kHz for the beats,
// 22.05 kHz for the phrases, against a stand-in endpoint on 127.0.0.1): how
// long the JavaScript thread is held while the call runs.
//   MIXLOOM_TEST_MODELS=build/models node pulsewright/bench/stall.bench.mjs
import { createServer } from 'node:http';
import { longestStall } from '../../testing/node/stall.mjs';
import { pulsewright, model, clickTrack } from '../test/node/pulsewright.mjs';

const HOUR = 3600;
const beatsAudio = clickTrack(HOUR).samples;
// The first call of a process also pays for the kernel finding its first
// huge pages; the second shows the steady state.
for (const round of ['first', 'second']) {
  const beat = await longestStall(() => pulsewright.processAsync(beatsAudio, model('beat_fold_0.pt')));
  console.log(`processAsync (${round.padEnd(6)}) ${beat.stallMs.toFixed(1).padStart(7)} ms longest stall   ` +
    `${(beat.wallMs / 1000).toFixed(1).padStart(6)} s wall   ${beat.result.beatTimes.length} beats`);
}

const RATE = 22050;
const phraseAudio = new Float32Array(HOUR * RATE);
for (let i = 0; i < phraseAudio.length; i++) phraseAudio[i] = 0.3 * Math.sin((2 * Math.PI * 220 * i) / RATE);
const beatTimes = new Float32Array(HOUR * 2 - 1).map((_, i) => (i + 1) * 0.5);
const server = createServer((req, res) => {
  req.resume();
  req.on('end', () => { res.writeHead(200); res.end('{"est_idxs":[0,500,1000],"est_labels":["a","b","c"]}'); });
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const url = `http://127.0.0.1:${server.address().port}/`;
const phrases = await longestStall(() =>
  pulsewright.processPhrasesAsync(phraseAudio, beatTimes, model('phrase_band_mean.pt'), url));
server.close();
console.log(`processPhrasesAsync   ${phrases.stallMs.toFixed(1).padStart(7)} ms longest stall   ` +
  `${(phrases.wallMs / 1000).toFixed(1).padStart(6)} s wall   ${phrases.result.labels.length} labels`);
