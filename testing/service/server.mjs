#!/usr/bin/env node
// Stand-in for both music services, on 127.0.0.1 only, for native and Node
// tests. It listens on a free port (or --port), prints one JSON line
// {"port":N,"url":"http(s)://127.0.0.1:N","api":"<url>/v4"} on standard output
// and serves until it gets SIGTERM or SIGINT.
//
//   node testing/service/server.mjs [--data file.json] [--port N]
//        [--tls-key key.pem --tls-cert cert.pem] [--log requests.jsonl]
//        [--api-base /other/path]
//
// --api-base serves the API below another path than /v4 (what a service
// written by somebody else may use); the banner's "api" follows it.
// POST /__state {linkForm: "relative"} gives page links as paths below the
// API base (a search, which is not below it, as a path from the host root)
// instead of absolute URLs; {etagHeader: "etag"} spells the ETag header name
// as given. Both are off ("absolute", "ETag") until a test asks.
//
// Every request is recorded (method, target, HTTP version, raw header pairs,
// body) and can be read back with GET /__requests (?since=<seq>), cleared
// with DELETE /__requests, and appended to --log as JSON lines. Replies can
// be scripted with POST /__script (see applyScript): a status, headers and
// body, a delay, a hang, a dropped connection or a throttled body, for the
// next `times` requests matching a method and path.

import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

function parseArgs(argv) {
  const args = { data: path.join(here, 'data.json'), port: 0 };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    args[key.replace(/-([a-z])/g, (_, c) => c.toUpperCase())] = argv[i + 1];
  }
  return args;
}

const args = parseArgs(process.argv.slice(2));
const data = JSON.parse(fs.readFileSync(args.data, 'utf8'));
const API = args.apiBase ?? '/v4';
if (!/^(\/[A-Za-z0-9._~-]+)+$/.test(API)) throw new Error(`--api-base must be a path such as /v4, not ${API}`);

const state = {
  seq: 0,
  requests: [],
  scripts: [],
  playingElsewhere: false,
  tokens: new Map(),         // access token -> user (null for the guest)
  refreshTokens: new Map(),  // refresh token -> user
  playlistVersion: 1,
  nextPlaylistId: 100,
  nextItemId: 1,
  playlists: [],
  events: [],
  // How pages and ETags are spelled; see the header comment.
  linkForm: 'absolute',
  etagHeader: 'ETag',
};
for (const user of data.users) {
  state.tokens.set(user.accessToken, user);
  state.refreshTokens.set(user.refreshToken, user);
}
state.tokens.set(data.guestToken, null);
for (const list of data.playlists) {
  state.playlists.push({ id: list.id, name: list.name, items: list.track_ids.map((id) => ({ item_id: state.nextItemId++, track_id: id })) });
}
const logStream = args.log ? fs.createWriteStream(args.log, { flags: 'a' }) : null;

// ---- helpers ---------------------------------------------------------------

const json = (status, body, headers = {}) => ({ status, body: JSON.stringify(body), headers: { 'Content-Type': 'application/json', ...headers } });
const notFound = () => json(404, { detail: 'Not found.' });

function bearer(ctx) {
  const value = ctx.req.headers.authorization || '';
  const match = /^Bearer (.+)$/.exec(value);
  return match && state.tokens.has(match[1]) ? { user: state.tokens.get(match[1]) } : null;
}

function requireUser(ctx) {
  const auth = bearer(ctx);
  return auth && auth.user ? auth.user : null;
}

function origin(ctx) {
  return `${ctx.tls ? 'https' : 'http'}://${ctx.req.headers.host}`;
}

