// The environment list ("浏览环境"): what the workspace store holds, never a guess. Until
// a trusted snapshot arrives the page says so; stale data stays visible under a warning.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react'
import SavedViewsModal from './SavedViewsModal'
import ProfileTemplatesModal from './ProfileTemplatesModal'
import type { SavedView } from './presetMutationApi'
import { LoaderCircle, Plus, Search, Star } from 'lucide-react'
import type { PageProps } from '../frame/pages'
import { useErrorReporter } from '../frame/notices'
import { useWorkspaceState } from './context'
import { setProfileFavorite } from './receipts'
import { engineName } from './engineNames'
import { needsProxyAction, profileStatusLabel, type ProfileRow } from './profiles'
import {
  groupsAndTags,
  hiddenSelectionText,
  NO_FILTERS,
  RUNTIME_FILTER_LABELS,
  SORT_LABELS,
  visibleRows,
  type ListFilters,
  type RuntimeFilter,
  type SortKey,
} from './listView'
import { RowActions, TrashDialog, type RowGate } from './RowActions'
import type { WorkspaceStore } from './store'
import { moduleLoader } from '../frame/moduleLoader'
import { defaultDraft, draftFromRow, type ProfileDraft } from './editorDraft'
import type { ProfileEditorProps } from './ProfileEditor'
import type { WindowLayoutModalProps } from './WindowLayoutModal'
import type { BulkRuntimeModalProps } from './BulkRuntimeModal'
import {
  BULK_AUTHORIZATION_USED,
  BULK_PREVIEW_STALE,
  bulkRuntimeCommit,
  previewBulkRuntime,
  type BulkAction,
  type BulkPreview,
} from './bulkProfileRuntimeApi'
import { syncBeforeLaunch } from './RowActions'
import type { BulkEditModalProps } from './BulkEditModal'
import type { BulkImportModalProps } from './BulkImportModal'
import { commitBulkProfileEditRuntime, type BulkEditDraft, type BulkEditPreview } from './bulkEditRuntimeApi'
import { commitBulkProfileImportRuntime, type BulkImportPreview, type ImportFormat } from './bulkImportRuntimeApi'
import type { ProxyRecord } from '../proxies/records'
import { useConfirm } from '../frame/ConfirmDialog'
import { batchRestartState, restartSelection } from './recoveredProxyActions'
import type { AssignmentMode, AssignmentPolicy } from '../proxies/proxyAssignmentRuntimeApi'
import { HIDDEN_SELECTION_REFUSED } from './listView'
import { NetworkPrivacyDialog } from '../profilePrivacy/NetworkPrivacyDialog'
import { SELECTION_ASSIGNMENTS, useProxyAssignment } from '../proxies/ExitConflictScan'

const ProfileEditor = moduleLoader<ProfileEditorProps>((query) => import(`./ProfileEditor.tsx${query}`), '环境编辑器', {
  dialog: true,
})
const WindowLayoutModal = moduleLoader<WindowLayoutModalProps>(
  (query) => import(`./WindowLayoutModal.tsx${query}`),
  '窗口编排',
  { dialog: true },
)

const BulkEditModal = moduleLoader<BulkEditModalProps>((query) => import(`./BulkEditModal.tsx${query}`), '批量修改', { dialog: true })
const BulkImportModal = moduleLoader<BulkImportModalProps>((query) => import(`./BulkImportModal.tsx${query}`), '批量导入', {
  dialog: true,
})

const BulkRuntimeModal = moduleLoader<BulkRuntimeModalProps>((query) => import(`./BulkRuntimeModal.tsx${query}`), '批量运行预检', {
  dialog: true,
})

export const LAYOUT_LIMIT = '单次最多排列 10 个窗口'
export const BULK_EDIT_LIMIT = '单次最多批量修改 50 个环境'
export const BULK_WRITE_BUSY = '环境状态正在同步或已有操作进行中，请稍后重试'
const BULK_EDIT_MISMATCH = '批量修改结果的环境身份或计数不一致'
const BULK_IMPORT_MISMATCH = '批量导入结果的环境身份或计数不一致'
const BULK_REPREVIEWED: Record<BulkAction, string> = {
  launch: '批量启动授权已提交或运行状态发生变化，旧授权不会重放；已更新预检，请重新确认',
  stop: '批量停止授权已提交或运行状态发生变化，旧授权不会重放；已更新预检，请重新确认',
}
const BULK_LABELS: Record<BulkAction, string> = { launch: '批量启动', stop: '批量停止' }

