// "本地角色与敏感操作授权": the access-control status with its 30 s poll, the policy editor
// with preview and commit, unlock and lock. The typed passphrase lives only in this
// component's state and is erased 60 s after the last keystroke, on each foreground read,
// after a failed read, after every commit and unlock attempt and after a successful lock.
import { useEffect, useRef, useState } from 'react'
import { callCommand, isDesktop } from '../api'
import { useConfirm } from '../frame/ConfirmDialog'
import { codePointLength, trimWhiteSpace } from '../api/rules'
import { minutesLabel, roleLabel, Spinner, SyncWarning, useGuarded, formatTime } from './shared'

export interface AccessStatus {
  enabled: boolean
  role: string
  defaultRole: string
  elevated: boolean
  sessionExpiresAt: string | null
  sessionTimeoutMinutes: number
  permissions: string[]
  credentialReady: boolean
}

export interface AccessPreview {
  enabled: boolean
  defaultRole: string
  sessionTimeoutMinutes: number
  requiresNewPassphrase: boolean
  activeProfileCount: number
  token: string
}

export const ACCESS_DESKTOP_ONLY = '桌面应用中才可修改本地访问控制'
export const PASSPHRASE_REQUIRED = '首次启用访问控制必须设置管理员口令'
export const PASSPHRASE_EMPTY = '请输入管理员口令'
export const PASSPHRASE_RULE = '管理员口令必须为 10—128 个字符，且不能包含首尾空白或控制字符'
export const PASSPHRASE_WHILE_DISABLING = '停用访问控制时不能提交新的管理员口令'
export const PASSPHRASE_SECONDS = 60

/**
 * Why the commit would refuse a typed new passphrase (null when it would take it): the native rule of the
 * administrator passphrase (10 to 128 characters, no leading or trailing white space, no control
 * characters) and no new passphrase while turning access control off. The preflight and the commit both
 * check here, so a passphrase the preflight let through is never refused after the confirmation.
 */
export function newPassphraseProblem(typed: string, enabling: boolean): string | null {
  if (typed === '') return null
  if (!enabling) return PASSPHRASE_WHILE_DISABLING
  const length = codePointLength(typed)
  if (length < 10 || length > 128 || CONTROL_CHARACTERS.test(typed) || trimWhiteSpace(typed) !== typed) {
    return PASSPHRASE_RULE
  }
  return null
}
const CONTROL_CHARACTERS = /[\u0000-\u001f\u007f-\u009f]/
const TIMEOUTS = [5, 15, 30, 60, 120, 240, 480] as const

export function hasPermission(status: AccessStatus | null, permission: string): boolean {
  return Array.isArray(status?.permissions) && status.permissions.includes(permission)
}

interface Editor {
  enabled: boolean
  defaultRole: string
  sessionTimeoutMinutes: number
}

function editorOf(status: AccessStatus): Editor {
  return {
    enabled: status.enabled,
    defaultRole: status.defaultRole === 'auditor' ? 'auditor' : 'operator',
    sessionTimeoutMinutes: status.sessionTimeoutMinutes,
  }
}

