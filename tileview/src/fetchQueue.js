// A prioritised queue of document fetches with a bound on the number in
// flight. Entries that no selection pass asked for again can be dropped
// before they start, and fetches under way taken back, so a view that moves
// on does not wait for tiles it no longer shows.

// status: the HTTP status of the answer, 0 when none came.
export class FetchError extends Error {
  constructor(message, status = 0) {
    super(message);
    this.status = status;
  }
}

export class FetchQueue {
  // fetchFn: (url, { signal }) => Promise<Response>
  constructor({ maxInFlight = 6, timeoutMs = 15000, fetchFn = (...a) => fetch(...a) } = {}) {
    this.maxInFlight = maxInFlight;
    this.timeoutMs = timeoutMs;
    this.fetchFn = fetchFn;
    this.waiting = new Map(); // key → entry
    this.running = new Map(); // key → entry, fetches under way
    this.inFlight = 0;
    this.cancelled = 0; // fetches taken back while under way, for statistics
    this.started = 0; // fetches started, for statistics
    this.onSettled = null; // called after every fetch ends
  }

  get pending() {
    return this.waiting.size + this.inFlight;
  }

  // Queues url under key (one entry per key). priority: larger goes first.
  // Resolves with the bytes (Uint8Array), rejects with FetchError.
  enqueue(key, url, priority) {
    const existing = this.waiting.get(key);
    if (existing) {
      existing.priority = priority;
      return existing.promise;
    }
    const entry = { key, url, priority };
    entry.promise = new Promise((resolve, reject) => {
      entry.resolve = resolve;
      entry.reject = reject;
    });
    this.waiting.set(key, entry);
    this.pump();
    return entry.promise;
  }

  setPriority(key, priority) {
    const entry = this.waiting.get(key);
    if (entry) entry.priority = priority;
  }

  // Drops every waiting entry for which keep(key) is false; their promises
  // resolve with null (cancelled, not failed). With cancelRunning(key) also
  // true for it, a fetch under way is aborted the same way.
  prune(keep, cancelRunning = null) {
    for (const [key, entry] of this.waiting) {
      if (!keep(key)) {
        this.waiting.delete(key);
        entry.resolve(null);
      }
    }
    if (!cancelRunning) return;
    for (const [key, entry] of this.running) {
      if (!keep(key) && cancelRunning(key)) {
        entry.cancelled = true;
        entry.controller.abort();
      }
    }
  }

  pump() {
    while (this.inFlight < this.maxInFlight && this.waiting.size > 0) {
      let best = null;
      for (const entry of this.waiting.values()) {
        if (!best || entry.priority > best.priority) best = entry;
      }
      this.waiting.delete(best.key);
      this.start(best);
    }
  }

  async start(entry) {
    this.inFlight++;
    this.started++;
    const controller = new AbortController();
    entry.controller = controller;
    this.running.set(entry.key, entry);
    const timer = setTimeout(() => controller.abort(), this.timeoutMs);
    try {
      const response = await this.fetchFn(entry.url, { signal: controller.signal });
      if (!response.ok) {
        throw new FetchError(`HTTP ${response.status}${response.statusText ? ' ' + response.statusText : ''}`,
          response.status);
      }
      entry.resolve(new Uint8Array(await response.arrayBuffer()));
    } catch (e) {
      if (entry.cancelled) {
        this.cancelled++;
        entry.resolve(null);
      } else if (e instanceof FetchError) {
        entry.reject(e);
      } else if (controller.signal.aborted) {
        entry.reject(new FetchError(`no answer within ${this.timeoutMs / 1000} s`));
      } else {
        entry.reject(new FetchError(`cannot be fetched (${e.message || e})`));
      }
    } finally {
      clearTimeout(timer);
      this.running.delete(entry.key);
      this.inFlight--;
      this.pump();
      if (this.onSettled) this.onSettled();
    }
  }
}
