// Bulk launch and stop: a native preview bound to the exact runtime state with a five-minute
// single-use authorization, and the commit that presents it. Every preview and result is checked
// whole; an expired or invalid preview is never sent.
import { callCommand } from '../api/call'
import {
  codePointLength,
  hasExactKeys,
  hasVersion,
  isNearClock,
  isProfileId,
  newRequestId,
  parseTime,
  type JsonRecord,
} from '../api/rules'

export type BulkAction = 'launch' | 'stop'

export const BULK_ID_FAILED = '无法生成批量环境操作请求身份'
export const BULK_TARGETS_INVALID: Record<BulkAction, string> = {
  launch: '批量启动预检目标无效或已重复',
  stop: '批量停止预检目标无效或已重复',
}
export const BULK_PREVIEW_INVALID: Record<BulkAction, string> = {
  launch: '批量启动权威预检无效，请刷新环境列表并运行系统诊断',
  stop: '批量停止权威预检无效，请刷新环境列表并运行系统诊断',
}
export const BULK_RESULT_INVALID: Record<BulkAction, string> = {
  launch: '批量启动运行态回执无效，请刷新环境列表并运行系统诊断',
  stop: '批量停止运行态回执无效，请刷新环境列表并运行系统诊断',
}
export const BULK_PREVIEW_STALE: Record<BulkAction, string> = {
  launch: '批量启动预检已过期或运行状态发生变化，请重新预览并确认',
  stop: '批量停止预检已过期或运行状态发生变化，请重新预览并确认',
}
export const BULK_AUTHORIZATION_USED: Record<BulkAction, string> = {
  launch: '批量启动授权已经提交或消费，请重新预览并确认',
  stop: '批量停止授权已经提交或消费，请重新预览并确认',
}
const BULK_ERRORS = [
  '代理状态或凭据不满足操作要求', 'Edge 未能稳定完成操作', '启动前数据保护未能完成', '环境已经在运行', '环境当前没有运行',
  '已达到同时运行环境上限', '环境不存在或已被移除', '本地状态正被其他操作占用', '操作未完成，请查看当次提示或脱敏审计',
]
const PREVIEW_WINDOW_NS = 300_000n * 1_000_000n
const DIGEST = /^[0-9A-F]{64}$/

export interface BulkRow {
  id: string
  name: string
  ok: boolean
  reason: string | null
  /** Launch: a snapshot is taken first; stop: a browser left by an earlier run. */
  flag: boolean
}

export interface BulkPreview {
  action: BulkAction
  raw: JsonRecord
  requestedIds: string[]
  targetIds: string[]
  rows: BulkRow[]
  total: number
  ok: number
  blocked: number
  already: number
  automaticBackups: number
  capacityAvailable: number
  runningProfileCount: number
  expiresAt: string
}

export interface BulkResult {
  succeeded: number
  failed: number
  errors: string[]
  failedIds: string[]
}

/** 1 to 50 profile ids, unique ignoring case. */
export function checkBulkTargets(ids: readonly string[], action: BulkAction): string[] {
  const lower = new Set(ids.map((id) => id.toLowerCase()))
  if (ids.length < 1 || ids.length > 50 || !ids.every(isProfileId) || lower.size !== ids.length) {
    throw new Error(BULK_TARGETS_INVALID[action])
  }
  return [...ids]
}

const sameList = (a: unknown, b: readonly string[]) => Array.isArray(a) && a.length === b.length && a.every((x, i) => x === b[i])
const isReason = (v: unknown) => typeof v === 'string' && v.trim() !== '' && codePointLength(v) >= 1 && codePointLength(v) <= 512

/** The preview window: expiry exactly 300,000 ms after generation, not in the future by more than 5 min, not passed. */
function windowHolds(generatedAt: unknown, expiresAt: unknown, nowMs: number): boolean {
  const generated = parseTime(generatedAt)
  const expires = parseTime(expiresAt)
  const now = BigInt(Math.trunc(nowMs)) * 1_000_000n
  return (
    generated !== null &&
    expires !== null &&
    expires - generated === PREVIEW_WINDOW_NS &&
    generated <= now + PREVIEW_WINDOW_NS &&
    expires > now
  )
}

