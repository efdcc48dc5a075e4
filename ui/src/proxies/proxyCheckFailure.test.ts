import { describe, expect, it } from 'vitest'
import failedCheck from './fixtures/check-proxy-record-failed.json'
import { describeProxyCheckFailure } from './proxyCheckFailure'

const HIDDEN = '检测返回了不可公开的诊断信息，已自动隐藏；请重试或运行系统诊断。'

describe('describeProxyCheckFailure', () => {
  const cases: [string, unknown, string, [string, string, string]][] = [
    ['the native stage text', failedCheck.proxy.errorMessage, 'http', ['代理节点不可达', '请核对地址、端口、网络和供应商 IP 白名单', 'connection']],
    ['an Error with the stage pattern', new Error('Error: 握手失败（认证/隧道阶段）：账号被拒'), 'socks5', ['握手失败', '账号被拒', 'authentication']],
    ['a URL', '无法访问 https://exit.example/ 出口', 'http', ['代理检测失败', HIDDEN, 'unknown']],
    ['an address with its port', '连接 1.2.3.4:8080 失败', 'http', ['代理检测失败', HIDDEN, 'unknown']],
    ['a password', '认证失败 password=hunter2', 'http', ['代理检测失败', HIDDEN, 'unknown']],
    ['an at-sign word', '用户 admin@example 被拒', 'http', ['代理检测失败', HIDDEN, 'unknown']],
    ['empty', '', 'none', ['直连出口检测失败', HIDDEN, 'unknown']],
    ['a lost credential', '代理凭据已丢失', 'http', ['代理凭据不可用', '请重新导入或更新该代理的用户名和密码，再重新检测。', 'authentication']],
    ['a timeout on the direct route', '请求超时', 'none', ['直连出口检测超时', '本机网络或出口检测服务暂未响应；请稍后重试。', 'exit-service']],
    ['a timeout through a proxy', '节点未响应', 'http', ['代理链路响应超时', '请核对节点可达性、代理类型、账号密码和供应商 IP 白名单。', 'handshake']],
    ['other text, marks blanked', '节点\u200b返回\u0007异常', 'http', ['代理检测失败', '节点 返回 异常', 'unknown']],
  ]
  it.each(cases)('%s', (_name, error, mode, [title, detail, stage]) => {
    expect(describeProxyCheckFailure(error, mode)).toEqual({ title, detail, stage })
  })
})
