// The network privacy check of one profile: a live exit lookup through its saved route,
// answered with what was verified and what is only configured. The result is checked
// field by field before the dialog shows it.
import { isDesktop } from '../api/bridge'
import { callCommand } from '../api/call'
import { APP_VERSION } from '../api/version'
import { hasExactKeys, isCount, isIpLiteral, isNearClock, isProfileId } from '../api/rules'

export const PRIVACY_NEEDS_DESKTOP = '仅桌面应用可执行真实网络隐私自检'
export const PRIVACY_RESULT_INVALID = '网络隐私自检结果完整性校验失败，请重新执行检测'
export const PROFILE_ID_INVALID = '环境 ID 无效，请重新同步列表'

export type CheckLevel = 'verified' | 'configured' | 'not_applicable' | 'blocked'

export interface PrivacyCheck {
  key: string
  label: string
  level: CheckLevel
  detail: string
}

export interface NetworkPrivacyResult {
  formatVersion: 1
  appVersion: string
  generatedAt: string
  ready: boolean
  proxyProtected: boolean
  proxySource: 'direct' | 'manual' | 'pool'
  route: 'none' | 'http' | 'https' | 'socks5'
  browserEngine: 'edge' | 'chromium'
  browserVersion: string | null
  networkRequestPerformed: true
  exitIp: string | null
  country: string | null
  region: string | null
  city: string | null
  latencyMs: number | null
  dnsLeakVerified: false
  checks: PrivacyCheck[]
  checkCount: 6
  caveats: string[]
  caveatCount: 2
}

const FIELDS = [
  'formatVersion',
  'appVersion',
  'generatedAt',
  'ready',
  'proxyProtected',
  'proxySource',
  'route',
  'browserEngine',
  'browserVersion',
  'networkRequestPerformed',
  'exitIp',
  'country',
  'region',
  'city',
  'latencyMs',
  'dnsLeakVerified',
  'checks',
  'checkCount',
  'caveats',
  'caveatCount',
]

export const CAVEATS = [
  '出口 IP 成功不等于 DNS、WebRTC 或全部协议绝对无泄漏',
  '本报告验证当前保存配置；正式启动仍会重新读取并复核环境与代理',
]

export const EXIT_BLOCKED_TEXTS = ['实时出口检测超时', '代理认证失败或凭据不可用', '代理服务器地址解析失败', '实时出口检测失败']

type Expected = [string, string, CheckLevel, string]

/** The six checks in their order, for a protected or a direct route and a ready lookup or not. */
function expectedChecks(protectedRoute: boolean, ready: boolean): (Expected | 'exit-blocked')[] {
  const pick = (key: string, label: string, onProxy: [CheckLevel, string], direct: [CheckLevel, string]): Expected => [
    key,
    label,
    ...(protectedRoute ? onProxy : direct),
  ]
  return [
    ['browser', '浏览器内核', 'verified', '启动目标已通过路径、版本与完整性门禁'],
    pick('route', '代理路由', ['configured', '保存的代理模式通过浏览器启动兼容性检查'], ['not_applicable', '当前环境为直连，未使用代理保护']),
    ready ? ['exit_ip', '实时出口 IP', 'verified', '已通过当前保存的网络路由完成实时 HTTPS 出口检测'] : 'exit-blocked',
    pick('dns', 'DNS 路由', ['configured', '目标主机名交给代理路由处理；未执行权威 DNS 泄漏探针'], ['not_applicable', '直连环境使用系统 DNS']),
    pick('webrtc', 'WebRTC', ['configured', '实际启动函数会限制非代理 UDP；未执行网页侧外部探针'], ['not_applicable', '直连环境不注入代理 WebRTC 限制']),
    pick('quic', 'QUIC', ['configured', '实际启动函数会禁用 QUIC，避免绕开 HTTP/SOCKS 代理'], ['not_applicable', '直连环境不需要代理 QUIC 限制']),
  ]
}

const MARKS = /[\u0000-\u001f\u007f-\u009f\u200b-\u200f\u202a-\u202e\u2060-\u2069\ufeff]/

function isPlace(value: unknown): boolean {
  if (value === null) return true
  if (typeof value !== 'string' || value.trim() !== value || MARKS.test(value)) return false
  const length = [...value].length
  return length >= 1 && length <= 128
}

function isBrowserVersion(value: unknown): boolean {
  return value === null || (typeof value === 'string' && value.length <= 64 && /^\d+(\.\d+){1,4}$/.test(value))
}

export function validNetworkPrivacyPreflight(value: unknown, nowMs: number = Date.now()): value is NetworkPrivacyResult {
  if (!hasExactKeys(value, FIELDS) || value.formatVersion !== 1 || value.appVersion !== APP_VERSION) return false
  const r = value as unknown as NetworkPrivacyResult
  if (!isNearClock(r.generatedAt, nowMs, 600, 300)) return false
  if (typeof r.ready !== 'boolean' || typeof r.proxyProtected !== 'boolean') return false
  if (!['none', 'http', 'https', 'socks5'].includes(r.route) || !['edge', 'chromium'].includes(r.browserEngine)) return false
  if (r.proxyProtected !== (r.route !== 'none')) return false
  if (r.route === 'none' ? r.proxySource !== 'direct' : r.proxySource !== 'manual' && r.proxySource !== 'pool') return false
  if (!isBrowserVersion(r.browserVersion) || r.networkRequestPerformed !== true || r.dnsLeakVerified !== false) return false
  if (![r.country, r.region, r.city].every(isPlace)) return false
  if (r.ready) {
    if (typeof r.exitIp !== 'string' || r.exitIp.length > 64 || !isIpLiteral(r.exitIp)) return false
    if (!isCount(r.latencyMs, 120_000)) return false
  } else if (r.exitIp !== null || r.country !== null || r.region !== null || r.city !== null || r.latencyMs !== null) {
    return false
  }
  if (r.checkCount !== 6 || !Array.isArray(r.checks) || r.checks.length !== 6) return false
  const expected = expectedChecks(r.proxyProtected, r.ready)
  for (let index = 0; index < 6; index++) {
    const check = r.checks[index]
    if (!hasExactKeys(check, ['key', 'label', 'level', 'detail'])) return false
    const want = expected[index]
    if (want === 'exit-blocked') {
      if (check.key !== 'exit_ip' || check.label !== '实时出口 IP' || check.level !== 'blocked') return false
      if (!EXIT_BLOCKED_TEXTS.includes(check.detail as string)) return false
    } else if (check.key !== want[0] || check.label !== want[1] || check.level !== want[2] || check.detail !== want[3]) {
      return false
    }
  }
  return (
    r.caveatCount === 2 &&
    Array.isArray(r.caveats) &&
    r.caveats.length === 2 &&
    r.caveats[0] === CAVEATS[0] &&
    r.caveats[1] === CAVEATS[1]
  )
}

export async function checkProfileNetworkPrivacy(profileId: string): Promise<NetworkPrivacyResult> {
  if (!isProfileId(profileId)) throw new Error(PROFILE_ID_INVALID)
  if (!isDesktop()) throw new Error(PRIVACY_NEEDS_DESKTOP)
  const value = await callCommand('check_profile_network_privacy', { profileId })
  if (!validNetworkPrivacyPreflight(value)) throw new Error(PRIVACY_RESULT_INVALID)
  return value
}
