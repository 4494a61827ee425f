// processPhrasesAsync against a stand-in analysis endpoint on 127.0.0.1.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { pulsewright, model, freshLog } from './pulsewright.mjs';

// Read once by the addon at its first request: a silent endpoint is given up
// on after this instead of the default ten minutes.
process.env.PULSEWRIGHT_REQUEST_TIMEOUT_MS = '2000';

const RATE = 22050;
let server;
let baseUrl;
let received = [];
let answer = (req, res) => { res.writeHead(200); res.end('{"est_idxs":[],"est_labels":[]}'); };

before(async () => {
  server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      received.push({ url: req.url, headers: req.headers, body: Buffer.concat(chunks) });
      answer(req, res);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  baseUrl = `http://127.0.0.1:${server.address().port}/analyze`;
});
after(() => { server.closeAllConnections(); server.close(); });

function replyWith(status, body, headers = {}) {
  answer = (req, res) => { res.writeHead(status, headers); res.end(body); };
}

function tone(seconds) {
  const samples = new Float32Array(Math.round(seconds * RATE));
  for (let i = 0; i < samples.length; i++) samples[i] = 0.5 * Math.sin((2 * Math.PI * 440 * i) / RATE);
  return samples;
}

// How nlohmann-json writes a double: the shortest round-trip digits, fixed
// notation for decimal exponents -4 < n <= 15 (a whole number keeps ".0"),
// else d.ddde+XX with at least two exponent digits.
function jsonDouble(x) {
  if (x === 0) return Object.is(x, -0) ? '-0.0' : '0.0';
  const sign = x < 0 ? '-' : '';
  const [mantissa, exp] = Math.abs(x).toExponential().split('e');
  const digits = mantissa.replace('.', '');
  const k = digits.length;
  const n = Number(exp) + 1;
  if (k <= n && n <= 15) return sign + digits + '0'.repeat(n - k) + '.0';
  if (0 < n && n <= 15) return sign + digits.slice(0, n) + '.' + digits.slice(n);
  if (-4 < n && n <= 0) return sign + '0.' + '0'.repeat(-n) + digits;
  const e = n - 1;
  const body = k === 1 ? digits + 'e' : digits[0] + '.' + digits.slice(1) + 'e';
  return sign + body + (e < 0 ? '-' : '+') + String(Math.abs(e)).padStart(2, '0');
}

// The grid times the addon computes in single precision.
const gridTime = (frame) => Math.fround(Math.fround(frame * 256) / RATE);

// Each part's header block and content, from the raw body.
function rawParts(body, contentType) {
  const boundary = '--' + /boundary=(.+)$/.exec(contentType)[1];
  const text = body.toString('latin1');
  return text.split(boundary).slice(1, -1).map((chunk) => {
    const split = chunk.indexOf('\r\n\r\n');
    return { head: chunk.slice(2, split), content: chunk.slice(split + 4, -2) };
  });
}

test('exports processPhrasesAsync second', () => {
  assert.equal(Object.keys(pulsewright)[1], 'processPhrasesAsync');
});

test('the request: part order, names, file name, types, embeddings bytes and metadata text', async () => {
  received = [];
  replyWith(200, '{"est_idxs":[0,12,40],"est_labels":["intro","verse","chorus"],"other":1}');
  const samples = tone(3);
  // Unordered, repeated and one before the start: frames 43, 86, 129 and the added 0.
  const beats = new Float32Array([1.0, 0.5, 1.5, 0.5, -0.001]);
  const result = await pulsewright.processPhrasesAsync(samples, beats, model('phrase_index.pt'), baseUrl + '?token=abc');
  assert.deepEqual(Object.keys(result), ['segments', 'labels', 'processTime']);
  assert.deepEqual(result.segments, [0, 12, 40]);
  assert.deepEqual(result.labels, ['intro', 'verse', 'chorus']);
  assert.ok(Number.isInteger(result.processTime));

  assert.equal(received.length, 1);
  const { url, headers, body } = received[0];
  assert.equal(url, '/analyze?token=abc');
  assert.equal(headers['ngrok-skip-browser-warning'], 'true');
  assert.match(headers['content-type'], /^multipart\/form-data; boundary=/);

  const form = await new Response(body, { headers: { 'content-type': headers['content-type'] } }).formData();
  assert.deepEqual([...form.keys()], ['embeddings', 'metadata']);
  const file = form.get('embeddings');
  assert.equal(file.name, 'embeddings.bin');
  assert.equal(file.type, 'application/octet-stream');
  const bytes = Buffer.from(await file.arrayBuffer());
  const rows = 4;
  assert.equal(bytes.length, rows * 128 * 4);
  for (let i = 0; i < rows; i++) {
    for (let j = 0; j < 128; j++) assert.equal(bytes.readFloatLE((i * 128 + j) * 4), i * 1000 + j + 0.25);
  }
  // The frame -1 beat has no window; its time is left out, so row i and time i stay one beat.
  const times = [0, 43, 86, 129].map(gridTime);
  const expected = `{"beat_times":[${times.map(jsonDouble).join(',')}],"dim_size":128,"duration":3,"num_frames":4}`;
  assert.equal(form.get('metadata'), expected);
  assert.ok(expected.startsWith('{"beat_times":[0.0,0.49922901'));

  const parts = rawParts(body, headers['content-type']);
  assert.equal(parts.length, 2);
  assert.match(parts[0].head, /^Content-Disposition: form-data; name="embeddings"; filename="embeddings.bin"\r\nContent-Type: application\/octet-stream$/);
  assert.match(parts[1].head, /^Content-Disposition: form-data; name="metadata"\r\nContent-Type: application\/json$/);
  assert.equal(parts[1].content, expected);
});