const two = (value: number) => String(value).padStart(2, '0')

function lastOpened(value: string | null): string {
  if (!value) return '尚未启动'
  const date = new Date(value)
  if (Number.isNaN(date.getTime())) return '尚未启动'
  return `${two(date.getMonth() + 1)}/${two(date.getDate())} ${two(date.getHours())}:${two(date.getMinutes())}`
}

function networkLabel(row: ProfileRow): string {
  const base = row.proxyMode === 'none' && row.proxyId === null ? '本机网络' : `${row.proxyMode.toUpperCase()} 代理`
  return row.requireProxy && base !== '本机网络' ? `${base} · 禁止直连` : base
}

interface RowProps {
  row: ProfileRow
  gate: RowGate
  store: WorkspaceStore
  selected: boolean
  menuOpen: boolean
  onSelect: (row: ProfileRow, selected: boolean) => void
  onFavorite: (row: ProfileRow) => void
  onMenu: (row: ProfileRow, open: boolean) => void
  onEdit?: (row: ProfileRow) => void
  onTrash: (row: ProfileRow) => void
  onPrivacy: (row: ProfileRow) => void
  onOpenProxies: () => void
  report: (message: string | null) => void
}

// Memoised: a refresh that changed nothing keeps every row object, so no row renders again.
const ProfileListRow = memo(function ProfileListRow({ row, gate, store, selected, menuOpen, onSelect, onFavorite, onMenu, onEdit, onTrash, onPrivacy, onOpenProxies, report }: RowProps) {
  const address = row.proxyHost && row.proxyPort !== null ? `${row.proxyHost}:${row.proxyPort}` : '未配置代理'
  const writesBlocked = gate.writesBlocked
  const menu = useCallback((open: boolean) => onMenu(row, open), [onMenu, row])
  return (
    <li className={`vodu-profile-row${row.launchPaused ? ' vodu-profile-paused' : ''}`} data-profile-id={row.id}>
      <input
        type="checkbox"
        aria-label={`选择 ${row.name}`}
        checked={selected}
        onChange={(event) => onSelect(row, event.target.checked)}
      />
      <button
        type="button"
        className="vodu-icon-button vodu-profile-favorite"
        title={row.favorite ? '取消收藏' : '加入收藏'}
        aria-label={`${row.favorite ? '取消收藏 ' : '收藏 '}${row.name}`}
        aria-pressed={row.favorite}
        disabled={writesBlocked}
        onClick={() => onFavorite(row)}
      >
        <Star aria-hidden="true" fill={row.favorite ? 'currentColor' : 'none'} />
      </button>
      <span className="vodu-profile-avatar" style={{ background: row.color }} aria-hidden="true">
        {[...row.name][0]?.toUpperCase()}
      </span>
      <div className="vodu-profile-main">
        <strong>{row.name}</strong>
        <small>
          {row.group && <span className="vodu-pill">{row.group}</span>}
          {row.tags.slice(0, 2).map((tag) => (
            <span className="vodu-pill" key={tag}>
              {tag}
            </span>
          ))}
          <span>{row.notes || '无备注'}</span>
        </small>
      </div>
      <div className="vodu-profile-network">
        <span>{networkLabel(row)}</span>
        {row.launchBlocker ? (
          <small className="vodu-warning-text">{row.launchBlocker}</small>
        ) : (
          <small>{`${address} · ${row.locale}`}</small>
        )}
      </div>
      <div className="vodu-profile-opened">
        <span>{lastOpened(row.lastOpenedAt)}</span>
        <small>{engineName(row.browserEngine)}</small>
      </div>
      <span className="vodu-status-pill">{profileStatusLabel(row)}</span>
      <RowActions
        row={row}
        gate={gate}
        store={store}
        menuOpen={menuOpen}
        onMenu={menu}
        onEdit={onEdit}
        onTrash={onTrash}
        onPrivacy={onPrivacy}
        onOpenProxies={onOpenProxies}
        report={report}
      />
    </li>
  )
})

