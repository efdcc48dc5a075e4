// The three calls of the safe exit and the checks of their results. The exit is real
// only in the desktop shell; an ordinary browser refuses every one of them.
import {
  APP_VERSION,
  callCommand,
  hasExactKeys,
  isCount,
  isDesktop,
  isNearClock,
  newRequestId,
  parseTime,
  seconds,
  clockNanos,
  type JsonRecord,
} from '../api'
// The one list of the labels the native side can give, in its order; its tests read the same file.
import TASK_LABELS from './shutdownTaskLabels.json'

export interface ShutdownReadiness {
  formatVersion: 1
  appVersion: string
  generatedAt: string
  requestId: string
  previewToken: string | null
  expiresAt: string | null
  safe: boolean
  activeTasks: number
  runningProfiles: number
  activeTaskLabels: string[]
  runtimeStateVerified: true
}

export interface ShutdownCommitResult {
  formatVersion: 1
  appVersion: string
  generatedAt: string
  requestId: string
  previewToken: string
  activeTasks: number
  runningProfiles: number
  activeTaskLabels: string[]
  runtimeStateVerified: true
  authorizationConsumed: true
  shutdownRequested: true
}

const READINESS_KEYS = [
  'formatVersion',
  'appVersion',
  'generatedAt',
  'requestId',
  'previewToken',
  'expiresAt',
  'safe',
  'activeTasks',
  'runningProfiles',
  'activeTaskLabels',
  'runtimeStateVerified',
] as const

const COMMIT_KEYS = [
  'formatVersion',
  'appVersion',
  'generatedAt',
  'requestId',
  'previewToken',
  'activeTasks',
  'runningProfiles',
  'activeTaskLabels',
  'runtimeStateVerified',
  'authorizationConsumed',
  'shutdownRequested',
] as const

export const READINESS_UNREADABLE_MESSAGE = '退出安全检查返回结构无效，请保持应用打开并运行系统诊断'

const MAX_COUNT = 10_000
const CLOCK_WINDOW_SECONDS = 300

// The task labels in the one order they may appear in; each at most once. A label with
// a number ("{}" in the list) counts that many tasks, the others one.
const LABEL_GRAMMAR: readonly { pattern: RegExp; max: number }[] = TASK_LABELS.map(({ label, max }) => {
  const [before, after] = label.split('{}').map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'))
  return { pattern: new RegExp(after === undefined ? `^${before}$` : `^${before}([1-9]\\d*)${after}$`), max }
})

/** The number of tasks the labels stand for, or null when they break the grammar. */
function countLabelledTasks(labels: unknown): number | null {
  if (!Array.isArray(labels) || labels.length > 8) return null
  let total = 0
  let next = 0
  for (const label of labels) {
    if (typeof label !== 'string') return null
    let index = next
    let match: RegExpExecArray | null = null
    while (index < LABEL_GRAMMAR.length && !(match = LABEL_GRAMMAR[index].pattern.exec(label))) index++
    if (!match) return null
    const count = match[1] === undefined ? 1 : Number(match[1])
    if (count > LABEL_GRAMMAR[index].max) return null
    total += count
    next = index + 1
  }
  return total
}

function isTokenHex(value: unknown): value is string {
  return typeof value === 'string' && /^[0-9A-F]{64}$/.test(value)
}

function isRecentTime(value: unknown, nowMs: number): boolean {
  return isNearClock(value, nowMs, CLOCK_WINDOW_SECONDS, CLOCK_WINDOW_SECONDS)
}

function readinessFrameIsValid(v: JsonRecord, requestId: string, nowMs: number): boolean {
  if (v.formatVersion !== 1 || v.appVersion !== APP_VERSION || v.runtimeStateVerified !== true) return false
  if (!isRecentTime(v.generatedAt, nowMs) || v.requestId !== requestId) return false
  if (!isCount(v.activeTasks, MAX_COUNT) || !isCount(v.runningProfiles, MAX_COUNT)) return false
  return v.safe === (v.activeTasks === 0 && v.runningProfiles === 0)
}

function authorizationIsValid(v: JsonRecord, nowMs: number): boolean {
  if (!isTokenHex(v.previewToken)) return false
  const generated = parseTime(v.generatedAt)
  const expires = parseTime(v.expiresAt)
  if (generated === null || expires === null || expires <= clockNanos(nowMs)) return false
  const lifetime = expires - generated
  return lifetime >= seconds(60) && lifetime <= seconds(120)
}

