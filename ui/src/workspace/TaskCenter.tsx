// The task centre page: what runs and what ran, one redacted list, read every second while
// something is active and every 8 s otherwise.
import { useCallback, useEffect, useRef, useState } from 'react'
import { Activity, LoaderCircle } from 'lucide-react'
import type { PageId, PageProps } from '../frame/pages'
import { useErrorReporter } from '../frame/notices'
import { useWorkspaceStore } from './context'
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

function TaskRow({ item, onNavigate }: { item: TaskItem; onNavigate: (page: PageId) => void }) {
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
    </li>
  )
}

export default function TaskCenter({ onNavigate }: PageProps) {
  const store = useWorkspaceStore()
  const { report } = useErrorReporter()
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
        if (!manualRef.current && !store.isMutationInFlight()) await read(false)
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
          {snapshot.warnings.length > 0 && (
            <p className="vodu-notice" role="status">
              {snapshot.warnings.join('；')}
            </p>
          )}
          <h2>正在进行</h2>
          <small>运行中每秒自动刷新</small>
          <ul className="vodu-profile-list" aria-label="正在进行">
            {activeItems.map((item) => (
              <TaskRow key={item.id} item={item} onNavigate={onNavigate} />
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
                <TaskRow key={item.id} item={item} onNavigate={onNavigate} />
              ))}
            </ul>
          )}
        </>
      )}
    </section>
  )
}
