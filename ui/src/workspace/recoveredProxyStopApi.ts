// Browsers an earlier run left behind an authenticated proxy: the safe stop, the stop and relaunch
// over a rebuilt route, the batch of 2 to 10 and the manual resumption of an interrupted batch.
// Each is a preview with a two-minute authorization bound to the process trees and leases, and a
// commit that copies it with a typed confirmation. Every record is checked whole; a kept preview
// that no longer passes (expiry included) is never sent.
import { callCommand } from '../api/call'
import { codePointLength, hasExactKeys, hasVersion, isProfileId, isUuid, parseTime, seconds, type JsonRecord } from '../api/rules'

export const STOP_ID_INVALID = '恢复代理停止环境身份无效'
export const RESTART_ID_INVALID = '恢复代理重启环境身份无效'
export const BATCH_IDS_INVALID = '恢复代理批量重启需选择 2—10 个不同的有效环境'
export const STOP_PREVIEW_INVALID = '恢复代理停止预检回执无效，已拒绝继续'
export const STOP_RESULT_INVALID = '恢复代理停止结果回执无效，请刷新环境列表并运行系统诊断'
export const RESTART_PREVIEW_INVALID = '恢复代理重启预检回执无效，已拒绝继续'
export const RESTART_RESULT_INVALID = '恢复代理重启结果回执无效，请刷新环境列表并运行系统诊断'
export const BATCH_PREVIEW_INVALID = '恢复代理批量重启预检回执无效，已拒绝继续'
export const BATCH_RESULT_INVALID = '恢复代理批量重启结果回执无效，请刷新环境列表并运行系统诊断'
export const RESUME_TASK_INVALID = '仅可人工续跑严格复核后的恢复代理批量中断任务'
export const RESUME_PREVIEW_INVALID = '恢复代理批量续跑预检回执无效，已拒绝继续'
export const RESUME_RESULT_INVALID = '恢复代理批量续跑结果回执无效，请刷新环境列表并运行系统诊断'
export const STOP_AUTHORIZATION_STALE = '恢复代理停止授权已过期或结构无效，请重新预览'
export const RESTART_AUTHORIZATION_STALE = '恢复代理重启授权已过期或结构无效，请重新预览'
export const BATCH_AUTHORIZATION_STALE = '恢复代理批量重启授权已过期或结构无效，请重新预览'
export const RESUME_AUTHORIZATION_STALE = '恢复代理批量续跑授权已过期或结构无效，请重新预览'

const STOP_CONFIRMATION = 'BWCU_GHGJNIGYY_FECMSYC_XUP_LUTAW_BHFDLVO'
const RESTART_CONFIRMATION = 'FJTGHCJ_LUNGEFIQQ_OUJXVXL_JVHQF'
const BATCH_CONFIRMATION = 'BATCH_RESTART_RECOVERED_PROFILE_PROXIES'
const RESUME_CONFIRMATION = 'RESUME_INTERRUPTED_RECOVERED_PROXY_RESTART_BATCH'
const RESTART_REQUIRED = 'recovered-proxy-restart-required'
const MAX_TREE = 65_536
const AUTHORIZATION_NS = seconds(120)

export const isToken = (value: unknown): value is string => typeof value === 'string' && /^[0-9A-F]{64}$/.test(value)
const isTreeCount = (value: unknown): value is number => Number.isInteger(value) && (value as number) >= 1 && (value as number) <= MAX_TREE
const isCountUpTo = (value: unknown, max: number): value is number => Number.isInteger(value) && (value as number) >= 0 && (value as number) <= max
const allTrue = (value: JsonRecord, keys: readonly string[]) => keys.every((key) => value[key] === true)
const nowNs = (nowMs: number) => BigInt(Math.trunc(nowMs)) * 1_000_000n

