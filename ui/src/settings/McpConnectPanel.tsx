// The page "AI 接入": checks the local connection (local API, API access policy, profile groups)
// and approves the one-time pairing code an AI tool on this computer received from the local
// API. The approval is kept only while the page is shown.
import { useCallback, useEffect, useRef, useState } from 'react'
import { callCommand, isDesktop } from '../api'
import type { PageProps } from '../frame/pages'
import {
  checkApproval,
  ENDPOINT_INVALID,
  isLoopbackEndpoint,
  isPairingCode,
  normalisePairingCode,
  profileGroups,
  type ApiSession,
} from './checks'
import { Spinner } from './shared'
import './settings.css'

export const MCP_DESKTOP_ONLY = '桌面应用中才可批准 AI 配对'
const ALL_GROUPS = '\u0000all'

interface Connection {
  endpoint: string
  policyEnabled: boolean
  groups: string[]
}

/** The connection as the three sources give it, or the page's message for what stops it. */
export function readConnection(api: unknown, access: unknown, profiles: unknown): { connection: Connection | null; problem: string | null } {
  const status = api as { enabled?: unknown; endpoint?: unknown }
  const policy = (access as { policy?: { enabled?: unknown } })?.policy
  if (status?.enabled !== true) return { connection: null, problem: '本机连接服务暂未就绪，请刷新。' }
  if (!isLoopbackEndpoint(status.endpoint)) return { connection: null, problem: ENDPOINT_INVALID }
  return {
    connection: { endpoint: status.endpoint, policyEnabled: policy?.enabled === true, groups: profileGroups(profiles) },
    problem: null,
  }
}

function beijingTime(value: string): string {
  return new Date(value).toLocaleTimeString('zh-CN', {
    timeZone: 'Asia/Shanghai',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hour12: false,
  })
}

