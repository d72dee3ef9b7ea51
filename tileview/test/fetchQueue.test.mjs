import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FetchQueue, FetchError } from '../src/fetchQueue.js';

// A fetch whose answers the test releases one by one.
function manualFetch() {
  const calls = [];
  const fetchFn = (url, { signal }) => new Promise((resolve, reject) => {
    calls.push({ url, resolve, reject, signal });
    signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
  });
  const answer = (i, status = 200, body = 'x') => calls[i].resolve(new Response(body, { status, statusText: status === 404 ? 'Not Found' : '' }));
  return { calls, fetchFn, answer };
}
const tick = () => new Promise((r) => setTimeout(r, 0));

test('starts at most maxInFlight fetches, highest priority first', async () => {
  const f = manualFetch();
  const queue = new FetchQueue({ maxInFlight: 2, fetchFn: f.fetchFn });
  const results = ['a', 'b', 'c', 'd'].map((k, i) => queue.enqueue(k, `/${k}`, i));
  assert.deepEqual(f.calls.map((c) => c.url), ['/a', '/b']); // first two start at once
  queue.setPriority('c', 100);
  f.answer(0, 200, 'A');
  await tick();
  assert.deepEqual(f.calls.map((c) => c.url), ['/a', '/b', '/c']);
  assert.equal(new TextDecoder().decode(await results[0]), 'A');
  f.answer(1);
  await tick();
  assert.deepEqual(f.calls.map((c) => c.url), ['/a', '/b', '/c', '/d']);
  f.answer(2);
  f.answer(3);
  await Promise.all(results);
  assert.equal(queue.started, 4);
  assert.equal(queue.pending, 0);
});

test('pruned entries never start and resolve with null', async () => {
  const f = manualFetch();
  const queue = new FetchQueue({ maxInFlight: 1, fetchFn: f.fetchFn });
  queue.enqueue('a', '/a', 0);
  const dropped = queue.enqueue('b', '/b', 0);
  const kept = queue.enqueue('c', '/c', 0);
  queue.prune((key) => key !== 'b');
  assert.equal(await dropped, null);
  f.answer(0);
  await tick();
  assert.deepEqual(f.calls.map((c) => c.url), ['/a', '/c']);
  f.answer(1, 200, 'C');
  assert.equal(new TextDecoder().decode(await kept), 'C');
  assert.equal(queue.pending, 0);
});

test('fetches under way are aborted when pruned with cancelRunning, and resolve with null', async () => {
  const f = manualFetch();
  const queue = new FetchQueue({ maxInFlight: 2, fetchFn: f.fetchFn });
  const gone = queue.enqueue('a', '/a', 1);
  const stays = queue.enqueue('b', '/b', 0);
  const next = queue.enqueue('c', '/c', 0);
  // Only a is neither kept nor spared; c has not started.
  queue.prune((key) => key === 'c', (key) => key === 'a');
  assert.ok(f.calls[0].signal.aborted && !f.calls[1].signal.aborted);
  assert.equal(await gone, null);
  await tick();
  assert.deepEqual(f.calls.map((c) => c.url), ['/a', '/b', '/c']);
  f.answer(1, 200, 'B');
  f.answer(2, 200, 'C');
  assert.equal(new TextDecoder().decode(await stays), 'B');
  assert.equal(new TextDecoder().decode(await next), 'C');
  assert.equal(queue.cancelled, 1);
  assert.equal(queue.pending, 0);
});

test('failures are FetchErrors that say what went wrong', async (t) => {
  const cases = [
    ['HTTP status', (f) => f.answer(0, 404), /^HTTP 404 Not Found$/],
    ['network failure', (f) => f.calls[0].reject(new TypeError('Failed to fetch')), /cannot be fetched \(Failed to fetch\)/],
    ['no answer', () => {}, /no answer within 0.05 s/],
  ];
  for (const [name, act, reason] of cases) {
    await t.test(name, async () => {
      const f = manualFetch();
      const queue = new FetchQueue({ maxInFlight: 1, timeoutMs: 50, fetchFn: f.fetchFn });
      const result = queue.enqueue('k', '/k', 0);
      act(f);
      await assert.rejects(result, (e) => e instanceof FetchError && reason.test(e.message));
      assert.equal(queue.pending, 0);
    });
  }
});
