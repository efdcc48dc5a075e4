// The checked layer of the trash commands: the list, the moves in and out, and the purge of
// expired records. Every reply is checked whole before a screen uses it.
import { callCommand } from '../api/call'
import { isDesktop } from '../api/bridge'
import {
  codePointLength,
  compareUtf8,
  hasExactKeys,
  hasUniqueKeys,
  hasVersion,
  isCount,
  isNearClock,
  isPlainObject,
  isProfileId,
  isSingleLineText,
  isUuid,
  isWithinSnapshot,
  parseTime,
  type JsonRecord,
} from '../api/rules'
import { isValidProfileRow, type ProfileRow } from './profiles'

export const TRASH_SNAPSHOT_INVALID = '环境回收站目录快照结构无效，请运行系统诊断'
export const TRASH_RECEIPT_INVALID = '回收站操作结果结构无效，请刷新后运行系统诊断'
export const TRASH_PREVIEW_INVALID = '回收站清理预览结构无效，请刷新后运行系统诊断'
export const TRASH_PURGE_INVALID = '回收站批量清理结果结构无效，请刷新后运行系统诊断'
export const TRASH_AUTHORIZATION_EXPIRED = '回收站清理授权已失效，请重新预览'
export const RESTORE_DESKTOP_ONLY = '桌面应用中才可恢复环境'

export interface TrashRecord {
  id: string
  profileId: string
  profileName: string
  group: string
  tags: string[]
  deletedAt: string
  sizeBytes: number
}

export interface TrashList {
  generatedAt: string
  total: number
  records: TrashRecord[]
}

const RECORD_KEYS = ['id', 'profileId', 'profileName', 'group', 'tags', 'deletedAt', 'sizeBytes']

function isTrashId(value: unknown): boolean {
  return isUuid(value) || (typeof value === 'string' && /^[0-9a-f]{32}$/.test(value))
}

function isText(value: unknown, min: number, max: number): value is string {
  if (!isSingleLineText(value)) return false
  const length = codePointLength(value as string)
  return length >= min && length <= max && (min === 0 || (value as string).trim().length > 0)
}

/** One trash record; its deletion at most 300 s after the reply that carries it. */
export function isValidTrashRecord(value: unknown, generatedAt: unknown): value is TrashRecord {
  return (
    hasExactKeys(value, RECORD_KEYS) &&
    isTrashId(value.id) &&
    isProfileId(value.profileId) &&
    isText(value.profileName, 1, 60) &&
    isText(value.group, 0, 60) &&
    Array.isArray(value.tags) &&
    value.tags.length <= 10 &&
    value.tags.every((tag) => isText(tag, 1, 24)) &&
    isWithinSnapshot(value.deletedAt, generatedAt) &&
    isCount(value.sizeBytes)
  )
}

/** Newest deletion first, ties by id. */
function compareNewestFirst(a: TrashRecord, b: TrashRecord): number {
  const x = parseTime(a.deletedAt) ?? 0n
  const y = parseTime(b.deletedAt) ?? 0n
  if (x !== y) return x > y ? -1 : 1
  return compareUtf8(a.id, b.id)
}

function compareOldestFirst(a: TrashRecord, b: TrashRecord): number {
  const x = parseTime(a.deletedAt) ?? 0n
  const y = parseTime(b.deletedAt) ?? 0n
  if (x !== y) return x < y ? -1 : 1
  return compareUtf8(a.id, b.id)
}

function strictlyOrdered<T>(list: readonly T[], compare: (a: T, b: T) => number): boolean {
  return list.every((item, index) => index === 0 || compare(list[index - 1], item) < 0)
}

function recordsHold(records: unknown[], generatedAt: unknown): records is TrashRecord[] {
  return (
    records.every((record) => isValidTrashRecord(record, generatedAt)) &&
    hasUniqueKeys(records as TrashRecord[], (r) => r.id, true) &&
    hasUniqueKeys(records as TrashRecord[], (r) => r.profileId, true)
  )
}

export function checkTrashList(value: unknown): TrashList {
  if (
    !hasExactKeys(value, ['formatVersion', 'generatedAt', 'total', 'records']) ||
    value.formatVersion !== 1 ||
    parseTime(value.generatedAt) === null ||
    !Array.isArray(value.records) ||
    !isCount(value.total, 10000) ||
    value.total !== value.records.length ||
    !recordsHold(value.records, value.generatedAt) ||
    !strictlyOrdered(value.records, compareNewestFirst)
  ) {
    throw new Error(TRASH_SNAPSHOT_INVALID)
  }
  return { generatedAt: value.generatedAt as string, total: value.total, records: value.records }
}

export async function listDeletedProfiles(): Promise<TrashList> {
  return checkTrashList(await callCommand('list_deleted_profiles'))
}

// ---- Moves -----------------------------------------------------------------------------

export type TrashAction = 'trash' | 'restore' | 'permanent-delete'

export interface TrashReceipt {
  action: TrashAction
  profileId: string
  profile: ProfileRow | null
  trashRecord: TrashRecord | null
  activeProfileTotal: number
  deletedProfileTotal: number
}

