// The pages of the workspace and where the navigation offers them. A page whose screen
// has not been built has no view, and the navigation does not offer it.
import type { ComponentType } from 'react'
import { moduleLoader } from './moduleLoader'

export type PageId =
  | 'profiles'
  | 'trash'
  | 'proxies'
  | 'extensions'
  | 'mcp'
  | 'settings'
  | 'diagnostics'
  | 'help'
  | 'transfer'
  | 'tasks'

export interface PageProps {
  onNavigate: (page: PageId) => void
}

export type PageViews = Partial<Record<PageId, ComponentType<PageProps>>>

/** The views that exist. Screens add themselves here as they are built. */
export const PAGE_VIEWS: PageViews = {
  profiles: moduleLoader<PageProps>((query) => import(`../workspace/ProfileList.tsx${query}`), '环境列表'),
  trash: moduleLoader<PageProps>((query) => import(`../workspace/TrashCenter.tsx${query}`), '环境回收站'),
  tasks: moduleLoader<PageProps>((query) => import(`../workspace/TaskCenter.tsx${query}`), '任务中心'),
  settings: moduleLoader<PageProps>((query) => import(`../settings/SettingsPanel.tsx${query}`), '应用设置'),
  mcp: moduleLoader<PageProps>((query) => import(`../settings/McpConnectPanel.tsx${query}`), 'AI 接入'),
  help: moduleLoader<PageProps>((query) => import(`../settings/HelpPanel.tsx${query}`), '使用说明'),
  proxies: moduleLoader<PageProps>((query) => import(`../proxies/ProxyCenter.tsx${query}`), '代理中心'),
}

export interface NavItem {
  page: PageId
  label: string
  /** Further pages on which this item counts as the current one. */
  alsoActiveOn?: readonly PageId[]
}

export const PRIMARY_NAV: readonly NavItem[] = [
  { page: 'profiles', label: '环境管理', alsoActiveOn: ['trash'] },
  { page: 'proxies', label: '代理中心' },
]

export const SECONDARY_NAV: readonly NavItem[] = [
  { page: 'extensions', label: '扩展插件' },
  { page: 'mcp', label: 'AI 接入' },
  { page: 'settings', label: '应用设置' },
  { page: 'diagnostics', label: '系统诊断' },
  { page: 'help', label: '使用说明' },
]

export const PROFILE_TABS: readonly NavItem[] = [
  { page: 'profiles', label: '环境列表' },
  { page: 'trash', label: '环境回收站' },
]

/** Pages reached from the account strip's tools menu or the safe exit, never from the sidebar. */
export const TOOL_PAGES: readonly PageId[] = ['transfer', 'tasks']

export function isCurrent(item: NavItem, page: PageId): boolean {
  return item.page === page || (item.alsoActiveOn?.includes(page) ?? false)
}