/** `generatedAt` from 120 s before to 30 s after the page clock (or only the upper bound), expiry exactly 120 s later and not passed. */
export function previewWindowHolds(generatedAt: unknown, expiresAt: unknown, nowMs: number, upperOnly = false): boolean {
  const generated = parseTime(generatedAt)
  const expires = parseTime(expiresAt)
  const now = nowNs(nowMs)
  if (generated === null || expires === null) return false
  if (generated > now + seconds(30) || (!upperOnly && generated < now - seconds(120))) return false
  return expires - generated === AUTHORIZATION_NS && expires > now
}

function resultTimeHolds(generatedAt: unknown, nowMs: number, oldest = 120): boolean {
  const generated = parseTime(generatedAt)
  const now = nowNs(nowMs)
  return generated !== null && generated >= now - seconds(oldest) && generated <= now + seconds(30)
}

/** The back end's order: by the ASCII-lower-cased id in code-unit order, ties by the id itself. */
export function batchOrder(ids: readonly string[]): string[] {
  const key = (id: string) => id.replace(/[A-Z]/g, (c) => c.toLowerCase())
  const byUnits = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0)
  return [...ids].sort((a, b) => byUnits(key(a), key(b)) || byUnits(a, b))
}

// ---- Single stop and restart -----------------------------------------------------------------

export interface RecoveredProxyPreview {
  kind: 'stop' | 'restart'
  id: string
  raw: JsonRecord
  processTreeCount: number
  previewToken: string
}

const STOP_FLAGS = ['processIdentityBound', 'wholeTreeVerified', 'leaseVerified', 'authenticatedGatewayAbsent', 'explicitConfirmationRequired', 'privateInputsOmitted']
const STOP_PREVIEW_KEYS = ['formatVersion', 'appVersion', 'generatedAt', 'expiresAt', 'recoveryState', 'processTreeCount', 'previewToken', ...STOP_FLAGS]
const RESTART_PREVIEW_KEYS = [...STOP_PREVIEW_KEYS, 'action', 'proxyRouteBound', 'fallbackToDirectForbidden']

function checkSinglePreview(value: unknown, kind: 'stop' | 'restart', id: string, nowMs: number): RecoveredProxyPreview {
  const restart = kind === 'restart'
  const fail = () => new Error(restart ? RESTART_PREVIEW_INVALID : STOP_PREVIEW_INVALID)
  if (
    !hasExactKeys(value, restart ? RESTART_PREVIEW_KEYS : STOP_PREVIEW_KEYS) ||
    !hasVersion(value, 1) ||
    !previewWindowHolds(value.generatedAt, value.expiresAt, nowMs) ||
    value.recoveryState !== RESTART_REQUIRED ||
    !isTreeCount(value.processTreeCount) ||
    !isToken(value.previewToken) ||
    !allTrue(value, STOP_FLAGS) ||
    (restart && (value.action !== 'restart-recovered-proxy' || !allTrue(value, ['proxyRouteBound', 'fallbackToDirectForbidden'])))
  ) {
    throw fail()
  }
  return { kind, id, raw: value, processTreeCount: value.processTreeCount, previewToken: value.previewToken }
}

export const validRecoveredProxyStopPreview = (value: unknown, id: string, nowMs: number) => checkSinglePreview(value, 'stop', id, nowMs)
export const validRecoveredProxyRestartPreview = (value: unknown, id: string, nowMs: number) => checkSinglePreview(value, 'restart', id, nowMs)

const STOP_RESULT_FLAGS = [
  'processTreeAbsent', 'processLeaseAbsent', 'authenticatedGatewayAbsent', 'runtimeStateVerified', 'authoritativeProfileStopped',
  'finalStateReverified', 'operationHistoryPersisted', 'durableRecoveryReceiptPersisted', 'privateInputsOmitted',
]
const STOP_RESULT_KEYS = [
  'formatVersion', 'appVersion', 'generatedAt', 'action', 'previousRecoveryState', 'processTreeCount', 'processesStopped',
  'previewToken', 'receiptSha256', ...STOP_RESULT_FLAGS,
]