// Pages as the services give them: results, count, per_page, "index/count", links.
function paged(ctx, items) {
  const perPage = Math.max(1, parseInt(ctx.query.get('per_page') || '10', 10) || 10);
  const pageCount = Math.max(1, Math.ceil(items.length / perPage));
  const page = Math.min(Math.max(1, parseInt(ctx.query.get('page') || '1', 10) || 1), pageCount);
  const link = (p) => {
    const query = new URLSearchParams(ctx.query);
    query.set('page', String(p));
    query.set('per_page', String(perPage));
    if (state.linkForm !== 'relative') return `${origin(ctx)}${ctx.path}?${query}`;
    const below = ctx.path.startsWith(`${API}/`) ? ctx.path.slice(API.length) : ctx.path;
    return `${below}?${query}`;
  };
  return {
    results: items.slice((page - 1) * perPage, page * perPage),
    count: items.length,
    per_page: perPage,
    page: `${page}/${pageCount}`,
    next: page < pageCount ? link(page + 1) : null,
    previous: page > 1 ? link(page - 1) : null,
  };
}

const trackRecord = (track) => ({
  id: track.id, name: track.name, mix_name: track.mix_name, bpm: track.bpm, key: { name: track.key },
  genre: data.genres.find((g) => g.id === track.genre) || null, length_ms: track.length_ms,
  artists: [{ id: 1, name: 'Stand-in Artist' }],
});

// Deterministic media bytes: byte i of track t is (i * 31 + t) & 0xff. Made
// once per track, so large tracks cost nothing per request.
const mediaCache = new Map();
function mediaBytes(track) {
  if (mediaCache.has(track.id)) return mediaCache.get(track.id);
  const bytes = Buffer.alloc(track.media_bytes);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31 + track.id) & 0xff;
  mediaCache.set(track.id, bytes);
  return bytes;
}

function playlistEtag() {
  return `W/"playlists-${state.playlistVersion}"`;
}

function withEtag(ctx, body) {
  const etag = playlistEtag();
  const headers = { [state.etagHeader]: etag };
  if (ctx.req.headers['if-none-match'] === etag) return { status: 304, body: '', headers };
  return json(200, body, headers);
}

const playlistRecord = (list) => ({ id: list.id, name: list.name, track_count: list.items.length });

function findPlaylist(ctx, params) {
  return state.playlists.find((p) => p.id === Number(params[0]));
}

function jsonBody(ctx) {
  try {
    return JSON.parse(ctx.body.toString('utf8'));
  } catch {
    return null;
  }
}

// ---- routes: [method, path pattern below the API base (or absolute with ^), handler]

function tokenGrant(ctx) {
  // Grant fields are taken from the query string or the form body, but a
  // client secret only from the body: one in the URL is refused.
  const fields = new URLSearchParams(ctx.query);
  if (fields.has('client_secret')) return json(400, { error: 'invalid_request', error_description: 'client_secret in the URL' });
  const body = new URLSearchParams();
  if ((ctx.req.headers['content-type'] || '').startsWith('application/x-www-form-urlencoded')) {
    for (const [k, v] of new URLSearchParams(ctx.body.toString('utf8'))) {
      fields.set(k, v);
      body.set(k, v);
    }
  }
  const issue = (user, scope) => {
    const access = `${user ? user.id : 'guest'}-access-${++state.seq}`;
    const refresh = `${user ? user.id : 'guest'}-refresh-${state.seq}`;
    state.tokens.set(access, user);
    if (user) state.refreshTokens.set(refresh, user);
    return json(200, { access_token: access, refresh_token: refresh, expires_in: 36000, token_type: 'Bearer', scope });
  };
  switch (fields.get('grant_type')) {
    case 'authorization_code': {
      const user = data.users.find((u) => u.code === fields.get('code'));
      return user ? issue(user, 'app:locker user:dj') : json(400, { error: 'invalid_grant' });
    }
    case 'password': {
      const user = data.users.find((u) => u.username === fields.get('username') && u.password === fields.get('password'));
      return user ? issue(user, 'app:locker user:dj') : json(400, { error: 'invalid_grant' });
    }
    case 'refresh_token': {
      const user = state.refreshTokens.get(fields.get('refresh_token'));
      if (!user) return json(400, { error: 'invalid_grant' });
      state.refreshTokens.delete(fields.get('refresh_token'));
      return issue(user, 'app:locker user:dj');
    }
    case 'client_credentials':
      // The anonymous grant: the client's own id and secret, from the body.
      if (body.get('client_secret') !== data.clientSecret || !fields.get('client_id')) return json(401, { error: 'invalid_client' });
      return issue(null, 'user:anon');
    default:
      return json(400, { error: 'unsupported_grant_type' });
  }
}

