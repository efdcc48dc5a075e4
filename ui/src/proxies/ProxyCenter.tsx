// The proxy centre ("代理中心"): the proxy library the workspace keeps fresh, and every
// per-proxy action. The page never writes state itself: each change is a native command
// run through the workspace's proxy mutation runner, and its receipt is checked first.
import { useCallback, useEffect, useMemo, useRef, useState, type ChangeEvent } from 'react'
import { Star, Trash2 } from 'lucide-react'
import type { PageProps } from '../frame/pages'
import { useConfirm } from '../frame/ConfirmDialog'
import { useErrorReporter } from '../frame/notices'
import { useWorkspaceState } from '../workspace/context'
import {
  expiryLabel,
  hasPendingExitChange,
  isExpired,
  matchesFilter,
  matchesSearch,
  proxyQuality,
  proxyStatistics,
  sortProxies,
  SORT_MODES,
  STATUS_FILTERS,
  TIER_LABELS,
  type ProxyMode,
  type ProxyRecord,
  type SortMode,
  type StatusFilter,
} from './records'
import { describeProxyCheckFailure } from './proxyCheckFailure'
import {
  checkProxyRecord,
  confirmProxyExitIpChange,
  deleteProxyRecord,
  updateProxyMetadata,
  type ProxyMetadataInput,
} from './proxyPersistedMutationApi'
import {
  ACTIVE_POLL_MS,
  BUSY_POLL_MS,
  cancelProxyCheckTask,
  getProxyCheckTask,
  isActiveTask,
  isFreshTask,
  pollBackoffMs,
  retryProxyCheckTaskFailures,
  startProxyCheckTask,
  type ProxyCheckTask,
} from './proxyCheckTaskApi'
import {
  commitProxyImport,
  FILE_TOO_LARGE,
  getProxyGovernanceReport,
  governanceReportFile,
  MAX_CONTENT_BYTES,
  previewProxyImport,
  saveTextFile,
  type ImportPreview,
  refusedImportRows,
} from './proxyImport'
import {
  commitProfilesFromProxiesRuntime,
  createEnvironmentsQuestion,
  previewProfilesFromProxiesRuntime,
} from './profileFromProxyRuntimeApi'
import { EditDialog, ImportConfirmDialog, PasteDialog, type PendingImport } from './ProxyDialogs'
import { EXIT_LOOKUP_HOST, PRIVACY_LINE_AFTER, PRIVACY_LINE_BEFORE } from './texts'

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error))
const two = (value: number) => String(value).padStart(2, '0')

/** zh-CN month, day, hour and minute; "尚未检测" when absent. */
export function formatCheckTime(value: string | null): string {
  if (!value) return '尚未检测'
  const date = new Date(value)
  if (Number.isNaN(date.getTime())) return '尚未检测'
  return `${two(date.getMonth() + 1)}/${two(date.getDate())} ${two(date.getHours())}:${two(date.getMinutes())}`
}

export function taskTitle(task: ProxyCheckTask): string {
  switch (task.status) {
    case 'running':
      return '正在检测代理'
    case 'cancelling':
      return '正在取消代理检测'
    case 'completed':
      return '批量检测完成'
    case 'cancelled':
      return '批量检测已取消'
    case 'interrupted':
      return '上次批量检测已中断'
    case 'failed':
      return '批量检测失败'
  }
}

export function taskProgressLine(task: ProxyCheckTask): string {
  const base = `${task.completed}/${task.total} 已处理 · ${task.online} 可用 · ${task.failed} 失败`
  return task.skipped > 0 ? `${base} · ${task.skipped} 结果已跳过` : base
}

export function taskBreakdownLine(task: ProxyCheckTask): string | null {
  if (task.failed === 0) return null
  const line =
    `失败分布：连接 ${task.connectionFailed} · 认证/凭据 ${task.authenticationFailed} · 协议握手 ${task.handshakeFailed}` +
    ` · 出口服务 ${task.exitServiceFailed} · 未分类 ${task.unknownFailed}`
  return task.failureBreakdownComplete ? line : `${line}（旧任务记录没有阶段明细）`
}

