// Mail peers for the tests: a throw-away certificate authority made with the
// openssl command, npm smtp-server in its three modes (TLS from the first
// byte, STARTTLS offered, no STARTTLS), and a reader for the messages karuv
// sends.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { SMTPServer } from 'smtp-server';

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

// A CA and a server certificate it signed for `names` (DNS names and IP
// addresses), plus a self-signed certificate for the same names that no one
// trusts. Answers file paths and contents.
export function makeCertificates(dir, { dns = ['localhost'], ips = ['127.0.0.1'] } = {}) {
  fs.mkdirSync(dir, { recursive: true });
  const san = [...dns.map((d) => `DNS:${d}`), ...ips.map((ip) => `IP:${ip}`)].join(',');
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  openssl(['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=karuv test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], dir);
  openssl(['req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=karuv test mail'], dir);
  fs.writeFileSync(path.join(dir, 'server.ext'),
    `subjectAltName=${san}\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n`);
  openssl(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'server.pem', '-days', '2', '-extfile', 'server.ext'], dir);
  openssl(['req', '-x509', ...ec, '-keyout', 'untrusted.key', '-out', 'untrusted.pem', '-days', '2',
    '-subj', '/CN=karuv untrusted', '-addext', `subjectAltName=${san}`], dir);
  const read = (f) => fs.readFileSync(path.join(dir, f));
  return {
    caFile: path.join(dir, 'ca.pem'),
    key: read('server.key'),
    cert: read('server.pem'),
    untrustedKey: read('untrusted.key'),
    untrustedCert: read('untrusted.pem'),
  };
}

// One smtp-server. mode: 'tls' (implicit TLS), 'starttls' (offered), 'plain'
// (not offered; AUTH accepted over the plain connection, so that a client
// that sends credentials there is seen doing it). Every AUTH, envelope and
// message is recorded with whether the connection was encrypted then.
export async function startSmtp({ mode, host = '127.0.0.1', port = 0, key, cert, user, pass }) {
  const log = { connections: 0, auths: [], messages: [], errors: [] };
  const options = {
    logger: false,
    banner: 'karuv test peer',
    authMethods: ['PLAIN', 'LOGIN'],
    secure: mode === 'tls',
    key,
    cert,
    size: 1 << 20,
    onConnect(session, cb) {
      log.connections += 1;
      cb();
    },
    onAuth(auth, session, cb) {
      log.auths.push({ method: auth.method, username: auth.username, password: auth.password, secure: session.secure });
      if (auth.username === user && auth.password === pass) cb(null, { user: auth.username });
      else cb(new Error('Invalid username or password'));
    },
    onData(stream, session, cb) {
      const chunks = [];
      stream.on('data', (c) => chunks.push(c));
      stream.on('end', () => {
        log.messages.push({
          from: session.envelope.mailFrom && session.envelope.mailFrom.address,
          to: session.envelope.rcptTo.map((r) => r.address),
          secure: session.secure,
          user: session.user,
          raw: Buffer.concat(chunks).toString('utf8'),
        });
        cb();
      });
    },
  };
  if (mode === 'plain') {
    options.disabledCommands = ['STARTTLS'];
    options.allowInsecureAuth = true;
  }
  const server = new SMTPServer(options);
  server.on('error', (e) => log.errors.push(String(e)));
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve();
    });
  });
  const peer = {
    mode,
    host,
    port: server.server.address().port,
    log,
    reset() {
      log.connections = 0;
      log.auths = [];
      log.messages = [];
    },
    close: () => new Promise((r) => server.close(r)),
  };
  return peer;
}

// The settings that point karuv at a peer.
export function smtpSettings(peer, { host = peer.host, user, pass, name }) {
  return { smtphost: host, smtpport: String(peer.port), smtpuser: user, smtppass: pass, smtpname: name };
}

// RFC 2047 words (B and Q) of a header value, decoded; the folding between
// two words disappears.
export function decodeWords(value) {
  return value
    .replace(/\?=\s+=\?/g, '?==?')
    .replace(/=\?([^?]+)\?([BbQq])\?([^?]*)\?=/g, (m, charset, enc, text) => {
      if (!/^utf-8$/i.test(charset)) throw new Error(`unexpected charset ${charset}`);
      if (enc.toUpperCase() === 'B') return Buffer.from(text, 'base64').toString('utf8');
      return Buffer.from(text.replace(/_/g, ' ').replace(/=([0-9A-Fa-f]{2})/g, (x, h) => String.fromCharCode(parseInt(h, 16))), 'latin1').toString('utf8');
    });
}

// Headers (names lower-cased, folded lines joined, in order) and the
// decoded body of a single-part message.
export function parseMail(raw) {
  const split = raw.indexOf('\r\n\r\n');
  if (split < 0) throw new Error('message without a header end');
  const head = raw.slice(0, split);
  const lines = head.split('\r\n');
  const headers = [];
  for (const line of lines) {
    if (/^[ \t]/.test(line) && headers.length) headers[headers.length - 1][1] += `\r\n${line}`;
    else {
      const colon = line.indexOf(':');
      headers.push([line.slice(0, colon).toLowerCase(), line.slice(colon + 1).trim()]);
    }
  }
  const header = (name) => {
    const found = headers.filter(([k]) => k === name);
    return found.length === 1 ? found[0][1] : found.length ? found.map(([, v]) => v) : undefined;
  };
  const bodyText = raw.slice(split + 4);
  const encoding = (header('content-transfer-encoding') || '').toLowerCase();
  let body = encoding === 'base64' ? Buffer.from(bodyText.replace(/\r\n/g, ''), 'base64').toString('utf8') : bodyText;
  // A multipart/alternative message: its parts, and the HTML part's text as the body.
  const boundary = /^multipart\/alternative; boundary="([^"]+)"$/.exec(header('content-type') || '')?.[1];
  let parts;
  if (boundary) {
    const end = bodyText.indexOf(`\r\n--${boundary}--`);
    parts = bodyText.slice(0, end + 2).split(`--${boundary}\r\n`).slice(1).map((p) => parseMail(p));
    body = parts.find((p) => p.header('content-type').startsWith('text/html'))?.body;
  }
  return { headers, header, bodyText, body, parts, bareLf: /(^|[^\r])\n/.test(raw) };
}

// The six-digit code in a code mail's body.
export function codeOf(message) {
  const m = parseMail(message.raw).body.match(/验证码为：(\d{6})/);
  if (!m) throw new Error(`no code in the message\n${message.raw}`);
  return m[1];
}
