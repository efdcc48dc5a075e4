import { describe, expect, it } from 'vitest'
import { callDemo } from '../api/demo'
import { checkProfileSnapshot } from './profiles'
import {
  checkProfileWriteReceipt,
  checkRuntimeReceipt,
  LAUNCH_RECEIPT_INVALID,
  PROFILE_WRITE_RECEIPT_INVALID,
  STOP_RECEIPT_INVALID,
  type ProfileWriteRequest,
} from './receipts'
import { checkExpiredTrashPreview, checkPurgeReceipt, TRASH_PREVIEW_INVALID, TRASH_PURGE_INVALID } from './profileTrashMutationApi'

const NOW = Date.parse('2026-03-01T08:00:00Z')
const UUID = '1b4e28ba-2fa1-4d2b-883f-0016d3cca427'

async function sampleRow(overrides: Record<string, unknown> = {}) {
  const snapshot = checkProfileSnapshot(await callDemo('list_profiles', {}))
  return { ...snapshot.profiles[0], ...overrides }
}

const receipt = async (action: string, requestedProfileId: string | null, row: Record<string, unknown>, extra = {}) => ({
  formatVersion: 3,
  appVersion: '11.0.28',
  generatedAt: '2026-03-01T07:59:00Z',
  action,
  requestedProfileId,
  profile: await sampleRow(row),
  totalProfiles: 1,
  persistedStateVerified: true,
  ...extra,
})

describe('profile write receipt', () => {
  const favorite: ProfileWriteRequest = { action: 'favorite', requestedProfileId: 'demo-profile-1', flag: true }
  const create: ProfileWriteRequest = { action: 'create', requestedProfileId: null }
  const pause: ProfileWriteRequest = { action: 'launch-pause', requestedProfileId: 'demo-profile-1', flag: true }
  const blockedRow = { launchPaused: true, launchReady: false, launchBlocker: '环境已暂停启动' }

  it.each([
    ['favourite with the flag sent', favorite, () => receipt('favorite', 'demo-profile-1', { favorite: true })],
    ['create with a new UUID', create, () => receipt('create', null, { id: UUID })],
    ['pause with a blocker', pause, () => receipt('launch-pause', 'demo-profile-1', blockedRow)],
  ])('accepts %s', async (_name, request, make) => {
    expect(checkProfileWriteReceipt(await make(), request, NOW).id).toBeTruthy()
  })

  it.each([
    ['favourite with the other flag', favorite, () => receipt('favorite', 'demo-profile-1', { favorite: false })],
    ['another action', favorite, () => receipt('update', 'demo-profile-1', { favorite: true })],
    ['create keeping a non-UUID id', create, () => receipt('create', null, {})],
    ['pause still launch-ready', pause, () => receipt('launch-pause', 'demo-profile-1', { launchPaused: true })],
    ['an unverified write', favorite, () => receipt('favorite', 'demo-profile-1', { favorite: true }, { persistedStateVerified: false })],
    ['a receipt from 11 minutes ago', favorite, () => receipt('favorite', 'demo-profile-1', { favorite: true }, { generatedAt: '2026-03-01T07:49:00Z' })],
    ['a broken row', favorite, () => receipt('favorite', 'demo-profile-1', { favorite: true, running: true })],
  ])('refuses %s', async (_name, request, make) => {
    const value = await make()
    expect(() => checkProfileWriteReceipt(value, request, NOW)).toThrow(PROFILE_WRITE_RECEIPT_INVALID)
  })
})

