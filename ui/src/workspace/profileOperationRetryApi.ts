// The retry of an earlier launch or stop task's failed and interrupted targets: a native preview
// with a five-minute single-use authorization, and the commit that presents it. The task centre
// reads the task record first and holds it against its row; both replies are checked whole.
import { isDesktop } from '../api/bridge'
import { callCommand } from '../api/call'
import { APP_VERSION } from '../api/version'
import { codePointLength, hasExactKeys, isCount, isProfileId, isUuidV4, newRequestId, parseTime } from '../api/rules'

export const RETRY_ID_FAILED = '无法生成环境任务重试请求身份'
export const RETRY_PREVIEW_INVALID = '环境任务重试权威预检无效，请刷新任务中心并运行系统诊断'
export const RETRY_RESULT_INVALID = '环境任务重试运行态回执无效，请刷新任务中心并运行系统诊断'
export const PROFILE_OPERATION_RETRY_PREVIEW_STALE_ERROR = '环境任务重试预检已过期或任务、运行状态发生变化，请重新预览并确认'
export const RETRY_PREVIEW_NEEDS_DESKTOP = '桌面应用中才可预检真实环境任务重试'
export const RETRY_COMMIT_NEEDS_DESKTOP = '桌面应用中才可提交真实环境任务重试'

export type RetryAction = 'launch' | 'bulk-launch' | 'stop' | 'bulk-stop'
const RETRY_ACTIONS: readonly string[] = ['launch', 'bulk-launch', 'stop', 'bulk-stop']

export interface OperationTaskItem {
  profileId: string
  status: 'succeeded' | 'failed' | 'interrupted'
  error: string | null
}

/** One record of `list_profile_operation_tasks`. */
export interface OperationTask {
  id: string
  continuationOf: string | null
  action: string
  source: string
  status: string
  total: number
  succeeded: number
  failed: number
  retryable: boolean
  startedAt: string
  finishedAt: string | null
  durationMs: number | null
  items: OperationTaskItem[]
}

export interface RetryRow {
  id: string
  name: string
  disposition: 'action-required' | 'already-satisfied' | 'blocked'
  reason: string | null
}

export interface RetryPreview {
  formatVersion: 2
  appVersion: string
  generatedAt: string
  expiresAt: string
  requestId: string
  originalTaskId: string
  originalTaskAction: RetryAction
  originalTaskStartedAt: string
  originalTaskFinishedAt: string
  runtimeAction: 'launch' | 'stop'
  requestedIds: string[]
  previewToken: string
  total: number
  actionRequired: number
  alreadySatisfied: number
  blocked: number
  actionRequiredIds: string[]
  rows: RetryRow[]
  processIdentityBound: boolean
  runtimeStateVerified: true
}

export interface RetryResult {
  formatVersion: 2
  appVersion: string
  generatedAt: string
  requestId: string
  originalTaskId: string
  previewToken: string
  task: Omit<OperationTask, 'durationMs' | 'items'>
  authorizationConsumed: boolean
  runtimeStateVerified: true
}

const PREVIEW_FIELDS = [
  'formatVersion', 'appVersion', 'generatedAt', 'expiresAt', 'requestId', 'originalTaskId', 'originalTaskAction',
  'originalTaskStartedAt', 'originalTaskFinishedAt', 'runtimeAction', 'requestedIds', 'previewToken', 'total',
  'actionRequired', 'alreadySatisfied', 'blocked', 'actionRequiredIds', 'rows', 'processIdentityBound',
  'runtimeStateVerified',
]
const RESULT_FIELDS = [
  'formatVersion', 'appVersion', 'generatedAt', 'requestId', 'originalTaskId', 'previewToken', 'task',
  'authorizationConsumed', 'runtimeStateVerified',
]
const SUMMARY_FIELDS = [
  'id', 'continuationOf', 'action', 'source', 'status', 'total', 'succeeded', 'failed', 'retryable', 'startedAt',
  'finishedAt',
]
const PREVIEW_WINDOW_NS = 300_000n * 1_000_000n
const DIGEST = /^[0-9A-F]{64}$/

