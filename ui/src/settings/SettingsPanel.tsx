// The page "应用设置": the page summary (local API and data policy; the audit pair on its own),
// the fixed data-and-security statements, access control, lifecycle, data retention, the local
// API with token reveal and rotation, the API access sections and the recent audit records.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react'
import { Eye, EyeOff } from 'lucide-react'
import { callCommand, isDesktop, listenNative } from '../api'
import { useConfirm } from '../frame/ConfirmDialog'
import { useErrorReporter } from '../frame/notices'
import type { PageProps } from '../frame/pages'
import { WorkspaceStoreContext } from '../workspace/context'
import { useContext } from 'react'
import { AccessControlSection, type AccessStatus } from './AccessControlSection'
import { ApiAccessSection, AccessBus } from './ApiAccessSection'
import { auditLimit, checkAuditPage, withStored, type AuditPage } from './checks'
import { LifecycleSection } from './LifecycleSection'
import { KernelManagerSlot } from '../kernels/KernelManagerSlot'
import { CopyButton, formatTime, SECRET_SECONDS, Spinner, SyncWarning, useGuarded } from './shared'
import './settings.css'

export interface DataPolicy {
  automaticBackupEnabled: boolean
  automaticBackupIntervalHours: number
  backupKeepPerProfile: number
  trashRetentionDays: number
  archiveRetentionDays: number
}

export interface LocalApiStatus {
  enabled: boolean
  endpoint: string
  tokenPreview: string
  lastError: string | null
  requestLimitPerMinute: number
  requestsLastMinute: number
  maxConcurrentConnections: number
  maxOverloadResponders: number
  apiVersion: string
}

export interface AuditHealth {
  integrity: string
  currentRecords: number
  rotatedRecords: number
  legacyRecords: number
  lastSequence: number | null
  detail: string | null
}

interface Summary {
  api: LocalApiStatus
  policy: DataPolicy
}

interface Audit {
  health: AuditHealth
  page: AuditPage
}

/** Sent by the native side after every audited write, wherever it came from. */
export const AUDIT_APPENDED = 'vodu-audit-appended'
/** A burst of audited writes (a bulk action) makes one read. */
export const AUDIT_REFRESH_DELAY_MS = 300
export const TOKEN_REVEAL_DESKTOP_ONLY = '桌面应用中才可显示真实 API 令牌'
export const TOKEN_ROTATE_DESKTOP_ONLY = '桌面应用中才可轮换真实 API 令牌'
const TRASH_DAYS = [7, 14, 30, 60, 90, 180, 365] as const
const INTEGRITY_LABELS: Record<string, string> = {
  verified: '完整性已验证',
  legacy: '等待升级旧日志',
  damaged: '完整性异常',
}

export interface SettingsPanelProps {
  reportError: (message: string) => void
  onAccessStatusChange: (status: AccessStatus) => void
  onNavigate?: PageProps['onNavigate']
}