export default function McpConnectPanel({ onNavigate }: PageProps) {
  const openSettings = () => onNavigate('settings')
  const [loading, setLoading] = useState(true)
  const [connection, setConnection] = useState<Connection | null>(null)
  const [problem, setProblem] = useState<string | null>(null)
  const [code, setCode] = useState('')
  const [group, setGroup] = useState('')
  const [allowRun, setAllowRun] = useState(false)
  const [allowCreate, setAllowCreate] = useState(false)
  const [approval, setApproval] = useState<ApiSession | null>(null)
  const [feedback, setFeedback] = useState<{ error: boolean; text: string } | null>(null)
  const [busy, setBusy] = useState(false)
  const alive = useRef(true)
  const load = useRef(0)

  const refresh = useCallback(async () => {
    const number = ++load.current
    setLoading(true)
    try {
      const [api, access, profiles] = await Promise.all([
        callCommand('get_local_api_status'),
        callCommand('get_api_access_status'),
        callCommand('list_profiles'),
      ])
      if (!alive.current || number !== load.current) return
      const read = readConnection(api, access, profiles)
      setConnection(read.connection)
      setProblem(read.problem)
      if (read.connection && group && group !== ALL_GROUPS && !read.connection.groups.includes(group)) setGroup('')
    } catch (error) {
      if (!alive.current || number !== load.current) return
      setConnection(null)
      setProblem(error instanceof Error ? error.message : String(error))
    } finally {
      if (alive.current && number === load.current) setLoading(false)
    }
  }, [group])

  useEffect(() => {
    alive.current = true
    void refresh()
    return () => {
      alive.current = false
    }
    // Only on opening; "刷新状态" repeats it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [])

  const canApprove = !!connection && connection.policyEnabled && group !== '' && isPairingCode(code) && !busy && !loading

  const approve = async () => {
    if (!canApprove) return
    if (!isDesktop()) {
      setFeedback({ error: true, text: MCP_DESKTOP_ONLY })
      return
    }
    setBusy(true)
    setFeedback(null)
    try {
      const reply = await callCommand('approve_mcp_pairing', {
        input: { code, profileGroup: group === ALL_GROUPS ? null : group, allowRun, allowCreate },
      })
      const session = checkApproval(reply, Date.now())
      if (!alive.current) return
      setCode('')
      setApproval(session)
      setFeedback({ error: false, text: '已授权。让 AI 再检查一次Dovevid连接即可开始使用。' })
    } catch (error) {
      if (alive.current) setFeedback({ error: true, text: error instanceof Error ? error.message : String(error) })
    } finally {
      if (alive.current) setBusy(false)
    }
  }

  const revoke = async () => {
    if (!approval) return
    setBusy(true)
    try {
      const revoked = await callCommand('revoke_api_session', { sessionId: approval.id })
      if (typeof revoked !== 'boolean') throw new Error('AI 授权回执无效，请刷新状态')
      if (!alive.current) return
      setApproval(null)
      setFeedback({ error: false, text: revoked ? '授权已撤销' : '该授权已失效' })
    } catch (error) {
      if (alive.current) setFeedback({ error: true, text: error instanceof Error ? error.message : String(error) })
    } finally {
      if (alive.current) setBusy(false)
    }
  }

  return (
    <div className="vodu-page vodu-settings">
      <header className="vodu-page-header">
        <div>
          <p className="vodu-eyebrow">LOCAL AI</p>
          <h1>AI 接入</h1>
          <p>让 AI 在同一台电脑上读取或操作Dovevid环境。</p>
        </div>
        <span className="vodu-badge">仅本机连接</span>
        <button type="button" className="vodu-button" disabled={loading} onClick={() => void refresh()}>
          {loading && <Spinner />}
          刷新状态
        </button>
      </header>
      {loading && (
        <p className="vodu-settings-empty" role="status">
          <Spinner /> 正在检查本机连接…
        </p>
      )}
      {!loading && problem && <p className="vodu-error-text" role="alert">{problem}</p>}
      {!loading && connection && !connection.policyEnabled && (
        <div className="vodu-notice">
          <span>请在「应用设置」的 API 访问策略中开启本地 API。</span>
          <button type="button" className="vodu-button" onClick={openSettings}>
            前往设置
          </button>
        </div>
      )}

      <section className="vodu-settings-section" aria-labelledby="vodu-mcp-step1">
        <h2 id="vodu-mcp-step1">配置 AI 工具</h2>
        <p>保持Dovevid运行。连接Dovevid无需填写 API 密钥。</p>
        <p className="vodu-note">
          {`MCP 组件随自动化工具包提供（automation-kit/mcp-server.mjs，需要 Node.js >=20）；在它随应用安装之前，AI 工具可向 ${
            connection?.endpoint ?? '本机 API 地址'
          }/mcp/pair 申请 8 位配对码。`}
        </p>
      </section>

      <section className="vodu-settings-section" aria-labelledby="vodu-mcp-step2">
        <h2 id="vodu-mcp-step2">确认本次授权</h2>
        <p>AI 检查连接后会给出 8 位配对码。</p>
        <div className="vodu-settings-form">
          <label>
            配对码
            <input
              value={code}
              placeholder="输入 AI 给出的配对码"
              autoComplete="off"
              onChange={(e) => setCode(normalisePairingCode(e.target.value))}
            />
          </label>
          <label>
            授权环境组
            <select value={group} onChange={(e) => setGroup(e.target.value)}>
              <option value="">请选择</option>
              {(connection?.groups ?? []).map((g) => (
                <option key={g} value={g}>
                  {g}
                </option>
              ))}
              <option value={ALL_GROUPS}>全部环境组</option>
            </select>
          </label>
          <fieldset>
            <legend>操作权限</legend>
            <label className="vodu-check">
              <input type="checkbox" checked={allowRun} onChange={(e) => setAllowRun(e.target.checked)} />
              <span>允许启动和停止环境</span>
            </label>
            <label className="vodu-check">
              <input type="checkbox" checked={allowCreate} onChange={(e) => setAllowCreate(e.target.checked)} />
              <span>允许创建环境</span>
            </label>
          </fieldset>
          <small>默认只读，授权最多有效 15 分钟，可随时撤销。</small>
        </div>
        <div className="vodu-actions">
          <button type="button" className="vodu-button vodu-button-primary" disabled={!canApprove} onClick={() => void approve()}>
            确认授权
          </button>
          <button type="button" className="vodu-button" onClick={openSettings}>
            访问策略与会话
          </button>
        </div>
        {feedback && (
          <p className={feedback.error ? 'vodu-error-text' : 'vodu-success'} role={feedback.error ? 'alert' : 'status'}>
            {feedback.text}
          </p>
        )}
        {approval && (
          <div className="vodu-notice">
            <span>{`授权至 ${beijingTime(approval.expiresAt)}（北京时间）`}</span>
            <button type="button" className="vodu-button" disabled={busy} onClick={() => void revoke()}>
              撤销本次授权
            </button>
          </div>
        )}
      </section>
    </div>
  )
}