export function validRecoveredProxyStopResult(value: unknown, preview: RecoveredProxyPreview, nowMs: number): JsonRecord {
  if (
    !hasExactKeys(value, STOP_RESULT_KEYS) ||
    !hasVersion(value, 3) ||
    !resultTimeHolds(value.generatedAt, nowMs) ||
    value.action !== 'stop-recovered-proxy' ||
    value.previousRecoveryState !== RESTART_REQUIRED ||
    value.processTreeCount !== preview.processTreeCount ||
    value.processesStopped !== preview.processTreeCount ||
    value.previewToken !== preview.previewToken ||
    !isToken(value.receiptSha256) ||
    !allTrue(value, STOP_RESULT_FLAGS)
  ) {
    throw new Error(STOP_RESULT_INVALID)
  }
  return value
}

const RESTART_RESULT_FLAGS = [
  'durableStopReceiptPersisted', 'stopOperationHistoryPersisted', 'launchOperationHistoryPersisted', 'running', 'runtimeStateVerified',
  'proxyRouteRebuilt', 'privateInputsOmitted',
]
const RESTART_RESULT_KEYS = [
  'formatVersion', 'appVersion', 'generatedAt', 'action', 'outcome', 'previousRecoveryState', 'processTreeCount', 'processesStopped',
  'stopReceiptSha256', 'fallbackToDirectUsed', 'runningProfileCount', 'maxRunningProfiles', 'previewToken', ...RESTART_RESULT_FLAGS,
]

export function validRecoveredProxyRestartResult(value: unknown, preview: RecoveredProxyPreview, nowMs: number): JsonRecord {
  if (
    !hasExactKeys(value, RESTART_RESULT_KEYS) ||
    !hasVersion(value, 1) ||
    !resultTimeHolds(value.generatedAt, nowMs) ||
    value.action !== 'restart-recovered-proxy' ||
    value.outcome !== 'restarted' ||
    value.previousRecoveryState !== RESTART_REQUIRED ||
    value.processTreeCount !== preview.processTreeCount ||
    value.processesStopped !== preview.processTreeCount ||
    !isToken(value.stopReceiptSha256) ||
    value.fallbackToDirectUsed !== false ||
    !Number.isInteger(value.runningProfileCount) ||
    (value.runningProfileCount as number) < 1 ||
    (value.runningProfileCount as number) > 10 ||
    value.maxRunningProfiles !== 10 ||
    value.previewToken !== preview.previewToken ||
    !allTrue(value, RESTART_RESULT_FLAGS)
  ) {
    throw new Error(RESTART_RESULT_INVALID)
  }
  return value
}

export async function previewRecoveredProxyStop(id: string, nowMs: () => number = Date.now): Promise<RecoveredProxyPreview> {
  if (!isProfileId(id)) throw new Error(STOP_ID_INVALID)
  return validRecoveredProxyStopPreview(await callCommand('preview_recovered_proxy_stop', { id }), id, nowMs())
}

export async function previewRecoveredProxyRestart(id: string, nowMs: () => number = Date.now): Promise<RecoveredProxyPreview> {
  if (!isProfileId(id)) throw new Error(RESTART_ID_INVALID)
  return validRecoveredProxyRestartPreview(await callCommand('preview_recovered_proxy_restart', { id }), id, nowMs())
}

function singleAuthorization(preview: RecoveredProxyPreview, confirmation: string) {
  return {
    formatVersion: preview.raw.formatVersion,
    generatedAt: preview.raw.generatedAt,
    expiresAt: preview.raw.expiresAt,
    expectedProcessTreeCount: preview.processTreeCount,
    expectedPreviewToken: preview.previewToken,
    confirmation,
  }
}

export async function commitRecoveredProxyStop(id: string, preview: RecoveredProxyPreview, nowMs: () => number = Date.now): Promise<JsonRecord> {
  try {
    if (preview.kind !== 'stop' || preview.id !== id) throw new Error()
    validRecoveredProxyStopPreview(preview.raw, id, nowMs())
  } catch {
    throw new Error(STOP_AUTHORIZATION_STALE)
  }
  const value = await callCommand('commit_recovered_proxy_stop', { id, authorization: singleAuthorization(preview, STOP_CONFIRMATION) })
  return validRecoveredProxyStopResult(value, preview, nowMs())
}

