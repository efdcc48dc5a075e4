// What the environment list does with recovered browsers behind an authenticated proxy: the safe
// stop, the restart over a rebuilt route, the batch restart and the review of old stop evidence.
// Each previews, asks the user with the preview's own counts, and commits only when confirmed.
import type { Confirm } from '../frame/ConfirmDialog'
import type { ProfileRow } from './profiles'
import type { WorkspaceStore } from './store'
import {
  checkBatchIds,
  commitRecoveredProxyRestart,
  commitRecoveredProxyRestartBatch,
  commitRecoveredProxyStop,
  previewRecoveredProxyRestart,
  previewRecoveredProxyRestartBatch,
  previewRecoveredProxyStop,
  type BatchOutcome,
} from './recoveredProxyStopApi'
import { commitRecoveredProxyStopLegacyReview, previewRecoveredProxyStopLegacyReview } from './recoveredProxyStopLegacyReviewApi'
import {
  commitInterruptedRecoveredProxyRestartBatch,
  previewInterruptedRecoveredProxyRestartBatch,
  validInterruptedRecoveredProxyRestartTask,
  type ResumeOutcome,
  type ResumePreview,
} from './recoveredProxyStopApi'
import { listOperationTasks, type RunMutation } from './profileOperationRetryApi'
import type { TaskItem } from './taskCenter'
import { codePointLength, isPlainObject, parseTime, type JsonRecord } from '../api/rules'

export const RESTART_REQUIRED = 'recovered-proxy-restart-required'
export const RESTART_NOT_NEEDED = '该环境当前不需要恢复代理重启'
export const LEGACY_REVIEW_NOT_NEEDED = '该环境当前不需要旧格式恢复代理停止证据复核'
export const BATCH_RESTART_REFUSED = '批量安全重启只接受 2—10 个全部处于“代理需重启”状态的环境'
export const BATCH_RESTART_TITLE = '按固定顺序重建原认证代理路线'
export const BATCH_RESTART_SELECTION_TITLE = '需选择 2—10 个且全部为代理需重启状态'

/** A stopped row whose only stop evidence is of the older format waits for a manual review. */
export const needsLegacyReview = (row: ProfileRow) => !row.running && (row.launchBlocker ?? '').startsWith('恢复代理安全停止仅有旧格式证据')
export const restartRequired = (row: ProfileRow) => row.runtimeRecoveryState === RESTART_REQUIRED

export const stopQuestion = (count: number) =>
  `将安全停止该恢复环境的整棵浏览器进程树（${count} 个已绑定进程身份）并清理持久化租约。\n\n停止后不会自动直连或重启；请手动再次点击“启动”来重建认证代理。是否继续？`
export const restartQuestion = (count: number) =>
  `将先安全停止该恢复环境的整棵浏览器进程树（${count} 个已绑定进程身份），持久化停止证据，再按原认证代理路线重新启动。\n\n若代理配置、凭据、数据目录或进程身份发生变化，系统会拒绝启动且绝不回退直连。是否继续？`
export const legacyQuestion = (count: number) =>
  `将人工结算 ${count} 组旧格式停止证据。\n\n系统已重新证明原进程树和持久租约均不存在、权威环境已停止；原证据不会被覆盖、升级或删除，也不会自动直连、启动或接管浏览器。是否继续？`
export const batchQuestion = (targets: number, trees: number) =>
  `将按固定顺序安全重启 ${targets} 个恢复代理环境，共绑定 ${trees} 个浏览器进程身份。\n\n每项成功后都会立即持久化任务进度；若应用异常退出，已完成项仍保留，只有未处理项标记为中断。任一项失败后，其余环境保持原状，绝不回退直连。是否继续？`

/** The safe stop of a recovered row ("仅安全停止", and "停止" of such a row). */
export function safeStopRow(store: WorkspaceStore, row: ProfileRow, confirm: Confirm) {
  return store.runRowAction(
    row.id,
    async () => {
      const preview = await previewRecoveredProxyStop(row.id)
      if (!(await confirm(stopQuestion(preview.processTreeCount)))) return undefined
      return commitRecoveredProxyStop(row.id, preview)
    },
    { withProxies: true, needsReadiness: true },
  )
}

