// The task centre page: what runs and what ran, one redacted list, read every second while
// something is active and every 8 s otherwise.
import { useCallback, useEffect, useRef, useState } from 'react'
import { Activity, LoaderCircle } from 'lucide-react'
import type { PageId, PageProps } from '../frame/pages'
import { useErrorReporter } from '../frame/notices'
import { useWorkspaceState } from './context'
import { useConfirm } from '../frame/ConfirmDialog'
import { cancelProxyCheckFromTaskCentre, retryProxyCheckFromTaskCentre } from '../proxies/taskCentreProxyCheck'
import { retryProfileTaskFromTaskCentre } from './profileOperationRetryApi'
import { offersManualResume, resumeRecoveredBatchFromTaskCentre } from './recoveredProxyActions'
import {
  getTaskCenterSnapshot,
  isActive,
  TASK_STATUS_LABELS,
  taskCenterDelaySeconds,
  type TaskCenterSnapshot,
  type TaskItem,
} from './taskCenter'

const two = (n: number) => String(n).padStart(2, '0')
function startedLabel(time: string): string {
  const d = new Date(time)
  return `${two(d.getMonth() + 1)}/${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`
}

export function taskProgressText(item: TaskItem): string {
  let text = `已处理 ${item.completed}/${item.total} · 成功 ${item.succeeded} · 失败 ${item.failed}`
  if (item.skipped > 0) text += ` · 跳过 ${item.skipped}`
  if (item.cancelled > 0) text += ` · 取消 ${item.cancelled}`
  if (item.retryTargetCount > 0) text += isActive(item.status) ? ` · 已记录失败 ${item.retryTargetCount}` : ` · 可重试 ${item.retryTargetCount}`
  if (item.label === '批量安全重启代理环境' && item.status === 'interrupted' && !item.manualResumeAvailable) {
    text += ' · 已由后续任务接管'
  }
  return text
}

const centreOf = (item: TaskItem): PageId =>
  item.kind === 'proxy-check' ? 'proxies' : item.kind === 'profile-operation' ? 'profiles' : 'transfer'

/** What a row may offer: a retry or a cancel of the kinds whose back end exists here. */
export interface RowActionGate {
  /** Whether an action may start now (the page's guard: no action, read or write running, the last read good). */
  locked: boolean
  /** A proxy check task is active: no proxy check retry may start. */
  proxyCheckActive: boolean
  /** Operation readiness is missing: no profile operation retry may start. */
  profileOperationsBlocked: boolean
}

function TaskRow({
  item,
  gate,
  onNavigate,
  onRetry,
  onCancel,
  onResume,
}: {
  item: TaskItem
  gate: RowActionGate
  onNavigate: (page: PageId) => void
  onRetry: (item: TaskItem) => void
  onCancel: (item: TaskItem) => void
  onResume: (item: TaskItem) => void
}) {
  const percent = Math.min(100, Math.round((item.completed * 100) / item.total))
  return (
    <li className="vodu-task-row" data-task-id={item.id}>
      {isActive(item.status) ? <LoaderCircle className="vodu-spin" aria-hidden="true" /> : <Activity aria-hidden="true" />}
      <div className="vodu-profile-main">
        <strong>{item.label}</strong>
        <small>
          <span className="vodu-status-pill">{TASK_STATUS_LABELS[item.status]}</span>
          <span>{startedLabel(item.startedAt)}</span>
        </small>
        <small>{taskProgressText(item)}</small>
        <div className="vodu-progress" role="progressbar" aria-label={`进度 ${percent}%`} aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100}>
          <div className="vodu-progress-fill" style={{ width: `${percent}%` }} />
        </div>
      </div>
      <button type="button" className="vodu-button" onClick={() => onNavigate(centreOf(item))}>
        前往中心
      </button>
      {item.kind === 'profile-operation' && item.retryable && (
        <button
          type="button"
          className="vodu-button"
          disabled={gate.locked || gate.profileOperationsBlocked}
          onClick={() => onRetry(item)}
        >
          重试
        </button>
      )}
      {offersManualResume(item) && (
        <button
          type="button"
          className="vodu-button"
          disabled={gate.locked || gate.profileOperationsBlocked}
          onClick={() => onResume(item)}
        >
          安全续跑
        </button>
      )}
      {item.kind === 'proxy-check' && item.retryable && (
        <button
          type="button"
          className="vodu-button"
          disabled={gate.locked || gate.proxyCheckActive}
          onClick={() => onRetry(item)}
        >
          重试
        </button>
      )}
      {item.kind === 'proxy-check' && item.cancellable && (
        <button
          type="button"
          className="vodu-button"
          disabled={gate.locked || item.status === 'cancelling'}
          onClick={() => onCancel(item)}
        >
          取消
        </button>
      )}
    </li>
  )
}