const LAUNCH_KEYS = [
  'formatVersion', 'appVersion', 'generatedAt', 'expiresAt', 'requestId', 'requestedIds', 'previewToken', 'total',
  'launchable', 'blocked', 'alreadyRunning', 'capacityAvailable', 'automaticBackups', 'launchableIds', 'rows',
  'runningProfileCount', 'maxRunningProfiles', 'proxyExitIsolationVerified', 'runtimeStateVerified',
]
const STOP_KEYS = [
  'formatVersion', 'appVersion', 'generatedAt', 'expiresAt', 'requestId', 'requestedIds', 'previewToken', 'total',
  'stoppable', 'blocked', 'alreadyStopped', 'stoppableIds', 'rows', 'runningProfileCount', 'maxRunningProfiles',
  'processIdentityBound', 'runtimeStateVerified',
]

export function checkBulkPreview(
  value: unknown,
  action: BulkAction,
  requestId: string,
  ids: readonly string[],
  nowMs: number,
): BulkPreview {
  const launch = action === 'launch'
  const fail = () => new Error(BULK_PREVIEW_INVALID[action])
  if (
    !hasExactKeys(value, launch ? LAUNCH_KEYS : STOP_KEYS) ||
    !hasVersion(value, launch ? 3 : 1) ||
    value.appVersion === undefined ||
    !windowHolds(value.generatedAt, value.expiresAt, nowMs) ||
    value.requestId !== requestId ||
    !sameList(value.requestedIds, ids) ||
    typeof value.previewToken !== 'string' ||
    !DIGEST.test(value.previewToken) ||
    value.total !== ids.length ||
    !Number.isInteger(value.runningProfileCount) ||
    (value.runningProfileCount as number) < 0 ||
    (value.runningProfileCount as number) > 10 ||
    value.maxRunningProfiles !== 10 ||
    value.runtimeStateVerified !== true ||
    (launch ? typeof value.proxyExitIsolationVerified !== 'boolean' : typeof value.processIdentityBound !== 'boolean') ||
    !Array.isArray(value.rows) ||
    value.rows.length !== ids.length
  ) {
    throw fail()
  }
  const okKey = launch ? 'launchable' : 'stoppable'
  const flagKey = launch ? 'automaticBackup' : 'recovered'
  const already = launch ? '已在运行' : '已停止'
  const rows: BulkRow[] = []
  for (const [index, raw] of (value.rows as unknown[]).entries()) {
    if (!hasExactKeys(raw, ['id', 'name', okKey, 'reason', flagKey]) || raw.id !== ids[index]) throw fail()
    const name = raw.name
    if (typeof name !== 'string' || name.trim() === '' || codePointLength(name) > 60) throw fail()
    if (typeof raw[okKey] !== 'boolean' || typeof raw[flagKey] !== 'boolean') throw fail()
    const ok = raw[okKey] as boolean
    if (ok ? raw.reason !== null : !isReason(raw.reason)) throw fail()
    if (launch && raw[flagKey] && !ok) throw fail()
    if (!launch && raw[flagKey] && !ok && raw.reason === '已停止') throw fail()
    rows.push({ id: raw.id as string, name, ok, reason: raw.reason as string | null, flag: raw[flagKey] as boolean })
  }
  const okIds = rows.filter((r) => r.ok).map((r) => r.id)
  const alreadyCount = rows.filter((r) => !r.ok && r.reason === already).length
  const blocked = rows.length - okIds.length - alreadyCount
  const running = value.runningProfileCount as number
  if (
    !sameList(value[launch ? 'launchableIds' : 'stoppableIds'], okIds) ||
    value[okKey] !== okIds.length ||
    value[launch ? 'alreadyRunning' : 'alreadyStopped'] !== alreadyCount ||
    value.blocked !== blocked
  ) {
    throw fail()
  }
  let capacityAvailable = 0
  let automaticBackups = 0
  if (launch) {
    capacityAvailable = 10 - running
    automaticBackups = rows.filter((r) => r.flag).length
    if (value.capacityAvailable !== capacityAvailable || okIds.length > capacityAvailable) throw fail()
    if (value.automaticBackups !== automaticBackups) throw fail()
  } else if (okIds.length > running) {
    throw fail()
  }
  return {
    action,
    raw: value,
    requestedIds: [...ids],
    targetIds: okIds,
    rows,
    total: ids.length,
    ok: okIds.length,
    blocked,
    already: alreadyCount,
    automaticBackups,
    capacityAvailable,
    runningProfileCount: running,
    expiresAt: value.expiresAt as string,
  }
}

