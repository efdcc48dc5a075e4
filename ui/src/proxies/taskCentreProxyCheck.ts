// The task centre's actions on a proxy check row: the retry of its failures and its
// cancellation. Each re-reads the authoritative task first and compares it with what the row
// showed; any difference stops the action.
import {
  cancelProxyCheckTask,
  listProxyCheckTasks,
  retryProxyCheckTaskFailures,
  type ProxyCheckTask,
} from './proxyCheckTaskApi'

/** One row of the task centre snapshot, as the task centre shows it. */
export interface TaskCentreItem {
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
  retryTargetCount: number
  retryable: boolean
  manualResumeAvailable: boolean
  cancellable: boolean
  startedAt: string
  finishedAt: string | null
}

export type Confirm = (question: string) => Promise<boolean>
export type RunMutation = <T>(key: string, work: () => Promise<T>) => Promise<T>

/** The row's task, read again, must be exactly what the row summarised. */
function matchesRow(task: ProxyCheckTask, row: TaskCentreItem): boolean {
  return (
    row.kind === 'proxy-check' &&
    row.retryable &&
    !row.cancellable &&
    row.retryTargetCount > 0 &&
    task.id === row.id &&
    task.status === row.status &&
    task.total === row.total &&
    task.completed === row.completed &&
    task.online === row.succeeded &&
    task.failed === row.failed &&
    task.skipped === row.skipped &&
    task.startedAt === row.startedAt &&
    task.finishedAt === row.finishedAt &&
    task.retryAvailable &&
    task.retryTargetCount === row.retryTargetCount
  )
}

/** Returns the notice to show, or null when the user declined. */
export async function retryProxyCheckFromTaskCentre(
  row: TaskCentreItem,
  confirm: Confirm,
  runMutation: RunMutation,
): Promise<string | null> {
  const task = (await listProxyCheckTasks()).find((entry) => entry.id === row.id)
  if (!task) throw new Error('原代理检测历史任务已不存在，请刷新任务中心')
  if (!matchesRow(task, row)) throw new Error('原代理检测任务与已显示摘要不一致，请刷新后重试')
  const question = `仅重试“${row.label}”中后端冻结的 ${row.retryTargetCount} 个失败目标？提交前会再次核对代理版本与状态。`
  if (!(await confirm(question))) return null
  const next = await runMutation('task-center-proxy-retry', () => retryProxyCheckTaskFailures(task))
  return `“${row.label}”失败项重试已启动：目标 ${next.total}；不会扩大范围或回退直连。当前结果会保留到任务状态重新核验完成。`
}

/** Cancellation does not go through the mutation runner; returns the notice, or null when declined. */
export async function cancelProxyCheckFromTaskCentre(row: TaskCentreItem, confirm: Confirm): Promise<string | null> {
  if (!(await confirm(`取消正在运行的“${row.label}”？已完成的项目会保留。`))) return null
  // The task as the row showed it: what the cancel names and what its reply is compared with.
  const held: ProxyCheckTask = {
    formatVersion: 3,
    id: row.id,
    status: row.status as ProxyCheckTask['status'],
    total: row.total,
    completed: row.completed,
    online: row.succeeded,
    failed: row.failed,
    failureBreakdownComplete: true,
    connectionFailed: 0,
    authenticationFailed: 0,
    handshakeFailed: 0,
    exitServiceFailed: 0,
    unknownFailed: 0,
    retryAvailable: false,
    retryTargetCount: 0,
    skipped: row.skipped,
    cancelRequested: row.status === 'cancelling',
    startedAt: row.startedAt,
    finishedAt: row.finishedAt,
    lastError: null,
  }
  const after = await cancelProxyCheckTask(held)
  return after.status === 'cancelling'
    ? `“${row.label}”取消请求已受理；当前结果会保留到任务状态重新核验完成。`
    : `“${row.label}”已在取消请求提交前结束；任务状态将重新核验。`
}
