// The window layout dialog: arrange the verified Edge main windows of up to 10 running
// profiles on one monitor, only after a preview the native side vouches for.
import { useCallback, useEffect, useRef, useState } from 'react'
import { LoaderCircle, X } from 'lucide-react'
import type { LoadedViewProps } from '../frame/moduleLoader'
import { useConfirm } from '../frame/ConfirmDialog'
import {
  commitWindowLayout,
  LAYOUT_GAPS,
  LAYOUT_MODES,
  previewWindowLayout,
  type LayoutMode,
  type LayoutPreview,
} from './windowLayout'

export interface WindowLayoutModalProps extends LoadedViewProps {
  ids: string[]
  close: () => void
  reportError: (message: string) => void
}

const RECHECK_FAILED = '窗口已排列，但最新窗口状态复核失败；成功结果已保留，重新取得可信预览前不会再次提交'

export function layoutDelaySeconds(failures: number): number {
  return [15, 3, 8, 30][Math.min(failures, 3)]
}

export default function WindowLayoutModal({ ids, close, reportError }: WindowLayoutModalProps) {
  const confirm = useConfirm()
  const [mode, setMode] = useState<LayoutMode>('grid')
  const [gap, setGap] = useState(8)
  const [monitorId, setMonitorId] = useState<string | null>(null)
  const [preview, setPreview] = useState<LayoutPreview | null>(null)
  const [stale, setStale] = useState(false)
  const [failed, setFailed] = useState(false)
  const [busy, setBusy] = useState<'preview' | 'commit' | null>(null)
  const [result, setResult] = useState<string | null>(null)
  const requests = useRef(0)
  const failures = useRef(0)
  const running = useRef(false)
  const params = useRef({ mode, gap, monitorId })
  params.current = { mode, gap, monitorId }
  const copy = useRef([...ids])

  const run = useCallback(
    async (foreground: boolean): Promise<boolean> => {
      const number = ++requests.current
      const { mode: layoutMode, gap: g, monitorId: m } = params.current
      if (foreground) setBusy('preview')
      try {
        const next = await previewWindowLayout({ requestedIds: copy.current, layoutMode, gap: g, monitorId: m })
        if (number !== requests.current) return false
        failures.current = 0
        setPreview(next)
        setMonitorId(next.monitorId)
        setStale(false)
        setFailed(false)
        return true
      } catch (error) {
        if (number !== requests.current) return false
        failures.current = Math.min(failures.current + 1, 3)
        setStale(true)
        setFailed(true)
        if (foreground) reportError(error instanceof Error ? error.message : String(error))
        return false
      } finally {
        if (foreground && number === requests.current) setBusy(null)
      }
    },
    [reportError],
  )

  // The first preview on opening; then a silent one every 15 s, skipped while a commit or a
  // foreground preview runs.
  useEffect(() => {
    let alive = true
    let timer: ReturnType<typeof setTimeout> | undefined
    const schedule = () => {
      timer = setTimeout(async () => {
        if (!running.current) await run(false)
        if (alive) schedule()
      }, layoutDelaySeconds(failures.current) * 1000)
    }
    void run(true).then(() => alive && schedule())
    return () => {
      alive = false
      clearTimeout(timer)
      requests.current += 1
    }
  }, [run])

  const changeParams = (change: Partial<{ mode: LayoutMode; gap: number; monitorId: string | null }>) => {
    if (change.mode !== undefined) setMode(change.mode)
    if (change.gap !== undefined) setGap(change.gap)
    if (change.monitorId !== undefined) setMonitorId(change.monitorId)
    params.current = { ...params.current, ...change }
    void run(true)
  }

  const commit = async () => {
    const shown = preview
    if (!shown || stale || busy || shown.arrangeable < 1) return
    const ok = await confirm(
      `将移动 ${shown.arrangeable} 个由Dovevid启动且身份已验证的 Edge 主窗口。不会移动其他应用或普通 Edge 窗口，也不会读取网页内容。确认执行？`,
    )
    if (!ok) return
    running.current = true
    setBusy('commit')
    try {
      const receipt = await commitWindowLayout(shown)
      setResult(
        `窗口排列并复核完成：成功 ${receipt.arranged}，失败 ${receipt.failed}` +
          (receipt.errors.length > 0 ? `；${receipt.errors.slice(0, 2).join('；')}` : ''),
      )
      setStale(true)
      if (!(await run(false))) reportError(RECHECK_FAILED)
    } catch (error) {
      setStale(true)
      reportError(error instanceof Error ? error.message : String(error))
      void run(false)
    } finally {
      running.current = false
      setBusy(null)
    }
  }

  const healthy = preview !== null && !stale
  return (
    <div
      className="vodu-backdrop"
      onPointerDown={(event) => {
        if (event.target === event.currentTarget && busy !== 'commit') close()
      }}
    >
      <div className="vodu-dialog-card vodu-editor" role="dialog" aria-modal="true" aria-labelledby="vodu-layout-title">
        <header className="vodu-dialog-head">
          <div>
            <p className="vodu-eyebrow">VERIFIED WINDOW LAYOUT</p>
            <h2 id="vodu-layout-title">受控窗口编排</h2>
            <p>预览后再移动，只处理本次身份验证通过的 Edge 主窗口。</p>
          </div>
          <button type="button" className="vodu-icon-button" aria-label="关闭" disabled={busy === 'commit'} onClick={close}>
            <X aria-hidden="true" />
          </button>
        </header>
        <p>
          <strong>严格归属与落位复核</strong> 授权绑定版本、环境状态、显示器拓扑、PID、创建时间、Edge 路径和窗口句柄；移动后再次核对句柄、坐标与尺寸。
        </p>
        <div className="vodu-toolbar">
          <select aria-label="布局方式" value={mode} disabled={busy !== null} onChange={(e) => changeParams({ mode: e.target.value as LayoutMode })}>
            {LAYOUT_MODES.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
          <select aria-label="窗口间距" value={gap} disabled={busy !== null} onChange={(e) => changeParams({ gap: Number(e.target.value) })}>
            {LAYOUT_GAPS.map((value) => (
              <option key={value} value={value}>{`${value} px`}</option>
            ))}
          </select>
          <select
            aria-label="目标显示器"
            value={monitorId ?? ''}
            disabled={busy !== null || !preview}
            onChange={(e) => changeParams({ monitorId: e.target.value || null })}
          >
            {!monitorId && <option value="">目标显示器</option>}
            {preview?.monitors.map((m) => (
              <option key={m.id} value={m.id}>
                {m.label}
              </option>
            ))}
          </select>
        </div>
        {stale && preview && (
          <div className="vodu-sync-warning vodu-warning" role="status">
            <span>
              <strong>窗口编排预览同步暂不可用</strong> 保留上一份可信预览供核对，但排列提交已锁定；后台按 3、8、30 秒恢复。
            </span>
            <button type="button" className="vodu-button" disabled={busy !== null} onClick={() => void run(true)}>
              立即重试
            </button>
          </div>
        )}
        {failed && !preview && (
          <div className="vodu-sync-warning vodu-warning" role="status">
            <span>
              <strong>暂时无法读取窗口编排预览</strong> 未知状态不会显示为零阻塞或可提交；取得可信窗口身份快照前排列操作保持锁定。
            </span>
            <button type="button" className="vodu-button" disabled={busy !== null} onClick={() => void run(true)}>
              立即重试
            </button>
          </div>
        )}
        {preview ? (
          <>
            <div className="vodu-status-strip">
              <span>{`请求 ${preview.requested}`}</span>
              <span>{`可排列 ${preview.arrangeable}`}</span>
              <span>{`阻塞 ${preview.blocked}`}</span>
              <span>{`目标屏幕 ${preview.monitorLabel}`}</span>
            </div>
            <ul className="vodu-profile-list" aria-label="窗口">
              {preview.rows.map((r) => (
                <li key={r.id} className="vodu-task-row">
                  <strong>{r.name}</strong>
                  <small>{r.ready ? `目标位置 ${r.x}, ${r.y} · ${r.width}×${r.height}` : r.blocker}</small>
                  <span className="vodu-status-pill">{r.ready ? '身份已验证' : '未纳入排列'}</span>
                </li>
              ))}
            </ul>
          </>
        ) : (
          <div className="vodu-empty" role="status">
            {busy === 'preview' ? (
              <>
                <LoaderCircle className="vodu-spin" aria-hidden="true" />
                <span>正在验证进程与窗口归属…</span>
              </>
            ) : (
              <span>窗口编排状态不可用；没有使用零值推断窗口归属。</span>
            )}
          </div>
        )}
        {result && (
          <p className="vodu-notice" role="status">
            {result}
          </p>
        )}
        <div className="vodu-actions">
          <small>单次最多 10 个窗口；提交前会重新验证状态令牌</small>
          <button type="button" className="vodu-button" disabled={busy === 'commit'} onClick={close}>
            关闭
          </button>
          <button type="button" className="vodu-button" disabled={busy !== null} onClick={() => void run(true)}>
            重新预览
          </button>
          {healthy && preview.arrangeable > 0 && (
            <button type="button" className="vodu-button vodu-button-primary" disabled={busy !== null} onClick={() => void commit()}>
              {`排列 ${preview.arrangeable} 个窗口`}
            </button>
          )}
        </div>
      </div>
    </div>
  )
}