/** Retry receipts carry times of 20 to 40 characters that parse as dates. */
function retryTime(value: unknown): bigint | null {
  if (typeof value !== 'string' || value.length < 20 || value.length > 40) return null
  return parseTime(value)
}

const isText = (value: unknown, min: number, max: number): value is string =>
  typeof value === 'string' && codePointLength(value) >= min && codePointLength(value) <= max && !/[\u0000-\u001f\u007f]/.test(value)

/** The targets of a retry: the failed and interrupted items, in order. */
export function retryTargets(task: Pick<OperationTask, 'items'>): string[] {
  return task.items.filter((item) => item.status === 'failed' || item.status === 'interrupted').map((item) => item.profileId)
}

export function validProfileOperationRetryPreview(
  value: unknown,
  task: OperationTask,
  requestId: string,
  nowMs: number = Date.now(),
): value is RetryPreview {
  if (!hasExactKeys(value, PREVIEW_FIELDS) || value.formatVersion !== 2 || value.appVersion !== APP_VERSION) return false
  const p = value as unknown as RetryPreview
  const generated = retryTime(p.generatedAt)
  const expires = retryTime(p.expiresAt)
  if (generated === null || expires === null || expires - generated !== PREVIEW_WINDOW_NS) return false
  const now = BigInt(Math.floor(nowMs)) * 1_000_000n
  if (generated > now + PREVIEW_WINDOW_NS || expires <= now) return false
  if (p.requestId !== requestId || p.originalTaskId !== task.id || p.originalTaskAction !== task.action) return false
  const started = retryTime(p.originalTaskStartedAt)
  const finished = retryTime(p.originalTaskFinishedAt)
  if (p.originalTaskStartedAt !== task.startedAt || p.originalTaskFinishedAt !== task.finishedAt) return false
  if (started === null || finished === null || finished < started) return false
  const stop = task.action === 'stop' || task.action === 'bulk-stop'
  if (p.runtimeAction !== (stop ? 'stop' : 'launch') || p.processIdentityBound !== stop) return false
  const targets = retryTargets(task)
  if (!Array.isArray(p.requestedIds) || p.requestedIds.length !== targets.length) return false
  if (!p.requestedIds.every((id, index) => id === targets[index])) return false
  if (targets.length < 1 || targets.length > 50 || new Set(targets.map((id) => id.toLowerCase())).size !== targets.length) return false
  if (typeof p.previewToken !== 'string' || !DIGEST.test(p.previewToken) || p.total !== targets.length) return false
  if (!isCount(p.actionRequired) || !isCount(p.alreadySatisfied) || !isCount(p.blocked)) return false
  if (p.actionRequired + p.alreadySatisfied + p.blocked !== p.total || p.runtimeStateVerified !== true) return false
  if (!Array.isArray(p.rows) || p.rows.length !== targets.length || !Array.isArray(p.actionRequiredIds)) return false
  const counts = { 'action-required': 0, 'already-satisfied': 0, blocked: 0 }
  const required: string[] = []
  for (const [index, row] of p.rows.entries()) {
    if (!hasExactKeys(row, ['id', 'name', 'disposition', 'reason']) || row.id !== targets[index]) return false
    if (!isText(row.name, 1, 60)) return false
    if (row.disposition === 'action-required') {
      if (row.reason !== null) return false
      required.push(row.id)
    } else if (row.disposition === 'already-satisfied') {
      if (row.reason !== (stop ? '已停止' : '已在运行')) return false
    } else if (row.disposition === 'blocked') {
      if (!isText(row.reason, 1, 512)) return false
    } else {
      return false
    }
    counts[row.disposition] += 1
  }
  return (
    counts['action-required'] === p.actionRequired &&
    counts['already-satisfied'] === p.alreadySatisfied &&
    counts.blocked === p.blocked &&
    p.actionRequiredIds.length === required.length &&
    p.actionRequiredIds.every((id, index) => id === required[index])
  )
}

