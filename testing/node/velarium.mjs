// The plug-in host program in a child process on a free local port, for the
// tests and the demo that host plug-ins out of process.
import { spawn } from 'node:child_process';
import net from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';

export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// Resolves once the program listens; throws when it does not within 10 s or
// exits first. `stop` kills it and waits for it to go.
export async function startVelarium(program, { logFile } = {}) {
  const port = await freePort();
  const args = [`--port=${port}`];
  if (logFile) args.push(`--logFile=${logFile}`);
  const child = spawn(program, args, { stdio: 'ignore' });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const end = Date.now() + 10000;
  while (!(await accepts(port))) {
    if (child.exitCode !== null || child.signalCode !== null) throw new Error(`${program} exited before listening`);
    if (Date.now() > end) {
      child.kill('SIGKILL');
      throw new Error(`${program} did not listen on port ${port}`);
    }
    await sleep(20);
  }
  return {
    port,
    pid: child.pid,
    exited,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await exited;
    },
  };
}
