import { describe, expect, it } from 'vitest'
import { NO_FILTERS, visibleRows, type ListFilters } from './listView'
import type { ProfileRow } from './profiles'

const row = (id: string, extra: Partial<ProfileRow>): ProfileRow =>
  ({ id, name: id, group: '', tags: [], notes: '', proxyHost: '', favorite: false, running: false, launchReady: true,
     lastOpenedAt: null, proxyRuntimeState: 'inactive', ...extra }) as ProfileRow

const rows = [
  row('a', { name: '张三', group: '运营', tags: ['美国'], running: true, proxyRuntimeState: 'unverifiable', launchReady: false }),
  row('b', { name: '李四', group: '客服', notes: 'Shop owner', lastOpenedAt: '2026-01-02T00:00:00Z' }),
  row('c', { name: '阿明', group: '运营', favorite: true, proxyHost: 'Proxy.Example', lastOpenedAt: '2026-01-03T00:00:00Z' }),
]

describe('list filters and sort', () => {
  const cases: [string, Partial<ListFilters>, string[]][] = [
    ['no filter keeps the snapshot order', {}, ['a', 'b', 'c']],
    ['search over notes, any case', { search: '  SHOP ' }, ['b']],
    ['search over the proxy host', { search: 'proxy.example' }, ['c']],
    ['favourites only', { favoriteOnly: true }, ['c']],
    ['one group', { group: '运营' }, ['a', 'c']],
    ['one tag', { tag: '美国' }, ['a']],
    ['running', { runtime: 'running' }, ['a']],
    ['launch-blocked', { runtime: 'launch-blocked' }, ['a']],
    ['proxy action needed', { runtime: 'proxy-action-required' }, ['a']],
    ['by name in the Chinese collation', { sort: 'name' }, ['c', 'b', 'a']],
    ['by group, then name', { sort: 'group' }, ['b', 'c', 'a']],
    ['last opened, never-opened last', { sort: 'last-opened' }, ['c', 'b', 'a']],
  ]
  it.each(cases)('%s', (_name, change, ids) => {
    expect(visibleRows(rows, { ...NO_FILTERS, ...change }, null).map((r) => r.id)).toEqual(ids)
  })

  it('shows exactly the selection in review mode, whatever the filters', () => {
    expect(visibleRows(rows, { ...NO_FILTERS, group: '客服' }, new Set(['a', 'c'])).map((r) => r.id)).toEqual(['a', 'c'])
  })
})

describe("a saved view's fixed set", () => {
  it.each([
    ['an empty set narrows nothing', [], {}, ['a', 'b', 'c']],
    ['the set narrows to its members', ['c', 'a', 'gone'], {}, ['a', 'c']],
    ['and joins the other filters', ['a', 'c'], { favoriteOnly: true }, ['c']],
  ] as [string, string[], Partial<ListFilters>, string[]][])('%s', (_name, fixed, change, ids) => {
    expect(visibleRows(rows, { ...NO_FILTERS, ...change }, null, new Set(fixed)).map((r) => r.id)).toEqual(ids)
  })

  it('does not apply while the selection is reviewed', () => {
    expect(visibleRows(rows, NO_FILTERS, new Set(['b']), new Set(['a'])).map((r) => r.id)).toEqual(['b'])
  })
})
