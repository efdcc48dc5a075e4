// "API 访问策略与临时会话": the API access policy, both recovery alerts, persistent clients and
// temporary sessions. One-time secrets (client keys, session tokens) are held only in this
// component's state and only while shown; they never reach the error reporter or the console.
import { useEffect, useRef, useState } from 'react'
import { callCommand, isDesktop } from '../api'
import { useConfirm } from '../frame/ConfirmDialog'
import { hasPermission, type AccessStatus } from './AccessControlSection'
import {
  checkClient,
  checkClientStatus,
  checkIssuedClient,
  checkIssuedSession,
  checkSessionList,
  clampSessionLength,
  CLIENT_CONCURRENCY,
  CLIENT_RATES,
  profileGroups,
  SCOPE_LABELS,
  SCOPES,
  sessionLengthOptions,
  toggleGroup,
  withStored,
  isBoundedText,
  type ApiClient,
  type ApiSession,
  type ClientStatus,
  type SessionList,
} from './checks'
import { CopyButton, formatDate, formatTime, Spinner, SyncWarning, useGuarded, useSecret } from './shared'

export const API_DESKTOP_ONLY = '桌面应用中才可管理真实 API 授权'
export const CLIENT_GROUPS_LIMIT = '单个 API 客户端最多授权 50 个环境组'
export const SESSION_GROUPS_LIMIT = '单个 API 会话最多授权 50 个环境组'
const ACTIVE_SESSION_CHOICES = [1, 5, 10, 15, 20] as const
const POLICY_LENGTHS = [5, 15, 30, 60, 120] as const
const BUDGETS = [10, 100, 1000, 10_000] as const

export interface ApiPolicy {
  formatVersion: number
  enabled: boolean
  allowLegacyToken: boolean
  maxActiveSessions: number
  maxSessionMinutes: number
  updatedAt: string | null
}

export interface ApiAccessStatus {
  policy: ApiPolicy
  activeSessions: number
  recoveryPending: boolean
  supportedScopes?: string[]
}

interface ApiSnapshot {
  access: ApiAccessStatus
  control: AccessStatus
  groups: string[]
  sessions: SessionList | null
  clients: ClientStatus | null
}

/** Hands the access statuses the page applies to the API section, and asks it to re-read. */
export class AccessBus {
  private readonly listeners = new Set<(status: AccessStatus | null) => void>()
  private readonly changing = new Set<() => void>()
  /** Called before the access control changes (commit, unlock, lock). */
  onChanging(listener: () => void): () => void {
    this.changing.add(listener)
    return () => this.changing.delete(listener)
  }
  /** A commit, unlock or lock is about to change the permissions: reads in flight are outdated. */
  changingAccess(): void {
    for (const listener of this.changing) listener()
  }
  subscribe(listener: (status: AccessStatus | null) => void): () => void {
    this.listeners.add(listener)
    return () => this.listeners.delete(listener)
  }
  publish(status: AccessStatus): void {
    for (const listener of this.listeners) listener(status)
  }
  reread(): void {
    for (const listener of this.listeners) listener(null)
  }
}

function accessKey(status: AccessStatus): string {
  const permissions = Array.isArray(status.permissions) ? [...status.permissions].sort() : []
  return JSON.stringify([status.enabled, status.elevated, status.role, permissions])
}

function message(error: unknown): string {
  return error instanceof Error ? error.message : String(error)
}

function scopeText(scopes: readonly string[]): string {
  return scopes.map((s) => SCOPE_LABELS[s] ?? s).join('、')
}

function groupText(all: boolean, groups: readonly string[]): string {
  return all ? '全部环境组' : `${groups.length} 个指定组`
}

interface PolicyEditor {
  enabled: boolean
  allowLegacyToken: boolean
  maxActiveSessions: number
  maxSessionMinutes: number
}

interface GrantForm {
  label: string
  scopes: string[]
  all: boolean
  groups: string[]
}

interface ClientForm extends GrantForm {
  requestsPerMinute: number
  maxConcurrentRequests: number
  enabled: boolean
}

interface SessionForm extends GrantForm {
  durationMinutes: number
  requestLimit: number
}

const newClientForm = (): ClientForm => ({
  label: '持久集成工具',
  scopes: ['read'],
  all: true,
  groups: [],
  requestsPerMinute: 60,
  maxConcurrentRequests: 4,
  enabled: true,
})