const RECEIPT_KEYS = [
  'formatVersion', 'appVersion', 'generatedAt', 'action', 'requestedProfileId', 'requestedTrashId', 'profileId',
  'profile', 'trashRecord', 'activeProfileTotal', 'deletedProfileTotal', 'persistedStateVerified',
]

/** The check of a trash move's receipt alone; `profileId` or `trashId` is what was asked. */
export function validProfileTrashMutationResult(
  value: unknown,
  action: TrashAction,
  profileId: string | null,
  trashId: string | null,
  nowMs: number,
): value is JsonRecord {
  if (
    !hasExactKeys(value, RECEIPT_KEYS) ||
    !hasVersion(value, 3) ||
    value.appVersion === undefined ||
    !isNearClock(value.generatedAt, nowMs, 600, 300) ||
    value.action !== action ||
    !isProfileId(value.profileId) ||
    !isCount(value.activeProfileTotal, 5000) ||
    !isCount(value.deletedProfileTotal, 10000) ||
    value.persistedStateVerified !== true
  ) {
    return false
  }
  if (action === 'trash') {
    const record = value.trashRecord
    return (
      value.requestedProfileId === profileId &&
      value.requestedTrashId === null &&
      value.profileId === profileId &&
      value.profile === null &&
      isValidTrashRecord(record, value.generatedAt) &&
      isUuid(record.id) &&
      record.profileId === profileId &&
      value.deletedProfileTotal >= 1
    )
  }
  if (value.requestedProfileId !== null || value.requestedTrashId !== trashId || !isUuid(trashId)) return false
  if (value.trashRecord !== null) return false
  if (action === 'restore') {
    const row = value.profile
    return isValidProfileRow(row) && row.id === value.profileId && !row.running && value.activeProfileTotal >= 1
  }
  return value.profile === null
}

/** Calls one trash command and checks its receipt. */
export async function invokeProfileTrashMutation(
  command: 'delete_profile' | 'restore_deleted_profile' | 'permanently_delete_profile',
  args: Record<string, unknown>,
  action: TrashAction,
  profileId: string | null,
  trashId: string | null,
  nowMs: () => number = Date.now,
): Promise<TrashReceipt> {
  if (action === 'restore' && !isDesktop()) throw new Error(RESTORE_DESKTOP_ONLY)
  const value = await callCommand(command, args)
  if (!validProfileTrashMutationResult(value, action, profileId, trashId, nowMs())) throw new Error(TRASH_RECEIPT_INVALID)
  return {
    action,
    profileId: value.profileId as string,
    profile: value.profile as ProfileRow | null,
    trashRecord: value.trashRecord as TrashRecord | null,
    activeProfileTotal: value.activeProfileTotal as number,
    deletedProfileTotal: value.deletedProfileTotal as number,
  }
}

export const moveProfileToTrash = (id: string) =>
  invokeProfileTrashMutation('delete_profile', { id }, 'trash', id, null)
export const restoreDeletedProfile = (trashId: string) =>
  invokeProfileTrashMutation('restore_deleted_profile', { trashId }, 'restore', null, trashId)
export const permanentlyDeleteProfile = (trashId: string) =>
  invokeProfileTrashMutation('permanently_delete_profile', { trashId }, 'permanent-delete', null, trashId)

// ---- Expired records -------------------------------------------------------------------

export interface ExpiredTrashPreview {
  retentionDays: number
  deletedProfileTotal: number
  eligibleTotal: number
  count: number
  remainingAfterBatch: number
  totalBytes: number
  ids: string[]
  records: TrashRecord[]
  authorizationDigest: string
}

const PREVIEW_KEYS = [
  'formatVersion', 'appVersion', 'generatedAt', 'retentionDays', 'deletedProfileTotal', 'eligibleTotal', 'count',
  'remainingAfterBatch', 'totalBytes', 'ids', 'records', 'authorizationDigest',
]
const NS_PER_DAY = 86_400n * 1_000_000_000n

export function checkExpiredTrashPreview(value: unknown, nowMs: number): ExpiredTrashPreview {
  const fail = () => new Error(TRASH_PREVIEW_INVALID)
  if (
    !hasExactKeys(value, PREVIEW_KEYS) ||
    !hasVersion(value, 1) ||
    value.appVersion === undefined ||
    !isNearClock(value.generatedAt, nowMs, 600, 300) ||
    !Number.isInteger(value.retentionDays) ||
    (value.retentionDays as number) < 1 ||
    (value.retentionDays as number) > 3650 ||
    !isCount(value.deletedProfileTotal, 10000) ||
    !isCount(value.eligibleTotal, value.deletedProfileTotal) ||
    value.count !== Math.min(value.eligibleTotal, 500) ||
    value.remainingAfterBatch !== value.eligibleTotal - value.count ||
    !isCount(value.totalBytes) ||
    !Array.isArray(value.ids) ||
    !Array.isArray(value.records) ||
    value.records.length !== value.count ||
    value.ids.length !== value.count ||
    typeof value.authorizationDigest !== 'string' ||
    !/^[0-9A-F]{64}$/.test(value.authorizationDigest)
  ) {
    throw fail()
  }
  const records = value.records
  if (!recordsHold(records, value.generatedAt) || !strictlyOrdered(records, compareOldestFirst)) throw fail()
  const generated = parseTime(value.generatedAt) as bigint
  const retention = BigInt(value.retentionDays as number) * NS_PER_DAY
  const ids = value.ids as unknown[]
  if (!records.every((r, i) => ids[i] === r.id && (parseTime(r.deletedAt) as bigint) <= generated - retention)) throw fail()
  if (records.reduce((sum, r) => sum + r.sizeBytes, 0) !== value.totalBytes) throw fail()
  return {
    retentionDays: value.retentionDays as number,
    deletedProfileTotal: value.deletedProfileTotal,
    eligibleTotal: value.eligibleTotal,
    count: value.count as number,
    remainingAfterBatch: value.remainingAfterBatch as number,
    totalBytes: value.totalBytes,
    ids: value.ids as string[],
    records,
    authorizationDigest: value.authorizationDigest,
  }
}