export async function previewBulkRuntime(action: BulkAction, ids: readonly string[], nowMs: () => number = Date.now): Promise<BulkPreview> {
  const targets = checkBulkTargets(ids, action)
  const requestId = newRequestId(BULK_ID_FAILED)
  const value = await callCommand(action === 'launch' ? 'preview_bulk_launch_profiles' : 'preview_bulk_stop_profiles', {
    ids: targets,
    requestId,
    expectedTargetCount: targets.length,
  })
  return checkBulkPreview(value, action, requestId, targets, nowMs())
}

export const previewBulkLaunchProfilesRuntime = (ids: readonly string[]) => previewBulkRuntime('launch', ids)
export const previewBulkStopProfilesRuntime = (ids: readonly string[]) => previewBulkRuntime('stop', ids)

const RESULT_KEYS = [
  'formatVersion', 'appVersion', 'generatedAt', 'requestId', 'action', 'requestedIds', 'succeeded', 'failed',
  'succeededIds', 'failedIds', 'errors', 'runningProfileCount', 'maxRunningProfiles', 'authorizationConsumed',
  'runtimeStateVerified',
]

export function checkBulkResult(value: unknown, action: BulkAction, requestId: string, sent: readonly string[], nowMs: number): BulkResult {
  const fail = () => new Error(BULK_RESULT_INVALID[action])
  if (
    !hasExactKeys(value, RESULT_KEYS) ||
    !hasVersion(value, 2) ||
    value.appVersion === undefined ||
    !isNearClock(value.generatedAt, nowMs, 300, 300) ||
    value.requestId !== requestId ||
    value.action !== action ||
    !sameList(value.requestedIds, sent) ||
    !Array.isArray(value.succeededIds) ||
    !Array.isArray(value.failedIds) ||
    !Array.isArray(value.errors) ||
    value.succeeded !== value.succeededIds.length ||
    value.failed !== value.failedIds.length ||
    value.succeeded + value.failed !== sent.length ||
    !Number.isInteger(value.runningProfileCount) ||
    (value.runningProfileCount as number) < 0 ||
    (value.runningProfileCount as number) > 10 ||
    value.maxRunningProfiles !== 10 ||
    typeof value.authorizationConsumed !== 'boolean' ||
    value.runtimeStateVerified !== true
  ) {
    throw fail()
  }
  const failedSet = new Set(value.failedIds as string[])
  if (
    !sameList(value.succeededIds, sent.filter((id) => !failedSet.has(id))) ||
    !sameList(value.failedIds, sent.filter((id) => failedSet.has(id))) ||
    value.errors.length !== value.failedIds.length ||
    !value.errors.every((text) => BULK_ERRORS.includes(text as string))
  ) {
    throw fail()
  }
  return {
    succeeded: value.succeeded as number,
    failed: value.failed as number,
    errors: value.errors as string[],
    failedIds: value.failedIds as string[],
  }
}

/** The commit: only a preview that still passes its check, expiry included, and names a target. */
export async function bulkRuntimeCommit(preview: BulkPreview, nowMs: () => number = Date.now): Promise<BulkResult> {
  const { action, raw } = preview
  let fresh: BulkPreview
  try {
    fresh = checkBulkPreview(raw, action, raw.requestId as string, preview.requestedIds, nowMs())
  } catch {
    throw new Error(BULK_PREVIEW_STALE[action])
  }
  if (fresh.ok === 0) throw new Error(BULK_PREVIEW_STALE[action])
  const idsKey = action === 'launch' ? 'launchableIds' : 'stoppableIds'
  const requestId = newRequestId(BULK_ID_FAILED)
  const value = await callCommand(action === 'launch' ? 'bulk_launch_profiles' : 'bulk_stop_profiles', {
    authorization: {
      formatVersion: raw.formatVersion,
      generatedAt: raw.generatedAt,
      expiresAt: raw.expiresAt,
      requestId: raw.requestId,
      requestedIds: raw.requestedIds,
      [idsKey]: raw[idsKey],
      previewToken: raw.previewToken,
    },
    requestId,
    expectedTargetCount: fresh.targetIds.length,
  })
  return checkBulkResult(value, action, requestId, fresh.targetIds, nowMs())
}

export const bulkLaunchProfilesRuntime = (preview: BulkPreview) => bulkRuntimeCommit(preview)
export const bulkStopProfilesRuntime = (preview: BulkPreview) => bulkRuntimeCommit(preview)