const routes = [
  ['GET', '/auth/o/authorize/', (ctx) => {
    const redirect = ctx.query.get('redirect_uri');
    if (!redirect || ctx.query.get('response_type') !== 'code') return json(400, { error: 'invalid_request' });
    return { status: 302, body: '', headers: { Location: `${redirect}${redirect.includes('?') ? '&' : '?'}code=${data.users[0].code}` } };
  }],
  ['POST', '/auth/o/token/', tokenGrant],
  ['POST', '/auth/logout/', () => json(200, {})],
  ['GET', '/my/account/', (ctx) => {
    const user = requireUser(ctx);
    return user ? json(200, { id: user.id, username: user.username }) : json(401, { detail: 'Invalid token.' });
  }],
  ['GET', '/my/link/heartbeat/', (ctx) => {
    if (!requireUser(ctx)) return json(401, { detail: 'Invalid token.' });
    if (!ctx.req.headers['x-link-device-id']) return json(400, { detail: 'Missing device id.' });
    return state.playingElsewhere ? json(409, { detail: 'Another device is playing.' }) : json(200, { status: 'ok' });
  }],
  ['GET', '/my/streaming-quality/', (ctx) => {
    if (!requireUser(ctx)) return json(401, { detail: 'Invalid token.' });
    return ctx.query.get('available') === 'True' ? json(200, { results: data.streamingQuality.available })
                                                  : json(200, { quality: data.streamingQuality.current });
  }],
  ['PATCH', '/my/streaming-quality/', (ctx) => {
    if (!requireUser(ctx)) return json(401, { detail: 'Invalid token.' });
    const body = jsonBody(ctx);
    if (!body || !data.streamingQuality.available.includes(body.quality)) return json(400, { quality: ['Invalid quality.'] });
    data.streamingQuality.current = body.quality;
    return json(200, { quality: body.quality });
  }],
  ['GET', '/my/playlists/', (ctx) => (requireUser(ctx) ? withEtag(ctx, paged(ctx, state.playlists.map(playlistRecord))) : json(401, { detail: 'Invalid token.' }))],
  ['POST', '/my/playlists/', (ctx) => {
    const body = jsonBody(ctx);
    if (!requireUser(ctx)) return json(401, { detail: 'Invalid token.' });
    if (!body || typeof body.name !== 'string') return json(400, { name: ['This field is required.'] });
    const list = { id: state.nextPlaylistId++, name: body.name, items: [] };
    state.playlists.push(list);
    state.playlistVersion++;
    return json(201, playlistRecord(list));
  }],
  ['GET', /^\/my\/playlists\/(\d+)\/$/, (ctx, params) => {
    const list = findPlaylist(ctx, params);
    return list ? withEtag(ctx, playlistRecord(list)) : notFound();
  }],
  ['PATCH', /^\/my\/playlists\/(\d+)\/$/, (ctx, params) => {
    const list = findPlaylist(ctx, params);
    const body = jsonBody(ctx);
    if (!list) return notFound();
    if (!body || typeof body.name !== 'string') return json(400, { name: ['This field is required.'] });
    list.name = body.name;
    state.playlistVersion++;
    return json(200, playlistRecord(list));
  }],
  ['DELETE', /^\/my\/playlists\/(\d+)\/$/, (ctx, params) => {
    const list = findPlaylist(ctx, params);
    if (!list) return notFound();
    state.playlists.splice(state.playlists.indexOf(list), 1);
    state.playlistVersion++;
    return { status: 204, body: '', headers: {} };
  }],
  ['GET', /^\/my\/playlists\/(\d+)\/tracks\/$/, (ctx, params) => {
    const list = findPlaylist(ctx, params);
    if (!list) return notFound();
    const items = list.items.map((item) => ({ id: item.item_id, track: trackRecord(data.tracks.find((t) => t.id === item.track_id) || { id: item.track_id }) }));
    return withEtag(ctx, paged(ctx, items));
  }],
  ['POST', /^\/my\/playlists\/(\d+)\/tracks\/bulk\/$/, (ctx, params) => {
    const list = findPlaylist(ctx, params);
    const body = jsonBody(ctx);
    if (!list) return notFound();
    if (!body || !Array.isArray(body.track_ids)) return json(400, { track_ids: ['This field is required.'] });
    for (const id of body.track_ids) list.items.push({ item_id: state.nextItemId++, track_id: id });
    state.playlistVersion++;
    return json(201, { results: list.items });
  }],
  ['POST', /^\/my\/playlists\/(\d+)\/tracks\/$/, (ctx, params) => {
    const list = findPlaylist(ctx, params);
    const body = jsonBody(ctx);
    if (!list) return notFound();
    if (!body || typeof body.track_id !== 'string' || !/^\d+$/.test(body.track_id)) return json(400, { track_id: ['A valid integer is required.'] });
    const item = { item_id: state.nextItemId++, track_id: Number(body.track_id) };
    list.items.push(item);
    state.playlistVersion++;
    return json(201, item);
  }],
  ['DELETE', /^\/my\/playlists\/(\d+)\/tracks\/(\d+)\/$/, (ctx, params) => {
    const list = findPlaylist(ctx, params);
    const at = list ? list.items.findIndex((item) => item.item_id === Number(params[1])) : -1;
    if (at < 0) return notFound();
    list.items.splice(at, 1);
    state.playlistVersion++;
    return { status: 204, body: '', headers: {} };
  }],
  ['DELETE', /^\/my\/playlists\/(\d+)\/tracks\/bulk\/$/, (ctx, params) => {
    const list = findPlaylist(ctx, params);
    const body = jsonBody(ctx);
    if (!list) return notFound();
    if (!body || !Array.isArray(body.item_ids)) return json(400, { item_ids: ['This field is required.'] });
    list.items = list.items.filter((item) => !body.item_ids.includes(item.item_id));
    state.playlistVersion++;
    return { status: 204, body: '', headers: {} };
  }],
  ['PATCH', /^\/my\/playlists\/(\d+)\/tracks\/bulk\/$/, (ctx, params) => {
    const list = findPlaylist(ctx, params);
    const body = jsonBody(ctx);
    if (!list) return notFound();
    if (!body || !Array.isArray(body.items)) return json(400, { items: ['This field is required.'] });
    for (const { position, item_id: itemId } of body.items) {
      const at = list.items.findIndex((item) => item.item_id === itemId);
      if (at >= 0) list.items.splice(Math.max(0, position - 1), 0, ...list.items.splice(at, 1));
    }
    state.playlistVersion++;
    return json(200, { results: list.items });
  }],
  ['GET', '/catalog/genres/', (ctx) => json(200, paged(ctx, data.genres))],
  ['GET', /^\/catalog\/genres\/(\d+)\/top\/(\d+)\/$/, (ctx, params) => {
    const tracks = data.tracks.filter((t) => t.genre === Number(params[0])).slice(0, Number(params[1]));
    return json(200, paged(ctx, tracks.map(trackRecord)));
  }],
  ['GET', /^\/catalog\/(artists|charts|labels|playlists|releases)\/$/, (ctx) => json(200, paged(ctx, []))],
  ['GET', /^\/catalog\/(search|tracks)\/$/, (ctx) => {
    const q = (ctx.query.get('q') || '').toLowerCase();
    return json(200, paged(ctx, data.tracks.filter((t) => t.name.toLowerCase().includes(q)).map(trackRecord)));
  }],
  ['GET', /^\/catalog\/tracks\/(\d+)\/$/, (ctx, params) => {
    const track = data.tracks.find((t) => t.id === Number(params[0]));
    return track ? json(200, { ...trackRecord(track), sample_url: `${origin(ctx)}/media/${track.id}/sample` }) : notFound();
  }],
  ['GET', /^\/catalog\/tracks\/(\d+)\/download\/$/, (ctx, params) => {
    if (!requireUser(ctx)) return json(401, { detail: 'Invalid token.' });
    const track = data.tracks.find((t) => t.id === Number(params[0]));
    // meta=true asks for the track's catalogue record beside the location.
    const meta = track && ctx.query.get('meta') === 'true' ? trackRecord(track) : {};
    return track ? json(200, { ...meta, location: `${origin(ctx)}/media/${track.id}`, length_ms: track.length_ms, stream_quality: track.stream_quality || data.streamingQuality.current })
                 : notFound();
  }],
  ['GET', /^\/curation\/playlists\/$/, (ctx) => json(200, paged(ctx, []))],
  // Searches below the API host's root ("<@base>/search/v1/...").
  ['GET', /^\^\/search\/v1\/(tracks|releases|artists|labels|charts|all)$/, (ctx, params) => {
    const q = (ctx.query.get('q') || '').toLowerCase();
    const tracks = data.tracks.filter((t) => t.name.toLowerCase().includes(q)).map(trackRecord);
    return json(200, params[0] === 'all' ? { tracks: paged(ctx, tracks) } : paged(ctx, params[0] === 'tracks' ? tracks : []));
  }],
  ['POST', /^\/events\/(play|session|add-to-playlist)\/$/, (ctx, params) => {
    const body = jsonBody(ctx);
    if (body === null) return json(400, { detail: 'Invalid JSON.' });
    state.events.push({ kind: params[0], body });
    return json(201, { accepted: true });
  }],
  // Media hosts are not the API: no token, HEAD for the size, then the bytes.
  [['GET', 'HEAD'], /^\^\/media\/(\d+)(\/sample)?$/, (ctx, params) => {
    const track = data.tracks.find((t) => t.id === Number(params[0]));
    if (!track) return notFound();
    return { status: 200, body: mediaBytes(track), headers: { 'Content-Type': 'audio/mpeg' } };
  }],
];

