// node account_life.mjs ws://127.0.0.1:<port>
//
// Drives one whole account life against a running accountd with an independent
// WebSocket client, plus malformed and oversized frames. Every reply is checked; the
// first mismatch ends the run with exit status 1 and a message naming the step.
// The ws package is found through ACCOUNTD_NODE_MODULES (or NODE_PATH).

import { createRequire } from 'node:module';
import path from 'node:path';

const modules = process.env.ACCOUNTD_NODE_MODULES ?? process.env.NODE_PATH ?? '';
const require = createRequire(import.meta.url);
const WebSocket = require(path.join(modules, 'ws'));

const url = process.argv[2];
if (!url) {
  console.error('usage: node account_life.mjs ws://host:port');
  process.exit(2);
}

// Nothing here may hang a test run.
const deadline = setTimeout(() => {
  console.error('account_life: timed out');
  process.exit(1);
}, 120_000);

class Mismatch extends Error {}

function check(condition, step, detail) {
  if (!condition) throw new Mismatch(`${step}: ${detail}`);
}

function checkEqual(actual, expected, step) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  check(a === e, step, `expected ${e}, got ${a}`);
}

// Member names of every object in ascending order, as the service writes them.
function checkSorted(value, step) {
  if (Array.isArray(value)) {
    value.forEach((v) => checkSorted(v, step));
  } else if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value);
    const sorted = [...keys].sort((x, y) => Buffer.compare(Buffer.from(x), Buffer.from(y)));
    checkEqual(keys, sorted, `${step} (member order)`);
    keys.forEach((k) => checkSorted(value[k], step));
  }
}

class Connection {
  constructor(socket) {
    this.socket = socket;
    this.queue = [];
    this.waiters = [];
    this.closed = null;
    socket.on('message', (data, isBinary) => {
      const item = { text: data.toString('utf8'), isBinary };
      const waiter = this.waiters.shift();
      if (waiter) waiter.resolve(item);
      else this.queue.push(item);
    });
    socket.on('error', (error) => {
      this.error = error;
    });
    socket.on('close', (code, reason) => {
      this.closed = { code, reason: reason.toString() };
      for (const waiter of this.waiters.splice(0)) waiter.reject(new Mismatch(`connection closed with ${code}`));
    });
  }

  static open(target) {
    return new Promise((resolve, reject) => {
      // No compression: the service negotiates none, and raw frame sizes are checked.
      const socket = new WebSocket(target, { perMessageDeflate: false });
      socket.once('open', () => resolve(new Connection(socket)));
      socket.once('error', reject);
    });
  }

  next() {
    if (this.queue.length > 0) return Promise.resolve(this.queue.shift());
    if (this.closed) return Promise.reject(new Mismatch(`connection closed with ${this.closed.code}`));
    return new Promise((resolve, reject) => this.waiters.push({ resolve, reject }));
  }

  async sendRaw(text) {
    this.socket.send(text);
    const reply = await this.next();
    check(!reply.isBinary, 'reply', 'a binary frame arrived');
    return { text: reply.text, json: JSON.parse(reply.text) };
  }

  closedPromise() {
    if (this.closed) return Promise.resolve(this.closed);
    return new Promise((resolve) => this.socket.once('close', (code, reason) => resolve({ code, reason: reason.toString() })));
  }

  close() {
    this.socket.close(1000);
    return this.closedPromise();
  }
}

let nextId = 1;

async function call(conn, step, method, params) {
  const id = nextId++;
  const request = { jsonrpc: '2.0', id, method };
  if (params !== undefined) request.params = params;
  const { text, json } = await conn.sendRaw(JSON.stringify(request));
  check(text === JSON.stringify(json), step, `reply is not compact JSON: ${text}`);
  checkSorted(json, step);
  check(json.jsonrpc === '2.0', step, `jsonrpc is ${JSON.stringify(json.jsonrpc)}`);
  checkEqual(json.id, id, `${step} (id)`);
  return json;
}

async function ok(conn, step, method, params) {
  const reply = await call(conn, step, method, params);
  check('result' in reply, step, `expected a result, got ${JSON.stringify(reply)}`);
  check(!('error' in reply), step, `unexpected error ${JSON.stringify(reply.error)}`);
  return reply.result;
}

async function fails(conn, step, method, params, code, message) {
  const reply = await call(conn, step, method, params);
  check('error' in reply, step, `expected error ${code}, got ${JSON.stringify(reply)}`);
  checkEqual(reply.error.code, code, `${step} (code)`);
  if (message instanceof RegExp) {
    check(message.test(reply.error.message), step, `message ${JSON.stringify(reply.error.message)} does not match ${message}`);
  } else {
    checkEqual(reply.error.message, message, `${step} (message)`);
  }
  return reply.error;
}