function statusChip(record: ProxyRecord): string {
  if (record.status === 'online') return `${record.latencyMs} ms`
  if (record.status === 'failed') return describeProxyCheckFailure(record.errorMessage ?? '', record.proxyMode).title
  if (record.status === 'stale') return record.lastCheckTransport === null ? '路径待复核' : '检测已过期'
  return '未检测'
}

function rowDetail(record: ProxyRecord): string {
  if (record.status === 'failed') return describeProxyCheckFailure(record.errorMessage ?? '', record.proxyMode).detail
  if (record.status === 'stale') {
    const prefix = record.lastCheckTransport === null ? '旧检测结果不能代表浏览器路径，请重新检测 · ' : ''
    return `${prefix}上次检测 ${formatCheckTime(record.lastCheckedAt)}`
  }
  const quality = proxyQuality(record)
  if (quality.samples > 0) {
    const tail =
      quality.failureStreak > 0
        ? ` · 连续失败 ${quality.failureStreak} 次`
        : quality.averageLatency !== null
          ? ` · 均值 ${quality.averageLatency} ms`
          : ''
    return `近 ${quality.samples} 次${tail}`
  }
  return formatCheckTime(record.lastCheckedAt)
}

interface RowProps {
  record: ProxyRecord
  selected: boolean
  locked: boolean
  onSelect: (id: string, on: boolean) => void
  onCheck: (record: ProxyRecord) => void
  onConfirmExit: (record: ProxyRecord) => void
  onEdit: (record: ProxyRecord) => void
  onDelete: (record: ProxyRecord) => void
}

function ProxyRow({ record, selected, locked, onSelect, onCheck, onConfirmExit, onEdit, onDelete }: RowProps) {
  const exitChange = hasPendingExitChange(record)
  const quality = proxyQuality(record)
  const expiry = expiryLabel(record)
  const place = [record.country, record.region, record.city].filter(Boolean).join(' · ')
  const used = record.assignedProfiles > 0
  const classes = ['vodu-proxy-row', !record.enabled && 'vodu-proxy-disabled', exitChange && 'vodu-proxy-exit-change']
  return (
    <li className={classes.filter(Boolean).join(' ')} data-proxy-id={record.id}>
      <input
        type="checkbox"
        aria-label={`选择 ${record.name}`}
        checked={selected}
        onChange={(event) => onSelect(record.id, event.target.checked)}
      />
      <span className="vodu-proxy-avatar" aria-hidden="true">
        {[...record.provider][0]}
      </span>
      <div className="vodu-proxy-main">
        <strong>
          {record.favorite && <Star aria-label="已收藏" className="vodu-proxy-star" fill="currentColor" />}
          {record.name}
        </strong>
        <small>{`${record.proxyMode.toUpperCase()} · ${record.host}:${record.port}`}</small>
        <span className="vodu-proxy-chips">
          {record.group && <span className="vodu-pill">{record.group}</span>}
          {record.tags.slice(0, 2).map((tag) => (
            <span className="vodu-pill" key={tag}>
              {tag}
            </span>
          ))}
          {record.lastCheckTransport === 'browser-loopback-gateway-v1' && <span className="vodu-pill">浏览器同路由</span>}
          {record.status === 'stale' && record.lastCheckTransport === null && (
            <span className="vodu-pill">旧检测路径待复核</span>
          )}
          {!record.enabled && <span className="vodu-pill">已停用</span>}
          {exitChange && <span className="vodu-pill vodu-pill-warning">出口待确认</span>}
          {expiry && <span className="vodu-pill">{expiry}</span>}
        </span>
      </div>
      <div className="vodu-proxy-exit">
        <span>{record.exitIp ?? '未获取出口 IP'}</span>
        <small>{place || '等待检测'}</small>
        {exitChange && <small className="vodu-warning-text">{`原确认出口 ${record.confirmedExitIp}`}</small>}
      </div>
      <div className="vodu-proxy-quality">
        <span className={`vodu-status-pill vodu-proxy-status-${record.status}`}>{statusChip(record)}</span>
        <small>
          {TIER_LABELS[quality.tier]}
          {quality.successRate !== null ? ` ${quality.successRate}%` : ''}
        </small>
        <span className="vodu-proxy-samples">
          {record.recentChecks.map((sample, index) => (
            <i
              key={index}
              className={`vodu-proxy-sample vodu-proxy-sample-${sample.status}`}
              title={`${formatCheckTime(sample.checkedAt)} · ${sample.status === 'online' ? `${sample.latencyMs} ms` : '失败'}`}
            />
          ))}
        </span>
        <small>{rowDetail(record)}</small>
      </div>
      <span className="vodu-proxy-capacity">{`${record.assignedProfiles} / ${record.assignmentLimit}`}</span>
      <div className="vodu-proxy-actions">
        <button type="button" className="vodu-button" disabled={locked} onClick={() => onCheck(record)}>
          检测
        </button>
        {exitChange && (
          <button type="button" className="vodu-button" disabled={locked} onClick={() => onConfirmExit(record)}>
            确认新出口
          </button>
        )}
        <button type="button" className="vodu-button" disabled={locked} onClick={() => onEdit(record)}>
          治理
        </button>
        <button
          type="button"
          className="vodu-icon-button"
          aria-label={used ? '代理正在被环境使用' : '删除代理'}
          title={used ? '代理正在被环境使用' : '删除代理'}
          disabled={locked || used}
          onClick={() => onDelete(record)}
        >
          <Trash2 aria-hidden="true" />
        </button>
      </div>
    </li>
  )
}

