// Side by side in one run: zember_proclist against the npm packages ps-list and pidtree and a
// plain C++ walk of /proc/*/stat, on two scans: the whole machine, and a tree of TREE
// processes (default 2000) that this script starts. Each round runs every contender once, in
// an order that rotates from round to round, so that a slow spell of a shared machine falls on
// all of them; the figures are medians over ROUNDS rounds (default 15).
//
// What is timed: zember_proclist, ps-list and pidtree as the awaited call in this Node process;
// the plain walk inside its own process (the walk alone, no start-up). For the tree, ps-list
// lists the machine and the tree is then picked out of its list in JavaScript, as a user of it
// would; pidtree gives the tree's pids only.
//
//   node proclist/bench/compare.mjs ADDON PLAIN_WALK    (compare_ps_list.sh passes both)
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';

import pidtree from 'pidtree';
import psList from 'ps-list';

const [addonPath, walkPath] = process.argv.slice(2);
if (!addonPath || !walkPath) throw new Error('usage: compare.mjs ADDON PLAIN_WALK');
const scan = createRequire(import.meta.url)(addonPath).zember_proclist_scan_async;
const rounds = Number(process.env.ROUNDS ?? 15);
const treeSize = Number(process.env.TREE ?? 2000);

// The plain walk, kept running: one line out asks for a walk, one line back gives its time.
const walker = spawn(walkPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const walkerLines = createInterface({ input: walker.stdout })[Symbol.asyncIterator]();
async function plainWalk() {
  walker.stdin.write('walk\n');
  const { value } = await walkerLines.next();
  const [ns, count] = value.split(' ').map(Number);
  return { ms: ns / 1e6, count };
}

async function timed(run) {
  const start = process.hrtime.bigint();
  const count = await run();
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

// psList's processes of the tree under `root` (root included), picked out breadth-first.
function treeOf(processes, root) {
  const children = new Map();
  for (const p of processes) {
    if (!children.has(p.ppid)) children.set(p.ppid, []);
    children.get(p.ppid).push(p);
  }
  const tree = processes.filter((p) => p.pid === root);
  for (let i = 0; i < tree.length; i += 1) tree.push(...(children.get(tree[i].pid) ?? []));
  return tree;
}

// One shell that starts `shells` shells with sleeps under them: `size` processes in all.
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
  const times = new Map(Object.keys(contenders).map((name) => [name, []]));
  const counts = new Map();
  const names = Object.keys(contenders);
  for (const name of names) await contenders[name]();  // warm-up round, not counted
  for (let round = 0; round < rounds; round += 1) {
    for (let k = 0; k < names.length; k += 1) {
      const name = names[(round + k) % names.length];
      const { ms, count } = await contenders[name]();
      times.get(name).push(ms);
      counts.set(name, count);
    }
  }
  const ours = median(times.get('zember_proclist'));
  console.log(`\n${title} (${rounds} rounds, medians)`);
  console.log('  contender            processes   median ms   ratio to zember_proclist');
  for (const name of names) {
    const m = median(times.get(name));
    console.log(`  ${name.padEnd(20)} ${String(counts.get(name)).padStart(9)}` +
      `   ${m.toFixed(2).padStart(9)}   ${(m / ours).toFixed(2)}x`);
  }
}

const roots = machineRoots();
await compare(`Whole machine (roots ${roots.join(', ')})`, {
  zember_proclist: () => timed(async () => (await scan(roots)).length),
  'ps-list': () => timed(async () => (await psList()).length),
  pidtree: () => timed(async () => (await pidtree(-1)).length),
  'plain /proc walk': plainWalk,
});

const tree = await startTree(treeSize);
try {
  await compare(`Tree of ${treeSize} processes`, {
    zember_proclist: () => timed(async () => (await scan([tree.pid])).length),
    'ps-list': () => timed(async () => treeOf(await psList(), tree.pid).length),
    pidtree: () => timed(async () => (await pidtree(tree.pid, { root: true })).length),
    'plain /proc walk': plainWalk,
  });
} finally {
  process.kill(-tree.pid, 'SIGKILL');
  walker.stdin.end();
}
