// The npm packages ps-list and pidtree for compare.mjs, in a Node process of their own, so that
// their garbage and the add-on's never meet in one heap. Every line on standard input asks for
// one call, "ps-list" or "pidtree", with the root of a tree or without one for the whole
// machine; each is answered with one line "<milliseconds> <processes>", the awaited call timed
// in this process. For a tree, ps-list lists the machine and the tree is picked out of its list
// in JavaScript, as a user of it would; pidtree gives the tree's pids only.
import { createInterface } from 'node:readline';

import pidtree from 'pidtree';
import psList from 'ps-list';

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

const calls = {
  'ps-list': async (root) => (root ? treeOf(await psList(), root) : await psList()).length,
  pidtree: async (root) => (root ? await pidtree(root, { root: true }) : await pidtree(-1)).length,
};

for await (const line of createInterface({ input: process.stdin })) {
  const [name, root] = line.split(' ');
  const start = process.hrtime.bigint();
  const count = await calls[name](Number(root ?? 0));
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  process.stdout.write(`${ms} ${count}\n`);
}