function TaskBanner({
  task,
  busy,
  locked,
  onRetry,
}: {
  task: ProxyCheckTask
  busy: string | null
  locked: boolean
  onRetry: () => void
}) {
  const breakdown = taskBreakdownLine(task)
  const percent = Math.round((task.completed / Math.max(task.total, 1)) * 100)
  const finished = !isActiveTask(task)
  return (
    <section className="vodu-proxy-task" aria-label="代理检测任务">
      <strong>{taskTitle(task)}</strong>
      <span>{taskProgressLine(task)}</span>
      {breakdown && <small>{breakdown}</small>}
      <div className="vodu-progress" role="progressbar" aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100}>
        <div className="vodu-progress-fill" style={{ width: `${percent}%` }} />
      </div>
      {task.lastError && <small className="vodu-warning-text">{task.lastError}</small>}
      {finished && task.retryAvailable && (
        <div className="vodu-actions">
          <button type="button" className="vodu-button" disabled={locked} onClick={onRetry}>
            {busy === 'retry-failed' ? '正在建立重试任务' : `仅重试失败项（${task.retryTargetCount}）`}
          </button>
          <small>提交前会复核代理版本、启用和到期状态；任何变化都会停止，不会回退直连。</small>
        </div>
      )}
      {finished && task.failed > 0 && !task.retryAvailable && (
        <small>该旧任务或恢复记录没有可验证的失败目标，请重新检测所选代理或全部代理。</small>
      )}
    </section>
  )
}