export async function commitRecoveredProxyRestart(id: string, preview: RecoveredProxyPreview, nowMs: () => number = Date.now): Promise<JsonRecord> {
  try {
    if (preview.kind !== 'restart' || preview.id !== id) throw new Error()
    validRecoveredProxyRestartPreview(preview.raw, id, nowMs())
  } catch {
    throw new Error(RESTART_AUTHORIZATION_STALE)
  }
  const value = await callCommand('commit_recovered_proxy_restart', { id, authorization: singleAuthorization(preview, RESTART_CONFIRMATION) })
  return validRecoveredProxyRestartResult(value, preview, nowMs())
}

// ---- Batch restart and its resumption ---------------------------------------------------------

export interface BatchItem {
  id: string
  processTreeCount: number
  previewToken: string
}

export interface BatchPreview {
  raw: JsonRecord
  ids: string[]
  items: BatchItem[]
  targetCount: number
  totalProcessTreeCount: number
  token: string
}

export interface BatchOutcome {
  targetCount: number
  attempted: number
  succeeded: number
  failed: number
  remainingUntouched: number
  raw: JsonRecord
}

function checkItems(value: unknown, ids: readonly string[]): BatchItem[] | null {
  if (!Array.isArray(value) || value.length !== ids.length) return null
  const items: BatchItem[] = []
  for (const [index, item] of value.entries()) {
    if (!hasExactKeys(item, ['id', 'processTreeCount', 'previewToken']) || item.id !== ids[index]) return null
    if (!isTreeCount(item.processTreeCount) || !isToken(item.previewToken)) return null
    items.push({ id: item.id as string, processTreeCount: item.processTreeCount, previewToken: item.previewToken })
  }
  return items
}

const BATCH_FLAGS = ['sequential', 'stopOnFirstFailure', 'processIdentityBound', 'proxyRoutesBound', 'fallbackToDirectForbidden', 'explicitConfirmationRequired', 'privateInputsOmitted']
const BATCH_PREVIEW_KEYS = [
  'formatVersion', 'appVersion', 'generatedAt', 'expiresAt', 'action', 'targetCount', 'totalProcessTreeCount', 'items', 'batchToken',
  'maxBatchSize', ...BATCH_FLAGS,
]

/** 2 to 10 valid ids, distinct after lower-casing, in the back end's order. */
export function checkBatchIds(ids: readonly string[]): string[] {
  const lower = new Set(ids.map((id) => id.toLowerCase()))
  if (ids.length < 2 || ids.length > 10 || !ids.every(isProfileId) || lower.size !== ids.length) throw new Error(BATCH_IDS_INVALID)
  return batchOrder(ids)
}

export function validRecoveredProxyRestartBatchPreview(value: unknown, ids: readonly string[], nowMs: number): BatchPreview {
  const fail = () => new Error(BATCH_PREVIEW_INVALID)
  if (
    !hasExactKeys(value, BATCH_PREVIEW_KEYS) ||
    !hasVersion(value, 1) ||
    !previewWindowHolds(value.generatedAt, value.expiresAt, nowMs) ||
    value.action !== 'batch-restart-recovered-proxy' ||
    value.targetCount !== ids.length ||
    value.maxBatchSize !== 10 ||
    !isToken(value.batchToken) ||
    !allTrue(value, BATCH_FLAGS)
  ) {
    throw fail()
  }
  const items = checkItems(value.items, ids)
  if (!items || value.totalProcessTreeCount !== items.reduce((sum, item) => sum + item.processTreeCount, 0)) throw fail()
  return { raw: value, ids: [...ids], items, targetCount: ids.length, totalProcessTreeCount: value.totalProcessTreeCount as number, token: value.batchToken as string }
}