export default function TaskCenter({ onNavigate }: PageProps) {
  // The workspace state is read so the gate follows its writes and refreshes.
  const [, store] = useWorkspaceState()
  const { report } = useErrorReporter()
  const confirm = useConfirm()
  const [acting, setActing] = useState(false)
  const [notice, setNotice] = useState<string | null>(null)
  // After an action the snapshot no longer counts until a read succeeds.
  const [unconfirmed, setUnconfirmed] = useState(false)
  const actingRef = useRef(false)
  const [snapshot, setSnapshot] = useState<TaskCenterSnapshot | null>(null)
  const [loading, setLoading] = useState(true)
  const [stale, setStale] = useState(false)
  const [manual, setManual] = useState(false)
  const requests = useRef(0)
  const failures = useRef(0)
  const current = useRef<TaskCenterSnapshot | null>(null)
  const manualRef = useRef(false)

  const read = useCallback(
    async (foreground: boolean) => {
      const number = ++requests.current
      if (foreground) {
        manualRef.current = true
        setManual(true)
      }
      try {
        const value = await getTaskCenterSnapshot()
        if (number !== requests.current) return
        failures.current = 0
        current.current = value
        setSnapshot(value)
        setStale(false)
        setUnconfirmed(false)
      } catch (error) {
        if (number !== requests.current) return
        failures.current = Math.min(failures.current + 1, 3)
        setStale(true)
        if (foreground) report(error instanceof Error ? error.message : String(error))
      } finally {
        if (foreground) {
          manualRef.current = false
          setManual(false)
        }
        if (number === requests.current) setLoading(false)
      }
    },
    [report],
  )

  // A turn is skipped (and rescheduled) while a manual read or a frame write runs.
  useEffect(() => {
    let alive = true
    let timer: ReturnType<typeof setTimeout> | undefined
    const schedule = () => {
      timer = setTimeout(async () => {
        if (!manualRef.current && !actingRef.current && !store.isMutationInFlight()) await read(false)
        if (alive) schedule()
      }, taskCenterDelaySeconds(current.current, failures.current) * 1000)
    }
    void read(true).then(() => alive && schedule())
    return () => {
      alive = false
      clearTimeout(timer)
      requests.current += 1
    }
  }, [read, store])

  const locked =
    acting || manual || loading || stale || unconfirmed || snapshot === null || store.writesBlocked() || store.isMutationInFlight()
  const gate: RowActionGate = {
    locked,
    proxyCheckActive: snapshot?.items.some((item) => item.kind === 'proxy-check' && isActive(item.status)) ?? false,
    profileOperationsBlocked: store.operationActionsBlocked(),
  }
  // One action at a time; it drops reads in flight, and afterwards the page re-reads silently.
  const act = async (work: () => Promise<string | null>) => {
    if (actingRef.current || locked) return
    actingRef.current = true
    setActing(true)
    requests.current += 1
    try {
      const text = await work()
      if (text === null) return
      setNotice(text)
      setUnconfirmed(true)
    } catch (error) {
      setUnconfirmed(true)
      report(error instanceof Error ? error.message : String(error))
    } finally {
      actingRef.current = false
      setActing(false)
    }
    await read(false)
  }
  const withProxies = <T,>(key: string, work: () => Promise<T>) => store.runMutation(key, work, { withProxies: true })
  const profilesOnly = <T,>(key: string, work: () => Promise<T>) => store.runMutation(key, work)
  const retry = (item: TaskItem) =>
    void act(async () => {
      if (item.kind === 'proxy-check') return retryProxyCheckFromTaskCentre(item, confirm, withProxies)
      if (item.kind !== 'profile-operation') throw new Error('该任务类型不支持重试')
      if (store.operationActionsBlocked()) throw new Error(store.operationLockText())
      try {
        return await retryProfileTaskFromTaskCentre(item, confirm, profilesOnly)
      } finally {
        void store.askReadiness(false)
      }
    })
  const resume = (item: TaskItem) =>
    void act(async () => {
      if (store.operationActionsBlocked()) throw new Error(store.operationLockText())
      try {
        return await resumeRecoveredBatchFromTaskCentre(item, confirm, withProxies)
      } finally {
        void store.askReadiness(false)
      }
    })
  const cancel = (item: TaskItem) =>
    void act(async () => {
      if (item.kind !== 'proxy-check') throw new Error('该任务类型不支持取消')
      return cancelProxyCheckFromTaskCentre(item, confirm)
    })

  const activeItems = snapshot?.items.filter((item) => isActive(item.status)) ?? []
  const finishedItems = snapshot?.items.filter((item) => !isActive(item.status)) ?? []

  return (
    <section className="vodu-page vodu-tasks">
      <header className="vodu-page-header">
        <div>
          <p className="vodu-eyebrow">OPERATIONS</p>
          <h1>任务中心</h1>
          <p>统一查看环境操作、代理检测与批量导入/导出；失败或中断后的安全重试会保留已完成项，密码只用于当次任务且不会保存。</p>
        </div>
        <div className="vodu-header-actions">
          <button type="button" className="vodu-button" disabled={manual} onClick={() => void read(true)}>
            刷新状态
          </button>
        </div>
      </header>
      {stale && (
        <div className="vodu-sync-warning vodu-warning" role="status">
          <span>
            <strong>任务状态同步暂时不可用</strong> 正在按 3 秒、8 秒、30 秒有界退避重试；现有内容可能不是最新，重试和取消均已锁定。
          </span>
          <button type="button" className="vodu-button" disabled={manual} onClick={() => void read(true)}>
            立即重试
          </button>
        </div>
      )}
      {snapshot === null ? (
        <div className="vodu-empty" role="status">
          {loading ? (
            <>
              <LoaderCircle className="vodu-spin" aria-hidden="true" />
              <span>正在汇总本地任务状态…</span>
            </>
          ) : (
            <span>任务状态暂不可用，后台正在重试。</span>
          )}
        </div>
      ) : (
        <>
          <div className="vodu-status-strip">
            <span>{`${snapshot.active} 运行中`}</span>
            <span>{`${snapshot.finished} 已结束`}</span>
            <span className={snapshot.attention > 0 ? 'vodu-warning-text' : undefined}>{`${snapshot.attention} 需关注`}</span>
            <span>{`${snapshot.total} 保留任务`}</span>
          </div>
          {notice && (
            <p className="vodu-notice" role="status">
              {notice}
            </p>
          )}
          {snapshot.warnings.length > 0 && (
            <p className="vodu-notice" role="status">
              {snapshot.warnings.join('；')}
            </p>
          )}
          <h2>正在进行</h2>
          <small>运行中每秒自动刷新</small>
          <ul className="vodu-profile-list" aria-label="正在进行">
            {activeItems.map((item) => (
              <TaskRow key={item.id} item={item} gate={gate} onNavigate={onNavigate} onRetry={retry} onCancel={cancel} onResume={resume} />
            ))}
          </ul>
          <h2>最近任务</h2>
          <small>最多显示 50 条脱敏记录</small>
          {finishedItems.length === 0 ? (
            <div className="vodu-empty">
              <h3>暂无已结束任务</h3>
              <p>启动环境、检测代理或批量归档后会显示在这里。</p>
            </div>
          ) : (
            <ul className="vodu-profile-list" aria-label="最近任务">
              {finishedItems.map((item) => (
                <TaskRow key={item.id} item={item} gate={gate} onNavigate={onNavigate} onRetry={retry} onCancel={cancel} onResume={resume} />
              ))}
            </ul>
          )}
        </>
      )}
    </section>
  )
}