const newSessionForm = (): SessionForm => ({
  label: '自动化工具',
  scopes: ['read'],
  all: true,
  groups: [],
  durationMinutes: 30,
  requestLimit: 1000,
})

function grantComplete(form: GrantForm): boolean {
  return form.label.trim() !== '' && isBoundedText(form.label.trim(), 1, 64) && form.scopes.length > 0 && (form.all || form.groups.length > 0)
}

function grantInput(form: GrantForm) {
  return {
    label: form.label.trim(),
    scopes: SCOPES.filter((s) => form.scopes.includes(s)),
    allProfileGroups: form.all,
    profileGroups: form.all ? [] : [...form.groups].sort(),
  }
}

function GrantFields<F extends GrantForm>({
  form,
  setForm,
  scopes,
  groups,
  disabled,
  placeholder,
  limitText,
  reportError,
  idPrefix,
}: {
  form: F
  setForm: (form: F) => void
  scopes: readonly string[]
  groups: readonly string[]
  disabled: boolean
  placeholder: string
  limitText: string
  reportError: (message: string) => void
  idPrefix: string
}) {
  return (
    <>
      <label>
        名称
        <input
          value={form.label}
          placeholder={placeholder}
          disabled={disabled}
          onChange={(e) => {
            if ([...e.target.value].length <= 64) setForm({ ...form, label: e.target.value })
          }}
        />
      </label>
      <fieldset disabled={disabled}>
        <legend>权限范围</legend>
        {scopes.map((scope) => (
          <label key={scope} className="vodu-check">
            <input
              type="checkbox"
              checked={form.scopes.includes(scope)}
              onChange={(e) =>
                setForm({ ...form, scopes: e.target.checked ? [...form.scopes, scope] : form.scopes.filter((s) => s !== scope) })
              }
            />
            <span>{SCOPE_LABELS[scope] ?? scope}</span>
          </label>
        ))}
      </fieldset>
      <fieldset disabled={disabled}>
        <legend>环境组</legend>
        <label className="vodu-check">
          <input type="checkbox" checked={form.all} onChange={(e) => setForm({ ...form, all: e.target.checked })} />
          <span>全部环境组</span>
        </label>
        {!form.all &&
          (groups.length === 0 ? (
            <p className="vodu-note">当前没有可授权的环境组，请先创建环境或选择全部环境组。</p>
          ) : (
            groups.map((group) => (
              <label key={`${idPrefix}-${group}`} className="vodu-check">
                <input
                  type="checkbox"
                  checked={form.groups.includes(group)}
                  onChange={() => {
                    const next = toggleGroup(form.groups, group)
                    if (next === null) reportError(limitText)
                    else setForm({ ...form, groups: next })
                  }}
                />
                <span>{group}</span>
              </label>
            ))
          ))}
      </fieldset>
    </>
  )
}

