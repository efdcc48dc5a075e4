// A stored or returned proxy-check error turned into a title and a hint that can be shown. Text
// that could carry an address, a user name or a secret is never shown.
export type CheckStage = 'connection' | 'handshake' | 'authentication' | 'exit-service' | 'unknown'

export interface CheckFailure {
  title: string
  detail: string
  stage: CheckStage
}

const STAGES: Record<string, CheckStage> = {
  连接: 'connection',
  握手: 'handshake',
  '认证/隧道': 'authentication',
  出口检测: 'exit-service',
}
const HIDDEN = '检测返回了不可公开的诊断信息，已自动隐藏；请重试或运行系统诊断。'

function clean(error: unknown): string | null {
  let text = error instanceof Error ? error.message : typeof error === 'string' ? error : ''
  text = text.replace(/^\s*Error:/, '')
  text = text.replace(/[\u0000-\u001f\u007f-\u009f\u200b-\u200f\u202a-\u202e\u2060-\u2069\ufeff]/g, ' ')
  text = text.replace(/\s+/g, ' ').trim()
  if (text === '' || [...text].length > 300) return null
  if (/\b(?:https?|socks5?):\/\//i.test(text)) return null
  if (/\b\d{1,3}(?:\.\d{1,3}){3}:\d+/.test(text)) return null
  if (/\b(?:password|passwd|username|token|authorization|cookie)\s*[:=]/i.test(text)) return null
  if (/\S*@\S*/.test(text)) return null
  return text
}

export function describeProxyCheckFailure(error: unknown, mode: string): CheckFailure {
  const text = clean(error)
  const direct = mode === 'none'
  if (text !== null) {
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
  }
  return { title: direct ? '直连出口检测失败' : '代理检测失败', detail: text ?? HIDDEN, stage: 'unknown' }
}
