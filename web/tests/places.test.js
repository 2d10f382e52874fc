// Where the drive browser stands, read from its address, and the list
// call that shows it; page and sort as the address keeps them.
import { describe, expect, test } from 'vitest';
import { driveListCall, drivePlace } from '../src/services/places.js';
import { pagingOf, pagingQuery } from '../src/composables/paging.js';

describe('drivePlace', () => {
  // router query | place
  test.each([
    [{}, { view: 'all', folder: 'root', keywords: '', category: '' }],
    [{ folder: 'f1' }, { view: 'all', folder: 'f1', keywords: '', category: '' }],
    [{ view: 'images', folder: 'f1', q: 'cat' }, { view: 'images', folder: 'root', keywords: 'cat', category: 'images' }],
    [{ view: 'trash', q: 'cat' }, { view: 'trash', folder: 'root', keywords: '', category: '' }],
    [{ view: 'favorite', q: 'cat' }, { view: 'favorite', folder: 'root', keywords: '', category: '' }],
    [{ view: 'nope', folder: 'f1' }, { view: 'all', folder: 'f1', keywords: '', category: '' }],
    // a key given twice comes as a list, and counts as missing
    [{ view: ['images', 'video'], folder: ['a', 'b'], q: ['x'] }, { view: 'all', folder: 'root', keywords: '', category: '' }],
  ])('%o', (query, place) => {
    expect(drivePlace(query)).toEqual(place);
  });
});

describe('driveListCall', () => {
  const order = { order_by: 'name', order_direction: 'ascend' };
  const base = { driveid: '7', order_by: 'name', order_direction: 'ascend' };
  // address query | [path, body]
  test.each([
    [{}, ['/api/file/list', { ...base, p_file_id: 'root' }]],
    [{ folder: 'f1' }, ['/api/file/list', { ...base, p_file_id: 'f1' }]],
    [{ folder: 'f1', q: 'cat' }, ['/api/file/search', { ...base, keywords: 'cat', category: '' }]],
    [{ view: 'audio' }, ['/api/file/list', { ...base, p_file_id: 'root', category: 'audio' }]],
    [{ view: 'audio', q: 'cat' }, ['/api/file/search', { ...base, keywords: 'cat', category: 'audio' }]],
    [{ view: 'trash', q: 'cat' }, ['/api/file/favlist', { ...base, type: 'trash' }]],
    [{ view: 'favorite' }, ['/api/file/favlist', { ...base, type: 'favorite' }]],
  ])('%o', (query, call) => {
    expect(driveListCall(7, drivePlace(query), order)).toEqual(call);
  });

  test('a drive not known yet is sent as an empty id', () => {
    expect(driveListCall(undefined, drivePlace({}), { order_by: '', order_direction: '' })[1].driveid).toBe('');
  });
});

describe('pagingOf and pagingQuery', () => {
  // router query | paging
  test.each([
    [{}, { page: 1, order_by: '', order_direction: '' }],
    [{ page: '3' }, { page: 3, order_by: '', order_direction: '' }],
    [{ page: '1' }, { page: 1, order_by: '', order_direction: '' }],
    [{ page: '0' }, { page: 1, order_by: '', order_direction: '' }],
    [{ page: '-2' }, { page: 1, order_by: '', order_direction: '' }],
    [{ page: 'x' }, { page: 1, order_by: '', order_direction: '' }],
    [{ page: '2.5' }, { page: 2, order_by: '', order_direction: '' }],
    [{ page: ['2', '3'] }, { page: 1, order_by: '', order_direction: '' }],
    [{ sort: 'size', order: 'descend' }, { page: 1, order_by: 'size', order_direction: 'descend' }],
    [{ sort: 'size', order: 'ascend', page: '2' }, { page: 2, order_by: 'size', order_direction: 'ascend' }],
    // a sort needs both its column and a known direction
    [{ sort: 'size' }, { page: 1, order_by: '', order_direction: '' }],
    [{ sort: 'size', order: 'up' }, { page: 1, order_by: '', order_direction: '' }],
    [{ sort: '', order: 'ascend' }, { page: 1, order_by: '', order_direction: '' }],
  ])('%o', (query, paging) => {
    expect(pagingOf(query)).toEqual(paging);
  });

  // paging | address query
  test.each([
    [{ page: 1, order_by: '', order_direction: '' }, {}],
    [{ page: 4, order_by: 'name', order_direction: 'descend' }, { page: '4', sort: 'name', order: 'descend' }],
    [{ page: 1, order_by: 'name', order_direction: '' }, {}],
  ])('%o written and read again', (paging, query) => {
    const written = Object.fromEntries(Object.entries(pagingQuery(paging)).filter(([, v]) => v !== undefined));
    expect(written).toEqual(query);
    expect(pagingOf(written)).toEqual({ ...paging, order_by: paging.order_direction ? paging.order_by : '' });
  });
});