describe('runtime receipt', () => {
  const runtime = (extra: Record<string, unknown> = {}) => ({
    formatVersion: 1,
    appVersion: '11.0.28',
    generatedAt: '2026-03-01T07:59:59.5Z',
    action: 'launch',
    profileId: 'p1',
    running: true,
    runningProfileCount: 1,
    maxRunningProfiles: 10,
    runtimeStateVerified: true,
    ...extra,
  })
  it.each([
    ['a launch', 'launch', {}],
    ['a stop leaving 9', 'stop', { action: 'stop', running: false, runningProfileCount: 9 }],
  ] as const)('accepts %s', (_name, action, extra) => {
    expect(checkRuntimeReceipt(runtime(extra), action, 'p1', NOW).profileId).toBe('p1')
  })
  it.each([
    ['a launch counting 0 running', 'launch', { runningProfileCount: 0 }, LAUNCH_RECEIPT_INVALID],
    ['a launch of another profile', 'launch', { profileId: 'p2' }, LAUNCH_RECEIPT_INVALID],
    ['an extra key', 'launch', { pid: 42 }, LAUNCH_RECEIPT_INVALID],
    ['a stop leaving 10', 'stop', { action: 'stop', running: false, runningProfileCount: 10 }, STOP_RECEIPT_INVALID],
    ['a stop still running', 'stop', { action: 'stop', runningProfileCount: 0 }, STOP_RECEIPT_INVALID],
  ] as const)('refuses %s', (_name, action, extra, message) => {
    expect(() => checkRuntimeReceipt(runtime(extra), action, 'p1', NOW)).toThrow(message)
  })
})

describe('trash receipts', () => {
  const record = (id: string, name: string, deletedAt = '2026-01-01T00:00:00Z', sizeBytes = 10) => ({
    id, profileId: `p-${id.slice(0, 2)}`, profileName: name, group: '', tags: [], deletedAt, sizeBytes,
  })
  const A = '1b4e28ba-2fa1-4d2b-883f-0016d3cca427'
  const B = '2b4e28ba-2fa1-4d2b-883f-0016d3cca427'
  const preview = checkExpiredTrashPreview(
    {
      formatVersion: 1, appVersion: '11.0.28', generatedAt: '2026-03-01T08:00:00Z', retentionDays: 30,
      deletedProfileTotal: 3, eligibleTotal: 2, count: 2, remainingAfterBatch: 0, totalBytes: 30,
      ids: [A, B], records: [record(A, '甲'), record(B, '乙', '2026-01-02T00:00:00Z', 20)],
      authorizationDigest: 'A'.repeat(64),
    },
    NOW,
  )
  const purge = (extra: Record<string, unknown>) => ({
    formatVersion: 1, appVersion: '11.0.28', generatedAt: '2026-03-01T08:00:01Z', action: 'purge-expired-trash',
    requestedAuthorizationDigest: 'A'.repeat(64), requestedIds: [A, B], purgedIds: [A], failedIds: [B],
    purged: 1, failed: 1, totalBytes: 10, errors: ['“乙”清理失败，请刷新并运行系统诊断'], deletedProfileTotal: 2,
    persistedStateVerified: true, ...extra,
  })
  it('accepts a purge with one failure named by its profile', () => {
    expect(checkPurgeReceipt(purge({}), preview, NOW).failedIds).toEqual([B])
  })
  it.each([
    ['an error naming another profile', { errors: ['“甲”清理失败，请刷新并运行系统诊断'] }],
    ['ids out of the preview order', { purgedIds: [B, A], failedIds: [], purged: 2, failed: 0, errors: [], totalBytes: 30, deletedProfileTotal: 1 }],
    ['bytes of the failed record counted', { totalBytes: 30 }],
    ['an id both purged and failed', { purgedIds: [A, B], purged: 2, deletedProfileTotal: 1 }],
  ])('refuses %s', (_name, extra) => {
    expect(() => checkPurgeReceipt(purge(extra), preview, NOW)).toThrow(TRASH_PURGE_INVALID)
  })
  it('refuses a preview whose records are not expired or out of order', () => {
    const base = {
      formatVersion: 1, appVersion: '11.0.28', generatedAt: '2026-03-01T08:00:00Z', retentionDays: 30,
      deletedProfileTotal: 3, eligibleTotal: 2, count: 2, remainingAfterBatch: 0, totalBytes: 30,
      authorizationDigest: 'A'.repeat(64),
    }
    const young = { ...base, ids: [A, B], records: [record(A, '甲'), record(B, '乙', '2026-02-20T00:00:00Z', 20)] }
    const reversed = { ...base, ids: [B, A], records: [record(B, '乙', '2026-01-02T00:00:00Z', 20), record(A, '甲')] }
    for (const value of [young, reversed]) expect(() => checkExpiredTrashPreview(value, NOW)).toThrow(TRASH_PREVIEW_INVALID)
  })
})