// What a guest request must say of itself, as the services check it.
const GUEST_HEADERS = { 'x-link-mode': 'guest', 'x-link-guest-mode-version': '0.0.1' };

function guestHeadersMissing(ctx) {
  const auth = bearer(ctx);
  if (!auth || auth.user) return false;
  return Object.entries(GUEST_HEADERS).some(([name, value]) => ctx.req.headers[name] !== value) || !ctx.req.headers['x-link-appid'];
}

function route(ctx) {
  if (guestHeadersMissing(ctx)) return json(401, { detail: 'Guest requests need the guest-mode headers.' });
  const api = ctx.path.startsWith(`${API}/`);
  const key = api ? ctx.path.slice(API.length) : `^${ctx.path}`;
  let methodSeen = false;
  for (const [methods, pattern, handler] of routes) {
    const match = typeof pattern === 'string' ? (pattern === key ? [] : null) : pattern.exec(key);
    if (!match) continue;
    methodSeen = true;
    if (![].concat(methods).includes(ctx.method)) continue;
    return handler(ctx, match.slice ? match.slice(1) : []);
  }
  return methodSeen ? json(405, { detail: `Method "${ctx.method}" not allowed.` }) : notFound();
}

// ---- scripted replies ----------------------------------------------------
// {method?, path (exact, or a prefix ending in '*'), times (1), status, headers,
//  body (text or JSON), delayMs, hang, drop: "before-reply" | "mid-body", throttle (bytes/s),
//  chunked (no Content-Length: the body goes out with chunked transfer coding),
//  closeDelimited, cutAt, contentLength, gzip (see the block below)}

