// Side by side in one run: zember_proclist against the npm packages ps-list and pidtree and a
// plain C++ walk of /proc/*/stat, on two scans: the whole machine, and a tree of TREE
// processes (default 2000) that this script starts. Each round runs every contender once, in
// an order that rotates from round to round, so that a slow spell of a shared machine falls on
// all of them; the figures are medians over ROUNDS rounds (default 15).
//
// What is timed: zember_proclist as the awaited call in this Node process; ps-list and pidtree
// as the awaited call in a Node process of their own (npm_peers.mjs: their garbage would
// otherwise be collected during the add-on's calls, and the other way round); the plain walk
// inside its own process (the walk alone), and also from request to answer as this process
// sees it, which like the add-on's awaited call includes waking another thread and being woken
// again (on a busy machine that can cost milliseconds).
//
//   node proclist/bench/compare.mjs ADDON PLAIN_WALK    (compare_ps_list.sh passes both)
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';

const [addonPath, walkPath] = process.argv.slice(2);
if (!addonPath || !walkPath) throw new Error('usage: compare.mjs ADDON PLAIN_WALK');
const scan = createRequire(import.meta.url)(addonPath).zember_proclist_scan_async;
const rounds = Number(process.env.ROUNDS ?? 15);
const treeSize = Number(process.env.TREE ?? 2000);

// A helper process that answers each line on its standard input with one line
// "<milliseconds> <processes>", kept running for the whole comparison.
function lineServer(command, args) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const replies = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  return {
    async ask(request) {
      const start = process.hrtime.bigint();
      child.stdin.write(`${request}\n`);
      const { value, done } = await replies.next();
      if (done) throw new Error(`${command} ended`);
      const roundTripMs = Number(process.hrtime.bigint() - start) / 1e6;
      const [ms, count] = value.split(' ').map(Number);
      return { ms, count, roundTripMs };
    },
    end: () => child.stdin.end(),
  };
}
const walker = lineServer(walkPath, []);
const peers = lineServer(process.execPath, [new URL('npm_peers.mjs', import.meta.url).pathname]);

async function plainWalk() {
  const { ms, count, roundTripMs } = await walker.ask('walk');
  return { ms: ms / 1e6, count, also: { 'plain walk, seen from Node': roundTripMs } };
}

async function ours(roots) {
  const start = process.hrtime.bigint();
  const count = (await scan(roots)).length;
  return { ms: Number(process.hrtime.bigint() - start) / 1e6, count };
}

// The pids whose parent is 0: the roots of everything a scan of the machine should list.
function machineRoots() {
  const roots = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'latin1');
      if (stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1] === '0') roots.push(Number(name));
    } catch {
      // ended meanwhile
    }
  }
  return roots;
}

// One shell that starts 25 shells with sleeps under them: `size` processes in all.
async function startTree(size) {
  const shells = 25;
  const sleeps = size - 1 - shells;
  const counts = Array.from({ length: shells }, (_, i) =>
    Math.floor(sleeps / shells) + (i < sleeps % shells ? 1 : 0));
  const sub = 'i=0; while [ $i -lt $1 ]; do sleep 3600 & i=$((i+1)); done; wait';
  const script = `for n in ${counts.join(' ')}; do sh -c '${sub}' sh $n & done; wait`;
  const root = spawn('/bin/sh', ['-c', script], { stdio: 'ignore', detached: true });
  await once(root, 'spawn');
  const deadline = Date.now() + 120_000;
  while ((await scan([root.pid])).length < size) {
    if (Date.now() > deadline) throw new Error('the tree did not grow in time');
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  return root;
}

const median = (values) => {
  const sorted = [...values].sort((x, y) => x - y);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

async function compare(title, contenders) {
  const times = new Map();
  const counts = new Map();
  const record = (name, ms, count) => {
    if (!times.has(name)) times.set(name, []);
    times.get(name).push(ms);
    counts.set(name, count);
  };
  const names = Object.keys(contenders);
  for (const name of names) await contenders[name]();  // warm-up round, not counted
  for (let round = 0; round < rounds; round += 1) {
    for (let k = 0; k < names.length; k += 1) {
      const name = names[(round + k) % names.length];
      const { ms, count, also = {} } = await contenders[name]();
      record(name, ms, count);
      for (const [other, otherMs] of Object.entries(also)) record(other, otherMs, count);
    }
  }
  const base = median(times.get('zember_proclist'));
  console.log(`\n${title} (${rounds} rounds, medians)`);
  console.log('  contender                     processes   median ms   ratio to zember_proclist');
  for (const [name, values] of times) {
    const m = median(values);
    console.log(`  ${name.padEnd(29)} ${String(counts.get(name)).padStart(9)}` +
      `   ${m.toFixed(2).padStart(9)}   ${(m / base).toFixed(2)}x`);
  }
}

try {
  const roots = machineRoots();
  await compare(`Whole machine (roots ${roots.join(', ')})`, {
    zember_proclist: () => ours(roots),
    'ps-list': () => peers.ask('ps-list'),
    pidtree: () => peers.ask('pidtree'),
    'plain /proc walk': plainWalk,
  });

  const tree = await startTree(treeSize);
  try {
    await compare(`Tree of ${treeSize} processes`, {
      zember_proclist: () => ours([tree.pid]),
      'ps-list': () => peers.ask(`ps-list ${tree.pid}`),
      pidtree: () => peers.ask(`pidtree ${tree.pid}`),
      'plain /proc walk': plainWalk,
    });
  } finally {
    process.kill(-tree.pid, 'SIGKILL');
  }
} finally {
  walker.end();
  peers.end();
}