export default function ProxyCenter({ onNavigate: _onNavigate }: PageProps) {
  const [state, store] = useWorkspaceState()
  const { report } = useErrorReporter()
  const confirm = useConfirm()
  const proxies = state.proxies as ProxyRecord[]
  const loaded = state.sources.proxies.loaded
  const writesBlocked = store.profileAndProxyWritesBlocked()
  const mutationInFlight = store.isMutationInFlight()

  const [task, setTask] = useState<ProxyCheckTask | null>(null)
  const [pollFailures, setPollFailures] = useState(0)
  const [busy, setBusy] = useState<string | null>(null)
  const busyRef = useRef<string | null>(null)
  const [notice, setNotice] = useState<string | null>(null)
  const [importMode, setImportMode] = useState<ProxyMode>('http')
  const [pending, setPending] = useState<PendingImport | null>(null)
  const [pasteOpen, setPasteOpen] = useState(false)
  const [editing, setEditing] = useState<ProxyRecord | null>(null)
  const [search, setSearch] = useState('')
  const [filter, setFilter] = useState<StatusFilter>('all')
  const [sort, setSort] = useState<SortMode>('name')
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set())
  const fileInput = useRef<HTMLInputElement>(null)

  const taskActive = task !== null && isActiveTask(task)
  const locked = writesBlocked || busy !== null || taskActive

  // Selected ids that leave the list are dropped.
  useEffect(() => {
    const present = new Set(proxies.map((record) => record.id))
    setSelected((current) => {
      const kept = [...current].filter((id) => present.has(id))
      return kept.length === current.size ? current : new Set(kept)
    })
  }, [proxies])

  /** One action at a time; errors go to the reporter and end the action. */
  const act = useCallback(
    async (key: string, work: () => Promise<void>, ignoreBlocked = false) => {
      if (busyRef.current !== null || (!ignoreBlocked && store.profileAndProxyWritesBlocked())) return
      busyRef.current = key
      setBusy(key)
      setNotice(null)
      try {
        await work()
      } catch (error) {
        report(messageOf(error))
      } finally {
        busyRef.current = null
        setBusy(null)
      }
    },
    [report, store],
  )

  // ---- Task polling ------------------------------------------------------------------
  const pollState = useRef({ blocked: writesBlocked, failures: 0 })
  pollState.current.blocked = writesBlocked
  useEffect(() => {
    let stopped = false
    let timer: ReturnType<typeof setTimeout> | undefined
    const later = (ms: number) => {
      if (!stopped) timer = setTimeout(() => void poll(), ms)
    }
    const fail = () => {
      pollState.current.failures += 1
      setPollFailures(pollState.current.failures)
      later(pollBackoffMs(pollState.current.failures))
    }
    const poll = async () => {
      if (stopped) return
      if (busyRef.current !== null || store.isMutationInFlight() || pollState.current.blocked) {
        later(BUSY_POLL_MS)
        return
      }
      let next: ProxyCheckTask | null
      try {
        next = await getProxyCheckTask()
        if (stopped) return
        setTask(next)
        if (next !== null && !(await store.refreshProxies())) throw new Error('refresh')
      } catch {
        if (!stopped) fail()
        return
      }
      if (stopped) return
      pollState.current.failures = 0
      setPollFailures(0)
      if (next !== null && isActiveTask(next)) later(ACTIVE_POLL_MS)
    }
    void poll()
    return () => {
      stopped = true
      if (timer !== undefined) clearTimeout(timer)
    }
  }, [taskActive, writesBlocked, mutationInFlight, store])

  // ---- Derived list ------------------------------------------------------------------
  const shown = useMemo(
    () => sortProxies(proxies.filter((record) => matchesSearch(record, search) && matchesFilter(record, filter)), sort),
    [proxies, search, filter, sort],
  )
  const stats = useMemo(() => proxyStatistics(proxies), [proxies])
  const current = (id: string) => proxies.find((record) => record.id === id)

  // ---- Actions -----------------------------------------------------------------------
  const openPreview = (fileName: string, content: string, provider: string, pasted: boolean) =>
    act('import-preview', async () => {
      const preview = await previewProxyImport(content, provider, importMode)
      if (!previewAgrees(preview, provider, importMode)) {
        throw new Error(pasted ? '粘贴导入预览的来源、类型、计数或内容摘要不一致' : '代理导入预览的来源、类型、计数或内容摘要不一致')
      }
      setPasteOpen(false)
      setPending({ fileName, content, provider, mode: importMode, preview, refused: refusedImportRows(content, importMode) })
    })

  const onFile = async (event: ChangeEvent<HTMLInputElement>) => {
    const input = event.target
    const file = input.files?.[0]
    input.value = ''
    if (!file) return
    if (file.size > MAX_CONTENT_BYTES) {
      report(FILE_TOO_LARGE)
      return
    }
    let content: string
    try {
      content = await file.text()
    } catch (error) {
      report(messageOf(error))
      return
    }
    await openPreview(file.name, content, '导入代理', false)
  }

  const commitImport = (held: PendingImport) =>
    act('import-commit', async () => {
      const result = await store.runProxyMutation('import-commit', () =>
        commitProxyImport(held.content, held.provider, held.mode, held.preview),
      )
      setPending(null)
      const p = held.preview
      if (
        result.imported !== p.imported ||
        result.updated !== p.updated ||
        result.skipped !== p.skipped ||
        result.invalid !== p.invalid ||
        result.total !== p.total
      ) {
        throw new Error('代理导入提交结果与已确认预览不一致')
      }
      setNotice(`导入完成：新增 ${result.imported}，更新 ${result.updated}，跳过 ${result.skipped}，无效 ${result.invalid}`)
    })

  const checkOne = (record: ProxyRecord) =>
    act(record.id, async () => {
      const held = current(record.id)
      if (!held) throw new Error('代理列表已变化，请刷新后重试')
      const after = await store.runProxyMutation(record.id, () => checkProxyRecord(held, proxies.length))
      if (hasPendingExitChange(after)) {
        setNotice(`检测到“${after.name}”出口 IP 变化；绑定环境已闭锁，请核对后确认新出口。`)
      }
    })

  const confirmExit = async (record: ProxyRecord) => {
    if (!hasPendingExitChange(record)) return
    const question =
      `“${record.name}”的代理出口已从 ${record.confirmedExitIp} 变化为 ${record.exitIp}。确认接受新出口？` +
      '确认前请停止所有绑定环境；操作会写入脱敏审计，但不会记录 IP。'
    if (!(await confirm(question))) return
    await act(`confirm-exit-${record.id}`, async () => {
      const held = current(record.id)
      if (!held) throw new Error('代理列表已变化，请刷新后重试')
      const after = await store.runProxyMutation(`confirm-exit-${record.id}`, () =>
        confirmProxyExitIpChange(held, proxies.length),
      )
      if (after.id !== held.id || after.confirmedExitIp !== held.exitIp || after.updatedAt === held.updatedAt) {
        throw new Error('代理出口确认结果的身份、出口或版本不一致')
      }
      setNotice(`“${after.name}”的新出口 IP 已确认，绑定环境可按当前检测时效重新启动。`)
    })
  }

  const saveEdit = (record: ProxyRecord, input: ProxyMetadataInput) =>
    act(`edit-${record.id}`, async () => {
      const held = current(record.id)
      if (!held || held.updatedAt !== input.expectedUpdatedAt) throw new Error('代理编辑版本已变化，请关闭编辑框后重试')
      const after = await store.runProxyMutation(`edit-${record.id}`, () =>
        updateProxyMetadata(held, proxies.length, input),
      )
      if (after.id !== held.id || after.updatedAt === held.updatedAt || after.name !== input.name.trim()) {
        throw new Error('代理治理设置返回的记录身份、名称或版本不一致')
      }
      setEditing(null)
      setNotice('代理治理设置已保存')
    })

  const remove = async (record: ProxyRecord) => {
    if (record.assignedProfiles > 0) {
      report('代理正在被环境使用，不能删除')
      return
    }
    if (!(await confirm(`删除“${record.name}”？`))) return
    await act(`delete-${record.id}`, async () => {
      const held = current(record.id)
      if (!held) throw new Error('代理列表已变化，请刷新后重试')
      if (held.assignedProfiles > 0) throw new Error('代理正在被环境使用，不能删除')
      await store.runProxyMutation(`delete-${record.id}`, () => deleteProxyRecord(held, proxies.length))
      setSelected((ids) => new Set([...ids].filter((id) => id !== record.id)))
      setNotice(`“${record.name}”已删除`)
    })
  }

  const startTask = (key: 'check-all' | 'check-selected', ids: string[], message: string) =>
    act(key, async () => {
      const started = await store.runProxyMutation(key, () => startProxyCheckTask(ids))
      if (started.formatVersion !== 3 || !isFreshTask(started, ids.length)) throw new Error(message)
      setTask(started)
    })

  const checkAll = () => {
    const targets = proxies.filter((record) => record.enabled && !isExpired(record)).map((record) => record.id)
    if (targets.length === 0) {
      report('没有已启用且未到期的代理可检测')
      return
    }
    void startTask('check-all', targets, '批量代理检测任务的身份、状态或目标计数不一致')
  }

  const checkSelected = () => {
    const ids = [...selected]
    if (ids.length === 0 || !ids.every((id) => current(id))) {
      report('所选代理身份已变化，请刷新后重试')
      return
    }
    void startTask('check-selected', ids, '所选代理检测任务的身份、状态或目标计数不一致')
  }

  const cancelTask = () => {
    if (!task) return
    const held = task
    void act(
      'cancel-check',
      async () => {
        const after = await store.runProxyMutation('cancel-check', () => cancelProxyCheckTask(held))
        if (after.id !== held.id || !['cancelling', 'cancelled', 'completed', 'failed'].includes(after.status)) {
          throw new Error('代理检测取消结果的任务身份或状态不一致')
        }
        setTask(after)
      },
      true,
    )
  }

  const retryFailed = () => {
    if (!task) return
    const held = task
    void act('retry-failed', async () => {
      const next = await store.runProxyMutation('retry-failed', () => retryProxyCheckTaskFailures(held))
      if (next.id === held.id || next.formatVersion !== 3 || !isFreshTask(next, held.retryTargetCount)) {
        throw new Error('失败代理重试任务的身份、状态或目标计数不一致')
      }
      setTask(next)
    })
  }

  const createEnvironments = () =>
    act('create-environments', async () => {
      const confirmed = await previewProfilesFromProxiesRuntime(proxies.length)
      if (confirmed.creatable === 0) {
        setNotice(`当前没有可创建项：已安全跳过 ${confirmed.skipped} 个代理`)
        return
      }
      if (!(await confirm(createEnvironmentsQuestion(confirmed)))) return
      const result = await store.runProxyMutation('create-environments', async () => {
        // The plan the user agreed to must still be the plan: a fresh preview with the same state token.
        const fresh = await previewProfilesFromProxiesRuntime(proxies.length)
        if (fresh.previewToken !== confirmed.previewToken) {
          throw new Error('环境、代理或系统凭据在确认后发生变化，本次未提交；请重新点击生成环境并确认最新计划')
        }
        return commitProfilesFromProxiesRuntime(fresh)
      })
      setNotice(`环境创建完成并已复核落盘：新增 ${result.created}，安全跳过 ${result.skipped}`)
    })

  const downloadReport = () =>
    act('governance-report', async () => {
      const file = governanceReportFile(await getProxyGovernanceReport())
      saveTextFile(file.name, file.text)
      setNotice('已生成不含节点身份、地址、出口 IP 或凭据的治理报表')
    })

  const select = (id: string, on: boolean) =>
    setSelected((ids) => {
      const next = new Set(ids)
      if (on) next.add(id)
      else next.delete(id)
      return next
    })
  const allShownSelected = shown.length > 0 && shown.every((record) => selected.has(record.id))
  const toggleAllShown = (on: boolean) =>
    setSelected((ids) => {
      const next = new Set(ids)
      for (const record of shown) {
        if (on) next.add(record.id)
        else next.delete(record.id)
      }
      return next
    })

  const listEmpty = proxies.length === 0
  const alerts: { filter: StatusFilter; label: string }[] = [
    { filter: 'unstable', label: '质量波动' },
    { filter: 'expired', label: '已到期' },
    { filter: 'expiring', label: '7 天内到期' },
    { filter: 'disabled', label: '已停用' },
    { filter: 'capacity', label: '容量已满' },
    { filter: 'exit-change', label: '出口待确认' },
  ]

  let body
  if (!loaded) {
    body = (
      <div className="vodu-empty" role="status">
        <span>正在读取代理库…</span>
      </div>
    )
  } else if (listEmpty) {
    body = (
      <div className="vodu-empty">
        <h2>导入第一批代理</h2>
        <p>支持 host:port:username:password 等常见代理文本格式。</p>
        <button type="button" className="vodu-button vodu-button-primary" disabled={locked} onClick={() => fileInput.current?.click()}>
          选择 TXT 文件
        </button>
      </div>
    )
  } else if (shown.length === 0) {
    body = (
      <div className="vodu-empty">
        <h2>没有匹配的代理</h2>
        <p>调整搜索词或筛选条件后再试。</p>
        <button
          type="button"
          className="vodu-button"
          onClick={() => {
            setSearch('')
            setFilter('all')
          }}
        >
          清除筛选
        </button>
      </div>
    )
  } else {
    body = (
      <ul className="vodu-proxy-list" aria-label="代理">
        {shown.map((record) => (
          <ProxyRow
            key={record.id}
            record={record}
            selected={selected.has(record.id)}
            locked={locked}
            onSelect={select}
            onCheck={(r) => void checkOne(r)}
            onConfirmExit={(r) => void confirmExit(r)}
            onEdit={setEditing}
            onDelete={(r) => void remove(r)}
          />
        ))}
      </ul>
    )
  }

  return (
    <section className="vodu-page vodu-proxies">
      <header className="vodu-page-header vodu-proxy-header">
        <div>
          <p className="vodu-eyebrow">PROXY POOL</p>
          <h1>代理中心</h1>
          <p>统一维护代理节点，检测一次即可绑定到任意浏览环境。</p>
        </div>
        <div className="vodu-actions vodu-proxy-header-actions">
          <select
            aria-label="导入代理类型"
            value={importMode}
            onChange={(event) => setImportMode(event.target.value as ProxyMode)}
          >
            <option value="http">HTTP</option>
            <option value="https">HTTPS</option>
            <option value="socks5">SOCKS5</option>
          </select>
          <button type="button" className="vodu-button" disabled={locked} onClick={() => fileInput.current?.click()}>
            导入代理
          </button>
          <input
            ref={fileInput}
            type="file"
            accept=".txt,text/plain"
            hidden
            data-testid="proxy-file-input"
            onChange={(event) => void onFile(event)}
          />
          <button type="button" className="vodu-button" disabled={locked} onClick={() => setPasteOpen(true)}>
            粘贴导入
          </button>
          <button type="button" className="vodu-button" disabled={listEmpty || writesBlocked || busy !== null} onClick={() => void downloadReport()}>
            治理报表
          </button>
          <button type="button" className="vodu-button" disabled={listEmpty || locked} onClick={() => void createEnvironments()}>
            生成环境
          </button>
          {taskActive ? (
            <button
              type="button"
              className="vodu-button"
              disabled={task?.status === 'cancelling' || writesBlocked || busy !== null}
              onClick={cancelTask}
            >
              {task?.status === 'cancelling' || busy === 'cancel-check' ? '正在取消' : '取消检测'}
            </button>
          ) : (
            <button
              type="button"
              className="vodu-button vodu-button-primary"
              disabled={listEmpty || writesBlocked || busy !== null}
              onClick={checkAll}
            >
              全部检测
            </button>
          )}
        </div>
      </header>

      {pollFailures > 0 && (
        <div className="vodu-sync-warning vodu-warning" role="status">
          <strong>检测状态同步暂时中断</strong>
          <span>{`正在自动重连（第 ${pollFailures} 次，最长间隔 5 秒）。不会因此切换代理路由或改用本机直连。`}</span>
        </div>
      )}
      {task && <TaskBanner task={task} busy={busy} locked={locked} onRetry={retryFailed} />}
      <p className="vodu-note vodu-proxy-privacy">
        {PRIVACY_LINE_BEFORE}
        {EXIT_LOOKUP_HOST}
        {PRIVACY_LINE_AFTER}
      </p>
      {notice && (
        <div className="vodu-notice" role="status">
          <span>{notice}</span>
        </div>
      )}

      <div className="vodu-status-strip vodu-proxy-stats">
        <span>{`可用节点 ${stats.available}`}</span>
        <span>{`异常 / 过期 / 漂移 ${stats.issues}`}</span>
        <span>{`节点总数 ${stats.total}`}</span>
        <span>{`平均延迟 ${stats.averageLatency}`}</span>
      </div>
      {!listEmpty && (
        <div className="vodu-actions vodu-proxy-alerts">
          {alerts.map((alert) => (
            <button key={alert.filter} type="button" className="vodu-button" onClick={() => setFilter(alert.filter)}>
              {`${alert.label} ${proxies.filter((record) => matchesFilter(record, alert.filter)).length}`}
            </button>
          ))}
        </div>
      )}

      <div className="vodu-proxy-toolbar">
        <input
          type="search"
          aria-label="搜索代理"
          placeholder="搜索名称、供应商、分组、标签、地址或出口"
          value={search}
          onChange={(event) => setSearch(event.target.value)}
        />
        <select aria-label="状态筛选" value={filter} onChange={(event) => setFilter(event.target.value as StatusFilter)}>
          {STATUS_FILTERS.map((option) => (
            <option key={option.value} value={option.value}>
              {option.label}
            </option>
          ))}
        </select>
        <select aria-label="排序" value={sort} onChange={(event) => setSort(event.target.value as SortMode)}>
          {SORT_MODES.map((option) => (
            <option key={option.value} value={option.value}>
              {option.label}
            </option>
          ))}
        </select>
        <label className="vodu-proxy-select-all">
          <input
            type="checkbox"
            aria-label="选择当前列表全部代理"
            checked={allShownSelected}
            disabled={shown.length === 0}
            onChange={(event) => toggleAllShown(event.target.checked)}
          />
        </label>
        <span>{`显示 ${shown.length} / ${proxies.length}`}</span>
      </div>

      {selected.size > 0 && (
        <div className="vodu-selection-bar" role="region" aria-label="代理选择">
          <span>{`已选择 ${selected.size} 条代理`}</span>
          <button type="button" className="vodu-button" disabled={locked} onClick={checkSelected}>
            检测所选
          </button>
          <button type="button" className="vodu-button" onClick={() => setSelected(new Set())}>
            清除选择
          </button>
        </div>
      )}

      {body}

      {pasteOpen && (
        <PasteDialog
          busy={busy === 'import-preview'}
          locked={locked}
          onCancel={() => setPasteOpen(false)}
          onPreview={(content, provider) => void openPreview('粘贴内容', content, provider, true)}
        />
      )}
      {pending && (
        <ImportConfirmDialog
          pending={pending}
          busy={busy === 'import-commit'}
          locked={locked}
          onCancel={() => setPending(null)}
          onCommit={() => void commitImport(pending)}
        />
      )}
      {editing && (
        <EditDialog
          record={editing}
          busy={busy === `edit-${editing.id}`}
          onCancel={() => setEditing(null)}
          onSave={(input) => void saveEdit(editing, input)}
        />
      )}
    </section>
  )
}

/** The centre's own reading of a preview before the dialog opens. */
export function previewAgrees(preview: ImportPreview, provider: string, mode: ProxyMode): boolean {
  return (
    preview.provider === provider.trim() &&
    preview.proxyMode === mode &&
    preview.imported + preview.updated + preview.skipped + preview.invalid === preview.total &&
    preview.contentSha256.length > 0
  )
}
