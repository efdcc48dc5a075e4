import { describe, expect, it } from 'vitest'
import { callDemo } from '../api/demo'
import { checkReadiness, READINESS_INVALID, readinessDelaySeconds, readinessLockText } from './readiness'

const NOW = Date.parse('2026-03-01T08:00:00Z')
const ID = '1b4e28ba-2fa1-4d2b-883f-0016d3cca427'

const reply = (overrides: Record<string, unknown>) => ({
  formatVersion: 1,
  appVersion: '11.0.28',
  generatedAt: '2026-03-01T08:00:01Z',
  requestId: ID,
  status: 'ready',
  historyStatus: 'healthy',
  actionReady: true,
  writerStatus: 'available',
  redundancyStatus: 'verified',
  commitStatus: 'absent',
  maintenanceStatus: 'none',
  observationStable: true,
  fileIdentityVerified: true,
  remediation: 'none',
  readOnly: true,
  privateInputsOmitted: true,
  ...overrides,
})

const blocked = (status: string, historyStatus: string, remediation: string) => ({
  status,
  historyStatus,
  remediation,
  actionReady: false,
  redundancyStatus: 'not-verified',
  commitStatus: 'present',
})
const writerDown = (active: boolean) => ({
  status: active ? 'writer-active' : 'unverifiable',
  writerStatus: active ? 'active' : 'unverifiable',
  historyStatus: 'not-observed',
  actionReady: false,
  redundancyStatus: 'unverifiable',
  commitStatus: 'unverifiable',
  observationStable: false,
  fileIdentityVerified: false,
  remediation: active ? 'wait-and-refresh' : 'run-diagnostics',
})

// One valid and one broken relation per status.
const cases: [string, Record<string, unknown>, Record<string, unknown>][] = [
  ['ready', {}, { commitStatus: 'present' }],
  ['ready with expired receipts', { historyStatus: 'recovery-required', maintenanceStatus: 'expired-authorization-receipts' }, { historyStatus: 'recovery-required' }],
  ['writer-active (writer down)', writerDown(true), { ...writerDown(true), remediation: 'run-diagnostics' }],
  ['writer-active (history)', blocked('writer-active', 'writer-active', 'wait-and-refresh'), blocked('writer-active', 'healthy', 'wait-and-refresh')],
  ['replay-blocked', blocked('replay-blocked', 'replay-blocked', 'wait-and-refresh'), blocked('replay-blocked', 'replay-blocked', 'none')],
  ['recovery-required', blocked('recovery-required', 'migration-required', 'restart-and-diagnose'), blocked('recovery-required', 'migration-required', 'run-diagnostics')],
  ['divergent', blocked('divergent', 'divergent', 'run-diagnostics'), { ...blocked('divergent', 'divergent', 'run-diagnostics'), actionReady: true }],
  ['damaged', blocked('damaged', 'preserved-damage', 'run-diagnostics'), { ...blocked('damaged', 'damaged', 'run-diagnostics'), maintenanceStatus: 'expired-authorization-receipts' }],
  ['unverifiable (writer)', writerDown(false), { ...writerDown(false), fileIdentityVerified: true }],
  ['unverifiable (history)', { ...blocked('unverifiable', 'unverifiable', 'run-diagnostics'), observationStable: false, fileIdentityVerified: false, redundancyStatus: 'unverifiable', commitStatus: 'unverifiable' }, { ...blocked('unverifiable', 'unverifiable', 'run-diagnostics'), observationStable: false }],
]

describe('operation readiness check', () => {
  it.each(cases)('%s: the valid reply passes, the broken one fails', (_name, valid, broken) => {
    expect(checkReadiness(reply(valid), ID, NOW).status).toBe(reply(valid).status)
    expect(() => checkReadiness(reply(broken), ID, NOW)).toThrow(READINESS_INVALID)
  })

  it.each([
    ['another request id', reply({ requestId: '2b4e28ba-2fa1-4d2b-883f-0016d3cca427' })],
    ['a reply from 301 s ago', reply({ generatedAt: '2026-03-01T07:54:59Z' })],
    ['a writable observation', reply({ readOnly: false })],
    ['an extra key', { ...reply({}), extra: true }],
  ])('refuses %s', (_name, value) => {
    expect(() => checkReadiness(value, ID, NOW)).toThrow(READINESS_INVALID)
  })

  it('gives the lock texts and the cadence by status', () => {
    expect(readinessLockText(null)).toBe('环境操作历史状态尚未确认，启停、批量操作、任务重试和自动化保持锁定。')
    const active = checkReadiness(reply(writerDown(true)), ID, NOW)
    expect(readinessLockText(active)).toBe('环境操作历史正在安全提交，请稍后刷新；不会并发启动或停止环境。')
    expect([readinessDelaySeconds(active, 0), readinessDelaySeconds(null, 0)]).toEqual([3, 10])
    expect([1, 2, 3, 4].map((n) => readinessDelaySeconds(null, n))).toEqual([3, 8, 30, 30])
  })

  it('passes the demonstration store through the same check', async () => {
    const value = await callDemo('get_profile_operation_action_readiness', { requestId: ID })
    expect(checkReadiness(value, ID, Date.now()).actionReady).toBe(true)
  })
})