function takeScript(ctx) {
  const at = state.scripts.findIndex((s) => (!s.method || s.method === ctx.method) &&
    (s.path.endsWith('*') ? ctx.path.startsWith(s.path.slice(0, -1)) : s.path === ctx.path));
  if (at < 0) return null;
  const script = state.scripts[at];
  if (--script.times <= 0) state.scripts.splice(at, 1);
  return script;
}

function send(ctx, reply, script) {
  if (script && misbehaves(script)) return sendMisbehaving(ctx, reply, script);
  const { res, method } = ctx;
  const body = Buffer.isBuffer(reply.body) ? reply.body : Buffer.from(reply.body ?? '');
  if (script?.drop === 'before-reply') return ctx.req.socket.destroy();
  const length = script?.chunked ? {} : { 'Content-Length': body.length };
  res.writeHead(reply.status, { ...reply.headers, ...length });
  if (method === 'HEAD' || body.length === 0) return res.end();
  if (script?.drop === 'mid-body') {
    res.write(body.subarray(0, Math.floor(body.length / 2)));
    return setTimeout(() => ctx.req.socket.destroy(), 50);
  }
  if (!script?.throttle && script?.chunked) {
    // Several chunks, so that a client sees the body arrive in pieces.
    const piece = Math.max(1, Math.ceil(body.length / 4));
    for (let at = 0; at < body.length; at += piece) res.write(body.subarray(at, at + piece));
    return res.end();
  }
  if (!script?.throttle) return res.end(body);
  const chunk = Math.max(1, Math.floor(script.throttle / 10));
  let offset = 0;
  const timer = setInterval(() => {
    if (res.destroyed) return clearInterval(timer);
    res.write(body.subarray(offset, offset + chunk));
    offset += chunk;
    if (offset >= body.length) {
      clearInterval(timer);
      res.end();
    }
  }, 100);
  res.on('close', () => clearInterval(timer));
}

