import { describe, expect, it } from 'vitest'
import nativeList from './fixtures/list-proxies.json'
import onlineCheck from './fixtures/check-proxy-record-online.json'
import exitChange from './fixtures/check-proxy-record-exit-change.json'
import { parseTime } from '../api/rules'
import {
  checkProxySnapshot,
  parseInstant,
  expiryLabel,
  hasPendingExitChange,
  isExpired,
  proxyQuality,
  PROXY_SNAPSHOT_INVALID,
  type ProxyRecord,
} from './records'

type Row = Record<string, unknown>
const online = onlineCheck.reply.proxy as Row
const snapshotOf = (proxies: Row[], generatedAt = onlineCheck.reply.generatedAt) => ({
  formatVersion: 1,
  generatedAt,
  total: proxies.length,
  proxies,
})

describe('record times', () => {
  it.each([
    '2026-12-19T14:32:29.304290986+00:00',
    '2026-12-19T14:32:35.918320Z',
    '2024-02-29T23:59:59-08:30',
    '2000-01-01T00:00:00Z',
    '1970-01-01T00:00:00.000000001Z',
    '2023-02-29T00:00:00Z',
    '2026-13-01T00:00:00Z',
    '2026-01-01T24:00:00Z',
    '2026-01-01 00:00:00Z',
  ])('reads %s as the shared time reader does', (text) => {
    const pair = parseInstant(text)
    const nanos = parseTime(text)
    expect(pair === null ? null : BigInt(pair.s) * 1_000_000_000n + BigInt(pair.ns)).toBe(nanos)
  })
})

describe('proxy snapshot check', () => {
  it('accepts the native list and records the native check wrote', () => {
    expect(checkProxySnapshot(nativeList).total).toBe(2)
    expect(checkProxySnapshot(snapshotOf([online])).proxies[0].status).toBe('online')
    expect(checkProxySnapshot(snapshotOf([exitChange.reply.proxy as Row])).total).toBe(1)
  })

  const lastCheckedAt = online.lastCheckedAt as string
  const cases: [string, Row[]][] = [
    ['"online" without a transport', [{ ...online, lastCheckTransport: null }]],
    ['"failed" with an exit IP', [{ ...online, status: 'failed', latencyMs: null, errorMessage: '代理检测失败', recentChecks: [{ status: 'failed', latencyMs: null, checkedAt: lastCheckedAt }] }]],
    ['newest sample not matching lastCheckedAt', [{ ...online, recentChecks: [{ status: 'online', latencyMs: 5, checkedAt: online.createdAt }] }]],
    ['unsorted names', [{ ...online, id: 'b', name: '甲', port: 2 }, { ...online, id: 'a', name: '乙', port: 1 }]],
    ['ids equal ignoring case', [{ ...online, id: 'A1', port: 2 }, { ...online, id: 'a1', name: online.name + '2' }]],
    ['one endpoint twice, host case aside', [{ ...online, id: 'x', host: 'Proxy.example' }, { ...online, id: 'y', name: 'z', host: 'proxy.example' }]],
    ['an extra field', [{ ...online, password: 'x' }]],
    ['a transport that needs authentication', [{ ...online, lastCheckTransport: 'browser-loopback-gateway-v1' }]],
    ['an expiry date that does not exist', [{ ...online, expiresOn: '2027-02-29' }]],
    ['an updatedAt far after the snapshot', [{ ...online, updatedAt: '2099-01-01T00:00:00Z' }]],
  ]
  it.each(cases)('refuses %s', (_name, proxies) => {
    expect(() => checkProxySnapshot(snapshotOf(proxies))).toThrow(PROXY_SNAPSHOT_INVALID)
  })

  it('refuses a total that does not count the list', () => {
    expect(() => checkProxySnapshot({ ...snapshotOf([online]), total: 2 })).toThrow(PROXY_SNAPSHOT_INVALID)
  })
})

const record = (over: Partial<ProxyRecord>) => ({ ...(online as unknown as ProxyRecord), ...over })
const sample = (status: 'online' | 'failed') => ({
  status,
  latencyMs: status === 'online' ? 100 : null,
  checkedAt: '2026-01-01T00:00:00Z',
})

describe('quality and expiry', () => {
  const tiers: [string, ('online' | 'failed')[], string, number | null][] = [
    ['no samples', [], 'sample', null],
    ['two samples', ['online', 'online'], 'sample', 100],
    ['ten online', Array(10).fill('online'), 'stable', 100],
    ['two failures at the end', ['online', 'online', 'online', 'failed', 'failed'], 'unstable', 60],
    ['one failure at the end', Array(9).fill('online').concat(['failed']), 'observe', 90],
    ['rate under 70', ['online', 'failed', 'online', 'failed', 'online'], 'unstable', 60],
  ]
  it.each(tiers)('%s', (_name, statuses, tier, rate) => {
    const quality = proxyQuality(record({ recentChecks: statuses.map(sample) }))
    expect([quality.tier, quality.successRate]).toEqual([tier, rate])
  })

  it('reads a stale record with perfect samples as "observe"', () => {
    expect(proxyQuality(record({ status: 'stale', recentChecks: Array(5).fill(sample('online')) })).tier).toBe('observe')
  })

  it('reads "今天到期" on the day and expired from the next local day', () => {
    const day = record({ expiresOn: '2027-03-10' })
    expect(expiryLabel(day, new Date(2027, 2, 10, 23, 59))).toBe('今天到期')
    expect(isExpired(day, new Date(2027, 2, 10, 23, 59))).toBe(false)
    expect(expiryLabel(day, new Date(2027, 2, 11, 0, 1))).toBe('已到期')
    expect(isExpired(day, new Date(2027, 2, 11, 0, 1))).toBe(true)
    expect(expiryLabel(day, new Date(2027, 2, 3, 12))).toBe('7 天后到期')
    expect(expiryLabel(day, new Date(2027, 2, 2, 12))).toBeNull()
  })

  it('sees a pending exit change only with both addresses set and different', () => {
    expect(hasPendingExitChange(exitChange.reply.proxy as unknown as ProxyRecord)).toBe(true)
    expect(hasPendingExitChange(record({}))).toBe(false)
    expect(hasPendingExitChange(record({ confirmedExitIp: null }))).toBe(false)
  })
})