function checkAuth(result, step) {
  checkEqual(Object.keys(result), ['capability_token', 'expires_at', 'session_token', 'user_id'], `${step} (members)`);
  check(/^[0-9a-f]{64}$/.test(result.session_token), step, `session token ${result.session_token}`);
  check(typeof result.capability_token === 'string' && result.capability_token.length > 0, step, 'empty capability');
  check(Number.isInteger(result.expires_at) && result.expires_at > Date.now() / 1000, step, `expires_at ${result.expires_at}`);
}

async function accountLife(conn) {
  const health = await ok(conn, 'health before', 'health.check');
  checkEqual(health, { auth_provider: 'local', status: 'ok', user_count: 0 }, 'health before');

  const password = 'correct horse battery';
  const registered = await ok(conn, 'register', 'user.register', {
    username: 'alice',
    password,
    display_name: 'Alice',
    email: 'alice@example.org',
    language: 'de',
  });
  checkAuth(registered, 'register');
  const userId = registered.user_id;

  await fails(conn, 'register again', 'user.register', { username: 'alice', password },
    -32002, 'Username already exists: alice');
  await fails(conn, 'login with a wrong password', 'user.login', { username: 'alice', password: 'wrong password' },
    -32004, 'Invalid credentials');
  await fails(conn, 'login of nobody', 'user.login', { username: 'nobody', password },
    -32004, 'Invalid credentials');

  // Positional params: the record's members in declared order.
  const login = await ok(conn, 'login', 'user.login', ['alice', password]);
  checkAuth(login, 'login');
  checkEqual(login.user_id, userId, 'login (user id)');
  check(login.session_token !== registered.session_token, 'login', 'the session token was reused');
  const capability = login.capability_token;

  const user = await ok(conn, 'get', 'user.get', { capability });
  check(Number.isInteger(user.created_at) && Number.isInteger(user.updated_at), 'get', 'times are not integers');
  checkEqual(
    { ...user, created_at: 0, updated_at: 0 },
    { auth_provider: 'local', created_at: 0, display_name: 'Alice', email: 'alice@example.org', id: userId,
      language: 'de', preferences: {}, updated_at: 0, username: 'alice' },
    'get');

  const updated = await ok(conn, 'update', 'user.update', { capability, display_name: 'Alice A.', language: 'en' });
  checkEqual([updated.display_name, updated.email, updated.language], ['Alice A.', 'alice@example.org', 'en'], 'update');
  check(updated.updated_at >= user.updated_at, 'update', 'updated_at went back');

  const setPref = await ok(conn, 'set preference', 'user.set_preference', { capability, key: 'theme', value: 'dark' });
  checkEqual(setPref, { preferences: { theme: 'dark' } }, 'set preference');
  const setOther = await ok(conn, 'set a second preference', 'user.set_preference',
    { capability, key: 'editor', value: { tabs: 4, wrap: true } });
  checkEqual(setOther, { preferences: { editor: { tabs: 4, wrap: true }, theme: 'dark' } }, 'set a second preference');
  const pref = await ok(conn, 'get preference', 'user.get_preference', { capability, key: 'theme' });
  checkEqual(pref, { key: 'theme', value: 'dark' }, 'get preference');
  const unset = await ok(conn, 'get an unset preference', 'user.get_preference', { capability, key: 'font' });
  checkEqual(unset, { key: 'font', value: null }, 'get an unset preference');
  const withPrefs = await ok(conn, 'get after preferences', 'user.get', { capability });
  checkEqual(withPrefs.preferences, { editor: { tabs: 4, wrap: true }, theme: 'dark' }, 'get after preferences');

  const newPassword = 'staple battery horse';
  await fails(conn, 'change password with a wrong old one', 'user.change_password',
    { capability, old_password: 'not it', new_password: newPassword }, -32004, 'Invalid credentials');
  checkEqual(await ok(conn, 'change password', 'user.change_password',
    { capability, old_password: password, new_password: newPassword }), { success: true }, 'change password');
  await fails(conn, 'login with the old password', 'user.login', { username: 'alice', password },
    -32004, 'Invalid credentials');
  const relogin = await ok(conn, 'login with the new password', 'user.login', { username: 'alice', password: newPassword });
  checkAuth(relogin, 'login with the new password');

  const refreshed = await ok(conn, 'refresh', 'user.refresh', { session_token: login.session_token });
  checkEqual(Object.keys(refreshed), ['capability_token', 'expires_at'], 'refresh (members)');
  check(refreshed.capability_token !== capability, 'refresh', 'the capability was not renewed');
  const viaRefreshed = await ok(conn, 'get with the refreshed capability', 'user.get', { capability: refreshed.capability_token });
  checkEqual(viaRefreshed.id, userId, 'get with the refreshed capability');

  checkEqual(await ok(conn, 'logout', 'user.logout', { session_token: login.session_token }), { success: true }, 'logout');
  await fails(conn, 'refresh after logout', 'user.refresh', { session_token: login.session_token },
    -32005, 'Invalid session');
  checkEqual(await ok(conn, 'logout of an unknown session', 'user.logout', { session_token: 'f'.repeat(64) }),
    { success: true }, 'logout of an unknown session');

  checkEqual(await ok(conn, 'delete', 'user.delete', { capability: refreshed.capability_token }), { success: true }, 'delete');
  await fails(conn, 'get after delete', 'user.get', { capability: refreshed.capability_token },
    -32001, `User not found: ${userId}`);
  const healthAfter = await ok(conn, 'health after', 'health.check', {});
  checkEqual(healthAfter.user_count, 0, 'health after');
}

