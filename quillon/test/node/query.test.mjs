// The query worker base and the JSON conversion, through a test addon whose
// workers report through the real query callback as the test scripts it.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loadAddon } from '../../../testing/node/harness.mjs';

const probe = loadAddon('quillon_probe');
const query = (...args) => probe.scriptedQuery(...args);

test('a successful query resolves the result object', async () => {
  const result = await query(0, '', '{"results": [1, 2], "count": 2}', '/catalog/tracks/?page=2');
  assert.deepEqual(Object.keys(result), ['status', 'result', 'numResults', 'numResultsOnPage', 'pageIndex', 'pageCount', 'nextUrl']);
  assert.deepEqual(result, {
    status: 0, result: { count: 2, results: [1, 2] }, numResults: 7, numResultsOnPage: 5, pageIndex: 1, pageCount: 2,
    nextUrl: '/catalog/tracks/?page=2',
  });
  const bare = await query(0, '', null, '', true);
  assert.deepEqual(bare, { status: 0, numResults: 7, numResultsOnPage: 5, pageIndex: 1, pageCount: 2 }, 'no result, no links');
});

test('failed queries reject with their cause, never with the body of an error reply', async () => {
  await assert.rejects(query(9, '{"detail":"Not found."}', '{"detail":"Not found."}', '', false, [], 404), (error) => {
    assert.equal(error.constructor, Error);
    assert.equal(error.message, '404 Not Found');
    assert.deepEqual(Object.keys(error), []);
    return true;
  });
  const unreadable = "The service's reply could not be read";
  // [status, text, reply code, message]
  const cases = [
    [10, '<!DOCTYPE html><html><body><h1>502 Bad Gateway</h1></body></html>', 502, '502 Bad Gateway'],
    [7, '{"detail":"Invalid token."}', 401, '401 Unauthorized'],
    [10, '{"detail":"Throttled."}', 429, '429 Too Many Requests'],
    [6, '{"q":["bad"]}', 400, '400 Bad Request'],
    [9, '{"detail":"Invalid page."}', 404, 'Invalid page.'],
    [10, unreadable, 200, unreadable],
    [9, '{"detail":"Not found."}', 0, '404 Not Found'],
    [10, 'oops', 0, 'HTTP error from the service'],
    [11, '', 0, 'Client is Offline'],
    [1, '', 0, 'Login required.'],
    [2, 'Refreshing user, try again later.', 0, 'Refreshing user, try again later.'],
    [3, "Can't connect to Dudovozi.", 0, "Can't connect to Dudovozi."],
  ];
  for (const [status, text, code, message] of cases) {
    await assert.rejects(query(status, text, '', '', false, [], code), { message }, `${status} ${code} ${text}`);
  }
  await assert.rejects(query(99, ''), { message: 'Client is not valid or user is not logged in.' });
});

test('a page answered from the cache resolves with that page', async () => {
  const page = '{"count": 2, "page": "1/1", "results": [{"id": 7}, {"id": 8}]}';
  assert.deepEqual(await query(-1, page, page), {
    status: -1, result: [{ id: 7 }, { id: 8 }], numResults: 7, numResultsOnPage: 5, pageIndex: 1, pageCount: 2,
  });
});

test('argument readings', async () => {
  assert.throws(() => query('zero'), { name: 'TypeError', message: 'Argument 0 is missing or of incorrect type' });
  assert.throws(() => query(), { name: 'TypeError', message: 'Argument 0 is missing or of incorrect type' });
  await assert.rejects(query(0, '', null, '', false, [1, 'two']), { message: 'Array elements must be numbers' });
  // Wrong optional arguments take their defaults.
  assert.equal((await query(0, 5, 7, 8, 'x', 'y')).status, 0);
});

test('many queries at once each settle', async () => {
  const results = await Promise.allSettled(Array.from({ length: 20 }, (_, i) => query(i % 2 ? 3 : 0, 'offline', `{"i": ${i}}`)));
  results.forEach((outcome, i) => {
    if (i % 2) assert.equal(outcome.reason.message, 'offline');
    else assert.deepEqual(outcome.value.result, { i });
  });
});

test('JSON values convert with whole numbers as full doubles', () => {
  assert.equal(probe.convertJson('null'), null);
  assert.equal(probe.convertJson('4294967297'), 4294967297);
  assert.equal(probe.convertJson('2147483648'), 2147483648);
  assert.equal(probe.convertJson('-9007199254740991'), -9007199254740991);
  assert.equal(probe.convertJson('18446744073709551615'), 18446744073709551615);
  assert.equal(probe.convertJson('1.5'), 1.5);
  assert.deepEqual(Object.keys(probe.convertJson('{"b": 1, "a": 2}')), ['a', 'b']);
  assert.deepEqual(probe.convertJson('[]'), []);
  assert.deepEqual(probe.convertJson('{}'), {});
  assert.deepEqual(probe.convertJson('[{"x": [true, "s"]}, {"y": null}]'), [{ x: [true, 's'] }, { y: null }]);

  assert.equal(probe.convertSdkJson('4294967297'), 4294967297);
  assert.equal(probe.convertSdkJson('null'), undefined);
  assert.deepEqual(Object.keys(probe.convertSdkJson('{"b": 1, "a": 2}')), ['b', 'a']);
  assert.deepEqual(probe.convertSdkJson('[1, 2.5, "t", false, [null]]'), [1, 2.5, 't', false, [undefined]]);
});