export function AccessControlSection({
  reportError,
  onAccessStatusChange,
  onAccessChanging = () => {},
}: {
  reportError: (message: string) => void
  onAccessStatusChange: (status: AccessStatus) => void
  /** Called right before a commit, unlock or lock is sent. */
  onAccessChanging?: () => void
}) {
  const confirm = useConfirm()
  const [editor, setEditor] = useState<Editor | null>(null)
  const [changed, setChanged] = useState(false)
  const [preview, setPreview] = useState<AccessPreview | null>(null)
  const [success, setSuccess] = useState<string | null>(null)
  const [passphrase, setPassphrase] = useState('')
  const erase = useRef<ReturnType<typeof setTimeout> | undefined>(undefined)
  const changedRef = useRef(false)
  changedRef.current = changed

  const clearPassphrase = () => {
    clearTimeout(erase.current)
    erase.current = undefined
    setPassphrase('')
  }
  useEffect(() => () => clearTimeout(erase.current), [])

  const [state, section] = useGuarded<AccessStatus>(() => ({
    read: async () => (await callCommand('get_access_control_status')) as AccessStatus,
    report: reportError,
    pollSeconds: 30,
    onApply: (status, foreground) => {
      onAccessStatusChange(status)
      // Every applied status discards the preview: a preview is committed before the next read or made again.
      setPreview(null)
      if (foreground || !changedRef.current || !hasPermission(status, 'governance')) {
        setEditor(editorOf(status))
        setChanged(false)
      }
      if (foreground) clearPassphrase()
    },
    onFail: () => clearPassphrase(),
  }))
  const status = state.data
  const governance = hasPermission(status, 'governance')
  const locked = status?.enabled === true && !status.elevated
  const blocked = state.failed || !state.hasSnapshot || state.mutating || state.loading

  const edit = (change: Partial<Editor>) => {
    setEditor((old) => (old ? { ...old, ...change } : old))
    setChanged(true)
    setPreview(null)
    setSuccess(null)
  }

  const type = (text: string) => {
    if (codePointLength(text) > 128) return
    setPassphrase(text)
    clearTimeout(erase.current)
    erase.current = setTimeout(() => setPassphrase(''), PASSPHRASE_SECONDS * 1000)
  }

  const runPreview = () => {
    if (!editor) return
    if (!isDesktop()) return reportError(ACCESS_DESKTOP_ONLY)
    const problem = newPassphraseProblem(passphrase, editor.enabled)
    if (problem) return reportError(problem)
    void section.mutate(async () => {
      const reply = (await callCommand('preview_access_policy', { input: { ...editor } })) as AccessPreview
      setPreview(reply)
      setSuccess(null)
      return reply
    })
  }

  const commit = () => {
    if (!editor || !preview) return
    if (!isDesktop()) return reportError(ACCESS_DESKTOP_ONLY)
    if (preview.requiresNewPassphrase && passphrase === '') return reportError(PASSPHRASE_REQUIRED)
    const problem = newPassphraseProblem(passphrase, editor.enabled)
    if (problem) return reportError(problem)
    const question = editor.enabled
      ? `启用后应用默认进入${editor.defaultRole === 'auditor' ? '审计员' : '操作员'}角色，高风险操作需要管理员解锁。确认提交？`
      : '停用后当前系统用户可直接执行全部操作，并移除管理员校验凭据。确认停用？'
    const typed = passphrase
    const token = preview.token
    // The flag is set before the question opens, so no poll discards the preview being confirmed.
    void section.hold(async () => {
      if (!(await confirm(question))) return
      try {
        onAccessChanging()
        const reply = (await callCommand('commit_access_policy', {
          input: { ...editor },
          adminPassphrase: typed === '' ? null : typed,
          expectedToken: token,
        })) as AccessStatus
        clearPassphrase()
        section.applyValue(reply)
        setSuccess('访问控制策略已提交')
      } catch (error) {
        clearPassphrase()
        setPreview(null)
        reportError(error instanceof Error ? error.message : String(error))
      }
    })
  }

  const unlock = () => {
    if (!isDesktop()) return reportError(ACCESS_DESKTOP_ONLY)
    if (passphrase === '') return reportError(PASSPHRASE_EMPTY)
    const typed = passphrase
    void section.hold(async () => {
      try {
        onAccessChanging()
        const reply = (await callCommand('unlock_administrator', { passphrase: typed })) as AccessStatus
        clearPassphrase()
        section.applyValue(reply)
        setSuccess('管理员会话已解锁')
      } catch (error) {
        clearPassphrase()
        reportError(error instanceof Error ? error.message : String(error))
      }
    })
  }

  const lock = () => {
    if (!isDesktop()) return reportError(ACCESS_DESKTOP_ONLY)
    void section.hold(async () => {
      try {
        onAccessChanging()
        await callCommand('lock_access_control')
        clearPassphrase()
        const reply = (await callCommand('get_access_control_status')) as AccessStatus
        section.applyValue(reply)
        setSuccess('管理员会话已立即锁定')
      } catch (error) {
        reportError(error instanceof Error ? error.message : String(error))
        section.markFailed()
      }
    })
  }

  const previewLine = preview
    ? `策略预检完成：${
        preview.enabled
          ? `默认 ${roleLabel(preview.defaultRole)}，管理员会话 ${preview.sessionTimeoutMinutes} 分钟`
          : '将停用角色门禁'
      }；当前运行环境 ${preview.activeProfileCount} 个，不会被强制停止。`
    : null
  const boxUsable = !blocked && (governance || locked)

  return (
    <section className="vodu-settings-section" aria-labelledby="vodu-access-title">
      <header className="vodu-settings-section-head">
        <div>
          <h2 id="vodu-access-title">本地角色与敏感操作授权</h2>
          <p>可选的管理员、操作员、审计员分层；管理员口令校验值保存在系统凭据库。</p>
        </div>
        {status && <span className="vodu-badge">{roleLabel(status.role)}</span>}
      </header>
      <SyncWarning
        state={state}
        onRetry={() => void section.refresh(true)}
        texts={{
          kept: ['访问控制状态同步暂不可用', '保留上一份完整状态并锁定策略、解锁和锁定操作；后台按 3、8、30 秒恢复。'],
          none: ['暂时无法读取访问控制状态', '未使用默认关闭或默认角色推断真实权限；全部授权操作已锁定。'],
        }}
      />
      {!status || !editor ? (
        <p className="vodu-settings-empty">
          {state.failed ? '访问控制状态暂不可用，策略和管理员操作已锁定。' : (
            <>
              <Spinner /> 正在读取访问控制状态…
            </>
          )}
        </p>
      ) : (
        <>
          {!governance && (
            <p className="vodu-note">{`当前为${roleLabel(status.role)}状态；访问策略保持只读，请先使用管理员口令解锁。`}</p>
          )}
          <div className="vodu-settings-form">
            <label className="vodu-check">
              <input
                type="checkbox"
                checked={editor.enabled}
                disabled={!governance || blocked}
                onChange={(e) => edit({ enabled: e.target.checked })}
              />
              <span>
                启用本地访问控制
                <small>默认关闭以兼容升级；启用后应用重启从低权限角色开始。</small>
              </span>
            </label>
            <label>
              启动默认角色
              <select
                value={editor.defaultRole}
                disabled={!governance || blocked || !editor.enabled}
                onChange={(e) => edit({ defaultRole: e.target.value })}
              >
                <option value="operator">操作员：环境管理、启停、代理检测、手动快照、窗口编排</option>
                <option value="auditor">审计员：仅查看与导出脱敏诊断</option>
              </select>
            </label>
            <label>
              管理员会话超时
              <select
                value={editor.sessionTimeoutMinutes}
                disabled={!governance || blocked || !editor.enabled}
                onChange={(e) => edit({ sessionTimeoutMinutes: Number(e.target.value) })}
              >
                {withStoredTimeouts(editor.sessionTimeoutMinutes).map((m) => (
                  <option key={m} value={m}>
                    {minutesLabel(m)}
                  </option>
                ))}
              </select>
            </label>
            <label>
              管理员口令
              <input
                type="password"
                autoComplete="off"
                value={passphrase}
                disabled={!boxUsable}
                placeholder={locked ? '输入口令以解锁' : '输入新口令（可选）'}
                onChange={(e) => type(e.target.value)}
              />
              <small>{status.credentialReady ? '输入最多保留 60 秒；校验值由系统凭据库保存' : '首次启用必须设置 10—128 个字符'}</small>
            </label>
          </div>
          {status.elevated && status.sessionExpiresAt && <p className="vodu-note">{`会话到期：${formatTime(status.sessionExpiresAt)}`}</p>}
          {previewLine && <p className="vodu-success" role="status">{previewLine}</p>}
          {success && <p className="vodu-success" role="status">{success}</p>}
          <div className="vodu-actions">
            <button type="button" className="vodu-button" disabled={!governance || blocked} onClick={runPreview}>
              预检策略
            </button>
            {preview && (
              <button type="button" className="vodu-button vodu-button-primary" disabled={!governance || blocked} onClick={commit}>
                提交策略
              </button>
            )}
            {locked && (
              <button type="button" className="vodu-button" disabled={blocked} onClick={unlock}>
                解锁管理员
              </button>
            )}
            {status.elevated && (
              <button type="button" className="vodu-button" disabled={!governance || blocked} onClick={lock}>
                立即锁定
              </button>
            )}
          </div>
        </>
      )}
      <dl className="vodu-role-matrix">
        <dt>操作员</dt>
        <dd>可管理环境、启停、检测代理、创建快照和排列窗口；不能读取秘密、修改治理策略、恢复/清理数据或迁移归档。</dd>
        <dt>审计员</dt>
        <dd>只读查看环境、代理摘要、任务、审计和脱敏诊断；所有写操作都拒绝。</dd>
        <dt>管理员</dt>
        <dd>会话有效期内可执行秘密、治理、修复、迁移和永久删除；失败解锁达到 5 次后进入 5 分钟滑动限速。</dd>
      </dl>
    </section>
  )
}

function withStoredTimeouts(stored: number): number[] {
  const list: number[] = [...TIMEOUTS]
  if (!list.includes(stored)) list.push(stored)
  return list.sort((a, b) => a - b)
}
