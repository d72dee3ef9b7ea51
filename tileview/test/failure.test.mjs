import { test } from 'node:test';
import assert from 'node:assert/strict';
import { describeFailure } from '../src/failure.js';

test('a map that cannot be opened is explained by the address, the answer and a likely cause', () => {
  const url = 'http://127.0.0.1:8000/maps/earth/service.sxml';
  // [status, message, ?map= given, answer, cause]
  const cases = [
    [404, 'HTTP 404 Not Found', false, /HTTP 404/, /No map was named: open this page with \?map=/],
    [404, 'HTTP 404 Not Found', true, /HTTP 404/, /Nothing is published at that address/],
    [403, 'HTTP 403 Forbidden', true, /HTTP 403/, /may read them/],
    [500, 'HTTP 500', true, /HTTP 500/, /its own log/],
    [0, 'cannot be fetched (Failed to fetch)', true, /cannot be fetched/, /No answer came/],
    [undefined, 'XML is not well-formed', true, /XML is not well-formed/, /not what tilepublish writes/],
  ];
  for (const [status, message, mapGiven, answer, cause] of cases) {
    const text = describeFailure({ url, status, message, mapGiven });
    assert.ok(text.detail.startsWith(`Tried ${url}.`), text.detail);
    assert.match(text.detail, answer);
    assert.match(text.cause, cause, `${status} ${mapGiven}`);
  }
});
