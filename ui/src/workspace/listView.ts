// What the environment list shows of the snapshot: the filters, the sort and the selection
// counts. Pure functions of the rows, so that the page and its tests agree.
import { needsProxyAction, type ProfileRow } from './profiles'

export type RuntimeFilter = 'all' | 'running' | 'stopped' | 'launch-blocked' | 'proxy-action-required'
export type SortKey = 'default' | 'last-opened' | 'name' | 'group'

export const RUNTIME_FILTER_LABELS: ReadonlyArray<[RuntimeFilter, string]> = [
  ['all', '全部状态'],
  ['running', '运行中'],
  ['stopped', '已停止'],
  ['launch-blocked', '启动受阻'],
  ['proxy-action-required', '代理需处理'],
]

export const SORT_LABELS: ReadonlyArray<[SortKey, string]> = [
  ['default', '默认排序'],
  ['last-opened', '最近启动'],
  ['name', '按名称'],
  ['group', '按分组'],
]

export interface ListFilters {
  search: string
  favoriteOnly: boolean
  /** Null for "全部环境" / "全部标签". */
  group: string | null
  tag: string | null
  runtime: RuntimeFilter
  sort: SortKey
}

export const NO_FILTERS: ListFilters = { search: '', favoriteOnly: false, group: null, tag: null, runtime: 'all', sort: 'default' }

const collator = new Intl.Collator('zh-CN')

export function matchesRuntime(row: ProfileRow, filter: RuntimeFilter): boolean {
  switch (filter) {
    case 'all':
      return true
    case 'running':
      return row.running
    case 'stopped':
      return !row.running
    case 'launch-blocked':
      return !row.launchReady
    case 'proxy-action-required':
      return needsProxyAction(row)
  }
}

function matchesSearch(row: ProfileRow, search: string): boolean {
  const needle = search.trim().toLowerCase()
  if (!needle) return true
  return [row.name, row.group, row.notes, row.proxyHost, ...row.tags].some((text) => text.toLowerCase().includes(needle))
}

const openedAt = (row: ProfileRow) => (row.lastOpenedAt ? Date.parse(row.lastOpenedAt) : Number.NEGATIVE_INFINITY)

export function sortRows(rows: readonly ProfileRow[], sort: SortKey): ProfileRow[] {
  const list = [...rows]
  if (sort === 'name') list.sort((a, b) => collator.compare(a.name, b.name))
  else if (sort === 'group') list.sort((a, b) => collator.compare(a.group, b.group) || collator.compare(a.name, b.name))
  else if (sort === 'last-opened') list.sort((a, b) => openedAt(b) - openedAt(a) || collator.compare(a.name, b.name))
  return list
}

/** The rows shown: in review mode exactly the selected ones, else those every filter (and a saved view's fixed set) keeps. */
export function visibleRows(
  rows: readonly ProfileRow[],
  filters: ListFilters,
  review: ReadonlySet<string> | null,
  fixedIds: ReadonlySet<string> | null = null,
): ProfileRow[] {
  if (review) return rows.filter((row) => review.has(row.id))
  const kept = rows.filter(
    (row) =>
      (fixedIds === null || fixedIds.size === 0 || fixedIds.has(row.id)) &&
      matchesSearch(row, filters.search) &&
      (!filters.favoriteOnly || row.favorite) &&
      (filters.group === null || row.group === filters.group) &&
      (filters.tag === null || row.tags.includes(filters.tag)) &&
      matchesRuntime(row, filters.runtime),
  )
  return sortRows(kept, filters.sort)
}

/** Groups in list order and tags in first-seen order, each once. */
export function groupsAndTags(rows: readonly ProfileRow[]): { groups: string[]; tags: string[] } {
  const groups = new Set<string>()
  const tags = new Set<string>()
  for (const row of rows) {
    if (row.group) groups.add(row.group)
    for (const tag of row.tags) tags.add(tag)
  }
  return { groups: [...groups], tags: [...tags] }
}

export const HIDDEN_SELECTION_REFUSED = '当前选择包含不可见环境，批量操作已拒绝；请先显示全部已选或清除隐藏选择。'

export function hiddenSelectionText(visible: number, hidden: number): string {
  return `当前可见 ${visible} 个，隐藏 ${hidden} 个；核对范围前已锁定批量操作。`
}
