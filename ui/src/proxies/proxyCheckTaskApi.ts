// Background proxy check tasks: start, read, history, retry of failures and cancel, each
// answered by a receipt the page checks before it believes the task it carries; and the
// back-off of the page's task polling.
import { isDesktop } from '../api/bridge'
import { callCommand } from '../api/call'
import { APP_VERSION } from '../api/version'
import { hasExactKeys, isCount, isNearClock, isProxyId, isUuidV4, newRequestId, parseTime, seconds } from '../api/rules'

export const TASK_NEEDS_DESKTOP = '桌面应用中才可管理代理检测任务'
export const TASK_REQUEST_ID_FAILED = '无法生成代理检测任务请求身份'
export const TASK_TARGETS_INVALID = '代理检测任务目标无效或已重复'
export const TASK_START_INVALID = '代理检测任务启动回执无效，请刷新代理库并运行系统诊断'
export const TASK_READ_INVALID = '代理检测任务状态回执无效，请运行系统诊断'
export const TASK_RETRY_UNAUTHORIZED = '代理检测失败重试授权无效，请刷新任务状态'
export const TASK_RETRY_INVALID = '代理检测失败重试回执无效，请刷新任务状态并运行系统诊断'
export const TASK_CANCEL_UNAUTHORIZED = '代理检测任务取消授权无效，请刷新任务状态'
export const TASK_CANCEL_INVALID = '代理检测任务取消回执无效，请刷新任务状态并运行系统诊断'
export const TASK_HISTORY_INVALID = '代理检测任务历史回执无效，请运行系统诊断'

export type ProxyCheckTaskStatus = 'running' | 'cancelling' | 'completed' | 'cancelled' | 'failed' | 'interrupted'

export interface ProxyCheckTask {
  formatVersion: 3
  id: string
  status: ProxyCheckTaskStatus
  total: number
  completed: number
  online: number
  failed: number
  failureBreakdownComplete: boolean
  connectionFailed: number
  authenticationFailed: number
  handshakeFailed: number
  exitServiceFailed: number
  unknownFailed: number
  retryAvailable: boolean
  retryTargetCount: number
  skipped: number
  cancelRequested: boolean
  startedAt: string
  finishedAt: string | null
  lastError: string | null
}

const TASK_FIELDS = [
  'formatVersion',
  'id',
  'status',
  'total',
  'completed',
  'online',
  'failed',
  'failureBreakdownComplete',
  'connectionFailed',
  'authenticationFailed',
  'handshakeFailed',
  'exitServiceFailed',
  'unknownFailed',
  'retryAvailable',
  'retryTargetCount',
  'skipped',
  'cancelRequested',
  'startedAt',
  'finishedAt',
  'lastError',
]
const COUNT_FIELDS = [
  'total',
  'completed',
  'online',
  'failed',
  'connectionFailed',
  'authenticationFailed',
  'handshakeFailed',
  'exitServiceFailed',
  'unknownFailed',
  'retryTargetCount',
  'skipped',
] as const
const STATUSES: readonly string[] = ['running', 'cancelling', 'completed', 'cancelled', 'failed', 'interrupted']
const RECEIPT_FIELDS = ['formatVersion', 'appVersion', 'generatedAt', 'requestId']
const SINGLE_FIELDS = [...RECEIPT_FIELDS, 'action', 'requestedTaskId', 'requestedStartedAt', 'requestedTargetCount', 'task']
const HISTORY_FIELDS = [...RECEIPT_FIELDS, 'total', 'tasks']
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/

export function isActiveTask(task: Pick<ProxyCheckTask, 'status'>): boolean {
  return task.status === 'running' || task.status === 'cancelling'
}

/** The snapshot rules; `receiptTime` is the receipt's `generatedAt` in nanoseconds. */
export function isValidTaskSnapshot(value: unknown, receiptTime: bigint): value is ProxyCheckTask {
  if (!hasExactKeys(value, TASK_FIELDS)) return false
  const t = value as Record<string, unknown>
  if (t.formatVersion !== 3 || !isUuidV4(t.id) || !STATUSES.includes(t.status as string)) return false
  if (!COUNT_FIELDS.every((field) => isCount(t[field], 1000))) return false
  for (const flag of ['failureBreakdownComplete', 'retryAvailable', 'cancelRequested']) {
    if (typeof t[flag] !== 'boolean') return false
  }
  const task = value as unknown as ProxyCheckTask
  if (task.total < 1 || task.completed > task.total) return false
  if (task.online + task.failed + task.skipped !== task.completed) return false
  const stages =
    task.connectionFailed + task.authenticationFailed + task.handshakeFailed + task.exitServiceFailed + task.unknownFailed
  if (stages !== task.failed) return false
  if (!task.failureBreakdownComplete && task.unknownFailed !== task.failed) return false
  if (task.retryTargetCount > task.failed) return false
  const active = isActiveTask(task)
  if (task.retryAvailable !== (!active && task.retryTargetCount > 0)) return false
  const latest = receiptTime + seconds(300)
  const started = parseTime(task.startedAt)
  if (started === null || started > latest) return false
  if (task.lastError !== null && (typeof task.lastError !== 'string' || [...task.lastError].length > 300 || CONTROL.test(task.lastError))) {
    return false
  }
  if (active) return task.finishedAt === null && task.cancelRequested === (task.status === 'cancelling')
  const finished = parseTime(task.finishedAt)
  return finished !== null && finished >= started && finished <= latest
}