const BATCH_RESULT_KEYS = [
  'formatVersion', 'appVersion', 'generatedAt', 'action', 'outcome', 'targetCount', 'attempted', 'succeeded', 'failed',
  'remainingUntouched', 'successfulProcessesStopped', 'runningProfileCount', 'maxRunningProfiles', 'operationHistoryPersisted',
  'progressUpdatesPersisted', 'progressHistoryReadbackVerified', 'interruptedProgressRecoverable', 'successfulRoutesRebuilt',
  'fallbackToDirectUsed', 'batchToken', 'privateInputsOmitted',
]

/** The counting rules a batch and a resumption share: it stops at the first failure. */
function countsHold(value: JsonRecord, targetCount: number): boolean {
  const { attempted, succeeded, failed, remainingUntouched: remaining, successfulProcessesStopped: stopped } = value
  if (![attempted, succeeded, failed, remaining].every((n) => isCountUpTo(n, 10))) return false
  const [a, s, f, r] = [attempted, succeeded, failed, remaining] as number[]
  if (value.targetCount !== targetCount || targetCount !== a + r || a !== s + f || f > 1) return false
  if (f === 0 ? s !== targetCount || r !== 0 : r !== targetCount - s - 1) return false
  const outcome = f === 0 ? 'completed' : s === 0 ? 'failed' : 'partial'
  if (value.outcome !== outcome) return false
  if (!Number.isInteger(stopped) || (stopped as number) < s || (stopped as number) > s * MAX_TREE) return false
  if (!isCountUpTo(value.runningProfileCount, 10) || value.maxRunningProfiles !== 10) return false
  if (value.operationHistoryPersisted !== true || value.progressUpdatesPersisted !== s) return false
  if (typeof value.progressHistoryReadbackVerified !== 'boolean' || value.interruptedProgressRecoverable !== true) return false
  if (value.successfulRoutesRebuilt !== s > 0 || value.fallbackToDirectUsed !== false || value.privateInputsOmitted !== true) return false
  return true
}

function outcomeOf(value: JsonRecord): BatchOutcome {
  return {
    targetCount: value.targetCount as number,
    attempted: value.attempted as number,
    succeeded: value.succeeded as number,
    failed: value.failed as number,
    remainingUntouched: value.remainingUntouched as number,
    raw: value,
  }
}

export function validRecoveredProxyRestartBatchResult(value: unknown, preview: BatchPreview, nowMs: number): BatchOutcome {
  if (
    !hasExactKeys(value, BATCH_RESULT_KEYS) ||
    !hasVersion(value, 2) ||
    !resultTimeHolds(value.generatedAt, nowMs, 600) ||
    value.action !== 'batch-restart-recovered-proxy' ||
    value.batchToken !== preview.token ||
    !countsHold(value, preview.targetCount)
  ) {
    throw new Error(BATCH_RESULT_INVALID)
  }
  return outcomeOf(value)
}

export async function previewRecoveredProxyRestartBatch(ids: readonly string[], nowMs: () => number = Date.now): Promise<BatchPreview> {
  const sorted = checkBatchIds(ids)
  return validRecoveredProxyRestartBatchPreview(await callCommand('preview_recovered_proxy_restart_batch', { ids: sorted }), sorted, nowMs())
}

const itemAuthorization = (items: readonly BatchItem[]) =>
  items.map((item) => ({ id: item.id, expectedProcessTreeCount: item.processTreeCount, expectedPreviewToken: item.previewToken }))

export async function commitRecoveredProxyRestartBatch(preview: BatchPreview, nowMs: () => number = Date.now): Promise<BatchOutcome> {
  try {
    validRecoveredProxyRestartBatchPreview(preview.raw, preview.ids, nowMs())
  } catch {
    throw new Error(BATCH_AUTHORIZATION_STALE)
  }
  const value = await callCommand('commit_recovered_proxy_restart_batch', {
    authorization: {
      formatVersion: preview.raw.formatVersion,
      generatedAt: preview.raw.generatedAt,
      expiresAt: preview.raw.expiresAt,
      items: itemAuthorization(preview.items),
      expectedBatchToken: preview.token,
      confirmation: BATCH_CONFIRMATION,
    },
  })
  return validRecoveredProxyRestartBatchResult(value, preview, nowMs())
}

