// Long test signals for the benchmarks, generated once into the build folder
// (next to the test fixtures) and reused by later runs.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, renameSync } from 'node:fs';
import path from 'node:path';
import { fixturesDir } from '../../testing/node/harness.mjs';

const dir = path.join(fixturesDir, '..', 'bench-audio');

// Two different noises, one a side: every codec has real work to do.
function music(rate, seconds) {
  return `anoisesrc=d=${seconds}:c=pink:r=${rate}:a=0.3[l];` +
    `anoisesrc=d=${seconds}:c=brown:r=${rate}:a=0.3:seed=7[r];[l][r]join=inputs=2:channel_layout=stereo`;
}

// Encoder options, muxer and file extension of each workload, by name (the
// extension is the name unless given).
const codecs = {
  mp3: [['-c:a', 'libmp3lame', '-b:a', '320k'], 'mp3'],
  flac: [['-c:a', 'flac'], 'flac'],
  aac: [['-c:a', 'aac', '-b:a', '256k'], 'adts'],
  m4a: [['-c:a', 'aac', '-b:a', '256k'], 'ipod'],
  ogg: [['-c:a', 'libvorbis', '-q:a', '6'], 'ogg'],
  opus: [['-c:a', 'libopus', '-b:a', '160k'], 'ogg'],
  wav: [['-c:a', 'pcm_s16le'], 'wav'],
  ac3: [['-c:a', 'ac3', '-b:a', '448k'], 'ac3'],
  alac: [['-c:a', 'alac'], 'ipod', 'alac.m4a'],
};

// Path of a stereo file of the given workload name, rate and length.
export function workload(codec, rate, seconds) {
  mkdirSync(dir, { recursive: true });
  const [options, format, extension = codec] = codecs[codec];
  const file = path.join(dir, `stereo_${rate}_${seconds}s.${extension}`);
  if (existsSync(file)) return file;
  const partial = `${file}.partial`;
  execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-filter_complex', music(rate, seconds),
    ...options, '-f', format, partial]);
  renameSync(partial, file);
  return file;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const rounds = Number(process.env.BENCH_ROUNDS ?? 5);

// CPU milliseconds (user and system) of the children this process has
// waited for, from /proc: the peer's command lines run as such children.
function childrenCpuMs() {
  const stat = readFileSync('/proc/self/stat', 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  // cutime and cstime, fields 16 and 17 of the whole line, in clock ticks.
  return (Number(fields[13]) + Number(fields[14])) * 10;
}

function ownCpuMs() {
  const { user, system } = process.cpuUsage();
  return (user + system) / 1000;
}

// Median wall and CPU times in milliseconds of ours (async) and peer (sync),
// run alternately so that both see the same machine load. CPU time counts
// every thread of this process (ours) or of the peer's child processes, so
// it shows the work done where a loaded machine blurs the wall time.
export async function compare(ours, peer) {
  const wall = [[], []];
  const cpu = [[], []];
  for (let i = 0; i < rounds; i++) {
    let start = performance.now();
    let cpuStart = ownCpuMs();
    const result = await ours();
    wall[0].push(performance.now() - start);
    cpu[0].push(ownCpuMs() - cpuStart);
    start = performance.now();
    cpuStart = childrenCpuMs();
    peer(result);
    wall[1].push(performance.now() - start);
    cpu[1].push(childrenCpuMs() - cpuStart);
  }
  return [median(wall[0]), median(wall[1]), median(cpu[0]), median(cpu[1])];
}

export function report(label, peerLabel, [ours, peer, oursCpu, peerCpu]) {
  let line = `${label} ${ours.toFixed(0).padStart(5)} ms   ${peerLabel} ${peer.toFixed(0).padStart(5)} ms   ` +
    `ratio ${(ours / peer).toFixed(2)}x`;
  // A peer that runs in this process (or not at all) leaves no CPU figure of its own.
  if (peerCpu > 0) {
    line += `   CPU ${oursCpu.toFixed(0)} ms vs ${peerCpu.toFixed(0)} ms, ${(oursCpu / peerCpu).toFixed(2)}x`;
  }
  console.log(line);
}
