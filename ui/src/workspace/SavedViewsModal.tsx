// The saved-views dialog: saves the list's current filters (and, optionally, a fixed set of profiles) as a
// new view or over one, pins views to the quick-access row, moves and deletes them, and applies one. Every
// write goes through the checked command layer; any failure re-reads the views before it is reported.
import { useState } from 'react'
import { X } from 'lucide-react'
import { useConfirm } from '../frame/ConfirmDialog'
import type { ListFilters } from './listView'
import {
  deleteSavedViewPersisted,
  MAX_PINNED_VIEWS,
  MAX_PRESETS,
  upsertSavedViewPersisted,
  type SavedView,
  type SavedViewInput,
} from './presetMutationApi'

const RUNTIME_LABELS: Record<string, string> = {
  all: '全部状态', running: '运行中', stopped: '已停止', 'launch-blocked': '启动受阻', 'proxy-action-required': '代理需处理',
}
const SORT_LABELS: Record<string, string> = { default: '默认', 'last-opened': '最近启动', name: '名称', group: '分组' }

export interface SavedViewsModalProps {
  views: SavedView[]
  activeId: string | null
  current: ListFilters
  selectedIds: string[]
  fixedProfileIds: string[]
  close: () => void
  apply: (view: SavedView) => void
  refresh: () => Promise<void>
  reportError: (message: string) => void
}

function pinnedCount(views: readonly SavedView[]): number {
  return views.filter((view) => view.isPinned).length
}

export function viewSummary(view: SavedView): string {
  const parts = [view.group, view.tag, view.favoriteOnly ? '收藏' : null,
    view.runtimeFilter !== 'all' ? RUNTIME_LABELS[view.runtimeFilter] : null,
    view.profileIds.length > 0 ? `${view.profileIds.length} 个固定环境` : null,
    view.selectFixedOnApply ? '应用后自动选中' : null].filter((part): part is string => Boolean(part))
  return parts.length > 0 ? parts.join(' · ') : '全部环境'
}

