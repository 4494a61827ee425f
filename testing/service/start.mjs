// Starts the stand-in music service as a child process for a Node test:
//   const service = await startService();  // or startService(['--tls-key', k, '--tls-cert', c])
//   ... fetch(`${service.api}/catalog/genres/`) ...
//   await service.requests(); await service.takeRequests(); await service.script({ path, status });
//   await service.stop();
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const script = path.join(path.dirname(fileURLToPath(import.meta.url)), 'server.mjs');

export async function startService(args = []) {
  const child = spawn(process.execPath, [script, ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const banner = await new Promise((resolve, reject) => {
    lines.once('line', (line) => resolve(JSON.parse(line)));
    child.once('exit', (code) => reject(new Error(`stand-in service exited with ${code}`)));
  });
  const control = async (method, where, body) => {
    const reply = await fetch(`${banner.url}${where}`, { method, body: body === undefined ? undefined : JSON.stringify(body) });
    return reply.json();
  };
  return {
    ...banner,
    child,
    requests: (since = 0) => control('GET', `/__requests?since=${since}`),
    clearRequests: () => control('DELETE', '/__requests'),
    // The requests recorded since the last clearing, which this clears: each
    // record with its query `params` as [name, value] pairs in the order they
    // arrived and `header(name)`, the first value of a header (any case).
    takeRequests: async () => {
      const records = await control('GET', '/__requests');
      await control('DELETE', '/__requests');
      return records.map((record) => ({
        ...record,
        params: [...new URL(record.target, banner.url).searchParams],
        header: (name) => record.headers.find(([key]) => key.toLowerCase() === name.toLowerCase())?.[1],
      }));
    },
    script: (entry) => control('POST', '/__script', entry),
    setState: (change) => control('POST', '/__state', change),
    events: () => control('GET', '/__events'),
    setMedia: (id, file) => control('POST', '/__media', { id, file }),
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.once('exit', resolve);
      child.kill('SIGTERM');
    }),
  };
}
