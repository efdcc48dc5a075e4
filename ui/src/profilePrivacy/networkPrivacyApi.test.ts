import { describe, expect, it } from 'vitest'
import directReady from './fixtures/privacy-direct-ready.json'
import manualReady from './fixtures/privacy-manual-ready.json'
import manualBlocked from './fixtures/privacy-manual-blocked.json'
import { checkProfileNetworkPrivacy, EXIT_BLOCKED_TEXTS, PRIVACY_NEEDS_DESKTOP, validNetworkPrivacyPreflight } from './networkPrivacyApi'

type Row = Record<string, unknown>
const at = (value: { generatedAt: string }) => Date.parse(value.generatedAt)
const valid = (value: Row) => validNetworkPrivacyPreflight(value, at(value as { generatedAt: string }))
const withExitDetail = (detail: string): Row => ({
  ...manualBlocked,
  checks: manualBlocked.checks.map((check) => (check.key === 'exit_ip' ? { ...check, detail } : check)),
})

describe('network privacy result', () => {
  it.each([
    ['a direct route that reached the lookup', directReady],
    ['a proxy route that reached it', manualReady],
    ['a proxy route that did not', manualBlocked],
  ])('accepts the native result of %s', (_name, result) => {
    expect(valid(result)).toBe(true)
  })

  it.each(EXIT_BLOCKED_TEXTS)('accepts the blocked text "%s"', (text) => {
    expect(valid(withExitDetail(text))).toBe(true)
  })

  it.each([
    ['a direct route claiming protection', { ...directReady, proxyProtected: true }],
    ['a result not ready with a country', { ...manualBlocked, country: 'Example' }],
    ['a blocked lookup with another text', withExitDetail('连接被重置')],
    ['a direct route with the proxy check texts', { ...directReady, checks: manualReady.checks }],
    ['a ready result without latency', { ...manualReady, latencyMs: null }],
    ['a DNS leak claimed verified', { ...manualReady, dnsLeakVerified: true }],
  ])('refuses %s', (_name, result) => {
    expect(valid(result)).toBe(false)
  })

  it('refuses to run outside the desktop', async () => {
    await expect(checkProfileNetworkPrivacy('p1')).rejects.toThrow(PRIVACY_NEEDS_DESKTOP)
    await expect(checkProfileNetworkPrivacy('bad id')).rejects.toThrow('环境 ID 无效，请重新同步列表')
  })
})
