// Shared by the add-on's tests: the add-on itself (its path in ZEMBER_PROCLIST_ADDON), child
// processes that the tests start and always end, and what /proc says about a process, read from
// other files than the add-on reads (comm and status), to compare with.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const addonPath = process.env.ZEMBER_PROCLIST_ADDON;
if (!addonPath) throw new Error('ZEMBER_PROCLIST_ADDON must name the built zember_proclist.node');
export const addon = createRequire(import.meta.url)(addonPath);
export const scan = addon.zember_proclist_scan_async;

const children = new Set();

// Starts a child process and resolves once it runs its program (after the exec). The child leads
// a process group of its own, so that ending it also ends what it started.
export async function start(command, args = [], options = {}) {
  const child = spawn(command, args, {
    stdio: ['ignore', 'pipe', 'inherit'],
    detached: true,
    ...options,
  });
  children.add(child);
  child.once('exit', () => children.delete(child));
  await once(child, 'spawn');
  return child;
}

export function sleeper(seconds = 600) {
  return start('sleep', [String(seconds)]);
}

// Resolves once the child has written `line` on its standard output.
export async function lineFrom(child, line) {
  let seen = '';
  for await (const chunk of child.stdout) {
    seen += chunk;
    if (seen.includes(line)) return;
  }
  throw new Error(`child ended before it wrote ${line}`);
}

export async function end(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, 'exit');
  process.kill(-child.pid, 'SIGKILL');
  await exited;
}

export async function endAll() {
  await Promise.all([...children].map(end));
}

// The name and parent id of a process as /proc reports them; null once it has ended.
export function procFacts(pid) {
  try {
    const comm = readFileSync(`/proc/${pid}/comm`);
    const status = readFileSync(`/proc/${pid}/status`, 'latin1');
    return {
      name: comm.subarray(0, comm.length - 1).toString('utf8'),
      ppid: Number(/^PPid:\s*(\d+)$/m.exec(status)[1]),
    };
  } catch {
    return null;
  }
}

// Polls `condition` until it holds (at most `ms`).
export async function until(condition, ms = 5000) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await condition()) return;
    if (Date.now() > deadline) throw new Error('condition not met in time');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export const pidsOf = (records) => records.map((r) => r[0]);

// A pid above the kernel's highest (4194304): never a running process.
export const absentPid = (i = 0) => 4000000000 + i;