export function validShutdownReadinessPreview(
  value: unknown,
  requestId: string,
  nowMs: number = Date.now(),
): value is ShutdownReadiness {
  if (!hasExactKeys(value, READINESS_KEYS)) return false
  const v: JsonRecord = value
  if (!readinessFrameIsValid(v, requestId, nowMs)) return false
  if (countLabelledTasks(v.activeTaskLabels) !== v.activeTasks) return false
  if (v.safe) return v.previewToken === null && v.expiresAt === null
  return authorizationIsValid(v, nowMs)
}

/**
 * An unsafe readiness whose task labels this page cannot read (a label it does not know,
 * counts that do not add up) but whose authorization is sound. The typed unsafe exit must
 * stay possible then: the native side checks the confirmation against what it issued.
 */
export function unreadableShutdownReadiness(
  value: unknown,
  requestId: string,
  nowMs: number = Date.now(),
): value is ShutdownReadiness {
  if (!hasExactKeys(value, READINESS_KEYS)) return false
  const v: JsonRecord = value
  if (!readinessFrameIsValid(v, requestId, nowMs) || v.safe !== false) return false
  const labels = v.activeTaskLabels
  if (!Array.isArray(labels) || labels.length > 16) return false
  if (!labels.every((label) => typeof label === 'string' && label.length > 0 && label.length <= 64)) return false
  return countLabelledTasks(labels) !== v.activeTasks && authorizationIsValid(v, nowMs)
}

/** Whether the page can name the labels of this readiness (the dialog says so when not). */
export function shutdownLabelsReadable(readiness: ShutdownReadiness): boolean {
  return countLabelledTasks(readiness.activeTaskLabels) === readiness.activeTasks
}

export function validShutdownCommitResult(
  value: unknown,
  readiness: ShutdownReadiness,
  nowMs: number = Date.now(),
): value is ShutdownCommitResult {
  if (!hasExactKeys(value, COMMIT_KEYS)) return false
  const v: JsonRecord = value
  const labels = v.activeTaskLabels
  return (
    v.formatVersion === 1 &&
    v.appVersion === APP_VERSION &&
    isRecentTime(v.generatedAt, nowMs) &&
    v.requestId === readiness.requestId &&
    v.previewToken === readiness.previewToken &&
    v.activeTasks === readiness.activeTasks &&
    v.runningProfiles === readiness.runningProfiles &&
    Array.isArray(labels) &&
    labels.length === readiness.activeTaskLabels.length &&
    labels.every((label, index) => label === readiness.activeTaskLabels[index]) &&
    v.runtimeStateVerified === true &&
    v.authorizationConsumed === true &&
    v.shutdownRequested === true
  )
}

export async function previewShutdownRuntime(): Promise<ShutdownReadiness> {
  if (!isDesktop()) throw new Error('桌面应用中才可执行真实退出检查')
  const requestId = newRequestId('无法生成退出检查请求身份')
  const value = await callCommand('get_shutdown_readiness', { requestId })
  if (!validShutdownReadinessPreview(value, requestId) && !unreadableShutdownReadiness(value, requestId)) {
    throw new Error(READINESS_UNREADABLE_MESSAGE)
  }
  return value
}

export async function exitApplicationIfSafe(): Promise<void> {
  if (!isDesktop()) throw new Error('桌面应用中才可执行真实退出')
  await callCommand('exit_application_if_safe')
}

export async function commitUnsafeShutdownRuntime(readiness: ShutdownReadiness): Promise<ShutdownCommitResult> {
  if (!isDesktop()) throw new Error('桌面应用中才可执行真实退出确认')
  const requestId = readiness?.requestId
  if (
    !(validShutdownReadinessPreview(readiness, requestId) || unreadableShutdownReadiness(readiness, requestId)) ||
    readiness.safe ||
    readiness.previewToken === null
  ) {
    throw new Error('退出授权无效或已过期，请重新关闭窗口')
  }
  const value = await callCommand('confirm_unsafe_shutdown', {
    authorization: {
      requestId: readiness.requestId,
      previewToken: readiness.previewToken,
      expectedActiveTasks: readiness.activeTasks,
      expectedRunningProfiles: readiness.runningProfiles,
      expectedActiveTaskLabels: [...readiness.activeTaskLabels],
      confirmation: 'CONFIRM_UNSAFE_SHUTDOWN',
    },
  })
  if (!validShutdownCommitResult(value, readiness)) throw new Error('退出确认结果无法验证，应用已保持打开')
  return value
}
