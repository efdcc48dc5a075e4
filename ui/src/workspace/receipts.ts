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

export async function setProfileLaunchPaused(id: string, launchPaused: boolean, nowMs: () => number = Date.now): Promise<ProfileRow> {
  const value = await callCommand('set_profile_launch_paused', { id, launchPaused })
  return checkProfileWriteReceipt(value, { action: 'launch-pause', requestedProfileId: id, flag: launchPaused }, nowMs())
}

export async function duplicateProfile(id: string, nowMs: () => number = Date.now): Promise<ProfileRow> {
  const value = await callCommand('duplicate_profile', { id })
  return checkProfileWriteReceipt(value, { action: 'duplicate', requestedProfileId: id }, nowMs())
}

// ---- Launch and stop -------------------------------------------------------------------

export const LAUNCH_RECEIPT_INVALID = '环境启动结果结构无效，请刷新列表并运行系统诊断'
export const STOP_RECEIPT_INVALID = '环境停止结果结构无效，请刷新列表并运行系统诊断'
export const MAX_RUNNING_PROFILES = 10

export interface RuntimeReceipt {
  action: 'launch' | 'stop'
  profileId: string
  runningProfileCount: number
}

const RUNTIME_KEYS = [
  'formatVersion', 'appVersion', 'generatedAt', 'action', 'profileId', 'running', 'runningProfileCount',
  'maxRunningProfiles', 'runtimeStateVerified',
]

export function checkRuntimeReceipt(value: unknown, action: 'launch' | 'stop', id: string, nowMs: number): RuntimeReceipt {
  const launch = action === 'launch'
  const count = (value as { runningProfileCount?: unknown } | null)?.runningProfileCount
  if (
    !hasExactKeys(value, RUNTIME_KEYS) ||
    !hasVersion(value, 1) ||
    value.appVersion === undefined ||
    !isReceiptTime(value.generatedAt, nowMs) ||
    value.action !== action ||
    value.profileId !== id ||
    value.running !== launch ||
    !isCount(count, MAX_RUNNING_PROFILES) ||
    (launch ? count < 1 : count > MAX_RUNNING_PROFILES - 1) ||
    value.maxRunningProfiles !== MAX_RUNNING_PROFILES ||
    value.runtimeStateVerified !== true
  ) {
    throw new Error(launch ? LAUNCH_RECEIPT_INVALID : STOP_RECEIPT_INVALID)
  }
  return { action, profileId: id, runningProfileCount: count }
}

export async function launchProfile(id: string, nowMs: () => number = Date.now): Promise<RuntimeReceipt> {
  return checkRuntimeReceipt(await callCommand('launch_profile', { id }), 'launch', id, nowMs())
}

export async function stopProfile(id: string, nowMs: () => number = Date.now): Promise<RuntimeReceipt> {
  return checkRuntimeReceipt(await callCommand('stop_profile', { id }), 'stop', id, nowMs())
}

export async function createProfile(draft: Record<string, unknown>, kernelSlot: string | null, nowMs: () => number = Date.now): Promise<ProfileRow> {
  const args: Record<string, unknown> = { draft }
  if (kernelSlot) args.kernelSlot = kernelSlot
  const value = await callCommand('create_profile', args)
  return checkProfileWriteReceipt(value, { action: 'create', requestedProfileId: null }, nowMs())
}

export async function updateProfile(id: string, draft: Record<string, unknown>, nowMs: () => number = Date.now): Promise<ProfileRow> {
  const value = await callCommand('update_profile', { id, draft })
  return checkProfileWriteReceipt(value, { action: 'update', requestedProfileId: id }, nowMs())
}