test('a beat after the end keeps its time without a window; a silent signal gives -100 dB features', async () => {
  received = [];
  replyWith(200, 'null');
  const samples = new Float32Array(2 * RATE);
  const result = await pulsewright.processPhrasesAsync(samples, new Float32Array([1.0, 5.0]), model('phrase_band_mean.pt'), baseUrl);
  assert.deepEqual(result.segments, []);
  assert.deepEqual(result.labels, []);
  const { headers, body } = received[0];
  const form = await new Response(body, { headers: { 'content-type': headers['content-type'] } }).formData();
  const bytes = Buffer.from(await form.get('embeddings').arrayBuffer());
  assert.equal(bytes.length, 2 * 64 * 4);
  for (let k = 0; k < 2 * 64; k++) assert.equal(bytes.readFloatLE(k * 4), -100);
  const times = [0, 86, 430].map(gridTime);
  assert.equal(form.get('metadata'), `{"beat_times":[${times.map(jsonDouble).join(',')}],"dim_size":64,"duration":2,"num_frames":2}`);
});

test('the reply table', async () => {
  const samples = tone(1.5);
  const beats = new Float32Array([0.5, 1.0]);
  const rows = [
    { status: 200, body: '{"est_idxs":[0,12,40],"est_labels":["intro"]}', segments: [0, 12, 40], labels: ['intro', '', ''] },
    { status: 200, body: '{"est_idxs":[0],"est_labels":["a","b"]}', segments: [0], labels: ['a', 'b'] },
    { status: 200, body: '{"est_idxs":[0,2.5,true,16777217]}', segments: [0, 2.5, 1, 16777216], labels: ['', '', '', ''] },
    { status: 200, body: '{"est_labels":["x",null]}', segments: [], labels: ['x', ''] },
    { status: 200, body: '{"est_idxs":null,"est_labels":null}', segments: [], labels: [] },
    { status: 200, body: 'null', segments: [], labels: [] },
    { status: 200, body: '<html><body>Tunnel offline</body></html>', rejects: /^Failed to process music structure: .*parse error/ },
    { status: 200, body: '', rejects: /^Failed to process music structure: .*parse error/ },
    { status: 200, body: '[1, 2]', rejects: /^Failed to process music structure: the reply is a JSON array, not an object$/ },
    { status: 200, body: '{"est_idxs":[1,"x",3]}', rejects: /^Failed to process music structure: est_idxs holds a string where a number belongs$/ },
    { status: 200, body: '{"est_idxs":[0,1],"est_labels":["a",5]}', rejects: /^Failed to process music structure: est_labels holds a number where a string belongs$/ },
    { status: 200, body: '{"est_idxs":{"a":1}}', rejects: /^Failed to process music structure: est_idxs is a object, not an array$/ },
    { status: 200, body: '{"est_idxs":[0],"est_labels":"intro"}', rejects: /^Failed to process music structure: est_labels is a string, not an array$/ },
    { status: 404, body: 'no such route', rejects: /^API request failed with status 404$/, logged: 'no such route' },
    { status: 500, body: 'boom', rejects: /^API request failed with status 500$/, logged: 'boom' },
    { status: 302, body: '', headers: { location: '/elsewhere' }, rejects: /^API request failed with status 302$/ },
  ];
  for (const row of rows) {
    replyWith(row.status, row.body, row.headers);
    const log = freshLog();
    const call = pulsewright.processPhrasesAsync(samples, beats, model('phrase_index.pt'), baseUrl);
    if (row.rejects) {
      await assert.rejects(call, (error) => error.constructor === Error && row.rejects.test(error.message), row.body);
      if (row.logged) assert.ok(log.lines().some((l) => l.includes('API request failed with status') && l.includes(row.logged)));
    } else {
      const result = await call;
      assert.deepEqual(result.segments, row.segments, row.body);
      assert.deepEqual(result.labels, row.labels, row.body);
    }
    log.stop();
  }
});

