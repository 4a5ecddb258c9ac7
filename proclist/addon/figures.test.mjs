// CPU time and resident memory of real processes.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';

import { endAll, lineFrom, scan, start } from './test_support.mjs';

after(endAll);

const recordOf = async (pid) => (await scan([pid])).find((r) => r[0] === pid);

test('the CPU time of a busy child grows', async () => {
  const spin = 'process.stdout.write("ready\\n"); for (;;) {}';
  const busy = await start(process.execPath, ['-e', spin]);
  await lineFrom(busy, 'ready');
  const first = (await recordOf(busy.pid))[4];
  await new Promise((resolve) => setTimeout(resolve, 600));
  const second = (await recordOf(busy.pid))[4];
  assert.ok(second >= first + 100, `${first} ms, then ${second} ms`);
});

test('a child holding 100 MB has at least 100 MiB resident', async () => {
  const holder = await start(process.execPath, [
    '-e',
    'const b = Buffer.alloc(100 * 1024 * 1024, 1); process.stdout.write("ready\\n");' +
      'setInterval(() => b[0]++, 1000);',
  ]);
  await lineFrom(holder, 'ready');
  const memory = (await recordOf(holder.pid))[5];
  assert.ok(memory >= 100 && memory < 1024, `${memory} MiB`);
});

test('the host process has its own figures', async () => {
  const [pid, , , , cpu, memory] = (await scan())[0];
  assert.equal(pid, process.pid);
  assert.ok(cpu > 0);
  assert.ok(memory >= 10, `${memory} MiB`);
});
