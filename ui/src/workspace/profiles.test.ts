import { describe, expect, it } from 'vitest'
import { callDemo } from '../api/demo'
import { checkProfileSnapshot, PROFILE_SNAPSHOT_INVALID, profileStatusLabel, type ProfileRow } from './profiles'

type Row = Record<string, unknown>

const row = (overrides: Row = {}): Row => ({
  id: 'p1',
  name: '店铺一号',
  group: '默认分组',
  tags: ['电商'],
  color: '#216e5c',
  favorite: false,
  launchPaused: false,
  browserEngine: 'chromium',
  proxyId: null,
  proxyMode: 'none',
  requireProxy: false,
  proxyHost: '',
  proxyPort: null,
  proxyUsername: '',
  hasProxyPassword: false,
  locale: 'zh-CN',
  startUrl: 'https://example.com/',
  notes: '',
  importSourceSha256: null,
  createdAt: '2026-03-01T08:00:00Z',
  updatedAt: '2026-03-01T08:00:05Z',
  lastOpenedAt: null,
  running: false,
  launchReady: true,
  launchBlocker: null,
  runtimeRecoveryState: 'stopped',
  proxyRuntimeState: 'inactive',
  ...overrides,
})

const snapshot = (profiles: Row[], extra: Row = {}) => ({
  formatVersion: 3,
  generatedAt: '2026-03-01T08:01:00Z',
  total: profiles.length,
  profiles,
  ...extra,
})

describe('profile snapshot check', () => {
  it('accepts mixed-precision times ordered as instants, not as text', () => {
    // As text "…05.5Z" sorts before "…05Z"; as instants it is newer and comes first.
    const rows = [row({ id: 'b', updatedAt: '2026-03-01T08:00:05.5Z' }), row({ id: 'a', updatedAt: '2026-03-01T08:00:05Z' })]
    expect(checkProfileSnapshot(snapshot(rows)).profiles.map((r) => r.id)).toEqual(['b', 'a'])
    // Favourites first, then newest, then id by bytes.
    const ordered = [
      row({ id: 'z', favorite: true, updatedAt: '2026-01-01T00:00:00Z' }),
      row({ id: 'B', updatedAt: '2026-03-01T09:00:00+01:00' }),
      row({ id: 'a', updatedAt: '2026-03-01T08:00:00Z' }),
      row({ id: 'fp', fingerprintTimezone: 'Europe/Berlin', chromiumKernelVersion: '128.0.6613.84+0123456789abcdef', updatedAt: '2026-02-01T00:00:00Z' }),
    ]
    expect(checkProfileSnapshot(snapshot(ordered)).total).toBe(4)
  })

  const refused: [string, unknown][] = [
    ['a running row in "stopped"', snapshot([row({ running: true, proxyRuntimeState: 'not-managed' })])],
    ['an extra key on a row', snapshot([row({ extra: 1 })])],
    ['an extra key on the snapshot', snapshot([row()], { extra: 1 })],
    ['rows out of order', snapshot([row({ id: 'a', updatedAt: '2026-03-01T08:00:05Z' }), row({ id: 'b', updatedAt: '2026-03-01T08:00:05.5Z' })])],
    ['ids equal but for case', snapshot([row({ id: 'A' }), row({ id: 'a' })])],
    ['a total that does not count the list', { ...snapshot([row()]), total: 2 }],
    ['another format', snapshot([row()], { formatVersion: 2 })],
    ['a blank name', snapshot([row({ name: '  ' })])],
    ['a name of 61 characters', snapshot([row({ name: '名'.repeat(61) })])],
    ['eleven tags', snapshot([row({ tags: Array.from({ length: 11 }, (_, i) => `t${i}`) })])],
    ['a control character in a group', snapshot([row({ group: 'a\u0007' })])],
    ['an unsupported time zone', snapshot([row({ fingerprintTimezone: 'Mars/Base' })])],
    ['a manual proxy without host', snapshot([row({ proxyMode: 'http', proxyPort: 8080 })])],
    ['a start page with a password', snapshot([row({ startUrl: 'https://u:p@example.com/' })])],
    ['a start page twice', snapshot([row({ startUrl: 'https://a.example/\nhttps://a.example/' })])],
    ['ready with a blocker', snapshot([row({ launchBlocker: '代理缺失' })])],
    ['previous lease while launch-ready', snapshot([row({ running: true, runtimeRecoveryState: 'live', proxyRuntimeState: 'managed-previous-lease' })])],
    ['managed-verified without proxy id', snapshot([row({ running: true, runtimeRecoveryState: 'live', proxyRuntimeState: 'managed-verified' })])],
    ['a bad kernel version', snapshot([row({ chromiumKernelVersion: '128.0.1+ABC' })])],
    ['not an object', []],
  ]
  it.each(refused)('refuses %s', (_name, value) => {
    expect(() => checkProfileSnapshot(value)).toThrow(PROFILE_SNAPSHOT_INVALID)
  })

  it('passes the demonstration store through the same check', async () => {
    const value = await callDemo('list_profiles', {})
    expect(checkProfileSnapshot(value).profiles).toHaveLength(1)
  })
})

describe('status pill', () => {
  const cases: [Row, string][] = [
    [{ running: true, runtimeRecoveryState: 'recovered-proxy-restart-required', launchReady: false, launchBlocker: 'x', proxyRuntimeState: 'not-managed' }, '代理需重启'],
    [{ running: true, runtimeRecoveryState: 'recovered-unverifiable', launchReady: false, launchBlocker: 'x', proxyRuntimeState: 'not-managed' }, '状态待确认'],
    [{ running: true, runtimeRecoveryState: 'live', launchReady: false, launchBlocker: 'x', proxyRuntimeState: 'unverifiable' }, '代理状态需处理'],
    [{ running: true, runtimeRecoveryState: 'recovered-verified', proxyRuntimeState: 'not-managed' }, '已恢复运行'],
    [{ running: true, runtimeRecoveryState: 'live', proxyRuntimeState: 'not-managed' }, '运行中'],
    [{ launchPaused: true }, '已暂停'],
    [{}, '已停止'],
  ]
  it.each(cases)('%o reads %s', (overrides, label) => {
    const checked = checkProfileSnapshot(snapshot([row(overrides)])).profiles[0] as ProfileRow
    expect(profileStatusLabel(checked)).toBe(label)
  })
})
