// Prints what the native layer reports about an audio file: the given one, or
// a demo track generated on first use.
//   node examples/demo.mjs [file]
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { requireAddon } from './addons.mjs';
import { renderMix } from './mix-demo.mjs';
import { streamingDemo } from './streaming-demo.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

// Thirty seconds at 124 BPM: a kick on every beat, an off-beat hat and a
// bass line, enough for every later stage of the demo to have music to chew.
function demoTrack() {
  const file = path.join(root, 'build', 'demo', 'demo-track.mp3');
  if (existsSync(file)) return file;
  mkdirSync(path.dirname(file), { recursive: true });
  const beat = 60 / 124;
  const kick = `sin(2*PI*(50+90*exp(-mod(t,${beat})*30))*t)*exp(-mod(t,${beat})*9)`;
  const hat = `0.15*(random(0)-0.5)*exp(-mod(t+${beat / 2},${beat})*60)`;
  const bass = `0.25*sin(2*PI*55*pow(2,floor(mod(t/(${beat}*8),4))/12*5)*t)`;
  const mono = `0.6*(${kick})+${hat}+${bass}`;
  execFileSync('ffmpeg', [
    '-nostdin', '-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi',
    // Quoted, so the commas inside the expressions are not taken as filter separators.
    '-i', `aevalsrc='${mono}|${mono}':s=44100:d=30`,
    '-c:a', 'libmp3lame', '-b:a', '192k', file,
  ]);
  return file;
}

const file = process.argv[2] ? path.resolve(process.argv[2]) : demoTrack();
const amberlode = requireAddon('amberlode');

const info = await amberlode.getAudioDuration(file);
const { codec } = info;
console.log(`File           ${file}`);
console.log(`Duration       ${info.duration.toFixed(3)} s (${info.totalPts} in time base ${codec.timeBaseNum}/${codec.timeBaseDeb})`);
console.log(`Codec          ${codec.codecName} (id ${codec.codecId}), ${codec.sampleRate} Hz, ${codec.channels} channel(s)`);
console.log(`Bit rate       ${codec.bitRate ? `${Math.round(codec.bitRate / 1000)} kb/s` : 'not stated'}`);
console.log(`Frame size     ${codec.frameSize || 'variable'} samples, sample format ${codec.sampleFormat}, channel layout 0x${codec.channelLayout.toString(16)}`);

// Beats and bars: the decoded track mixed to mono at 44100 Hz through the
// generated demo beat model (build/models, written by the build).
const decoded = await amberlode.decodeAudioData(file, 44100);
const channels = decoded.data.map((buffer) => new Float32Array(buffer));
const mono = new Float32Array(channels[0].length);
for (const channel of channels) {
  for (let i = 0; i < mono.length; i++) mono[i] += channel[i] / channels.length;
}
const pulsewright = requireAddon('pulsewright');
const analysis = await pulsewright.processAsync(mono, path.join(root, 'build', 'models', 'beat_fold_0.pt'));
const grid = analysis.beatTimes;
const tempo = grid.length > 1 ? (60 * (grid.length - 1)) / (grid.at(-1) - grid[0]) : 0;
console.log(`Tempo          ${tempo.toFixed(2)} BPM over ${grid.length} grid beats (${analysis.processTime} ms)`);
console.log(`Stable tempo   ${analysis.stableBPM ? 'yes' : 'no'}`);
console.log(`First beats    ${analysis.beats_aligned.slice(0, 8).map((b) => `${b.time.toFixed(3)} s [${b.position}]`).join(', ')}`);

// Streaming: the track downloaded through Quillon from the stand-in service.
await streamingDemo(file, path.join(root, 'build', 'models', 'beat_fold_0.pt'));

// Mixing: this track and a second one through two lanes, with the gain
// plug-in hosted by Velarium, written to a WAV.
await renderMix(root, file);
