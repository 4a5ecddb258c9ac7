// The records of a real tree of child processes: their shape, order, parents and names.
import assert from 'node:assert/strict';
import { copyFileSync, mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { endAll, pidsOf, procFacts, scan, sleeper, start, until } from './test_support.mjs';

const dir = mkdtempSync(join(tmpdir(), 'proclist-records-'));
let shell;
let odd;
let invalid;
let grandchildren;

before(async () => {
  // The host -> a shell -> two sleeps; the host -> a program named "a (b) c" and one whose name
  // is not UTF-8 (a link named "\xffsleep"), both of them copies of sleep.
  shell = await start('/bin/sh', ['-c', 'sleep 600 & sleep 600 & wait']);
  const oddPath = join(dir, 'a (b) c');
  copyFileSync('/bin/sleep', oddPath, 0);
  odd = await start(oddPath, ['600'], { stdio: 'ignore' });
  symlinkSync('/bin/sleep', Buffer.from(`${dir}/\xffsleep`, 'latin1'));
  invalid = await start('/bin/sh', ['-c', 'exec "$(printf "%s/\\377sleep" "$1")" 600', 'sh', dir]);
  await until(async () => {
    grandchildren = (await scan([shell.pid])).slice(1);
    return grandchildren.length === 2 && procFacts(invalid.pid)?.name !== 'sh';
  });
});

after(async () => {
  await endAll();
  rmSync(dir, { recursive: true, force: true });
});

test('every record has 9 entries of the documented types', async () => {
  const records = await scan();
  assert.ok(Array.isArray(records) && records.length >= 6);
  for (const record of records) {
    assert.ok(Array.isArray(record));
    assert.equal(record.length, 9);
    const [pid, ppid, name, textA, cpu, memory, list, textB, textC] = record;
    for (const n of [pid, ppid, cpu, memory]) assert.ok(Number.isInteger(n) && n >= 0);
    assert.ok(pid > 0);
    assert.equal(typeof name, 'string');
    assert.ok(name.length > 0);
    assert.deepEqual([textA, list, textB, textC], ['', [], '', '']);
  }
});

test('the tree comes root first, breadth-first, with parents and names as in /proc', async () => {
  const records = await scan([process.pid]);
  const pids = pidsOf(records);
  assert.equal(new Set(pids).size, pids.length);
  assert.equal(pids[0], process.pid);
  for (const child of [shell, odd, invalid]) assert.ok(pids.includes(child.pid));
  for (const [pid] of grandchildren) {
    assert.ok(pids.indexOf(pid) > Math.max(pids.indexOf(odd.pid), pids.indexOf(invalid.pid)));
  }
  for (const [pid, ppid, name] of records) {
    const facts = procFacts(pid);
    if (facts) assert.deepEqual({ name, ppid }, facts, `pid ${pid}`);
  }
  const byPid = new Map(records.map((r) => [r[0], r]));
  assert.equal(byPid.get(shell.pid)[2], 'sh');
  assert.equal(byPid.get(odd.pid)[2], 'a (b) c');
  assert.equal(byPid.get(invalid.pid)[2], '\uFFFDsleep');
  for (const [pid] of grandchildren) {
    assert.equal(byPid.get(pid)[1], shell.pid);
    assert.equal(byPid.get(pid)[2], 'sleep');
  }
});

test('a root inside an earlier root\'s tree adds nothing; given first, it is first', async () => {
  const [g1, g2] = pidsOf(grandchildren);
  assert.deepEqual(pidsOf(await scan([shell.pid, g1])), [shell.pid, g1, g2]);
  assert.deepEqual(pidsOf(await scan([g2, shell.pid])), [g2, shell.pid, g1]);
});

test('a root that is no running process gives no record', async () => {
  const gone = await sleeper();
  const pid = gone.pid;
  gone.kill('SIGKILL');
  await new Promise((resolve) => gone.once('exit', resolve));
  assert.deepEqual(await scan([pid]), []);
  assert.deepEqual(pidsOf(await scan([pid, odd.pid])), [odd.pid]);
});
