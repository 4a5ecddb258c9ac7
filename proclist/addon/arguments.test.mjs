// The forms of the scan's argument, the exports, and zember_proclist_system_memory.
import assert from 'node:assert/strict';
import { createHook } from 'node:async_hooks';
import { after, before, test } from 'node:test';

import { absentPid, addon, endAll, pidsOf, scan, sleeper } from './test_support.mjs';

let a;
let b;
before(async () => {
  a = await sleeper();
  b = await sleeper();
});
after(endAll);

// A scan of the host process: the host first, its children (a and b among them) after it.
function assertHostScan(records, form) {
  assert.equal(records[0][0], process.pid, form);
  assert.equal(records[0][1], process.ppid, form);
  const pids = pidsOf(records);
  assert.ok(pids.includes(a.pid) && pids.includes(b.pid), form);
}

test('exports the two functions as plain, unnamed properties', () => {
  for (const key of ['zember_proclist_scan_async', 'zember_proclist_system_memory']) {
    const property = Object.getOwnPropertyDescriptor(addon, key);
    assert.equal(typeof property.value, 'function');
    assert.equal(property.value.name, '');
    assert.ok(property.writable && property.enumerable && property.configurable);
  }
});

test('returns a promise', async () => {
  const promise = scan([process.pid]);
  assert.ok(promise instanceof Promise);
  await promise;
});

test('an argument that is no array of acceptable pids scans the host process', async () => {
  const holes = [];
  holes[5] = 'x';
  const forms = {
    'no argument': [],
    'a number': [a.pid],
    'a string': [String(a.pid)],
    'an object': [{ 0: a.pid, length: 1 }],
    'a typed array': [new Uint32Array([a.pid])],
    'undefined': [undefined],
    'null': [null],
    'an empty array': [[]],
    'unacceptable numbers': [[0, -0, -1, 1.5, NaN, Infinity, -Infinity, 4294967296, 1e300]],
    'no numbers': [[String(a.pid), `${a.pid}`, new Number(a.pid), BigInt(a.pid), null, true, {}]],
    'holes': [holes],
  };
  for (const [form, args] of Object.entries(forms)) assertHostScan(await scan(...args), form);
});

test('4294967295 is a pid: no such process, so nothing is found', async () => {
  assert.deepEqual(await scan([4294967295]), []);
  assert.deepEqual(await scan([absentPid(), absentPid(1)]), []);
});

test('roots come in order, each once; other arguments and the receiver are ignored', async () => {
  assert.deepEqual(pidsOf(await scan([b.pid, b.pid, a.pid])), [b.pid, a.pid]);
  assert.deepEqual(pidsOf(await scan([a.pid, 0, b.pid, a.pid])), [a.pid, b.pid]);
  assert.deepEqual(pidsOf(await scan.call({}, [a.pid], [b.pid], 'x')), [a.pid]);
  assert.deepEqual(pidsOf(await scan([a.pid + 0.0, 'x', b.pid])), [a.pid, b.pid]);
});

test('only the first 1024 elements are read', async () => {
  const roots = new Array(2000).fill(0);
  roots[1023] = a.pid;
  roots[1024] = b.pid;
  assert.deepEqual(pidsOf(await scan(roots)), [a.pid]);
  roots[1023] = 0;
  assertHostScan(await scan(roots), 'nothing acceptable in the first 1024');
});

test('only the first 64 distinct pids are taken', async () => {
  const fakes = Array.from({ length: 100 }, (_, i) => absentPid(i));
  assert.deepEqual(await scan([...fakes.slice(0, 64), a.pid]), []);
  // Repeats do not count against the 64.
  const repeated = [...fakes.slice(0, 63), ...fakes.slice(0, 63), a.pid, b.pid];
  assert.deepEqual(pidsOf(await scan(repeated)), [a.pid]);
});

test('an exception while the argument is read is thrown, and no scan is queued', async () => {
  let scans = 0;
  const hook = createHook({
    init(id, type) {
      if (type === 'generic') scans += 1;
    },
  }).enable();
  try {
    const roots = [a.pid, 0, b.pid];
    Object.defineProperty(roots, 1, {
      get() {
        throw new Error('element cannot be read');
      },
    });
    assert.throws(() => scan(roots), { message: 'element cannot be read' });
    assert.equal(scans, 0);
    await scan([a.pid]);
    assert.equal(scans, 1);
  } finally {
    hook.disable();
  }
});

test('zember_proclist_system_memory returns null whatever it is given', () => {
  const systemMemory = addon.zember_proclist_system_memory;
  assert.equal(systemMemory(), null);
  assert.equal(systemMemory(1, 'x', [2]), null);
  assert.equal(systemMemory.call({}), null);
});