export function SettingsPanel({ reportError, onAccessStatusChange }: SettingsPanelProps) {
  const confirm = useConfirm()
  const bus = useMemo(() => new AccessBus(), [])
  const publishAccess = useCallback(
    (status: AccessStatus) => {
      onAccessStatusChange(status)
      bus.publish(status)
    },
    [bus, onAccessStatusChange],
  )

  // ---- The page summary -------------------------------------------------------------
  const [token, setToken] = useState<string | null>(null)
  const tokenTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined)
  const hideToken = useCallback(() => {
    clearTimeout(tokenTimer.current)
    tokenTimer.current = undefined
    setToken(null)
  }, [])
  useEffect(() => () => clearTimeout(tokenTimer.current), [])

  const [draft, setDraft] = useState<DataPolicy | null>(null)
  const [saved, setSaved] = useState<string | null>(null)
  const [summary, summarySection] = useGuarded<Summary>(() => ({
    read: async () => {
      const [api, policy] = await Promise.all([callCommand('get_local_api_status'), callCommand('get_data_policy')])
      return { api: api as LocalApiStatus, policy: policy as DataPolicy }
    },
    report: reportError,
    pollSeconds: null,
    onApply: (value, foreground) => {
      if (foreground) hideToken()
      setDraft({ ...value.policy })
    },
  }))
  const [audit, auditSection] = useGuarded<Audit>(() => ({
    read: async () => {
      const [health, page] = await Promise.all([
        callCommand('get_audit_health'),
        callCommand('list_audit_events', { limit: auditLimit(12) }).then(checkAuditPage),
      ])
      return { health: health as AuditHealth, page }
    },
    report: reportError,
    pollSeconds: null,
  }))
  // The list would go stale while the page stays open: every audited write reads it again in the background.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined
    const stop = listenNative(AUDIT_APPENDED, () => {
      if (timer !== undefined) return
      timer = setTimeout(() => {
        timer = undefined
        void auditSection.refresh(false)
      }, AUDIT_REFRESH_DELAY_MS)
    })
    return () => {
      stop()
      clearTimeout(timer)
    }
  }, [auditSection])
  const refreshPage = () => {
    void summarySection.refresh(true)
    void auditSection.refresh(true)
  }
  const pageLocked = summary.loading || summary.failed || !summary.hasSnapshot || summary.mutating

  const savePolicy = () => {
    if (!draft) return
    const record = { ...draft }
    void summarySection
      .mutate(
        async () => (await callCommand('update_data_policy', { policy: record })) as DataPolicy,
        (policy) => (summary.data ? { ...summary.data, policy } : null),
      )
      .then((result) => {
        if (!result.ok) return
        setSaved('数据策略已保存')
        refreshPage()
      })
  }

  const toggleToken = () => {
    if (token !== null) return hideToken()
    if (!isDesktop()) return reportError(TOKEN_REVEAL_DESKTOP_ONLY)
    void summarySection
      .mutate(async () => {
        const value = await callCommand('reveal_local_api_token')
        if (typeof value !== 'string' || value === '') throw new Error('本地 API 令牌读取结果无效')
        return value
      })
      .then((result) => {
        if (!result.ok) return
        setToken(result.value)
        clearTimeout(tokenTimer.current)
        tokenTimer.current = setTimeout(() => setToken(null), SECRET_SECONDS * 1000)
      })
  }

  const rotate = () => {
    if (!isDesktop()) return reportError(TOKEN_ROTATE_DESKTOP_ONLY)
    void summarySection
      .hold(async () => {
        if (!(await confirm('轮换后，旧令牌会立即失效。确认继续？'))) return false
        hideToken()
        try {
          const api = (await callCommand('rotate_local_api_token')) as LocalApiStatus
          if (summary.data) summarySection.applyValue({ ...summary.data, api })
          return true
        } catch (error) {
          reportError(error instanceof Error ? error.message : String(error))
          return false
        }
      })
      .then((rotated) => {
        if (!rotated) return
        // The rotation revokes every temporary session: the API access section re-reads too.
        bus.reread()
        refreshPage()
      })
  }

  const api = summary.data?.api ?? null
  const apiBadge = !summary.hasSnapshot && !summary.failed
    ? '读取中'
    : summary.failed
      ? summary.hasSnapshot
        ? '状态待复核'
        : '状态不可用'
      : api?.enabled
        ? '运行中'
        : '未启动'
  const tokenBlocked = !api || summary.failed || summary.loading || summary.mutating

  const events = audit.data ? [...audit.data.page.events].reverse() : []
  const health = audit.data?.health ?? null

  return (
    <div className="vodu-page vodu-settings">
      <header className="vodu-page-header">
        <div>
          <p className="vodu-eyebrow">LOCAL CONTROL</p>
          <h1>应用设置</h1>
          <p>查看本地占用、快照与安全边界。</p>
        </div>
        <button
          type="button"
          className="vodu-button"
          disabled={summary.loading || summary.mutating || audit.loading}
          onClick={refreshPage}
        >
          {(summary.loading || audit.loading) && <Spinner />}
          刷新统计
        </button>
      </header>
      <SyncWarning
        state={summary}
        onRetry={refreshPage}
        texts={{
          kept: ['应用设置同步暂不可用', '当前保留上一份完整快照，期间不会把旧统计当成最新；后台按 3、8、30 秒重试。'],
          none: ['暂时无法读取应用设置', '未使用零值推断存储、API 或审计状态；后台按 3、8、30 秒重试。'],
        }}
      />

      <section className="vodu-settings-section" aria-labelledby="vodu-data-security-title">
        <h2 id="vodu-data-security-title">数据与安全</h2>
        <p>Dovevid默认在本机处理环境配置和浏览数据。</p>
        <dl className="vodu-settings-statements">
          <div>
            <dt>浏览数据隔离</dt>
            <dd>每个环境使用独立的浏览器用户数据目录，Cookie、缓存、站点存储和扩展互不混用。</dd>
          </div>
          <div>
            <dt>凭据分离</dt>
            <dd>代理密码写入系统凭据库，不写入环境配置或扩展目录。</dd>
          </div>
          <div>
            <dt>快照恢复保护</dt>
            <dd>恢复前自动创建保护快照；常见浏览器缓存不会进入快照，减少磁盘占用。</dd>
          </div>
          <div>
            <dt>合规边界</dt>
            <dd>不伪造 Canvas、WebGL、硬件或系统指纹，不提供验证码绕过和平台风控规避。</dd>
          </div>
        </dl>
      </section>

      <AccessControlSection
        reportError={reportError}
        onAccessStatusChange={publishAccess}
        onAccessChanging={() => bus.changingAccess()}
      />
      {/* The upgrade sections come here, before the kernel manager. */}
      <KernelManagerSlot />
      <LifecycleSection reportError={reportError} />

      <section className="vodu-settings-section" aria-labelledby="vodu-retention-title">
        <h2 id="vodu-retention-title">数据保留策略</h2>
        <p>自动快照默认关闭；回收站过期项仅在你预览并确认后才永久清理。</p>
        {!draft ? (
          <p className="vodu-settings-empty">
            {summary.failed ? '数据保留策略暂不可用，保存操作已锁定。' : '正在读取数据保留策略…'}
          </p>
        ) : (
          <div className="vodu-settings-form">
            <label>
              回收站保留期
              <select
                value={draft.trashRetentionDays}
                onChange={(e) => {
                  setDraft({ ...draft, trashRetentionDays: Number(e.target.value) })
                  setSaved(null)
                }}
              >
                {withStored(TRASH_DAYS, draft.trashRetentionDays).map((d) => (
                  <option key={d} value={d}>{`${d} 天`}</option>
                ))}
              </select>
            </label>
          </div>
        )}
        {saved && <p className="vodu-success" role="status">{saved}</p>}
        <div className="vodu-actions">
          <button type="button" className="vodu-button vodu-button-primary" disabled={!draft || pageLocked} onClick={savePolicy}>
            保存数据策略
          </button>
        </div>
      </section>

      <section className="vodu-settings-section" aria-labelledby="vodu-local-api-title">
        <header className="vodu-settings-section-head">
          <div>
            <h2 id="vodu-local-api-title">本地自动化 API</h2>
            <p>仅监听本机回环地址，支持脚本、RPA 和「AI 接入」中的 MCP 配对。</p>
          </div>
          <span className="vodu-badge">{apiBadge}</span>
        </header>
        {api?.lastError && <p className="vodu-error-text" role="alert">{api.lastError}</p>}
        <div className="vodu-settings-field">
          <span>API 地址</span>
          <code>{api ? api.endpoint || '正在初始化…' : summary.failed ? '状态暂不可用' : '正在初始化…'}</code>
          <CopyButton label="复制 API 地址" report={reportError} disabled={!api?.endpoint} text={() => api?.endpoint || null} />
        </div>
        <div className="vodu-settings-field">
          <span>Bearer 令牌</span>
          <code>{token ?? api?.tokenPreview ?? '—'}</code>
          <button
            type="button"
            className="vodu-icon-button"
            aria-label={token !== null ? '隐藏 API 令牌' : '显示 API 令牌'}
            title={token !== null ? '隐藏 API 令牌' : '显示 API 令牌'}
            disabled={token === null && tokenBlocked}
            onClick={toggleToken}
          >
            {token !== null ? <EyeOff aria-hidden="true" /> : <Eye aria-hidden="true" />}
          </button>
          <CopyButton label="复制 API 令牌" report={reportError} disabled={token === null} text={() => token} />
        </div>
        <p className="vodu-settings-meta">
          {api
            ? `API v${api.apiVersion} · 最近一分钟 ${api.requestsLastMinute} / ${api.requestLimitPerMinute} 次请求 · 最多 ${api.maxConcurrentConnections} 个业务连接 · 另有 ${api.maxOverloadResponders} 个有界过载响应槽`
            : summary.failed
              ? '请求统计暂不可用'
              : '正在读取请求统计'}
        </p>
        <div className="vodu-actions">
          <button type="button" className="vodu-button" disabled={pageLocked} onClick={rotate}>
            轮换令牌
          </button>
        </div>
        <p className="vodu-note">
          兼容保留 v1；v2 新增环境/代理分页筛选、任务中心只读查询和能力发现。所有响应带请求 ID，超过配额返回 <code>429</code>。
        </p>
      </section>

      <ApiAccessSection reportError={reportError} bus={bus} onAccessStatusChange={onAccessStatusChange} />

      <section className="vodu-settings-section" aria-labelledby="vodu-audit-title">
        <header className="vodu-settings-section-head">
          <div>
            <h2 id="vodu-audit-title">最近操作</h2>
            <p>记录使用 SHA-256 前序哈希串联并原子提交；不记录代理/IP、URL 凭据或 API 令牌。</p>
          </div>
          {health && <span className="vodu-badge">{INTEGRITY_LABELS[health.integrity] ?? '等待首条记录'}</span>}
        </header>
        {audit.failed && (
          <div className="vodu-actions">
            <button type="button" className="vodu-button" disabled={audit.loading} onClick={() => void auditSection.refresh(true)}>
              立即重试
            </button>
          </div>
        )}
        {health && (
          <p className="vodu-settings-meta">
            {`${health.currentRecords + health.rotatedRecords} 条可验证记录 · 最新序号 ${health.lastSequence ?? '—'} · 旧版只读归档 ${health.legacyRecords} 条`}
            {health.detail ? ` · ${health.detail}` : ''}
          </p>
        )}
        {events.length === 0 ? (
          <p className="vodu-settings-empty">
            {audit.failed ? (audit.hasSnapshot ? '上次同步没有操作记录；当前状态可能不是最新' : '审计历史暂不可用') : audit.hasSnapshot ? '暂无操作记录' : '正在读取操作记录…'}
          </p>
        ) : (
          <ul className="vodu-settings-list" aria-label="最近操作记录">
            {events.map((event) => (
              <li key={event.id}>
                <span aria-label={event.success ? '成功' : '失败'}>{event.success ? '✓' : '✕'}</span>
                <strong>{event.action}</strong>
                <small>{`${event.actor} · ${event.message}`}</small>
                <time dateTime={event.timestamp}>{formatTime(event.timestamp)}</time>
              </li>
            ))}
          </ul>
        )}
      </section>
    </div>
  )
}

/** The page as the frame shows it: errors to the notice area, access statuses to the workspace store. */
export default function SettingsPage({ onNavigate }: PageProps) {
  const { report } = useErrorReporter()
  const store = useContext(WorkspaceStoreContext)
  const onAccess = useCallback(() => store?.acceptAccessStatus(), [store])
  return <SettingsPanel reportError={report} onAccessStatusChange={onAccess} onNavigate={onNavigate} />
}
