import { describe, expect, it } from 'vitest'
import { callDemo } from '../api/demo'
import { checkProfileSnapshot } from './profiles'
import { checkProfileWriteReceipt, PROFILE_WRITE_RECEIPT_INVALID, type ProfileWriteRequest } from './receipts'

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
