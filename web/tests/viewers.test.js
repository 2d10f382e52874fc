// How the gallery pairs a folder's picture links with the list's rows: by
// file id, whatever order the server's list comes in.
import { describe, expect, test } from 'vitest';
import { inListOrder, startOf } from '../src/composables/viewers.js';

const row = (file_id, name) => ({ file_id, name });
const link = (hash) => `http://h/d/thumb/${hash}?type=mid`;

describe('inListOrder', () => {
  // Two copies of one picture share a link; their update times tie with the rest.
  const listed = [row('a', '色条.png'), row('b', '色条副本.png'), row('c', '竖图2.jpg'), row('d', '照片1.jpg')];
  const reply = {
    preview: link('h3'),
    list: [link('h3'), link('h1'), link('h2'), link('h1')],
    ids: ['d', 'b', 'c', 'a'],
    names: [],
  };

  test('the whole folder in the list: its order and names, each link with its own row', () => {
    expect(inListOrder(reply, listed)).toEqual({
      preview: link('h3'),
      list: [link('h1'), link('h1'), link('h2'), link('h3')],
      ids: ['a', 'b', 'c', 'd'],
      names: ['色条.png', '色条副本.png', '竖图2.jpg', '照片1.jpg'],
    });
  });

  test('rows beside the pictures, folders and other files among them, change nothing', () => {
    const mixed = [row('f', '文件夹'), listed[0], row('t', 'a.txt'), ...listed.slice(1)];
    expect(inListOrder(reply, mixed).ids).toEqual(['a', 'b', 'c', 'd']);
  });

  test('a list that shows only some: the server\'s order, named where the row is shown', () => {
    expect(inListOrder(reply, [listed[1], listed[3]])).toEqual({
      preview: link('h3'),
      list: reply.list,
      ids: ['d', 'b', 'c', 'a'],
      names: ['照片1.jpg', '色条副本.png', '', ''],
    });
  });

  // reply | what comes back
  test.each([
    ['no list', { preview: link('h3'), list: [], ids: [], names: [] }],
    ['no ids', { preview: link('h3'), list: [link('h3'), link('h1')], ids: [], names: ['x', 'y'] }],
  ])('%s: the reply as it came', (_, got) => {
    expect(inListOrder(got, listed)).toEqual(got);
  });
});

describe('startOf', () => {
  const list = [link('h1'), link('h1'), link('h2')];
  // opened row | ids | place
  test.each([
    [row('b'), ['a', 'b', 'c'], 1],
    [row('c'), ['a', 'b', 'c'], 2],
    // without ids the first entry of its link
    [row('b'), [], 0],
    [row('z'), ['a', 'b', 'c'], 0],
  ])('%o among %o → %i', (opened, ids, at) => {
    const preview = { a: link('h1'), b: link('h1'), c: link('h2'), z: link('h9') }[opened.file_id];
    expect(startOf(opened, preview, list, ids)).toBe(at);
  });
});