/** A task just started: running with every count at zero. */
export function isFreshTask(task: ProxyCheckTask, total: number): boolean {
  return (
    task.status === 'running' &&
    task.total === total &&
    task.completed === 0 &&
    task.online === 0 &&
    task.failed === 0 &&
    task.skipped === 0 &&
    task.failureBreakdownComplete &&
    task.connectionFailed + task.authenticationFailed + task.handshakeFailed + task.exitServiceFailed + task.unknownFailed === 0 &&
    !task.retryAvailable &&
    task.retryTargetCount === 0 &&
    !task.cancelRequested &&
    task.finishedAt === null &&
    task.lastError === null
  )
}

interface Expected {
  requestId: string
  action: string
  taskId: string | null
  startedAt: string | null
  targetCount: number | null
}

/** The receipt frame; returns the task (or null) it carries, or throws `message`. */
export function checkTaskReceipt(value: unknown, expected: Expected, message: string, nowMs: number): ProxyCheckTask | null {
  if (!hasExactKeys(value, SINGLE_FIELDS) || value.formatVersion !== 1 || value.appVersion !== APP_VERSION) {
    throw new Error(message)
  }
  if (!isReceiptClock(value.generatedAt, nowMs) || value.requestId !== expected.requestId) throw new Error(message)
  if (
    value.action !== expected.action ||
    value.requestedTaskId !== expected.taskId ||
    value.requestedStartedAt !== expected.startedAt ||
    value.requestedTargetCount !== expected.targetCount
  ) {
    throw new Error(message)
  }
  if (value.task === null) return null
  if (!isValidTaskSnapshot(value.task, parseTime(value.generatedAt) as bigint)) throw new Error(message)
  return value.task
}

function isReceiptClock(generatedAt: unknown, nowMs: number): boolean {
  const parsed = parseTime(generatedAt)
  return parsed !== null && parsed >= 1970n && isNearClock(generatedAt, nowMs, 300, 300)
}

function requestId(): string {
  return newRequestId(TASK_REQUEST_ID_FAILED)
}

/** Unique ids (ignoring case) in the store's id form, 1 to 1000 of them. */
export function checkTaskTargets(ids: readonly string[]): string[] {
  const seen = new Set<string>()
  if (ids.length < 1 || ids.length > 1000) throw new Error(TASK_TARGETS_INVALID)
  for (const id of ids) {
    if (!isProxyId(id) || seen.has(id.toLowerCase())) throw new Error(TASK_TARGETS_INVALID)
    seen.add(id.toLowerCase())
  }
  return [...ids]
}

export async function startProxyCheckTask(ids: readonly string[], nowMs = Date.now): Promise<ProxyCheckTask> {
  if (!isDesktop()) throw new Error(TASK_NEEDS_DESKTOP)
  const targets = checkTaskTargets(ids)
  const id = requestId()
  const value = await callCommand('start_proxy_check_task', {
    ids: targets,
    requestId: id,
    expectedTargetCount: targets.length,
  })
  const expected = { requestId: id, action: 'start', taskId: null, startedAt: null, targetCount: targets.length }
  const task = checkTaskReceipt(value, expected, TASK_START_INVALID, nowMs())
  if (!task || !isFreshTask(task, targets.length)) throw new Error(TASK_START_INVALID)
  return task
}

export async function getProxyCheckTask(nowMs = Date.now): Promise<ProxyCheckTask | null> {
  if (!isDesktop()) return null
  const id = requestId()
  const value = await callCommand('get_proxy_check_task', { requestId: id })
  const expected = { requestId: id, action: 'read', taskId: null, startedAt: null, targetCount: null }
  return checkTaskReceipt(value, expected, TASK_READ_INVALID, nowMs())
}