export async function previewExpiredTrash(nowMs: () => number = Date.now): Promise<ExpiredTrashPreview> {
  return checkExpiredTrashPreview(await callCommand('preview_expired_trash'), nowMs())
}

export interface PurgeReceipt {
  purgedIds: string[]
  failedIds: string[]
  purged: number
  failed: number
  totalBytes: number
  errors: string[]
  deletedProfileTotal: number
}

const PURGE_KEYS = [
  'formatVersion', 'appVersion', 'generatedAt', 'action', 'requestedAuthorizationDigest', 'requestedIds', 'purgedIds',
  'failedIds', 'purged', 'failed', 'totalBytes', 'errors', 'deletedProfileTotal', 'persistedStateVerified',
]

const sameList = (a: unknown, b: readonly string[]) =>
  Array.isArray(a) && a.length === b.length && a.every((item, index) => item === b[index])

/** A purge receipt checked against the preview it was authorised by. */
export function checkPurgeReceipt(value: unknown, preview: ExpiredTrashPreview, nowMs: number): PurgeReceipt {
  const fail = () => new Error(TRASH_PURGE_INVALID)
  if (
    !hasExactKeys(value, PURGE_KEYS) ||
    !hasVersion(value, 1) ||
    value.appVersion === undefined ||
    !isNearClock(value.generatedAt, nowMs, 600, 300) ||
    value.action !== 'purge-expired-trash' ||
    value.requestedAuthorizationDigest !== preview.authorizationDigest ||
    !sameList(value.requestedIds, preview.ids) ||
    !Array.isArray(value.purgedIds) ||
    !Array.isArray(value.failedIds) ||
    !Array.isArray(value.errors) ||
    value.purged !== value.purgedIds.length ||
    value.failed !== value.failedIds.length ||
    !isCount(value.totalBytes) ||
    value.persistedStateVerified !== true ||
    value.deletedProfileTotal !== preview.deletedProfileTotal - value.purgedIds.length
  ) {
    throw fail()
  }
  const purged = value.purgedIds as unknown[]
  const failed = value.failedIds as unknown[]
  if (!purged.every(isUuid) || !failed.every(isUuid)) throw fail()
  // Both lists keep the preview's order, and together they are exactly its ids.
  const purgedSet = new Set(purged as string[])
  const failedSet = new Set(failed as string[])
  const inOrder = (list: unknown[], set: Set<string>) => sameList(list, preview.ids.filter((id) => set.has(id)))
  if ([...purgedSet].some((id) => failedSet.has(id)) || purgedSet.size + failedSet.size !== preview.ids.length) throw fail()
  if (!inOrder(purged, purgedSet) || !inOrder(failed, failedSet)) throw fail()
  const byId = new Map(preview.records.map((r) => [r.id, r]))
  const bytes = (purged as string[]).reduce((sum, id) => sum + (byId.get(id)?.sizeBytes ?? 0), 0)
  if (value.totalBytes !== bytes) throw fail()
  const errors = value.errors as unknown[]
  if (
    errors.length !== failed.length ||
    !errors.every((text, i) => text === `“${byId.get(failed[i] as string)?.profileName}”清理失败，请刷新并运行系统诊断`)
  ) {
    throw fail()
  }
  return {
    purgedIds: purged as string[],
    failedIds: failed as string[],
    purged: value.purged as number,
    failed: value.failed as number,
    totalBytes: value.totalBytes,
    errors: errors as string[],
    deletedProfileTotal: value.deletedProfileTotal as number,
  }
}

export async function purgeExpiredTrash(preview: ExpiredTrashPreview | null, nowMs: () => number = Date.now): Promise<PurgeReceipt> {
  if (!preview || preview.count === 0 || !isPlainObject(preview)) throw new Error(TRASH_AUTHORIZATION_EXPIRED)
  const value = await callCommand('purge_expired_trash', {
    expectedIds: preview.ids,
    expectedAuthorizationDigest: preview.authorizationDigest,
  })
  return checkPurgeReceipt(value, preview, nowMs())
}