// An interrupted batch, as `list_profile_operation_tasks` holds it.
export interface InterruptedBatchTask {
  id: string
  succeeded: number
  failed: number
  total: number
  startedAt: string
  finishedAt: string
  interruptedIds: string[]
}

const CONTROL = /[\u0000-\u001f\u007f-\u009f]/

export function validInterruptedRecoveredProxyRestartTask(value: unknown): InterruptedBatchTask {
  const fail = () => new Error(RESUME_TASK_INVALID)
  if (!hasExactKeys(value, [
    'id', 'continuationOf', 'action', 'source', 'status', 'retryable', 'total', 'succeeded', 'failed', 'startedAt', 'finishedAt',
    'durationMs', 'items',
  ])) throw fail()
  const t = value
  if (!isUuid(t.id) || !(t.continuationOf === null || (isUuid(t.continuationOf) && t.continuationOf !== t.id))) throw fail()
  if (t.action !== 'bulk-restart-recovered-proxy' || (t.source !== 'desktop' && t.source !== 'retry')) throw fail()
  if (t.status !== 'interrupted' || t.retryable !== false) throw fail()
  if (!isCountUpTo(t.total, 10) || t.total < 1 || !isCountUpTo(t.succeeded, 10) || !isCountUpTo(t.failed, 10) || t.failed < 1) throw fail()
  if (t.succeeded + t.failed !== t.total) throw fail()
  const started = parseTime(t.startedAt)
  const finished = parseTime(t.finishedAt)
  if (started === null || finished === null || finished < started || !Number.isInteger(t.durationMs) || (t.durationMs as number) < 0) throw fail()
  if (!Array.isArray(t.items) || t.items.length !== t.total) throw fail()
  const seen = new Set<string>()
  const interrupted: string[] = []
  let succeeded = 0
  for (const item of t.items) {
    if (!hasExactKeys(item, ['profileId', 'status', 'error']) || !isProfileId(item.profileId)) throw fail()
    const lower = (item.profileId as string).toLowerCase()
    if (seen.has(lower)) throw fail()
    seen.add(lower)
    if (item.status === 'succeeded' && item.error === null) succeeded += 1
    else if (
      item.status === 'interrupted' &&
      typeof item.error === 'string' &&
      codePointLength(item.error) >= 1 &&
      codePointLength(item.error) <= 96 &&
      !CONTROL.test(item.error)
    ) {
      interrupted.push(item.profileId as string)
    } else throw fail()
  }
  if (succeeded !== t.succeeded || interrupted.length !== t.failed) throw fail()
  return {
    id: t.id as string,
    succeeded,
    failed: interrupted.length,
    total: t.total,
    startedAt: t.startedAt as string,
    finishedAt: t.finishedAt as string,
    interruptedIds: interrupted,
  }
}

export interface ResumePreview {
  raw: JsonRecord
  task: InterruptedBatchTask
  ids: string[]
  items: BatchItem[]
  resumeTargetCount: number
  previousSucceeded: number
  totalProcessTreeCount: number
  token: string
  originalTaskToken: string
}

const RESUME_FLAGS = [
  'sequential', 'stopOnFirstFailure', 'originalTaskBound', 'continuationLeafVerified', 'processIdentityBound', 'proxyRoutesBound',
  'fallbackToDirectForbidden', 'explicitConfirmationRequired', 'privateInputsOmitted',
]
const RESUME_PREVIEW_KEYS = [
  'formatVersion', 'appVersion', 'generatedAt', 'expiresAt', 'action', 'originalTaskId', 'originalTaskToken', 'previousSucceeded',
  'resumeTargetCount', 'totalProcessTreeCount', 'items', 'resumeToken', 'maxBatchSize', ...RESUME_FLAGS,
]

