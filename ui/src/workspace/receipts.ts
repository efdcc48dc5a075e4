// Receipts of single-profile writes. A receipt is checked before the write counts as
// done; the returned row itself is used only through the confirming re-read.
import { callCommand } from '../api/call'
import { hasExactKeys, hasVersion, isCount, isReceiptTime, isUuid } from '../api/rules'
import { isValidProfileRow, type ProfileRow } from './profiles'

export const PROFILE_WRITE_RECEIPT_INVALID = '环境写入结果结构无效，请刷新列表并运行系统诊断'

export type ProfileWriteAction = 'create' | 'update' | 'duplicate' | 'favorite' | 'launch-pause'

export interface ProfileWriteRequest {
  action: ProfileWriteAction
  /** Null for create. */
  requestedProfileId: string | null
  /** The flag sent with favourite and launch-pause. */
  flag?: boolean
}

const KEYS = [
  'formatVersion', 'appVersion', 'generatedAt', 'action', 'requestedProfileId', 'profile', 'totalProfiles',
  'persistedStateVerified',
]

export function checkProfileWriteReceipt(value: unknown, request: ProfileWriteRequest, nowMs: number): ProfileRow {
  const fail = () => new Error(PROFILE_WRITE_RECEIPT_INVALID)
  if (
    !hasExactKeys(value, KEYS) ||
    !hasVersion(value, 3) ||
    value.appVersion === undefined ||
    !isReceiptTime(value.generatedAt, nowMs) ||
    value.action !== request.action ||
    value.requestedProfileId !== request.requestedProfileId ||
    !isValidProfileRow(value.profile) ||
    !isCount(value.totalProfiles, 5000) ||
    value.totalProfiles < 1 ||
    value.persistedStateVerified !== true
  ) {
    throw fail()
  }
  const row = value.profile
  switch (request.action) {
    case 'create':
    case 'duplicate':
      if (!isUuid(row.id) || row.running || row.favorite || row.lastOpenedAt !== null) throw fail()
      if (request.action === 'create' && row.launchPaused) throw fail()
      if (request.action === 'duplicate' && row.id === request.requestedProfileId) throw fail()
      break
    case 'favorite':
      if (row.id !== request.requestedProfileId || row.favorite !== request.flag) throw fail()
      break
    case 'launch-pause':
      if (row.id !== request.requestedProfileId || row.launchPaused !== request.flag) throw fail()
      if (request.flag && (row.running || row.launchReady || row.launchBlocker === null)) throw fail()
      break
    case 'update':
      if (row.id !== request.requestedProfileId) throw fail()
      break
  }
  return row
}

export async function setProfileFavorite(id: string, favorite: boolean, nowMs: () => number = Date.now): Promise<ProfileRow> {
  const value = await callCommand('set_profile_favorite', { id, favorite })
  return checkProfileWriteReceipt(value, { action: 'favorite', requestedProfileId: id, flag: favorite }, nowMs())
}