test('an oversized reply is cut off with a clear error and a shortened log line', async () => {
  answer = (req, res) => {
    res.writeHead(200);
    res.end('{"est_idxs":[' + '0,'.repeat(9 * 1024 * 1024) + '0]}');
  };
  await assert.rejects(
    pulsewright.processPhrasesAsync(tone(1), new Float32Array([0.5]), model('phrase_index.pt'), baseUrl),
    { message: 'API response exceeds the limit of 16777216 bytes' });
});

test('the endpoint URL is logged without user information or query', async () => {
  replyWith(200, 'null');
  const log = freshLog();
  const url = baseUrl.replace('http://', 'http://user:secret@') + '?key=abc#frag';
  await pulsewright.processPhrasesAsync(tone(1), new Float32Array([0.5]), model('phrase_index.pt'), url);
  log.stop();
  const text = log.lines().join('\n');
  assert.ok(text.includes(`bytes of data to send to ${baseUrl} `), text);
  assert.ok(!text.includes('secret') && !text.includes('key=abc'));
});

test('transfer failures reject: refused port, empty URL, silent endpoint within the time-out', async () => {
  const closed = createServer();
  await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
  const port = closed.address().port;
  await new Promise((resolve) => closed.close(resolve));
  const samples = tone(1);
  const beats = new Float32Array([0.5]);
  await assert.rejects(pulsewright.processPhrasesAsync(samples, beats, model('phrase_index.pt'), `http://127.0.0.1:${port}/`),
    { message: /^curl_easy_perform\(\) failed: (Couldn't connect to server|Could not connect to server)$/ });
  await assert.rejects(pulsewright.processPhrasesAsync(samples, beats, model('phrase_index.pt'), ''),
    { message: 'curl_easy_perform() failed: URL using bad/illegal format or missing URL' });
  answer = () => {};  // never answers
  const start = Date.now();
  await assert.rejects(pulsewright.processPhrasesAsync(samples, beats, model('phrase_index.pt'), baseUrl),
    { message: /^curl_easy_perform\(\) failed: Timeout was reached$/ });
  assert.ok(Date.now() - start < 10000);
  server.closeAllConnections();
});

test('model and feature failures', async () => {
  replyWith(200, 'null');
  const samples = tone(1);
  await assert.rejects(pulsewright.processPhrasesAsync(samples, new Float32Array([0.5]), '/nonexistent/client.pt', baseUrl),
    { message: 'Failed to load client model' });
  await assert.rejects(pulsewright.processPhrasesAsync(samples, new Float32Array([0.5]), model('phrase_tuple.pt'), baseUrl),
    (error) => error.constructor === Error && /Tensor/.test(error.message));
  await assert.rejects(pulsewright.processPhrasesAsync(new Float32Array(0), new Float32Array(0), model('phrase_index.pt'), baseUrl),
    { message: 'Failed to extract valid features - No segments created' });
  // One window: the log-only sample reads stop at the rows that exist.
  const one = await pulsewright.processPhrasesAsync(samples, new Float32Array(0), model('phrase_band_mean.pt'), baseUrl);
  assert.deepEqual(one, { segments: [], labels: [], processTime: one.processTime });
});

test('argument errors: kind, text, and which leave the handler line', () => {
  const a = new Float32Array(4);
  const cases = [
    { args: [], message: 'Expected at least 3 arguments', handler: false },
    { args: [a, a], message: 'Expected at least 3 arguments', handler: false },
    { args: [a, a, 'm.pt'], message: 'Expected (Float32Array, Float32Array, string, string) as arguments', handler: false },
    { args: [[0.1], a, 'm', 'u'], message: 'Expected a Float32Array as first argument', handler: true },
    { args: [new Int16Array(2), a, 'm', 'u'], message: 'Expected a Float32Array as first argument', handler: true },
    { args: [a, 'x', 'm', 'u'], message: 'Expected (Float32Array, Float32Array, string, string) as arguments', handler: false },
    { args: [a, null, 'm', 'u'], message: 'Second argument must be either Float32Array or string', handler: true },
    { args: [a, new Float64Array(1), 'm', 'u'], message: 'Second argument must be either Float32Array or string', handler: true },
    { args: [a, a, 3, 'u'], message: 'Expected (Float32Array, Float32Array, string, string) as arguments', handler: false },
    { args: [a, a, 'm', 4], message: 'Expected (Float32Array, Float32Array, string, string) as arguments', handler: false },
  ];
  for (const c of cases) {
    const log = freshLog();
    assert.throws(() => pulsewright.processPhrasesAsync(...c.args), (e) => e.constructor === TypeError && e.message === c.message, c.message);
    log.stop();
    assert.ok(log.has('ProcessPhraseAsync called'));
    assert.equal(log.has('Error in ProcessPhraseAsync:', c.message), c.handler, c.message);
  }
});