// ---- misbehaving lengths and ends (script fields; none is set unless a
// script sets it). Such a reply is written to the socket by hand, with
// "Connection: close", as a server or proxy on the way may send it:
//  closeDelimited: true   the body has neither Content-Length nor chunked
//                         coding and ends when the connection closes;
//  cutAt: N               only the body's first N bytes go out, then the
//                         connection closes cleanly (FIN), as a server that
//                         gives up does;
//  contentLength: N       the Content-Length header says N whatever the body
//                         holds (a lying size probe on HEAD, a lying reply);
//  gzip: true             the body goes gzip-coded with "Content-Encoding:
//                         gzip" and the coded length, on HEAD too (as a
//                         server of precompressed files answers).

import zlib from 'node:zlib';

function misbehaves(script) {
  return Boolean(script.closeDelimited || script.gzip) || script.cutAt !== undefined || script.contentLength !== undefined;
}

function sendMisbehaving(ctx, reply, script) {
  let body = Buffer.isBuffer(reply.body) ? reply.body : Buffer.from(reply.body ?? '');
  const headers = { ...reply.headers };
  if (script.gzip) {
    body = zlib.gzipSync(body);
    headers['Content-Encoding'] = 'gzip';
  }
  if (script.contentLength !== undefined) headers['Content-Length'] = String(script.contentLength);
  else if (!script.closeDelimited) headers['Content-Length'] = String(body.length);
  headers.Connection = 'close';
  const lines = [`HTTP/1.1 ${reply.status} ${http.STATUS_CODES[reply.status] || 'Status'}`];
  for (const [name, value] of Object.entries(headers)) lines.push(`${name}: ${value}`);
  const socket = ctx.req.socket;
  socket.write(`${lines.join('\r\n')}\r\n\r\n`);
  if (ctx.method === 'HEAD') return socket.end();
  socket.end(script.cutAt !== undefined ? body.subarray(0, Math.max(0, script.cutAt)) : body);
}

function answer(ctx) {
  const script = takeScript(ctx);
  const reply = script && script.status
    ? { status: script.status, headers: script.headers || {},
        body: typeof script.body === 'string' ? script.body : script.body === undefined ? '' : JSON.stringify(script.body) }
    : route(ctx);
  if (script?.hang) return;  // the client's time-out or kill has to end it
  if (script?.delayMs) return setTimeout(() => send(ctx, reply, script), script.delayMs);
  send(ctx, reply, script);
}

