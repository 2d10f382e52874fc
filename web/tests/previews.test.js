// The previews' pure rules: which hosts only this machine or its own
// network reaches, which viewer opens a file, and the own file links made
// safe to follow.
import { describe, expect, test } from 'vitest';
import { isInsideHost, safeLink, viewerOf } from '../src/services/previews.js';

describe('isInsideHost', () => {
  // hostname as URL gives it | inside
  test.each([
    ['localhost', true],
    ['LOCALHOST', true],
    ['files.localhost', true],
    ['localhost.example.org', false],
    ['mylocalhost', false],
    ['', false],
    [undefined, false],
    ['example.org', false],
    // loopback, this network, the private blocks and link-local, each at its edges
    ['127.0.0.1', true],
    ['127.255.255.255', true],
    ['126.255.255.255', false],
    ['128.0.0.0', false],
    ['0.0.0.0', true],
    ['1.0.0.0', false],
    ['10.0.0.0', true],
    ['10.255.255.255', true],
    ['9.255.255.255', false],
    ['11.0.0.0', false],
    ['172.15.255.255', false],
    ['172.16.0.0', true],
    ['172.31.255.255', true],
    ['172.32.0.0', false],
    ['192.168.0.0', true],
    ['192.168.255.255', true],
    ['192.167.255.255', false],
    ['192.169.0.0', false],
    ['169.254.0.0', true],
    ['169.253.255.255', false],
    ['169.255.0.0', false],
    ['100.64.0.1', false],
    ['8.8.8.8', false],
    // IPv6, with and without the brackets of an address
    ['[::1]', true],
    ['::1', true],
    ['[::]', true],
    ['[::2]', false],
    ['[fc00::1]', true],
    ['[fdff:ffff::1]', true],
    ['[fbff::1]', false],
    ['[fe00::1]', false],
    ['[fe80::1]', true],
    ['[febf::1]', true],
    ['[fec0::1]', false],
    ['[ff02::1]', false],
    ['[2001:db8::1]', false],
    // a first group of fewer than four digits is not in those blocks
    ['[fc0::1]', false],
    ['[fd::1]', false],
    ['[fe8::1]', false],
    ['[fe80a::1]', false],
    // IPv4 in IPv6, in both spellings
    ['[::ffff:7f00:1]', true],
    ['[::ffff:c0a8:101]', true],
    ['[::ffff:808:808]', false],
    ['[::ffff:10.1.2.3]', true],
    ['[::ffff:8.8.8.8]', false],
  ])('%s → %s', (host, inside) => {
    expect(isInsideHost(host)).toBe(inside);
  });

  test('hosts as the browser parses them from links', () => {
    const host = (link) => new URL(link).hostname;
    expect(isInsideHost(host('http://[::ffff:127.0.0.1]:8080/d/file/x'))).toBe(true);
    expect(isInsideHost(host('http://0x7f.1/'))).toBe(true);
    expect(isInsideHost(host('http://[FE80:0:0::1]/'))).toBe(true);
    expect(isInsideHost(host('https://files.example.org/'))).toBe(false);
  });
});

describe('viewerOf', () => {
  // row | viewer
  test.each([
    [{ category: 'images', file_extension: 'heic' }, 'images'],
    [{ category: 'audio', file_extension: 'txt' }, 'audio'],
    [{ category: 'video' }, 'video'],
    [{ category: 'doc', file_extension: 'MD' }, 'text'],
    [{ category: 'others', file_extension: 'rs' }, 'text'],
    [{ category: 'doc', file_extension: 'docx' }, 'office'],
    [{ category: 'doc', file_extension: 'PDF' }, 'office'],
    [{ category: 'others', file_extension: 'zip' }, ''],
    [{ category: 'others' }, ''],
  ])('%o → %s', (row, viewer) => {
    expect(viewerOf(row)).toBe(viewer);
  });
});

describe('safeLink', () => {
  // link | safe form
  test.each([
    ['http://h:3030/d/view/ab12/a #1?.jpg', 'http://h:3030/d/view/ab12/a%20%231%3F.jpg'],
    ['https://h/d/file/ab12/报告.pdf', `https://h/d/file/ab12/${encodeURIComponent('报告.pdf')}`],
    // other links are the services' own, already escaped
    ['http://h/d/thumb/ab12?type=mid', 'http://h/d/thumb/ab12?type=mid'],
    ['https://bucket.oss.example/k%20ey?Signature=x', 'https://bucket.oss.example/k%20ey?Signature=x'],
    ['/d/view/ab12/a.txt', '/d/view/ab12/a.txt'],
    [null, ''],
    [42, ''],
  ])('%s', (link, safe) => {
    expect(safeLink(link)).toBe(safe);
  });
});