export default function ProfileList({ onNavigate }: PageProps) {
  const [state, store] = useWorkspaceState()
  const { report: reportError } = useErrorReporter()
  const confirm = useConfirm()
  const [filters, setFilters] = useState<ListFilters>(NO_FILTERS)
  const [review, setReview] = useState<{ saved: ListFilters } | null>(null)
  const [menuFor, setMenuFor] = useState<string | null>(null)
  const [trashFor, setTrashFor] = useState<ProfileRow | null>(null)
  const [privacyFor, setPrivacyFor] = useState<ProfileRow | null>(null)
  const [editor, setEditor] = useState<{ row: ProfileRow | null; draft: ProfileDraft } | null>(null)
  const [layoutIds, setLayoutIds] = useState<string[] | null>(null)
  const [bulk, setBulk] = useState<BulkPreview | null>(null)
  const [bulkBusy, setBulkBusy] = useState(false)
  const [bulkEditIds, setBulkEditIds] = useState<string[] | null>(null)
  const [bulkImportOpen, setBulkImportOpen] = useState(false)
  const [views, setViews] = useState<SavedView[] | null>(null)
  const [activeView, setActiveView] = useState<string | null>(null)
  const [fixedIds, setFixedIds] = useState<string[]>([])
  const [viewsOpen, setViewsOpen] = useState(false)
  const [templatesOpen, setTemplatesOpen] = useState(false)
  const defaultApplied = useRef(false)
  const assignment = useProxyAssignment()
  const onEdit = (row: ProfileRow | null) => setEditor({ row, draft: row ? draftFromRow(row) : defaultDraft() })
  const source = state.sources.profiles
  const warning = store.staleWarning()
  const retrying = Object.values(state.sources).some((s) => s.manual)
  const rows = state.profiles
  const selection = state.selection
  const running = rows.filter((row) => row.running).length
  const favorites = rows.filter((row) => row.favorite).length
  const paused = rows.filter((row) => row.launchPaused).length
  const blocked = rows.filter((row) => !row.launchReady).length
  const { groups, tags } = useMemo(() => groupsAndTags(rows), [rows])
  const reviewing = review !== null && selection.size > 0
  const fixedSet = useMemo(() => new Set(fixedIds), [fixedIds])
  const visible = useMemo(
    () => visibleRows(rows, filters, reviewing ? selection : null, fixedSet),
    [rows, filters, reviewing, selection, fixedSet],
  )
  const visibleIds = new Set(visible.map((row) => row.id))
  const selectedVisible = [...selection].filter((id) => visibleIds.has(id)).length
  const hidden = selection.size - selectedVisible
  const writesBlocked = store.writesBlocked()
  const profileAndProxyBlocked = store.profileAndProxyWritesBlocked()

  // A filter change closes previews, leaves review mode and leaves the active saved view.
  const changeFilters = (change: Partial<ListFilters>) => {
    store.closePreviews()
    setReview(null)
    setActiveView(null)
    setFixedIds([])
    setFilters((previous) => ({ ...previous, ...change }))
  }
  const loadViews = useCallback(async () => {
    try {
      setViews(await store.readSavedViews())
    } catch (error) {
      reportError(error instanceof Error ? error.message : String(error))
    }
  }, [store, reportError])
  // Saved views are a workspace source like the others: read once the native side has answered the first list,
  // never while start-up is still under way.
  const profilesLoaded = source.loaded
  useEffect(() => {
    if (profilesLoaded) void loadViews()
  }, [loadViews, profilesLoaded])
  const applyView = useCallback(
    (view: SavedView) => {
      store.closePreviews()
      setReview(null)
      setFilters({
        search: view.query, group: view.group, tag: view.tag, favoriteOnly: view.favoriteOnly, sort: view.sort,
        runtime: view.runtimeFilter,
      })
      setFixedIds(view.profileIds)
      setActiveView(view.id)
      if (!view.selectFixedOnApply) {
        store.setSelection(new Set())
        return
      }
      const present = new Set(store.getSnapshot().profiles.map((row) => row.id))
      const existing = view.profileIds.filter((id) => present.has(id))
      store.setSelection(new Set(existing))
      const missing = view.profileIds.length - existing.length
      if (missing > 0)
        store.setNotice(`已应用保存视图：选中 ${existing.length} 个仍存在的固定环境，忽略 ${missing} 个当前不存在的固定环境。未自动执行任何批量操作。`)
    },
    [store],
  )
  // The default view, once, when the views and a trusted profile list are both there.
  useEffect(() => {
    if (defaultApplied.current || views === null || !source.loaded || source.stale) return
    defaultApplied.current = true
    const first = views.find((view) => view.isDefault)
    if (first) applyView(first)
  }, [views, source.loaded, source.stale, applyView])
  // An active view that vanished from the list is left; the selection stays.
  useEffect(() => {
    if (activeView === null || views === null || views.some((view) => view.id === activeView)) return
    setActiveView(null)
    setFixedIds([])
    store.closePreviews()
    store.setNotice('当前保存视图已不存在：已退出该视图并关闭旧预检；已有选择保留，请核对当前可见范围。')
  }, [views, activeView, store])
  const pinnedViews = (views ?? []).filter((view) => view.isPinned).sort((a, b) => (a.quickAccessOrder ?? 0) - (b.quickAccessOrder ?? 0))
  const activeName = views?.find((view) => view.id === activeView)?.name
  const select = (ids: Iterable<string>) => {
    const next = new Set(ids)
    store.setSelection(next)
    if (next.size === 0) setReview(null)
  }
  const favorite = useCallback(
    (row: ProfileRow) => void store.runRowAction(`favorite:${row.id}`, () => setProfileFavorite(row.id, !row.favorite)),
    [store],
  )
  const openMenu = useCallback((row: ProfileRow, open: boolean) => setMenuFor(open ? row.id : null), [])
  const edit = useCallback((row: ProfileRow) => setEditor({ row, draft: draftFromRow(row) }), [])
  const toggle = useCallback(
    (target: ProfileRow, on: boolean) => {
      const next = new Set(store.getSnapshot().selection)
      if (on) next.add(target.id)
      else next.delete(target.id)
      store.setSelection(next)
      if (next.size === 0) setReview(null)
    },
    [store],
  )
  const readinessMissing = store.operationActionsBlocked()
  const lockText = store.operationLockText()
  const gate = useMemo<RowGate>(
    () => ({
      writesBlocked,
      profileAndProxyBlocked,
      proxyWrite: state.proxyWrite,
      readinessMissing,
      lockText,
      write: state.write,
    }),
    [writesBlocked, profileAndProxyBlocked, state.proxyWrite, readinessMissing, lockText, state.write],
  )
  const openProxies = useCallback(() => onNavigate('proxies'), [onNavigate])
  const reportRow = useCallback((message: string | null) => store.report(message), [store])
  const runningIds = rows.filter((row) => row.running).map((row) => row.id)
  // A preview runs through the row runner with readiness; only a preview still open is committed.
  const openBulkPreview = async (action: BulkAction, ids: string[]): Promise<boolean> => {
    setBulk(null)
    const preview = await store.runRowAction(
      `bulk-preview-${action}`,
      async () => {
        if (action === 'launch') await syncBeforeLaunch()
        return previewBulkRuntime(action, ids)
      },
      { withProxies: action === 'launch', needsReadiness: true },
    )
    if (!preview) return false
    setBulk(preview)
    store.openPreview()
    return true
  }
  const startBulk = (action: BulkAction) => {
    if (hidden > 0) return reportError(HIDDEN_SELECTION_REFUSED)
    void openBulkPreview(action, rows.filter((row) => selection.has(row.id)).map((row) => row.id))
  }
  const confirmBulk = async () => {
    const shown = bulk
    if (!shown || shown.ok === 0 || bulkBusy) return
    const action = shown.action
    setBulkBusy(true)
    let stale = false
    try {
      const result = await store.runRowAction(
        `bulk-${action}`,
        async () => {
          try {
            return await bulkRuntimeCommit(shown)
          } catch (error) {
            const message = error instanceof Error ? error.message : String(error)
            if (message === BULK_PREVIEW_STALE[action] || message === BULK_AUTHORIZATION_USED[action]) stale = true
            throw error
          }
        },
        { withProxies: action === 'launch', needsReadiness: true },
      )
      setBulk(null)
      if (result && result.failed > 0) {
        reportError(`${BULK_LABELS[action]}：成功 ${result.succeeded}，失败 ${result.failed}。${result.errors.slice(0, 3).join('；')}`)
      }
    } finally {
      setBulkBusy(false)
    }
    // An authorisation that expired or was used is never replayed: preview the same ids again.
    if (stale && (await openBulkPreview(action, shown.requestedIds))) store.setNotice(BULK_REPREVIEWED[action])
  }
  const startAssignment = (mode: AssignmentMode, policy: AssignmentPolicy) => {
    if (hidden > 0) return reportError(HIDDEN_SELECTION_REFUSED)
    assignment.start(rows.filter((row) => selection.has(row.id)).map((row) => row.id), mode, policy)
  }
  // The dialogs' commits run through the single write, touching proxies, and re-check the outcome.
  const commitEdit = async (ids: string[], draft: BulkEditDraft, preview: BulkEditPreview, confirmed: boolean) => {
    if (!store.canStartWrite(true)) throw new Error(BULK_WRITE_BUSY)
    const result = await store.runMutation('bulk-edit', () => commitBulkProfileEditRuntime(ids, draft, preview, confirmed), {
      withProxies: true,
    })
    const expected = preview.rows.filter((row) => row.valid).map((row) => row.id)
    const returned = new Set(result.ids)
    if (result.updated !== expected.length || returned.size !== result.ids.length || returned.size !== expected.length || !expected.every((id) => returned.has(id))) {
      throw new Error(BULK_EDIT_MISMATCH)
    }
    return result
  }
  const commitImport = async (content: string, format: ImportFormat, preview: BulkImportPreview) => {
    if (!store.canStartWrite(true)) throw new Error(BULK_WRITE_BUSY)
    const result = await store.runMutation('bulk-import', () => commitBulkProfileImportRuntime(content, format, preview), {
      withProxies: true,
    })
    if (result.totalProfiles !== preview.existingProfileTotal + preview.valid) throw new Error(BULK_IMPORT_MISMATCH)
    return result
  }
  const editSelected = () => {
    if (hidden > 0) return reportError(HIDDEN_SELECTION_REFUSED)
    if (selection.size > 50) return reportError(BULK_EDIT_LIMIT)
    setBulkEditIds(rows.filter((row) => selection.has(row.id)).map((row) => row.id))
  }
  const arrangeSelected = () => {
    if (hidden > 0) return reportError(HIDDEN_SELECTION_REFUSED)
    if (selection.size > 10) return reportError(LAYOUT_LIMIT)
    setLayoutIds(rows.filter((row) => selection.has(row.id)).map((row) => row.id))
  }

  const enterReview = () => {
    setReview({ saved: filters })
    setFilters(NO_FILTERS)
    store.closePreviews()
    store.setNotice(`已进入只看已选：集中显示 ${selection.size} 个选择，旧预检已关闭；请逐项核对后再执行批量操作。`)
  }
  const leaveReview = () => {
    if (review) setFilters(review.saved)
    setReview(null)
    store.closePreviews()
    store.setNotice(`已返回进入复核前的筛选并保留 ${selection.size} 个选择；旧预检已关闭。`)
  }
  const clearHidden = () => {
    const kept = [...selection].filter((id) => visibleIds.has(id))
    select(kept)
    store.setNotice(`已移除 ${selection.size - kept.length} 个当前不可见的选择，保留 ${kept.length} 个当前可见环境；旧预检已关闭。`)
  }

  let body
  if (!source.loaded && (source.inFlight || source.failures === 0)) {
    body = (
      <div className="vodu-empty" role="status">
        <LoaderCircle className="vodu-spin" aria-hidden="true" />
        <span>正在读取本地环境…</span>
      </div>
    )
  } else if (!source.loaded) {
    body = (
      <div className="vodu-empty">
        <h2>环境列表暂不可用</h2>
        <p>未知状态不会显示为空列表；后台正在有界恢复，取得可信快照前所有环境写操作保持锁定。</p>
      </div>
    )
  } else if (rows.length === 0) {
    body = (
      <div className="vodu-empty">
        <h2>创建第一个隔离环境</h2>
        <p>每个环境都会使用独立的浏览器数据目录。</p>
        <button type="button" className="vodu-button vodu-button-primary" disabled={profileAndProxyBlocked} onClick={() => onEdit(null)}>
          <Plus aria-hidden="true" />
          新建环境
        </button>
      </div>
    )
  } else if (visible.length === 0) {
    body = (
      <div className="vodu-empty">
        <h2>没有匹配的环境</h2>
        <p>换个关键词或分组试试。</p>
      </div>
    )
  } else {
    const allSelected = visible.every((row) => selection.has(row.id))
    body = (
      <>
        <div className="vodu-profile-head">
          <input
            type="checkbox"
            aria-label="选择全部可见环境"
            checked={allSelected}
            disabled={writesBlocked}
            onChange={() =>
              select(
                allSelected
                  ? [...selection].filter((id) => !visibleIds.has(id))
                  : [...selection, ...visible.map((row) => row.id)],
              )
            }
          />
          <span>环境</span>
          <span>网络与地区</span>
          <span>最近启动</span>
          <span>状态</span>
        </div>
        <ul className="vodu-profile-list" aria-label="环境">
          {visible.map((row) => (
            <ProfileListRow
              row={row}
              key={row.id}
              gate={gate}
              store={store}
              selected={selection.has(row.id)}
              menuOpen={menuFor === row.id}
              onSelect={toggle}
              onFavorite={favorite}
              onMenu={openMenu}
              onEdit={edit}
              onTrash={setTrashFor}
              onPrivacy={setPrivacyFor}
              onOpenProxies={openProxies}
              report={reportRow}
            />
          ))}
        </ul>
      </>
    )
  }

  const selectedRows = rows.filter((row) => selection.has(row.id))
  const batchRestart = batchRestartState(selectedRows, profileAndProxyBlocked, readinessMissing, lockText)
  const restartSelected = () => {
    if (hidden > 0) return reportError(HIDDEN_SELECTION_REFUSED)
    void restartSelection(store, selectedRows, confirm, reportError)
  }
  return (
    <section className="vodu-page vodu-profiles">
      <header className="vodu-page-header">
        <div>
          <p className="vodu-eyebrow">WORKSPACES</p>
          <h1>浏览环境</h1>
          <p>一套环境，一份独立的登录状态与浏览数据。</p>
        </div>
        <div className="vodu-header-actions">
          <button
            type="button"
            className="vodu-button"
            disabled={assignment.busy || profileAndProxyBlocked || rows.length === 0}
            onClick={assignment.scan}
          >
            扫描出口冲突
          </button>
          <button
            type="button"
            className="vodu-button"
            disabled={writesBlocked || runningIds.length === 0}
            onClick={() => setLayoutIds(runningIds.slice(0, 10))}
          >
            排列窗口
          </button>
          <button type="button" className="vodu-button" disabled={profileAndProxyBlocked} onClick={() => setTemplatesOpen(true)}>
            环境模板
          </button>
          <button type="button" className="vodu-button" disabled={profileAndProxyBlocked} onClick={() => setBulkImportOpen(true)}>
            批量导入
          </button>
          <button
            type="button"
            className="vodu-button vodu-button-primary"
            disabled={profileAndProxyBlocked}
            onClick={() => onEdit(null)}
          >
            <Plus aria-hidden="true" />
            新建环境
          </button>
        </div>
      </header>
      {warning && !store.isMutationInFlight() && (
        <div className="vodu-sync-warning vodu-warning" role="status">
          <span>{warning}</span>
          <button type="button" className="vodu-button" disabled={retrying} onClick={() => void store.retryStale()}>
            {retrying ? '重试中…' : '立即重试'}
          </button>
        </div>
      )}
      {store.operationActionsBlocked() && (
        <div className="vodu-sync-warning vodu-warning" role="status">
          <span>{store.operationLockText()}</span>
          <button
            type="button"
            className="vodu-button"
            disabled={state.readinessInFlight}
            onClick={() => void store.askReadiness(true)}
          >
            重新检查
          </button>
          <button type="button" className="vodu-button" onClick={() => onNavigate('diagnostics')}>
            系统诊断
          </button>
        </div>
      )}
      <div className="vodu-status-strip">
        <span>{`${running} 个环境运行中`}</span>
        <span>{`${rows.length} 个环境`}</span>
        {favorites > 0 && <span>{`${favorites} 个已收藏`}</span>}
        {paused > 0 && <span>{`${paused} 个已暂停`}</span>}
        {blocked > 0 && <span>{`${blocked} 个环境需先处理`}</span>}
        <small>隔离范围：Cookie、缓存、本地存储、扩展与代理</small>
      </div>
      <div className="vodu-toolbar">
        <label className="vodu-search">
          <Search aria-hidden="true" />
          <input
            type="search"
            aria-label="搜索环境"
            placeholder="搜索环境、分组、备注或所有者"
            value={filters.search}
            onChange={(event) => changeFilters({ search: event.target.value })}
          />
        </label>
        <button
          type="button"
          className="vodu-button"
          aria-pressed={filters.favoriteOnly}
          onClick={() => changeFilters({ favoriteOnly: !filters.favoriteOnly })}
        >
          只看收藏
        </button>
        <select aria-label="分组筛选" value={filters.group ?? ''} onChange={(event) => changeFilters({ group: event.target.value || null })}>
          <option value="">全部环境</option>
          {groups.map((group) => (
            <option key={group} value={group}>
              {group}
            </option>
          ))}
        </select>
        <select aria-label="标签筛选" value={filters.tag ?? ''} onChange={(event) => changeFilters({ tag: event.target.value || null })}>
          <option value="">全部标签</option>
          {tags.map((tag) => (
            <option key={tag} value={tag}>
              {tag}
            </option>
          ))}
        </select>
        <select
          aria-label="运行状态筛选"
          value={filters.runtime}
          onChange={(event) => changeFilters({ runtime: event.target.value as RuntimeFilter })}
        >
          {RUNTIME_FILTER_LABELS.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
        <select aria-label="排序" value={filters.sort} onChange={(event) => changeFilters({ sort: event.target.value as SortKey })}>
          {SORT_LABELS.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
        <button type="button" className="vodu-button" disabled={writesBlocked || views === null} onClick={() => setViewsOpen(true)}>
          {activeName ?? '保存视图'}
        </button>
      </div>
      {pinnedViews.length > 0 && (
        <div className="vodu-quick-access" role="group" aria-label="常用工作台">
          <span>常用工作台</span>
          {pinnedViews.map((view) => (
            <button
              key={view.id}
              type="button"
              className="vodu-button"
              aria-pressed={view.id === activeView}
              onClick={() => applyView(view)}
            >
              {view.name}
            </button>
          ))}
        </div>
      )}
      {selection.size > 0 && (
        <div className="vodu-selection-bar" role="region" aria-label="已选环境">
          {hidden > 0 ? (
            <>
              <span>{hiddenSelectionText(selectedVisible, hidden)}</span>
              <button type="button" className="vodu-button" onClick={enterReview}>
                只看全部已选
              </button>
              <button type="button" className="vodu-button" onClick={clearHidden}>
                清除隐藏选择
              </button>
            </>
          ) : reviewing ? (
            <>
              <span>{`只看已选复核中；当前列表仅包含本批 ${selection.size} 个环境。`}</span>
              <span aria-label="已选环境运行状态汇总">
                {[
                  ['运行中', selectedRows.filter((row) => row.running).length],
                  ['已停止', selectedRows.filter((row) => !row.running).length],
                  ['已暂停', selectedRows.filter((row) => row.launchPaused).length],
                  ['启动受阻', selectedRows.filter((row) => !row.launchReady).length],
                  ['代理需处理', selectedRows.filter(needsProxyAction).length],
                ].map(([label, count]) => (
                  <span key={label as string} className="vodu-pill">{`${label} ${count}`}</span>
                ))}
              </span>
              <button type="button" className="vodu-button" onClick={leaveReview}>
                返回原筛选
              </button>
            </>
          ) : (
            <>
              <span>{`已选 ${selection.size} 个环境`}</span>
              <button type="button" className="vodu-button" disabled={writesBlocked} onClick={arrangeSelected}>
                排列窗口
              </button>
              {SELECTION_ASSIGNMENTS.map(({ mode, policy, label }) => (
                <button
                  key={mode}
                  type="button"
                  className="vodu-button"
                  disabled={assignment.busy || profileAndProxyBlocked}
                  onClick={() => startAssignment(mode, policy)}
                >
                  {label}
                </button>
              ))}
              <button type="button" className="vodu-button" disabled={profileAndProxyBlocked} onClick={editSelected}>
                批量修改
              </button>
              {batchRestart.shown && (
                <button
                  type="button"
                  className="vodu-button"
                  disabled={!batchRestart.enabled}
                  title={batchRestart.title}
                  onClick={restartSelected}
                >
                  批量重启代理
                </button>
              )}
              <button
                type="button"
                className="vodu-button"
                disabled={profileAndProxyBlocked || readinessMissing}
                title={readinessMissing ? lockText : undefined}
                onClick={() => startBulk('launch')}
              >
                批量启动
              </button>
              <button
                type="button"
                className="vodu-button"
                disabled={writesBlocked || readinessMissing}
                title={readinessMissing ? lockText : undefined}
                onClick={() => startBulk('stop')}
              >
                批量停止
              </button>
            </>
          )}
          <button type="button" className="vodu-button" onClick={() => select([])}>
            取消选择
          </button>
        </div>
      )}
      {state.notice && (
        <div className="vodu-notice" role="status">
          <span>{state.notice}</span>
          <button type="button" className="vodu-button" aria-label="关闭选择恢复提示" onClick={() => store.setNotice(null)}>
            ×
          </button>
        </div>
      )}
      {body}
      {trashFor && <TrashDialog row={trashFor} store={store} close={() => setTrashFor(null)} />}
      {privacyFor && <NetworkPrivacyDialog row={privacyFor} close={() => setPrivacyFor(null)} />}
      {editor && (
        <ProfileEditor
          store={store}
          row={editor.row}
          draft={editor.draft}
          close={() => setEditor(null)}
          onClose={() => setEditor(null)}
        />
      )}
      {bulk && (state.previewsOpen || bulkBusy) && (
        <BulkRuntimeModal
          preview={bulk}
          busy={bulkBusy}
          close={() => {
            setBulk(null)
            store.closePreviews()
          }}
          onClose={() => setBulk(null)}
          confirm={() => void confirmBulk()}
        />
      )}
      {bulkEditIds && (
        <BulkEditModal
          ids={bulkEditIds}
          proxies={state.proxies as ProxyRecord[]}
          blocked={profileAndProxyBlocked}
          profiles={rows}
          close={() => setBulkEditIds(null)}
          onClose={() => setBulkEditIds(null)}
          commitEdit={commitEdit}
          reportError={reportError}
        />
      )}
      {templatesOpen && (
        <ProfileTemplatesModal
          proxies={state.proxies as ProxyRecord[]}
          close={() => setTemplatesOpen(false)}
          reportError={reportError}
          useTemplate={(draft) => {
            setTemplatesOpen(false)
            setEditor({ row: null, draft })
          }}
        />
      )}
      {viewsOpen && views !== null && (
        <SavedViewsModal
          views={views}
          activeId={activeView}
          current={filters}
          selectedIds={[...selection]}
          fixedProfileIds={fixedIds}
          close={() => setViewsOpen(false)}
          apply={applyView}
          refresh={loadViews}
          reportError={reportError}
        />
      )}
      {bulkImportOpen && (
        <BulkImportModal
          blocked={profileAndProxyBlocked}
          close={() => setBulkImportOpen(false)}
          onClose={() => setBulkImportOpen(false)}
          commitImport={commitImport}
          reportError={reportError}
        />
      )}
      {assignment.dialog}
      {layoutIds && (
        <WindowLayoutModal
          ids={layoutIds}
          close={() => setLayoutIds(null)}
          onClose={() => setLayoutIds(null)}
          reportError={reportError}
        />
      )}
    </section>
  )
}