/** "重启代理": stop the recovered tree and relaunch over the original authenticated route. */
export function restartRow(store: WorkspaceStore, row: ProfileRow, confirm: Confirm, report: (message: string) => void) {
  if (!restartRequired(row)) {
    report(RESTART_NOT_NEEDED)
    return Promise.resolve(undefined)
  }
  return store.runRowAction(
    row.id,
    async () => {
      const preview = await previewRecoveredProxyRestart(row.id)
      if (!(await confirm(restartQuestion(preview.processTreeCount)))) return undefined
      return commitRecoveredProxyRestart(row.id, preview)
    },
    { withProxies: true, needsReadiness: true },
  )
}

/** "人工复核": available while operation readiness is missing, as it starts and stops nothing. */
export function reviewLegacyRow(store: WorkspaceStore, row: ProfileRow, confirm: Confirm, report: (message: string) => void) {
  if (!needsLegacyReview(row)) {
    report(LEGACY_REVIEW_NOT_NEEDED)
    return Promise.resolve(undefined)
  }
  return store.runRowAction(row.id, async () => {
    const preview = await previewRecoveredProxyStopLegacyReview(row.id)
    if (!(await confirm(legacyQuestion(preview.legacyEvidenceSetCount)))) return undefined
    return commitRecoveredProxyStopLegacyReview(row.id, preview)
  })
}

/** When the selection bar offers "批量重启代理", and whether and why it is enabled. */
export function batchRestartState(selected: readonly ProfileRow[], blocked: boolean, readinessMissing: boolean, lockText: string) {
  const shown = selected.some(restartRequired)
  const eligible = selected.length >= 2 && selected.length <= 10 && selected.every(restartRequired)
  return {
    shown,
    enabled: eligible && !blocked && !readinessMissing,
    title: readinessMissing ? lockText : eligible ? BATCH_RESTART_TITLE : BATCH_RESTART_SELECTION_TITLE,
  }
}

export const batchSummary = (outcome: BatchOutcome) =>
  `批量安全重启：成功 ${outcome.succeeded}，失败 ${outcome.failed}，保持原状 ${outcome.remainingUntouched}。请刷新后处理剩余环境。`

/** The batch restart of the selection; a summary is reported when anything failed or stayed untouched. */
export async function restartSelection(store: WorkspaceStore, selected: readonly ProfileRow[], confirm: Confirm, report: (message: string) => void) {
  if (selected.length < 2 || selected.length > 10 || !selected.every(restartRequired)) {
    report(BATCH_RESTART_REFUSED)
    return undefined
  }
  let ids: string[]
  try {
    ids = checkBatchIds(selected.map((row) => row.id))
  } catch (error) {
    report(error instanceof Error ? error.message : String(error))
    return undefined
  }
  const outcome = await store.runRowAction(
    'bulk-restart-recovered-proxy',
    async () => {
      const preview = await previewRecoveredProxyRestartBatch(ids)
      if (!(await confirm(batchQuestion(preview.targetCount, preview.totalProcessTreeCount)))) return undefined
      return commitRecoveredProxyRestartBatch(preview)
    },
    { withProxies: true, needsReadiness: true },
  )
  if (outcome && (outcome.failed > 0 || outcome.remainingUntouched > 0)) report(batchSummary(outcome))
  return outcome
}

// ---- "安全续跑": the manual resumption of an interrupted batch, from the task centre ----------------

export const RESUME_ROW_REFUSED = '该任务不满足恢复代理批量人工续跑条件'
export const RESUME_TASK_CHANGED = '原恢复代理批量任务已变化，请刷新任务中心'
export const RESUME_TASK_TAKEN_OVER = '原恢复代理批量任务已由后续任务接管，请刷新任务中心'
export const RESUME_TASK_MISMATCH = '原恢复代理批量任务与已显示摘要不一致，请刷新后再预检'
export const RESUME_READBACK_FAILED = '恢复代理批量续跑关系未通过持久化读回复核，请运行系统诊断'
const BATCH_LABEL = '批量安全重启代理环境'