export function checkTaskHistory(value: unknown, id: string, nowMs: number): ProxyCheckTask[] {
  if (!hasExactKeys(value, HISTORY_FIELDS) || value.formatVersion !== 1 || value.appVersion !== APP_VERSION) {
    throw new Error(TASK_HISTORY_INVALID)
  }
  if (!isReceiptClock(value.generatedAt, nowMs) || value.requestId !== id) throw new Error(TASK_HISTORY_INVALID)
  const tasks = value.tasks
  if (!Array.isArray(tasks) || !isCount(value.total, 20) || value.total !== tasks.length) throw new Error(TASK_HISTORY_INVALID)
  const generated = parseTime(value.generatedAt) as bigint
  const ids = new Set<string>()
  let previous: bigint | null = null
  tasks.forEach((task, index) => {
    if (!isValidTaskSnapshot(task, generated) || ids.has(task.id)) throw new Error(TASK_HISTORY_INVALID)
    if (index > 0 && isActiveTask(task)) throw new Error(TASK_HISTORY_INVALID)
    const started = parseTime(task.startedAt) as bigint
    if (previous !== null && started > previous) throw new Error(TASK_HISTORY_INVALID)
    previous = started
    ids.add(task.id)
  })
  return tasks as ProxyCheckTask[]
}

export async function listProxyCheckTasks(nowMs = Date.now): Promise<ProxyCheckTask[]> {
  if (!isDesktop()) return []
  const id = requestId()
  return checkTaskHistory(await callCommand('list_proxy_check_tasks', { requestId: id }), id, nowMs())
}

export async function retryProxyCheckTaskFailures(held: ProxyCheckTask, nowMs = Date.now): Promise<ProxyCheckTask> {
  if (!isDesktop()) throw new Error(TASK_NEEDS_DESKTOP)
  // The page's own copy must still read as a finished task that offers a retry.
  if (!isValidTaskSnapshot(held, BigInt(nowMs()) * 1_000_000n) || !held.retryAvailable || held.retryTargetCount < 1) {
    throw new Error(TASK_RETRY_UNAUTHORIZED)
  }
  const id = requestId()
  const value = await callCommand('retry_proxy_check_task_failures', {
    id: held.id,
    requestId: id,
    expectedStartedAt: held.startedAt,
    expectedTargetCount: held.retryTargetCount,
  })
  const expected = {
    requestId: id,
    action: 'retry',
    taskId: held.id,
    startedAt: held.startedAt,
    targetCount: held.retryTargetCount,
  }
  const task = checkTaskReceipt(value, expected, TASK_RETRY_INVALID, nowMs())
  if (!task || task.id === held.id || !isFreshTask(task, held.retryTargetCount)) throw new Error(TASK_RETRY_INVALID)
  return task
}

function isPlausibleTask(task: ProxyCheckTask): boolean {
  return (
    isUuidV4(task?.id) &&
    parseTime(task.startedAt) !== null &&
    COUNT_FIELDS.every((field) => isCount(task[field], 1000)) &&
    task.total >= 1
  )
}

export async function cancelProxyCheckTask(held: ProxyCheckTask, nowMs = Date.now): Promise<ProxyCheckTask> {
  if (!isDesktop()) throw new Error(TASK_NEEDS_DESKTOP)
  if (!isPlausibleTask(held)) throw new Error(TASK_CANCEL_UNAUTHORIZED)
  const id = requestId()
  const value = await callCommand('cancel_proxy_check_task', {
    id: held.id,
    requestId: id,
    expectedStartedAt: held.startedAt,
    expectedTargetCount: held.total,
  })
  const expected = { requestId: id, action: 'cancel', taskId: held.id, startedAt: held.startedAt, targetCount: held.total }
  const task = checkTaskReceipt(value, expected, TASK_CANCEL_INVALID, nowMs())
  if (
    !task ||
    task.id !== held.id ||
    task.startedAt !== held.startedAt ||
    task.total !== held.total ||
    task.status === 'running' ||
    COUNT_FIELDS.some((field) => task[field] < held[field] && field !== 'retryTargetCount')
  ) {
    throw new Error(TASK_CANCEL_INVALID)
  }
  return task
}

/** Milliseconds before the next poll after `failures` failed polls in a row (1, 2, 4, 5, 5 … s). */
export function pollBackoffMs(failures: number): number {
  return Math.min(5000, 1000 * 2 ** Math.min(Math.max(failures - 1, 0), 3))
}

export const ACTIVE_POLL_MS = 750
export const BUSY_POLL_MS = 1000
