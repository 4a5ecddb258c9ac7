// Scans in flight at once, and processes that end while a scan runs.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { end, endAll, pidsOf, scan, sleeper, start } from './test_support.mjs';

let sleepers;
before(async () => {
  sleepers = await Promise.all(Array.from({ length: 20 }, () => sleeper()));
});
after(endAll);

test('concurrent scans each resolve with the whole tree', async () => {
  const expected = [process.pid, ...sleepers.map((s) => s.pid)].sort((x, y) => x - y);
  const results = await Promise.all(Array.from({ length: 32 }, () => scan([process.pid])));
  for (const records of results) {
    const pids = pidsOf(records);
    assert.equal(pids[0], process.pid);
    // Only the host and its sleepers: the test starts nothing else meanwhile.
    assert.deepEqual([...pids].sort((x, y) => x - y), expected);
  }
  const machine = await Promise.all(Array.from({ length: 8 }, () => scan([1, 2])));
  for (const records of machine) assert.ok(pidsOf(records).includes(process.pid));
});

test('processes that end while scans run are listed whole or not at all', async () => {
  // Two shells start short-lived children one after another while the scans run, and a sleeper
  // ends between each scan's start and its result.
  const churn = 'while :; do /bin/true & wait; done';
  const churners = await Promise.all([1, 2].map(() => start('/bin/sh', ['-c', churn])));
  for (let round = 0; round < sleepers.length; round += 1) {
    const pending = scan([process.pid]);
    await end(sleepers[round]);
    const records = await pending;
    const pids = pidsOf(records);
    assert.equal(pids[0], process.pid);
    assert.equal(new Set(pids).size, pids.length);
    for (const [pid, ppid, name, , cpu, memory] of records) {
      assert.ok(Number.isInteger(cpu) && Number.isInteger(memory));
      if (pid === process.pid) continue;
      const churner = churners.find((c) => c.pid === ppid);
      assert.ok(ppid === process.pid || churner, `${pid}: parent ${ppid}`);
      // "sh": a churner's child caught between its fork and its exec.
      assert.ok((churner ? ['true', 'sh'] : ['sleep', 'sh']).includes(name), name);
    }
    for (const s of sleepers.slice(round + 1)) assert.ok(pids.includes(s.pid));
    for (const c of churners) assert.ok(pids.includes(c.pid));
  }
  await Promise.all(churners.map(end));
});