export default function SavedViewsModal({ views, activeId, current, selectedIds, fixedProfileIds, close, apply, refresh, reportError }: SavedViewsModalProps) {
  const confirm = useConfirm()
  const startTarget = views.some((view) => view.id === activeId) ? activeId : null
  const initial = views.find((view) => view.id === startTarget)
  const [target, setTarget] = useState<string | null>(startTarget)
  const [name, setName] = useState(initial?.name ?? '')
  const [isDefault, setIsDefault] = useState(initial?.isDefault ?? false)
  const [pinned, setPinned] = useState(initial?.isPinned ?? false)
  const [order, setOrder] = useState<number | null>(initial?.quickAccessOrder ?? null)
  const [autoSelect, setAutoSelect] = useState(initial?.selectFixedOnApply ?? false)
  const fixedSource = selectedIds.length > 0 ? selectedIds : fixedProfileIds
  const [keepFixed, setKeepFixed] = useState(fixedSource.length > 0)
  const [busy, setBusy] = useState(false)
  const pins = pinnedCount(views)
  const targetView = views.find((view) => view.id === target)
  const pinDisabled = pins >= MAX_PINNED_VIEWS && !targetView?.isPinned
  const fixed = keepFixed ? fixedSource : []

  const choose = (id: string | null) => {
    const view = views.find((entry) => entry.id === id)
    setTarget(view ? view.id : null)
    setName(view?.name ?? '')
    setIsDefault(view?.isDefault ?? false)
    setPinned(view?.isPinned ?? false)
    setOrder(view?.quickAccessOrder ?? null)
    setAutoSelect(view?.selectFixedOnApply ?? false)
  }

  const run = async (work: () => Promise<unknown>) => {
    setBusy(true)
    try {
      await work()
      await refresh()
      return true
    } catch (error) {
      await refresh().catch(() => undefined)
      reportError(error instanceof Error ? error.message : String(error))
      return false
    } finally {
      setBusy(false)
    }
  }

  const save = async () => {
    if (!name.trim()) return reportError('请填写视图名称')
    const input: SavedViewInput = {
      name, query: current.search, group: current.group, tag: current.tag, favoriteOnly: current.favoriteOnly,
      sort: current.sort, runtimeFilter: current.runtime, isDefault, isPinned: pinned,
      quickAccessOrder: pinned ? (order ?? (targetView?.isPinned ? targetView.quickAccessOrder : pins)) : null,
      selectFixedOnApply: fixed.length > 0 && autoSelect, profileIds: fixed,
    }
    if (await run(() => upsertSavedViewPersisted(target, input, views))) choose(null)
  }

  const move = (view: SavedView, by: number) =>
    void run(() => {
      const { id, createdAt: _c, updatedAt: _u, ...stored } = view
      return upsertSavedViewPersisted(id, { ...stored, quickAccessOrder: (view.quickAccessOrder ?? 0) + by }, views)
    })

  const remove = async (view: SavedView) => {
    if (!(await confirm(`删除保存视图“${view.name}”？`))) return
    if (await run(() => deleteSavedViewPersisted(view.id, views)) && view.id === target) choose(null)
  }

  return (
    <div className="vodu-backdrop" onPointerDown={(event) => event.target === event.currentTarget && !busy && close()}>
      <div className="vodu-dialog-card vodu-editor" role="dialog" aria-modal="true" aria-labelledby="vodu-views-title">
        <header className="vodu-dialog-head">
          <div>
            <p className="vodu-eyebrow">SAVED VIEWS</p>
            <h2 id="vodu-views-title">保存视图</h2>
            <p>保存当前搜索、筛选、排序，以及可选的固定环境集合。</p>
          </div>
          <button type="button" className="vodu-icon-button" aria-label="关闭" disabled={busy} onClick={close}>
            <X aria-hidden="true" />
          </button>
        </header>
        <section>
          <h3>保存当前视图</h3>
          <label>
            保存方式
            <select value={target ?? ''} onChange={(event) => choose(event.target.value || null)}>
              <option value="">新建视图</option>
              {views.map((view) => (
                <option key={view.id} value={view.id}>{`更新：${view.name}`}</option>
              ))}
            </select>
          </label>
          <label>
            视图名称 *
            <input value={name} placeholder="例如：本周重点环境" onChange={(event) => setName(event.target.value)} />
          </label>
          <p className="vodu-summary">
            {[`搜索：${current.search || '无'}`, `分组：${current.group ?? '全部'}`, `标签：${current.tag ?? '全部'}`,
              current.favoriteOnly ? '只看收藏' : '全部收藏状态', `状态：${RUNTIME_LABELS[current.runtime]}`,
              `排序：${SORT_LABELS[current.sort]}`].join(' · ')}
          </p>
          <label>
            <input type="checkbox" checked={keepFixed} disabled={fixedSource.length === 0} onChange={(event) => setKeepFixed(event.target.checked)} />
            {selectedIds.length > 0 ? `同时固定当前选中的 ${selectedIds.length} 个环境` : `保留当前视图固定的 ${fixedProfileIds.length} 个环境`}
            （最多 50 个）
          </label>
          <label>
            <input type="checkbox" checked={autoSelect && fixed.length > 0} disabled={fixed.length === 0} onChange={(event) => setAutoSelect(event.target.checked)} />
            应用视图后自动选中仍存在的固定环境（只准备批量操作，不会自动启动、停止或修改环境）
          </label>
          <label>
            <input type="checkbox" checked={isDefault} onChange={(event) => setIsDefault(event.target.checked)} />
            应用启动默认工作台（全局最多一个；仅在下次启动首个可信快照时自动应用一次）
          </label>
          <label>
            <input
              type="checkbox"
              checked={pinned}
              disabled={pinDisabled}
              onChange={(event) => {
                setPinned(event.target.checked)
                setOrder(event.target.checked ? (targetView?.isPinned ? targetView.quickAccessOrder : pins) : null)
              }}
            />
            {`固定到常用工作台（${pins}/5；可在环境列表上方一键应用）`}
          </label>
          <button type="button" className="vodu-button vodu-button-primary" disabled={busy || fixed.length > MAX_PRESETS} onClick={() => void save()}>
            {target ? '更新视图' : '保存新视图'}
          </button>
        </section>
        <section>
          <h3>{`已保存视图 · ${views.length}/50`}</h3>
          {views.length === 0 ? (
            <p>还没有保存视图<br />保存后可一键恢复筛选和常用环境集合。</p>
          ) : (
            <ul className="vodu-card-list">
              {views.map((view) => (
                <li key={view.id}>
                  <strong>
                    {view.name}
                    {view.isDefault ? ' · 默认打开' : ''}
                    {view.isPinned ? ` · 常用 ${(view.quickAccessOrder ?? 0) + 1}` : ''}
                  </strong>
                  <small>{viewSummary(view)}</small>
                  {view.isPinned && (
                    <>
                      <button type="button" className="vodu-button" disabled={busy || view.quickAccessOrder === 0} onClick={() => move(view, -1)}>
                        在常用工作台中左移
                      </button>
                      <button type="button" className="vodu-button" disabled={busy || view.quickAccessOrder === pins - 1} onClick={() => move(view, 1)}>
                        在常用工作台中右移
                      </button>
                    </>
                  )}
                  <button type="button" className="vodu-button" onClick={() => { apply(view); close() }}>
                    应用
                  </button>
                  <button type="button" className="vodu-button vodu-button-danger" disabled={busy} onClick={() => void remove(view)}>
                    删除
                  </button>
                </li>
              ))}
            </ul>
          )}
        </section>
      </div>
    </div>
  )
}
