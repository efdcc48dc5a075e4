// Turns a stored check error into a title, a hint and the stage it failed at. Text that
// could carry an endpoint or a credential is never shown; the user gets a fixed hint.

export type ProxyCheckStage = 'connection' | 'handshake' | 'authentication' | 'exit-service' | 'unknown'

export interface ProxyCheckFailure {
  title: string
  detail: string
  stage: ProxyCheckStage
}

const STAGES: Record<string, ProxyCheckStage> = {
  连接: 'connection',
  握手: 'handshake',
  '认证/隧道': 'authentication',
  出口检测: 'exit-service',
}

const HIDDEN_DETAIL = '检测返回了不可公开的诊断信息，已自动隐藏；请重试或运行系统诊断。'

// Control characters, zero-width marks and bidirectional marks all read as blanks.
const INVISIBLE = /[\u0000-\u001f\u007f-\u009f\u200b-\u200f\u202a-\u202e\u2060-\u2069\ufeff]/g
const URL_PATTERN = /\b(?:https?|socks5?):\/\//i
const IPV4_WITH_PORT = /\b\d{1,3}(?:\.\d{1,3}){3}:\d+/
const SECRET_WORD = /\b(?:password|passwd|username|token|authorization|cookie)\s*[:=]/i
const AT_WORD = /\S*@\S*/

function cleaned(error: unknown): string | null {
  const raw = error instanceof Error ? error.message : typeof error === 'string' ? error : ''
  const text = raw
    .replace(/^\s*Error:/, '')
    .replace(INVISIBLE, ' ')
    .replace(/\s+/g, ' ')
    .trim()
  if (!text || [...text].length > 300) return null
  if (URL_PATTERN.test(text) || IPV4_WITH_PORT.test(text) || SECRET_WORD.test(text) || AT_WORD.test(text)) return null
  return text
}

/** `mode` is the proxy mode of the route checked; "none" is the direct route. */
export function describeProxyCheckFailure(error: unknown, mode: string): ProxyCheckFailure {
  const direct = mode === 'none'
  const text = cleaned(error)
  const fallbackTitle = direct ? '直连出口检测失败' : '代理检测失败'
  if (text === null) return { title: fallbackTitle, detail: HIDDEN_DETAIL, stage: 'unknown' }
  const staged = /^(.+?)（(连接|握手|认证\/隧道|出口检测)阶段）：(.+)$/.exec(text)
  if (staged) return { title: staged[1], detail: staged[3], stage: STAGES[staged[2]] }
  if (text.includes('凭据不可用') || text.includes('凭据已丢失')) {
    return { title: '代理凭据不可用', detail: '请重新导入或更新该代理的用户名和密码，再重新检测。', stage: 'authentication' }
  }
  if (text.includes('无法连接代理节点')) {
    return { title: '代理节点连接失败', detail: '请核对代理类型、地址、端口、供应商白名单和本机网络。', stage: 'connection' }
  }
  if (text.includes('超时') || text.includes('未响应')) {
    return direct
      ? { title: '直连出口检测超时', detail: '本机网络或出口检测服务暂未响应；请稍后重试。', stage: 'exit-service' }
      : { title: '代理链路响应超时', detail: '请核对节点可达性、代理类型、账号密码和供应商 IP 白名单。', stage: 'handshake' }
  }
  if (text.includes('检测服务') || text.includes('出口 IP')) {
    return { title: '出口检测服务异常', detail: '当前无法可信确认出口 IP；请稍后重试，本次不会判定为可用。', stage: 'exit-service' }
  }
  return { title: fallbackTitle, detail: text, stage: 'unknown' }
}