export function ApiAccessSection({
  reportError,
  bus,
  onAccessStatusChange,
}: {
  reportError: (message: string) => void
  bus: AccessBus
  onAccessStatusChange: (status: AccessStatus) => void
}) {
  const confirm = useConfirm()
  const clientKey = useSecret<{ label: string; scopes: string[]; all: boolean; groups: number }>()
  const sessionToken = useSecret<{ session: ApiSession }>()
  const [policyEditor, setPolicyEditor] = useState<PolicyEditor | null>(null)
  const [policyChanged, setPolicyChanged] = useState(false)
  const changedRef = useRef(false)
  changedRef.current = policyChanged
  const [clientForm, setClientForm] = useState<ClientForm>(newClientForm)
  const [editing, setEditing] = useState<string | null>(null)
  const [sessionForm, setSessionForm] = useState<SessionForm>(newSessionForm)
  const [done, setDone] = useState<string | null>(null)
  const secretsRef = useRef({ clientKey, sessionToken })
  secretsRef.current = { clientKey, sessionToken }

  const [state, section] = useGuarded<ApiSnapshot>(() => ({
    read: async () => {
      const [access, control, profiles] = await Promise.all([
        callCommand('get_api_access_status'),
        callCommand('get_access_control_status'),
        callCommand('list_profiles'),
      ])
      const status = control as AccessStatus
      onAccessStatusChange(status)
      const [sessions, clients] = await Promise.all([
        hasPermission(status, 'secrets') ? callCommand('list_api_sessions').then(checkSessionList) : null,
        hasPermission(status, 'governance') ? callCommand('get_api_client_status').then(checkClientStatus) : null,
      ])
      return { access: access as ApiAccessStatus, control: status, groups: profileGroups(profiles), sessions, clients }
    },
    report: reportError,
    pollSeconds: 30,
    onApply: (snapshot, foreground) => {
      const secrets = secretsRef.current
      if (foreground) {
        secrets.clientKey.clear()
        secrets.sessionToken.clear()
      }
      dropDisallowed(snapshot.control)
      const policy = snapshot.access.policy
      if (foreground || !changedRef.current || !hasPermission(snapshot.control, 'governance')) {
        setPolicyEditor({
          enabled: policy.enabled,
          allowLegacyToken: policy.allowLegacyToken,
          maxActiveSessions: policy.maxActiveSessions,
          maxSessionMinutes: policy.maxSessionMinutes,
        })
        setPolicyChanged(false)
      }
      const present = (groups: string[]) => groups.filter((g) => snapshot.groups.includes(g))
      setClientForm((f) => ({ ...f, groups: present(f.groups) }))
      setSessionForm((f) => ({
        ...f,
        groups: present(f.groups),
        durationMinutes: clampSessionLength(f.durationMinutes, policy.maxSessionMinutes),
      }))
    },
  }))

  // What the permissions no longer allow goes at once: the session token without "secrets",
  // the client key and the client being edited without "governance".
  function dropDisallowed(status: AccessStatus) {
    const secrets = secretsRef.current
    if (!hasPermission(status, 'secrets')) secrets.sessionToken.clear()
    if (!hasPermission(status, 'governance')) {
      secrets.clientKey.clear()
      setEditing(null)
    }
  }

  // A read begun before a lock could pair the old permissions with a refusal of the new ones.
  useEffect(() => bus.onChanging(() => section.invalidate()), [bus, section])
  useEffect(
    () =>
      bus.subscribe((status) => {
        if (status) {
          dropDisallowed(status)
          // A status that grants what the section last saw changes nothing here; the 30 s poll
          // of access control must not cut every one-time secret short.
          const seen = section.getSnapshot().data?.control
          if (seen && accessKey(seen) === accessKey(status)) return
        }
        void section.refresh(true)
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [bus, section],
  )

  const snapshot = state.data
  const control = snapshot?.control ?? null
  const secrets = hasPermission(control, 'secrets')
  const governance = hasPermission(control, 'governance')
  const secretShown = clientKey.secret !== null || sessionToken.secret !== null
  const writesLocked = !snapshot || state.failed || state.loading || state.mutating || secretShown
  const scopes = snapshot?.access.supportedScopes ?? [...SCOPES]
  const groups = snapshot?.groups ?? []
  const policy = snapshot?.access.policy ?? null

  const refuseOutside = () => {
    if (isDesktop()) return false
    reportError(API_DESKTOP_ONLY)
    return true
  }

  // ---- Policy --------------------------------------------------------------------
  const savePolicy = () => {
    if (!policyEditor || refuseOutside()) return
    const input = { ...policyEditor }
    void section.hold(async () => {
      try {
        const preview = (await callCommand('preview_api_access_policy', { input })) as {
          sessionsToRevoke: number
          token: string
        }
        const yes = await confirm(
          `保存策略会立即撤销 ${preview.sessionsToRevoke} 个临时会话。API ${input.enabled ? '保持启用' : '将停用'}，长期令牌${
            input.allowLegacyToken ? '继续可用' : '将被拒绝'
          }。确认继续？`,
        )
        if (!yes) return
        const access = (await callCommand('commit_api_access_policy', { input, expectedToken: preview.token })) as ApiAccessStatus
        if (snapshot) {
          const sessions = snapshot.sessions ? { ...snapshot.sessions, total: 0, sessions: [] } : null
          section.applyValue({ ...snapshot, access, sessions })
        }
        setDone(`API 访问策略已保存，已撤销 ${preview.sessionsToRevoke} 个会话`)
      } catch (error) {
        reportError(message(error))
      }
    })
  }

  const acknowledge = (kind: 'access' | 'clients') => {
    if (refuseOutside()) return
    void section
      .mutate(async () =>
        kind === 'access'
          ? callCommand('acknowledge_api_access_recovery', { confirmation: 'ULV_GNFTOP_DGBGXP_JPVRRKXH_ZVPPBYXI' })
          : callCommand('acknowledge_api_client_recovery'),
      )
      .then((result) => {
        if (!result.ok) return
        setDone(kind === 'access' ? 'API 策略恢复事件已确认复核' : 'API 客户端恢复事件已确认复核，异常现场仍保留')
        void section.refresh(false)
      })
  }

  // ---- Clients -------------------------------------------------------------------
  const replaceClient = (client: ApiClient, remove = false) => {
    if (!snapshot?.clients) return
    const others = snapshot.clients.clients.filter((c) => c.id !== client.id)
    const clients = remove ? others : snapshot.clients.clients.some((c) => c.id === client.id)
      ? snapshot.clients.clients.map((c) => (c.id === client.id ? client : c))
      : [...snapshot.clients.clients, client]
    section.applyValue({ ...snapshot, clients: { ...snapshot.clients, clients } })
  }

  const submitClient = () => {
    if (!grantComplete(clientForm) || refuseOutside()) return
    const input = {
      ...grantInput(clientForm),
      requestsPerMinute: clientForm.requestsPerMinute,
      maxConcurrentRequests: clientForm.maxConcurrentRequests,
    }
    const editId = editing
    void section.hold(async () => {
      try {
        if (editId) {
          const client = checkClient(
            await callCommand('update_api_client', { clientId: editId, input: { ...input, enabled: clientForm.enabled } }),
          )
          replaceClient(client)
          setEditing(null)
          setClientForm(newClientForm())
          setDone('持久 API 客户端授权已更新并立即生效')
        } else {
          const issued = checkIssuedClient(await callCommand('create_api_client', { input }))
          replaceClient(issued.client)
          clientKey.show(issued.token, {
            label: issued.client.label,
            scopes: issued.client.scopes,
            all: issued.client.allProfileGroups,
            groups: issued.client.profileGroups.length,
          })
          setDone('持久客户端密钥只显示这一次，最多显示 60 秒')
        }
      } catch (error) {
        reportError(message(error))
      }
    })
  }

  const toggleClient = (client: ApiClient) => {
    if (refuseOutside()) return
    const input = {
      label: client.label,
      scopes: client.scopes,
      allProfileGroups: client.allProfileGroups,
      profileGroups: client.profileGroups,
      requestsPerMinute: client.requestsPerMinute,
      maxConcurrentRequests: client.maxConcurrentRequests,
      enabled: !client.enabled,
    }
    void section.hold(async () => {
      try {
        replaceClient(checkClient(await callCommand('update_api_client', { clientId: client.id, input })))
        setDone(client.enabled ? '客户端已停用，现有密钥立即失效' : '客户端已重新启用')
      } catch (error) {
        reportError(message(error))
      }
    })
  }

  const rotateClient = (client: ApiClient) => {
    if (refuseOutside()) return
    void section.hold(async () => {
      if (!(await confirm(`轮换“${client.label}”的持久密钥？旧密钥会立即失效。`))) return
      try {
        const issued = checkIssuedClient(await callCommand('rotate_api_client_token', { clientId: client.id }))
        replaceClient(issued.client)
        clientKey.show(issued.token, {
          label: issued.client.label,
          scopes: issued.client.scopes,
          all: issued.client.allProfileGroups,
          groups: issued.client.profileGroups.length,
        })
        setDone('密钥已轮换，新密钥最多显示 60 秒')
      } catch (error) {
        reportError(message(error))
      }
    })
  }

  const deleteClient = (client: ApiClient) => {
    if (refuseOutside()) return
    void section.hold(async () => {
      if (!(await confirm(`永久删除“${client.label}”客户端并立即撤销其密钥？`))) return
      try {
        await callCommand('delete_api_client', { clientId: client.id })
        replaceClient(client, true)
        if (editing === client.id) setEditing(null)
        setDone('客户端已删除并立即撤权')
      } catch (error) {
        reportError(message(error))
      }
    })
  }

  const editClient = (client: ApiClient) => {
    setEditing(client.id)
    setClientForm({
      label: client.label,
      scopes: [...client.scopes],
      all: client.allProfileGroups,
      groups: [...client.profileGroups],
      requestsPerMinute: client.requestsPerMinute,
      maxConcurrentRequests: client.maxConcurrentRequests,
      enabled: client.enabled,
    })
  }

  // ---- Sessions ------------------------------------------------------------------
  const createSession = () => {
    if (!grantComplete(sessionForm) || refuseOutside()) return
    const input = { ...grantInput(sessionForm), durationMinutes: sessionForm.durationMinutes, requestLimit: sessionForm.requestLimit }
    void section.hold(async () => {
      try {
        const issued = checkIssuedSession(await callCommand('create_api_session', { input }), Date.now())
        if (snapshot) {
          const list = snapshot.sessions
          const sessions = list ? { ...list, total: list.total + 1, sessions: [issued.session, ...list.sessions] } : null
          section.applyValue({
            ...snapshot,
            access: { ...snapshot.access, activeSessions: snapshot.access.activeSessions + 1 },
            sessions,
          })
        }
        sessionToken.show(issued.token, { session: issued.session })
        setDone('临时令牌只显示这一次，最多显示 60 秒')
      } catch (error) {
        reportError(message(error))
      }
    })
  }

  // Revocation only takes access away: it stays usable after a failed read, and its reply is checked on its own.
  const revokeLocked = !snapshot || state.mutating || state.loading || secretShown
  const revokeSession = (session: ApiSession) => {
    if (refuseOutside()) return
    void section.hold(async () => {
      if (!(await confirm(`撤销“${session.label}”的临时 API 会话？`))) return
      try {
        const revoked = await callCommand('revoke_api_session', { sessionId: session.id })
        if (typeof revoked !== 'boolean') throw new Error('临时会话撤销结果无效，请重新刷新')
        if (sessionToken.secret?.meta.session.id === session.id) sessionToken.clear()
        setDone(revoked ? '临时会话已撤销' : '该临时会话已失效')
      } catch (error) {
        reportError(message(error))
      }
    }).then(() => void section.refresh(false))
  }

  const revokeAll = () => {
    if (refuseOutside()) return
    const count = snapshot?.sessions?.total ?? snapshot?.access.activeSessions ?? 0
    void section.hold(async () => {
      if (!(await confirm(`撤销当前全部 ${count} 个临时 API 会话？`))) return
      try {
        const revoked = await callCommand('revoke_all_api_sessions')
        if (typeof revoked !== 'number' || !Number.isInteger(revoked) || revoked < 0)
          throw new Error('临时会话撤销结果无效，请重新刷新')
        sessionToken.clear()
        setDone(`已撤销 ${revoked} 个临时会话`)
      } catch (error) {
        reportError(message(error))
      }
    }).then(() => void section.refresh(false))
  }

  // ---- View ----------------------------------------------------------------------
  const badge = !snapshot && !state.failed
    ? '读取中'
    : state.failed
      ? snapshot
        ? '状态待复核'
        : '状态不可用'
      : snapshot?.access.policy.enabled
        ? `${snapshot.access.activeSessions} 个活跃`
        : '已停用'
  const missing = !governance && !secrets ? '策略、持久客户端和临时会话' : !secrets ? '临时会话' : !governance ? '策略和持久客户端' : null
  const lengthChoices = policy ? sessionLengthOptions(policy.maxSessionMinutes) : [...POLICY_LENGTHS]

  const clientKeyLine = clientKey.secret
    ? [clientKey.secret.meta.label, scopeText(clientKey.secret.meta.scopes), clientKey.secret.meta.all ? '全部环境组' : `${clientKey.secret.meta.groups} 个指定组`].join(' · ') + ' · 最多显示 60 秒'
    : ''
  const tokenSession = sessionToken.secret?.meta.session

  return (
    <section className="vodu-settings-section" aria-labelledby="vodu-api-access-title">
      <header className="vodu-settings-section-head">
        <div>
          <h2 id="vodu-api-access-title">API 访问策略与临时会话</h2>
          <p>用短期、可撤销、按权限范围限制的令牌连接本机自动化工具；会话不写入磁盘，重启即失效。</p>
        </div>
        <span className="vodu-badge">{badge}</span>
        <button type="button" className="vodu-button" disabled={state.loading || state.mutating} onClick={() => void section.refresh(true)}>
          刷新
        </button>
      </header>
      <SyncWarning
        state={{ ...state, hasSnapshot: !!snapshot }}
        onRetry={() => void section.refresh(true)}
        texts={{
          kept: ['API 权限快照同步暂不可用', '当前保留上一份完整快照并锁定全部授权写操作；后台按 3、8、30 秒恢复。'],
          none: ['暂时无法读取 API 权限快照', '未把权限拒绝、读取故障或未知状态显示成空会话和空客户端。'],
        }}
      />
      {snapshot && missing && <p className="vodu-note">{`当前角色仅可查看基础 API 状态；${missing}需要管理员解锁，不会显示成空数据。`}</p>}
      {done && <p className="vodu-success" role="status">{done}</p>}

      {/* Policy */}
      {!policyEditor ? (
        <p className="vodu-settings-empty">{state.failed ? 'API 访问策略暂不可用，保存操作已锁定。' : '正在读取 API 访问策略…'}</p>
      ) : (
        <div className="vodu-settings-form">
          <label className="vodu-check">
            <input
              type="checkbox"
              checked={policyEditor.enabled}
              disabled={!governance || writesLocked}
              onChange={(e) => {
                setPolicyEditor({ ...policyEditor, enabled: e.target.checked })
                setPolicyChanged(true)
              }}
            />
            <span>
              允许本地 API 访问
              <small>停用后只保留无需鉴权的健康检查；所有数据与写入端点返回 503。</small>
            </span>
          </label>
          <label className="vodu-check">
            <input
              type="checkbox"
              checked={policyEditor.allowLegacyToken}
              disabled={!governance || writesLocked || !policyEditor.enabled}
              onChange={(e) => {
                setPolicyEditor({ ...policyEditor, allowLegacyToken: e.target.checked })
                setPolicyChanged(true)
              }}
            />
            <span>
              兼容长期 Bearer 令牌
              <small>关闭后必须使用本页创建的短期令牌；旧令牌本身仍保存在系统凭据库。</small>
            </span>
          </label>
          <label>
            最多活跃会话
            <select
              value={policyEditor.maxActiveSessions}
              disabled={!governance || writesLocked}
              onChange={(e) => {
                setPolicyEditor({ ...policyEditor, maxActiveSessions: Number(e.target.value) })
                setPolicyChanged(true)
              }}
            >
              {withStored(ACTIVE_SESSION_CHOICES, policyEditor.maxActiveSessions).map((n) => (
                <option key={n} value={n}>{`${n} 个`}</option>
              ))}
            </select>
          </label>
          <label>
            单会话最长
            <select
              value={policyEditor.maxSessionMinutes}
              disabled={!governance || writesLocked}
              onChange={(e) => {
                setPolicyEditor({ ...policyEditor, maxSessionMinutes: Number(e.target.value) })
                setPolicyChanged(true)
              }}
            >
              {withStored(POLICY_LENGTHS, policyEditor.maxSessionMinutes).map((n) => (
                <option key={n} value={n}>{`${n} 分钟`}</option>
              ))}
            </select>
          </label>
          <div className="vodu-actions">
            <button type="button" className="vodu-button vodu-button-primary" disabled={!governance || writesLocked} onClick={savePolicy}>
              保存访问策略
            </button>
          </div>
        </div>
      )}

      {snapshot?.access.recoveryPending && (
        <div className="vodu-notice">
          <span>API 访问策略曾自动恢复，异常原件已保留。复核策略和现有会话后再确认。</span>
          <button type="button" className="vodu-button" disabled={!governance || writesLocked} onClick={() => acknowledge('access')}>
            确认已复核
          </button>
        </div>
      )}
      {snapshot?.clients?.recoveryPending && (
        <div className="vodu-notice">
          <span>API 客户端存储曾恢复或安全重置，受影响密钥可能已撤销；请复核现有客户端和异常现场。</span>
          <button type="button" className="vodu-button" disabled={!governance || writesLocked} onClick={() => acknowledge('clients')}>
            确认已复核
          </button>
        </div>
      )}

      {/* Persistent clients */}
      <div className="vodu-settings-subsection">
        <h3>
          持久本机 API 客户端{' '}
          <small>
            {governance
              ? snapshot?.clients
                ? `${snapshot.clients.clients.length} / ${snapshot.clients.maxClients}${state.failed ? '（待复核）' : ''}`
                : ''
              : '需要管理员解锁'}
          </small>
        </h3>
        {clientKey.secret && (
          <div className="vodu-secret" role="status">
            <strong>持久客户端密钥仅显示一次</strong>
            <code>{clientKey.secret.text}</code>
            <small>{clientKeyLine}</small>
            <div className="vodu-actions">
              <CopyButton caption="复制密钥" label="复制密钥" report={reportError} text={() => clientKey.secret?.text ?? null} />
              <button type="button" className="vodu-button" aria-label="关闭持久密钥显示" onClick={clientKey.clear}>
                关闭
              </button>
            </div>
          </div>
        )}
        {governance && snapshot?.clients && (
          <div className="vodu-settings-form">
            <h4>{editing ? '修改持久客户端授权' : '创建持久客户端'}</h4>
            <small>密钥只显示一次且最多显示 60 秒，磁盘仅保存 SHA-256 摘要；每个客户端独立限流。</small>
            <GrantFields
              form={clientForm}
              setForm={setClientForm}
              scopes={scopes}
              groups={groups}
              disabled={writesLocked}
              placeholder="工具或集成名称"
              limitText={CLIENT_GROUPS_LIMIT}
              reportError={reportError}
              idPrefix="client"
            />
            <label>
              每分钟请求
              <select
                value={clientForm.requestsPerMinute}
                disabled={writesLocked}
                onChange={(e) => setClientForm({ ...clientForm, requestsPerMinute: Number(e.target.value) })}
              >
                {withStored(CLIENT_RATES, clientForm.requestsPerMinute).map((n) => (
                  <option key={n} value={n}>{`${n} 次/分钟`}</option>
                ))}
              </select>
            </label>
            <label>
              并发上限
              <select
                value={clientForm.maxConcurrentRequests}
                disabled={writesLocked}
                onChange={(e) => setClientForm({ ...clientForm, maxConcurrentRequests: Number(e.target.value) })}
              >
                {withStored(CLIENT_CONCURRENCY, clientForm.maxConcurrentRequests).map((n) => (
                  <option key={n} value={n}>{`${n} 个并发`}</option>
                ))}
              </select>
            </label>
            {editing && (
              <label className="vodu-check">
                <input
                  type="checkbox"
                  checked={clientForm.enabled}
                  disabled={writesLocked}
                  onChange={(e) => setClientForm({ ...clientForm, enabled: e.target.checked })}
                />
                <span>启用</span>
              </label>
            )}
            <div className="vodu-actions">
              <button
                type="button"
                className="vodu-button vodu-button-primary"
                disabled={writesLocked || !grantComplete(clientForm)}
                onClick={submitClient}
              >
                {editing ? '保存授权' : '创建客户端'}
              </button>
              {editing && (
                <button
                  type="button"
                  className="vodu-button"
                  onClick={() => {
                    setEditing(null)
                    setClientForm(newClientForm())
                  }}
                >
                  取消
                </button>
              )}
            </div>
          </div>
        )}
        {!governance ? (
          snapshot && <p className="vodu-settings-empty">需要管理员解锁后查看持久 API 客户端</p>
        ) : !snapshot?.clients ? (
          <p className="vodu-settings-empty">{state.failed ? '持久客户端状态暂不可用' : '正在读取持久客户端…'}</p>
        ) : snapshot.clients.clients.length === 0 ? (
          <p className="vodu-settings-empty">没有持久 API 客户端</p>
        ) : (
          <ul className="vodu-settings-list" aria-label="持久 API 客户端">
            {snapshot.clients.clients.map((client) => (
              <li key={client.id}>
                <strong>{client.label}</strong>
                <small>{`${scopeText(client.scopes)} · ${groupText(client.allProfileGroups, client.profileGroups)}`}</small>
                <small>{`${client.requestsLastMinute} / ${client.requestsPerMinute} 次/分钟 · ${client.activeRequests} / ${client.maxConcurrentRequests} 个并发 · 本次运行接受 ${client.acceptedRequests} / 拒绝 ${client.rejectedRequests}`}</small>
                <small>
                  {client.enabled ? '已启用' : '已停用'} ·{' '}
                  {client.lastUsedAt ? `最近使用 ${formatTime(client.lastUsedAt)}` : `更新 ${formatDate(client.updatedAt)}`}
                </small>
                <div className="vodu-actions">
                  <button type="button" className="vodu-button" disabled={writesLocked} onClick={() => editClient(client)}>
                    编辑
                  </button>
                  <button type="button" className="vodu-button" disabled={writesLocked} onClick={() => toggleClient(client)}>
                    {client.enabled ? '停用' : '启用'}
                  </button>
                  <button type="button" className="vodu-button" disabled={writesLocked} onClick={() => rotateClient(client)}>
                    轮换
                  </button>
                  <button type="button" className="vodu-button vodu-button-danger" disabled={writesLocked} onClick={() => deleteClient(client)}>
                    删除
                  </button>
                </div>
              </li>
            ))}
          </ul>
        )}
      </div>

      {/* Temporary sessions */}
      <div className="vodu-settings-subsection">
        {sessionToken.secret && tokenSession && (
          <div className="vodu-secret" role="status">
            <strong>临时令牌仅显示一次</strong>
            <code>{sessionToken.secret.text}</code>
            <small>{`${tokenSession.label} · 到期 ${formatTime(tokenSession.expiresAt)} · 最多 ${tokenSession.requestLimit} 次请求 · ${groupText(tokenSession.allProfileGroups, tokenSession.profileGroups)} · 最多显示 60 秒`}</small>
            <div className="vodu-actions">
              <CopyButton caption="复制令牌" label="复制令牌" report={reportError} text={() => sessionToken.secret?.text ?? null} />
              <button type="button" className="vodu-button" aria-label="关闭临时令牌显示" onClick={sessionToken.clear}>
                关闭
              </button>
            </div>
          </div>
        )}
        {secrets && snapshot?.sessions && (
          <div className="vodu-settings-form">
            <h4>创建一次性临时令牌</h4>
            <small>令牌只返回一次且最多显示 60 秒；达到时间或请求预算后自动撤销，轮换长期令牌也会撤销全部临时会话。</small>
            <GrantFields
              form={sessionForm}
              setForm={setSessionForm}
              scopes={scopes}
              groups={groups}
              disabled={writesLocked}
              placeholder="工具或用途名称"
              limitText={SESSION_GROUPS_LIMIT}
              reportError={reportError}
              idPrefix="session"
            />
            <label>
              有效期
              <select
                value={sessionForm.durationMinutes}
                disabled={writesLocked}
                onChange={(e) => setSessionForm({ ...sessionForm, durationMinutes: Number(e.target.value) })}
              >
                {lengthChoices.map((n) => (
                  <option key={n} value={n}>{`${n} 分钟`}</option>
                ))}
              </select>
            </label>
            <label>
              请求预算
              <select
                value={sessionForm.requestLimit}
                disabled={writesLocked}
                onChange={(e) => setSessionForm({ ...sessionForm, requestLimit: Number(e.target.value) })}
              >
                {BUDGETS.map((n) => (
                  <option key={n} value={n}>{`${n.toLocaleString('en-US')} 次请求`}</option>
                ))}
              </select>
            </label>
            {!sessionForm.all && (
              <p className="vodu-note">
                受限会话只可查看、创建和启停已选环境组；跨组或未知环境 ID 统一返回 403，代理、扩展与任务中心等全局接口也会返回 403。
              </p>
            )}
            <div className="vodu-actions">
              <button
                type="button"
                className="vodu-button vodu-button-primary"
                disabled={writesLocked || !policy?.enabled || !grantComplete(sessionForm)}
                onClick={createSession}
              >
                创建会话
              </button>
            </div>
          </div>
        )}
        <h3>
          活跃临时会话{' '}
          <small>
            {snapshot
              ? !secrets
                ? `${snapshot.access.activeSessions} 个（受限）`
                : state.failed
                  ? `${snapshot.access.activeSessions} 个（待复核）`
                  : `${snapshot.sessions?.total ?? 0} / ${snapshot.access.policy.maxActiveSessions}`
              : ''}
          </small>
        </h3>
        {secrets && snapshot?.sessions && (
          <div className="vodu-actions">
            <button type="button" className="vodu-button vodu-button-danger" disabled={revokeLocked} onClick={revokeAll}>
              全部撤销
            </button>
          </div>
        )}
        {!secrets ? (
          snapshot && <p className="vodu-settings-empty">需要管理员解锁后查看活跃临时会话</p>
        ) : !snapshot?.sessions ? (
          <p className="vodu-settings-empty">{state.failed ? '临时会话状态暂不可用' : '正在读取临时会话…'}</p>
        ) : snapshot.sessions.sessions.length === 0 ? (
          <p className="vodu-settings-empty">没有活跃临时会话</p>
        ) : (
          <ul className="vodu-settings-list" aria-label="活跃临时会话">
            {snapshot.sessions.sessions.map((session) => (
              <li key={session.id}>
                <strong>{session.label}</strong>
                <small>{`${scopeText(session.scopes)} · ${groupText(session.allProfileGroups, session.profileGroups)}`}</small>
                <small>{`${session.requestCount} / ${session.requestLimit} 请求预算`}</small>
                <small>{`${new Date(session.expiresAt).toLocaleTimeString('zh-CN', { hour: '2-digit', minute: '2-digit' })} 到期`}</small>
                <button type="button" className="vodu-button" disabled={revokeLocked} onClick={() => revokeSession(session)}>
                  撤销
                </button>
              </li>
            ))}
          </ul>
        )}
        {state.loading && <Spinner />}
      </div>
    </section>
  )
}
