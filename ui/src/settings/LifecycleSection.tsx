// "异常退出与启动恢复": the anonymous unclean-exit incidents, polled every 30 s, and their review.
import { callCommand, isDesktop } from '../api'
import { useConfirm } from '../frame/ConfirmDialog'
import { formatTime, Spinner, SyncWarning, useGuarded } from './shared'
import { useState } from 'react'

export interface LifecycleIncident {
  id: string
  kind: string
  detectedAt: string
  previousAppVersion: string | null
  acknowledgedAt: string | null
}

export interface LifecycleStatus {
  currentState: string
  currentStartedAt: string | null
  incidentCount: number
  unacknowledgedCount: number
  lastIncidentAt: string | null
  recoveryPending: boolean
  preservedEvidence: number
  retentionLimit: number
  recentIncidents: LifecycleIncident[]
}

export const LIFECYCLE_DESKTOP_ONLY = '桌面应用中才可复核真实生命周期事件'
const KIND_LABELS: Record<string, string> = {
  'unclean-exit': '上次应用未正常退出',
  'session-marker-invalid': '会话标记损坏并已保留',
  'incident-store-recovered': '事件库已恢复或重建',
}

function needsReview(status: LifecycleStatus): boolean {
  return status.unacknowledgedCount > 0 || status.recoveryPending
}

export function lifecycleBadge(state: { data: LifecycleStatus | null; failed: boolean; hasSnapshot: boolean }): string {
  if (state.failed) return state.hasSnapshot ? '失联' : '不可用'
  if (!state.data) return '读取中'
  return needsReview(state.data) ? '待复核' : '正常'
}

export function LifecycleSection({ reportError }: { reportError: (message: string) => void }) {
  const confirm = useConfirm()
  const [done, setDone] = useState<string | null>(null)
  const [state, section] = useGuarded<LifecycleStatus>(() => ({
    read: async () => (await callCommand('get_app_lifecycle_status')) as LifecycleStatus,
    report: reportError,
    pollSeconds: 30,
  }))
  const status = state.data
  const fresh = !!status && !state.failed && !state.loading && !state.mutating

  const acknowledge = () => {
    if (!isDesktop()) return reportError(LIFECYCLE_DESKTOP_ONLY)
    void section.hold(async () => {
      const yes = await confirm(
        '请先核对事件时间，并检查环境、代理任务和导出任务是否存在中断。异常原件会继续保留；确认只会标记事件已复核并清除恢复告警。继续？',
      )
      if (!yes) return
      try {
        const reply = (await callCommand('acknowledge_app_lifecycle_incidents', {
          confirmation: 'APP_LIFECYCLE_INCIDENTS_REVIEWED',
        })) as LifecycleStatus
        section.applyValue(reply)
        setDone('匿名生命周期事件已标记为已复核')
      } catch (error) {
        reportError(error instanceof Error ? error.message : String(error))
        section.markFailed()
      }
    })
  }

  const incidents = status ? [...status.recentIncidents].reverse() : []
  return (
    <section className="vodu-settings-section" aria-labelledby="vodu-lifecycle-title">
      <header className="vodu-settings-section-head">
        <div>
          <h2 id="vodu-lifecycle-title">异常退出与启动恢复</h2>
          <p>识别断电、强制结束或崩溃留下的未完成会话，保留损坏现场并从最后良好副本恢复。</p>
        </div>
        <span className="vodu-badge">{lifecycleBadge(state)}</span>
        <button type="button" className="vodu-button" disabled={state.loading || state.mutating} onClick={() => void section.refresh(true)}>
          刷新
        </button>
      </header>
      <SyncWarning
        state={state}
        onRetry={() => void section.refresh(true)}
        texts={{
          kept: ['生命周期状态同步暂不可用', '保留上一份可信快照供核对，但确认复核操作已锁定；后台按 3、8、30 秒恢复。'],
          none: ['暂时无法读取生命周期状态', '未知状态不会显示为正常或暂无事件；取得可信快照前确认复核保持锁定。'],
        }}
      />
      {!status ? (
        <p className="vodu-settings-empty">
          {state.failed ? '生命周期状态不可用；没有使用空事件列表推断系统正常。' : (
            <>
              <Spinner /> 正在读取生命周期状态…
            </>
          )}
        </p>
      ) : (
        <>
          <dl className="vodu-settings-figures">
            <div>
              <dt>当前会话</dt>
              <dd>{status.currentState === 'running' ? '运行中' : status.currentState === 'clean' ? '已正常退出' : '尚未开始'}</dd>
            </div>
            <div>
              <dt>匿名事件</dt>
              <dd>{`${status.incidentCount} / ${status.retentionLimit}`}</dd>
            </div>
            <div>
              <dt>待复核</dt>
              <dd>{status.unacknowledgedCount}</dd>
            </div>
            <div>
              <dt>异常现场</dt>
              <dd>{status.preservedEvidence}</dd>
            </div>
          </dl>
          {needsReview(status) && (
            <div className="vodu-notice">
              <span>
                <strong>发现需要复核的启动恢复事件</strong>
                <small>这不等于环境数据已损坏；请结合诊断中心的进程租约、任务恢复和配置健康检查判断影响。</small>
              </span>
            </div>
          )}
          {incidents.length === 0 ? (
            <p className="vodu-settings-empty">暂无异常退出或恢复事件</p>
          ) : (
            <ul className="vodu-settings-list">
              {incidents.map((incident) => (
                <li key={incident.id}>
                  <strong>{KIND_LABELS[incident.kind] ?? incident.kind}</strong>
                  <small>
                    {formatTime(incident.detectedAt)}
                    {incident.previousAppVersion ? ` · 上一版本 v${incident.previousAppVersion}` : ''}
                    {incident.acknowledgedAt ? ' · 已复核' : ' · 待复核'}
                  </small>
                </li>
              ))}
            </ul>
          )}
        </>
      )}
      <p className="vodu-note">{`仅保存事件类型、时间、应用版本和复核状态；不保存网址、代理、环境名、账号、崩溃堆栈，不自动上传。最多保留最近 ${status?.retentionLimit ?? 50} 条。`}</p>
      {done && <p className="vodu-success" role="status">{done}</p>}
      <div className="vodu-actions">
        <button type="button" className="vodu-button" disabled={!fresh || !status || !needsReview(status)} onClick={acknowledge}>
          确认已复核
        </button>
      </div>
    </section>
  )
}