// ---- control endpoints (never recorded) ----------------------------------

function control(ctx) {
  const { res } = ctx;
  const reply = (status, body) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  };
  if (ctx.path === '/__requests' && ctx.method === 'GET') {
    const since = Number(ctx.query.get('since') || 0);
    return reply(200, state.requests.filter((r) => r.seq > since));
  }
  if (ctx.path === '/__requests' && ctx.method === 'DELETE') {
    state.requests = [];
    return reply(200, {});
  }
  if (ctx.path === '/__script' && ctx.method === 'POST') {
    const script = jsonBody(ctx);
    if (!script || typeof script.path !== 'string') return reply(400, { detail: 'path required' });
    state.scripts.push({ times: 1, ...script });
    return reply(200, {});
  }
  if (ctx.path === '/__script' && ctx.method === 'DELETE') {
    state.scripts = [];
    return reply(200, {});
  }
  if (ctx.path === '/__state' && ctx.method === 'POST') {
    const change = jsonBody(ctx) || {};
    if ('playingElsewhere' in change) state.playingElsewhere = Boolean(change.playingElsewhere);
    // Spellings a real service may use (see the header comment).
    if (change.linkForm === 'absolute' || change.linkForm === 'relative') state.linkForm = change.linkForm;
    if (typeof change.etagHeader === 'string' && /^etag$/i.test(change.etagHeader)) state.etagHeader = change.etagHeader;
    // Every user's access token expires at once (the guest's stays); refresh tokens stay valid.
    if (change.expireAccessTokens) {
      for (const [token, user] of state.tokens) if (user) state.tokens.delete(token);
    }
    return reply(200, { playingElsewhere: state.playingElsewhere });
  }
  // A track's media becomes the bytes of a local file (real audio for decoding tests).
  if (ctx.path === '/__media' && ctx.method === 'POST') {
    const change = jsonBody(ctx) || {};
    const track = data.tracks.find((t) => t.id === change.id);
    if (!track || typeof change.file !== 'string') return reply(400, { detail: 'id and file required' });
    const bytes = fs.readFileSync(change.file);
    track.media_bytes = bytes.length;
    mediaCache.set(track.id, bytes);
    return reply(200, { bytes: bytes.length });
  }
  if (ctx.path === '/__events' && ctx.method === 'GET') return reply(200, state.events);
  return reply(404, { detail: 'Not found.' });
}

function handle(req, res, tls) {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const ctx = { req, res, tls, method: req.method, path: url.pathname, query: url.searchParams, body: Buffer.concat(chunks) };
    if (ctx.path.startsWith('/__')) return control(ctx);
    const record = {
      seq: ++state.seq, method: req.method, target: req.url, path: ctx.path, httpVersion: req.httpVersion,
      headers: [], body: ctx.body.toString('utf8'), bodyLength: ctx.body.length, tls,
    };
    for (let i = 0; i < req.rawHeaders.length; i += 2) record.headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    state.requests.push(record);
    if (logStream) logStream.write(`${JSON.stringify(record)}\n`);
    answer(ctx);
  });
}

const tls = Boolean(args.tlsKey && args.tlsCert);
const server = tls
  ? https.createServer({ key: fs.readFileSync(args.tlsKey), cert: fs.readFileSync(args.tlsCert) }, (q, s) => handle(q, s, true))
  : http.createServer((q, s) => handle(q, s, false));
server.keepAliveTimeout = 1000;
server.listen(Number(args.port), '127.0.0.1', () => {
  const { port } = server.address();
  const url = `${tls ? 'https' : 'http'}://127.0.0.1:${port}`;
  process.stdout.write(`${JSON.stringify({ port, url, api: `${url}${API}` })}\n`);
});

const stop = () => {
  server.closeAllConnections?.();
  server.close(() => process.exit(0));
  setTimeout(() => process.exit(0), 500).unref();
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
// A test that dies without stopping its service would leave this process
// holding the test's output pipe, and the runner would wait on it for ever.
const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) stop();
}, 200).unref();