export function validProfileOperationRetryResult(
  value: unknown,
  preview: RetryPreview,
  requestId: string,
  nowMs: number = Date.now(),
): value is RetryResult {
  if (!hasExactKeys(value, RESULT_FIELDS) || value.formatVersion !== 2 || value.appVersion !== APP_VERSION) return false
  const r = value as unknown as RetryResult
  const generated = retryTime(r.generatedAt)
  if (generated === null || generated > (BigInt(Math.floor(nowMs)) + 300_000n) * 1_000_000n) return false
  if (r.requestId !== requestId || r.originalTaskId !== preview.originalTaskId || r.previewToken !== preview.previewToken) return false
  if (typeof r.authorizationConsumed !== 'boolean' || r.runtimeStateVerified !== true) return false
  // The new task as the program sends it: its summary (no items), covering the ids that needed the
  // action; one such id makes a "launch" or "stop" task, several a bulk one.
  const t = r.task as unknown as Omit<OperationTask, 'durationMs' | 'items'>
  if (!hasExactKeys(t, SUMMARY_FIELDS) || !isUuidV4(t.id) || t.id === preview.originalTaskId || t.continuationOf !== null) return false
  const acting = preview.actionRequiredIds.length
  const stop = preview.runtimeAction === 'stop'
  const action = acting === 1 ? preview.runtimeAction : stop ? 'bulk-stop' : 'bulk-launch'
  if (t.action !== action || t.source !== 'retry' || t.total !== acting) return false
  if (!isCount(t.succeeded) || !isCount(t.failed) || t.succeeded + t.failed !== t.total || t.retryable !== t.failed > 0) return false
  const status = t.failed === 0 ? 'completed' : t.succeeded === 0 ? 'failed' : 'partial'
  if (t.status !== status) return false
  const started = retryTime(t.startedAt)
  const finished = retryTime(t.finishedAt)
  return started !== null && finished !== null && finished >= started
}

export async function previewProfileOperationRetryRuntime(task: OperationTask, nowMs = Date.now): Promise<RetryPreview> {
  if (!isDesktop()) throw new Error(RETRY_PREVIEW_NEEDS_DESKTOP)
  const requestId = newRequestId(RETRY_ID_FAILED)
  const value = await callCommand('preview_profile_operation_retry', { originalTaskId: task.id, requestId })
  if (!validProfileOperationRetryPreview(value, task, requestId, nowMs())) throw new Error(RETRY_PREVIEW_INVALID)
  return value
}

export async function commitProfileOperationRetryRuntime(
  task: OperationTask,
  preview: RetryPreview,
  nowMs = Date.now,
): Promise<RetryResult> {
  if (!isDesktop()) throw new Error(RETRY_COMMIT_NEEDS_DESKTOP)
  // The kept preview must still hold, expiry included; otherwise nothing is sent.
  if (!validProfileOperationRetryPreview(preview, task, preview.requestId, nowMs())) {
    throw new Error(PROFILE_OPERATION_RETRY_PREVIEW_STALE_ERROR)
  }
  const requestId = newRequestId(RETRY_ID_FAILED)
  const value = await callCommand('commit_profile_operation_retry', {
    authorization: {
      formatVersion: preview.formatVersion,
      generatedAt: preview.generatedAt,
      expiresAt: preview.expiresAt,
      requestId: preview.requestId,
      originalTaskId: preview.originalTaskId,
      originalTaskAction: preview.originalTaskAction,
      requestedIds: preview.requestedIds,
      actionRequiredIds: preview.actionRequiredIds,
      previewToken: preview.previewToken,
    },
    requestId,
    expectedTargetCount: preview.requestedIds.length,
  })
  if (!validProfileOperationRetryResult(value, preview, requestId, nowMs())) throw new Error(RETRY_RESULT_INVALID)
  return value
}

// ---- The task centre's retry of a profile operation row --------------------------------------

export const TASK_CHANGED = '原环境任务已变化，请刷新任务中心'
export const TASK_MISMATCH = '原环境任务与已显示摘要不一致，请刷新后重试'