export function validRecoveredProxyRestartBatchResumePreview(value: unknown, task: InterruptedBatchTask, nowMs: number): ResumePreview {
  const fail = () => new Error(RESUME_PREVIEW_INVALID)
  // The back end orders the targets as it orders a batch.
  const ids = batchOrder(task.interruptedIds)
  if (
    !hasExactKeys(value, RESUME_PREVIEW_KEYS) ||
    !hasVersion(value, 2) ||
    !previewWindowHolds(value.generatedAt, value.expiresAt, nowMs) ||
    value.action !== 'resume-interrupted-recovered-proxy-restart-batch' ||
    value.originalTaskId !== task.id ||
    !isToken(value.originalTaskToken) ||
    value.previousSucceeded !== task.succeeded ||
    value.resumeTargetCount !== ids.length ||
    !isToken(value.resumeToken) ||
    value.maxBatchSize !== 10 ||
    !allTrue(value, RESUME_FLAGS)
  ) {
    throw fail()
  }
  const items = checkItems(value.items, ids)
  if (!items || value.totalProcessTreeCount !== items.reduce((sum, item) => sum + item.processTreeCount, 0)) throw fail()
  return {
    raw: value,
    task,
    ids,
    items,
    resumeTargetCount: ids.length,
    previousSucceeded: task.succeeded,
    totalProcessTreeCount: value.totalProcessTreeCount as number,
    token: value.resumeToken as string,
    originalTaskToken: value.originalTaskToken as string,
  }
}

const RESUME_RESULT_KEYS = [
  ...BATCH_RESULT_KEYS.filter((key) => key !== 'batchToken'), 'originalTaskId', 'originalTaskToken', 'continuationTaskId',
  'continuationOfOriginalVerified', 'previousSucceeded', 'resumeToken', 'explicitUserConfirmationVerified',
]

export interface ResumeOutcome extends BatchOutcome {
  continuationTaskId: string
}

export function validRecoveredProxyRestartBatchResumeResult(value: unknown, preview: ResumePreview, nowMs: number): ResumeOutcome {
  if (
    !hasExactKeys(value, RESUME_RESULT_KEYS) ||
    !hasVersion(value, 2) ||
    !resultTimeHolds(value.generatedAt, nowMs, 600) ||
    value.action !== 'resume-interrupted-recovered-proxy-restart-batch' ||
    value.originalTaskId !== preview.task.id ||
    value.originalTaskToken !== preview.originalTaskToken ||
    !isUuid(value.continuationTaskId) ||
    value.continuationTaskId === preview.task.id ||
    value.continuationOfOriginalVerified !== true ||
    value.previousSucceeded !== preview.previousSucceeded ||
    value.resumeToken !== preview.token ||
    value.explicitUserConfirmationVerified !== true ||
    !countsHold(value, preview.resumeTargetCount)
  ) {
    throw new Error(RESUME_RESULT_INVALID)
  }
  return { ...outcomeOf(value), continuationTaskId: value.continuationTaskId as string }
}

export async function previewInterruptedRecoveredProxyRestartBatch(task: unknown, nowMs: () => number = Date.now): Promise<ResumePreview> {
  const checked = validInterruptedRecoveredProxyRestartTask(task)
  const value = await callCommand('preview_interrupted_recovered_proxy_restart_batch', { taskId: checked.id })
  return validRecoveredProxyRestartBatchResumePreview(value, checked, nowMs())
}

export async function commitInterruptedRecoveredProxyRestartBatch(preview: ResumePreview, nowMs: () => number = Date.now): Promise<ResumeOutcome> {
  try {
    validRecoveredProxyRestartBatchResumePreview(preview.raw, preview.task, nowMs())
  } catch {
    throw new Error(RESUME_AUTHORIZATION_STALE)
  }
  const value = await callCommand('commit_interrupted_recovered_proxy_restart_batch', {
    authorization: {
      formatVersion: preview.raw.formatVersion,
      originalTaskId: preview.task.id,
      expectedOriginalTaskToken: preview.originalTaskToken,
      generatedAt: preview.raw.generatedAt,
      expiresAt: preview.raw.expiresAt,
      items: itemAuthorization(preview.items),
      expectedResumeToken: preview.token,
      confirmation: RESUME_CONFIRMATION,
    },
  })
  return validRecoveredProxyRestartBatchResumeResult(value, preview, nowMs())
}
