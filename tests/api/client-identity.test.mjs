// Who a client is, for the limits counted per client, against the real
// binary: an IPv6 client is its /64 whatever addresses it picks in it, an
// IPv4 client its address; X-Forwarded-For is read only from a trusted
// proxy: loopback always, and the addresses or networks of the settings key
// trusted_proxies, read at start and at every save of the settings. The
// wrong sign-ins of unknown names show whom a try was counted for: past ten
// in ten minutes a client is refused at once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import os from 'node:os';
import { mintToken, startServer } from './helpers/server.mjs';

const TOO_MANY = { msg: '登录失败次数过多，请稍后再试', status: -1 };
const UNKNOWN = { msg: '用户名不存在或禁用', status: -1 };

// An IPv4 address of this machine off loopback, so that a connection from it
// reaches the server from a peer that is not trusted by itself.
const offLoopback = Object.values(os.networkInterfaces()).flat()
  .find((a) => a && a.family === 'IPv4' && !a.internal)?.address;

let srv;
let admin;

before(async () => {
  srv = await startServer({ settings: offLoopback ? { trusted_proxies: `${offLoopback}/32, fd00::/8` } : {} });
  admin = mintToken(srv.key(), { id: '1' });
});

after(async () => {
  await srv?.kill();
});

let names = 0;
// A wrong sign-in of a name no account has, its own count each time.
async function signIn({ forwarded, localAddress } = {}) {
  names += 1;
  const headers = forwarded ? { 'x-forwarded-for': forwarded } : {};
  const p = `/api/checklogin?${new URLSearchParams({ username: `nobody${names}`, password: 'x' })}`;
  const host = localAddress ?? '127.0.0.1';
  const { status, msg } = (await srv.request({ path: p, headers, host, localAddress })).json();
  return { status, msg };
}

// Ten wrong tries, the i-th as `from(i)` says.
async function tenWrong(from) {
  for (let i = 0; i < 10; i += 1) assert.deepEqual(await signIn(from(i)), UNKNOWN, `try ${i} ${JSON.stringify(from(i))}`);
}

test('an IPv6 client is its /64, an IPv4 client its address', async () => {
  const cases = [
    ['neighbours in one /64', (i) => `2001:db8:a:1::${i + 1}`, '2001:db8:a:1:ffff:ffff:ffff:ffff', TOO_MANY],
    ['the next /64 is another client', (i) => `2001:db8:b:1::${i + 1}`, '2001:db8:b:2::1', UNKNOWN],
    ['a /64 written with a port', (i) => `[2001:db8:c:1::${i + 1}]:4000`, '2001:db8:c:1::abcd', TOO_MANY],
    ['neighbours in one IPv4 /24 are not one', (i) => `198.51.100.${i + 1}`, '198.51.100.200', UNKNOWN],
    ['IPv4 mapped into IPv6 is that IPv4', () => '::ffff:203.0.113.9', '203.0.113.9', TOO_MANY],
  ];
  for (const [why, from, probe, expected] of cases) {
    await tenWrong((i) => ({ forwarded: from(i) }));
    assert.deepEqual(await signIn({ forwarded: probe }), expected, why);
  }
});

async function saveSettings(body) {
  const res = await srv.request({
    method: 'POST',
    path: '/api/set/savesetting',
    headers: { authorization: `Bearer ${admin}`, 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  const { status, msg } = res.json();
  return { status, msg };
}

test('X-Forwarded-For is read from the proxies the settings trust, and from no other peer', { skip: !offLoopback && 'no address off loopback' }, async () => {
  const peer = { localAddress: offLoopback };
  // Trusted from the start: each forwarded address is its own client, and
  // the same one as when loopback forwards it.
  await tenWrong((i) => ({ ...peer, forwarded: `192.0.2.${100 + i}` }));
  assert.deepEqual(await signIn({ ...peer, forwarded: '192.0.2.200' }), UNKNOWN, 'each forwarded address counted');
  await tenWrong(() => ({ ...peer, forwarded: '192.0.2.201' }));
  assert.deepEqual(await signIn({ forwarded: '192.0.2.201' }), TOO_MANY, 'one client through either proxy');

  // A save that does not name the key keeps it.
  assert.deepEqual(await saveSettings({ domain_title: 'kept' }), { status: 1, msg: '保存成功' });
  assert.equal(srv.settings().trusted_proxies, `${offLoopback}/32, fd00::/8`);
  assert.deepEqual(await signIn({ ...peer, forwarded: '192.0.2.202' }), UNKNOWN, 'still trusted');

  // A list with an entry that is no address changes nothing.
  for (const [list, wrong] of [['nonsense', 'nonsense'], ['10.0.0.0/33', '10.0.0.0/33'], ['10.0.0.1, 300.1.1.1', '300.1.1.1']]) {
    assert.deepEqual(await saveSettings({ trusted_proxies: list }), { status: -1, msg: `可信代理地址格式错误：${wrong}` }, list);
  }
  assert.equal(srv.settings().trusted_proxies, `${offLoopback}/32, fd00::/8`);

  // No longer trusted once saved without it: its header is the client's own say.
  assert.deepEqual(await saveSettings({ trusted_proxies: '10.0.0.0/8' }), { status: 1, msg: '保存成功' });
  await tenWrong((i) => ({ ...peer, forwarded: `192.0.2.${10 + i}` }));
  assert.deepEqual(await signIn({ ...peer, forwarded: '192.0.2.250' }), TOO_MANY, 'every try counted for the peer');
  assert.deepEqual(await signIn({ forwarded: offLoopback }), TOO_MANY, 'the peer is the client');
  assert.deepEqual(await signIn({ forwarded: '192.0.2.10' }), UNKNOWN, 'the forwarded addresses were not counted');
});
