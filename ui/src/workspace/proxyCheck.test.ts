import { describe, expect, it } from 'vitest'
import { validProfileProxyCheckResult } from './profileProxyCheckApi'
import { describeProxyCheckFailure } from './proxyCheckFailure'

const NOW = Date.parse('2026-03-01T08:00:00Z')
const REQUEST = '1b4e28ba-2fa1-4d2b-883f-0016d3cca427'
const draft = { proxyId: null, proxyMode: 'socks5', requireProxy: true }
const receipt = (extra: Record<string, unknown> = {}) => ({
  formatVersion: 2, appVersion: '11.0.28', generatedAt: '2026-03-01T07:59:58Z', requestId: REQUEST,
  requestedProfileId: null, requestedProxyId: null, proxySource: 'manual', route: 'socks5', requireProxy: true,
  ip: '203.0.113.7', country: 'Canada', region: 'Québec', city: 'Montréal', timezone: 'America/Toronto',
  latencyMs: 120, ...extra,
})

describe('profile proxy check receipt', () => {
  it('accepts a manual check that matches the draft sent', () => {
    expect(validProfileProxyCheckResult(receipt(), draft, null, REQUEST, NOW)).toBe(true)
  })
  it.each([
    ['another route', { route: 'http' }],
    ['a pool source for a manual draft', { proxySource: 'pool' }],
    ['another request id', { requestId: '2b4e28ba-2fa1-4d2b-883f-0016d3cca427' }],
    ['an unsupported time zone', { timezone: 'Mars/Olympus' }],
    ['an address that is not an IP', { ip: 'exit.example' }],
    ['a bidirectional mark in the city', { city: 'Montr\u202eéal' }],
    ['a latency over two minutes', { latencyMs: 120001 }],
  ])('refuses %s', (_name, extra) => {
    expect(validProfileProxyCheckResult(receipt(extra), draft, null, REQUEST, NOW)).toBe(false)
  })
  it('refuses a direct route that claims direct connections are forbidden', () => {
    const direct = { proxyId: null, proxyMode: 'none', requireProxy: true }
    expect(validProfileProxyCheckResult(receipt({ route: 'none', proxySource: 'direct' }), direct, null, REQUEST, NOW)).toBe(false)
  })
})

describe('check failure description', () => {
  it.each([
    ['代理握手失败（握手阶段）：节点拒绝了协议', 'socks5', '代理握手失败', 'handshake'],
    ['Error: 代理凭据已丢失', 'socks5', '代理凭据不可用', 'authentication'],
    ['检测超时', 'none', '直连出口检测超时', 'exit-service'],
    ['检测超时', 'http', '代理链路响应超时', 'handshake'],
    ['连接 socks5://u:p@10.0.0.1:1080 失败', 'socks5', '代理检测失败', 'unknown'],
    ['password=hunter2', 'http', '代理检测失败', 'unknown'],
  ])('describes %s', (error, mode, title, stage) => {
    const described = describeProxyCheckFailure(new Error(error), mode)
    expect([described.title, described.stage]).toEqual([title, stage])
    expect(described.detail).not.toContain('hunter2')
    expect(described.detail).not.toContain('10.0.0.1')
  })
})