/** A row offers "安全续跑" only as an interrupted, non-retryable batch restart with 1 to 10 failures. */
export const offersManualResume = (row: TaskItem) =>
  row.kind === 'profile-operation' &&
  row.label === BATCH_LABEL &&
  row.status === 'interrupted' &&
  row.manualResumeAvailable &&
  !row.retryable &&
  row.failed >= 1 &&
  row.failed <= 10

const sameInstant = (a: unknown, b: unknown) => {
  const x = parseTime(a)
  return x !== null && x === parseTime(b)
}

/** The continuation as the task list holds it after the commit. */
function continuationHolds(tasks: readonly unknown[], originalId: string, preview: ResumePreview, outcome: ResumeOutcome): boolean {
  const continuing = tasks.filter((task) => isPlainObject(task) && task.continuationOf === originalId)
  const named = tasks.filter((task) => isPlainObject(task) && task.id === outcome.continuationTaskId)
  if (continuing.length !== 1 || named.length !== 1 || continuing[0] !== named[0]) return false
  const t = named[0] as JsonRecord
  const failed = outcome.failed + outcome.remainingUntouched
  const status = failed === 0 ? 'completed' : outcome.succeeded === 0 ? 'failed' : 'partial'
  if (t.id === originalId || t.action !== 'bulk-restart-recovered-proxy' || t.source !== 'retry' || t.status !== status) return false
  if (t.total !== preview.resumeTargetCount || t.succeeded !== outcome.succeeded || t.failed !== failed || t.retryable !== false) return false
  const started = parseTime(t.startedAt)
  const finished = parseTime(t.finishedAt)
  if (started === null || finished === null || finished < started || !Number.isInteger(t.durationMs) || (t.durationMs as number) < 0) return false
  if (!Array.isArray(t.items) || t.items.length !== preview.ids.length) return false
  return t.items.every((item: unknown, index: number) => {
    if (!isPlainObject(item) || item.profileId !== preview.ids[index]) return false
    if (item.status === 'succeeded') return item.error === null
    return (
      item.status === 'failed' &&
      typeof item.error === 'string' &&
      codePointLength(item.error) >= 1 &&
      codePointLength(item.error) <= 96
    )
  })
}

export async function resumeRecoveredBatchFromTaskCentre(row: TaskItem, confirm: Confirm, runMutation: RunMutation): Promise<string | null> {
  if (!offersManualResume(row)) throw new Error(RESUME_ROW_REFUSED)
  const tasks = await listOperationTasks()
  const found = tasks.filter((task) => task?.id === row.id)
  if (found.length !== 1) throw new Error(RESUME_TASK_CHANGED)
  if (tasks.some((task) => task?.continuationOf === row.id)) throw new Error(RESUME_TASK_TAKEN_OVER)
  let task
  try {
    task = validInterruptedRecoveredProxyRestartTask(found[0])
  } catch {
    throw new Error(RESUME_TASK_MISMATCH)
  }
  if (
    task.failed !== row.failed ||
    task.succeeded !== row.succeeded ||
    task.total !== row.total ||
    !sameInstant(task.startedAt, row.startedAt) ||
    !sameInstant(task.finishedAt, row.finishedAt)
  ) {
    throw new Error(RESUME_TASK_MISMATCH)
  }
  const preview = await previewInterruptedRecoveredProxyRestartBatch(found[0])
  const question =
    `安全续跑“${row.label}”中 ${preview.resumeTargetCount} 个仍处于代理需重启状态的中断目标？\n\n` +
    `原任务已成功 ${preview.previousSucceeded} 个，不会重复执行。提交会再次绑定原任务、进程身份和认证代理路线；任一漂移都将拒绝，绝不回退直连。`
  if (!(await confirm(question))) return null
  const outcome = await runMutation('task-center-recovered-proxy-batch-resume', () => commitInterruptedRecoveredProxyRestartBatch(preview))
  let after: unknown[]
  try {
    after = await listOperationTasks()
  } catch {
    throw new Error(RESUME_READBACK_FAILED)
  }
  if (!continuationHolds(after, row.id, preview, outcome)) throw new Error(RESUME_READBACK_FAILED)
  return `批量人工续跑完成：成功 ${outcome.succeeded}，失败 ${outcome.failed}，保持原状 ${outcome.remainingUntouched}；原任务已成功项未重复执行。`
}