async function malformed(conn) {
  const notJson = await conn.sendRaw('this is { not json');
  checkEqual(notJson.json.id, null, 'not JSON (id)');
  checkEqual(notJson.json.error.code, -32700, 'not JSON (code)');
  check(notJson.json.error.message.startsWith('Parse error: '), 'not JSON', `message ${notJson.json.error.message}`);

  const noMethod = await conn.sendRaw('{"jsonrpc":"2.0","id":77,"params":{}}');
  checkEqual(noMethod.json, { error: { code: -32600, message: 'Missing method field' }, id: 77, jsonrpc: '2.0' }, 'no method');
  checkEqual(noMethod.text, '{"error":{"code":-32600,"message":"Missing method field"},"id":77,"jsonrpc":"2.0"}', 'no method (text)');

  const numberMethod = await conn.sendRaw('{"id":"n","method":12}');
  checkEqual(numberMethod.json.error, { code: -32600, message: 'Missing method field' }, 'method that is a number');

  const arrayPayload = await conn.sendRaw('[1,2,3]');
  checkEqual(arrayPayload.json, { error: { code: -32600, message: 'Missing method field' }, id: null, jsonrpc: '2.0' }, 'array payload');

  await fails(conn, 'unknown method', 'user.frobnicate', {}, -32009, 'Invalid input: Unknown method: user.frobnicate');
  await fails(conn, 'method in other case', 'User.Get', {}, -32009, 'Invalid input: Unknown method: User.Get');
  await fails(conn, 'login without params', 'user.login', undefined, -32013, /^Serialization error: /);

  // A binary frame is not answered: the next reply belongs to the next text frame.
  conn.socket.send(Buffer.from('{"id":"binary","method":"health.check"}'));
  const afterBinary = await conn.sendRaw('{"id":"text","method":"health.check"}');
  checkEqual(afterBinary.json.id, 'text', 'binary frame');

  // A ping is answered with the same payload.
  const pong = new Promise((resolve) => conn.socket.once('pong', (data) => resolve(data.toString())));
  conn.socket.ping('still there?');
  checkEqual(await pong, 'still there?', 'ping');
}

async function oversized(target) {
  const limit = 1024 * 1024;
  const conn = await Connection.open(target);

  // Exactly at the limit is still served.
  const head = '{"id":"big","method":"health.check","pad":"';
  const tail = '"}';
  const atLimit = head + 'x'.repeat(limit - head.length - tail.length) + tail;
  check(Buffer.byteLength(atLimit) === limit, 'request at the limit', 'length is off');
  const served = await conn.sendRaw(atLimit);
  checkEqual(served.json.id, 'big', 'request at the limit');

  const closed = conn.closedPromise();
  conn.socket.send(atLimit + ' ');
  const { code } = await closed;
  checkEqual(code, 1009, 'oversized request (close code)');
}

async function main() {
  const conn = await Connection.open(url);
  await accountLife(conn);
  await malformed(conn);
  const { code } = await conn.close();
  checkEqual(code, 1000, 'close');
  await oversized(url);
  clearTimeout(deadline);
  console.log('account_life: all checks passed');
}

main().catch((error) => {
  console.error(`account_life: ${error instanceof Mismatch ? '' : 'failure: '}${error.message ?? error}`);
  process.exit(1);
});