/** A task centre row, as far as the retry compares it. */
export interface RetryRowSummary {
  id: string
  kind: string
  label: string
  status: string
  total: number
  completed: number
  succeeded: number
  failed: number
  skipped: number
  cancelled: number
  retryable: boolean
  cancellable: boolean
  startedAt: string
  finishedAt: string | null
}

/** The task record read again must be exactly what the row summarised. */
export function matchesProfileTaskRow(task: OperationTask, row: RetryRowSummary): boolean {
  if (task.id !== row.id || !row.retryable || row.cancellable) return false
  if (!['desktop', 'local-api', 'retry'].includes(task.source) || !RETRY_ACTIONS.includes(task.action)) return false
  if (!['partial', 'failed', 'interrupted'].includes(task.status) || task.status !== row.status) return false
  if (!Number.isInteger(task.total) || task.total < 1 || task.total > 50 || task.total !== row.total) return false
  if (!Array.isArray(task.items) || task.items.length !== task.total) return false
  if (task.succeeded !== row.succeeded || task.failed !== row.failed || task.succeeded + task.failed !== task.total) return false
  if (row.completed !== task.total || row.skipped !== 0 || row.cancelled !== 0) return false
  if (task.startedAt !== row.startedAt || task.finishedAt !== row.finishedAt) return false
  const started = parseTime(task.startedAt)
  const finished = parseTime(task.finishedAt)
  if (!isCount(task.durationMs) || started === null || finished === null || finished < started) return false
  const ids = new Set<string>()
  let failures = 0
  for (const item of task.items) {
    if (!isProfileId(item?.profileId) || ids.has(item.profileId)) return false
    ids.add(item.profileId)
    if (item.status === 'succeeded') {
      if (item.error !== null) return false
    } else if (item.status === 'failed' || item.status === 'interrupted') {
      if (item.error !== null && !isText(item.error, 0, 96)) return false
      failures += 1
    } else {
      return false
    }
  }
  return failures > 0
}

export async function listOperationTasks(): Promise<OperationTask[]> {
  const value = await callCommand('list_profile_operation_tasks')
  if (!hasExactKeys(value, ['formatVersion', 'generatedAt', 'total', 'tasks']) || !Array.isArray(value.tasks)) {
    throw new Error(TASK_CHANGED)
  }
  return value.tasks as OperationTask[]
}

export type Confirm = (question: string) => Promise<boolean>
export type RunMutation = <T>(key: string, work: () => Promise<T>) => Promise<T>

/** "重试" of a profile operation row; returns the notice, or null when the user declined. */
export async function retryProfileTaskFromTaskCentre(
  row: RetryRowSummary,
  confirm: Confirm,
  runMutation: RunMutation,
): Promise<string | null> {
  const found = (await listOperationTasks()).filter((task) => task?.id === row.id)
  if (found.length !== 1) throw new Error(TASK_CHANGED)
  const task = found[0]
  if (!matchesProfileTaskRow(task, row)) throw new Error(TASK_MISMATCH)
  const preview = await previewProfileOperationRetryRuntime(task)
  const verb = preview.runtimeAction === 'stop' ? '停止' : '启动'
  const question =
    `重试“${row.label}”中已冻结的 ${preview.total} 个失败或中断${verb}目标？\n\n` +
    `需实际${verb} ${preview.actionRequired} 个，已达到目标状态 ${preview.alreadySatisfied} 个，当前阻止 ${preview.blocked} 个。` +
    '预检 5 分钟有效；提交会在同一运行态锁内复核原任务和全部环境，并立即消费本次授权。任一漂移、重复提交或执行失败都必须重新预览确认。'
  if (!(await confirm(question))) return null
  const result = await runMutation('task-center-profile-retry', () => commitProfileOperationRetryRuntime(task, preview))
  return `“${row.label}”重试完成：成功 ${result.task.succeeded}，失败 ${result.task.failed}；当前结果会保留到任务状态重新核验完成。`
}
