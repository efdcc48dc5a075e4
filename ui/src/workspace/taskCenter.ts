// The task centre's snapshot: one redacted list of the profile operations, proxy checks and
// bulk archive tasks. A snapshot failing any rule is refused whole.
import { callCommand } from '../api/call'
import { hasExactKeys, hasUniqueKeys, isCount, isUuidV4, parseTime } from '../api/rules'

export const TASK_CENTER_INVALID = '任务中心返回结构无效，请运行系统诊断'

export type TaskKind = 'profile-operation' | 'proxy-check' | 'bulk-export' | 'bulk-import'
export type TaskStatus = 'running' | 'cancelling' | 'completed' | 'cancelled' | 'partial' | 'failed' | 'interrupted'

export interface TaskItem {
  id: string
  kind: TaskKind
  label: string
  status: TaskStatus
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

export interface TaskCenterSnapshot {
  generatedAt: string
  active: number
  finished: number
  attention: number
  total: number
  items: TaskItem[]
  warnings: string[]
}

export const TASK_STATUS_LABELS: Record<TaskStatus, string> = {
  running: '运行中',
  cancelling: '正在取消',
  completed: '已完成',
  cancelled: '已取消',
  partial: '部分完成',
  failed: '失败',
  interrupted: '已中断',
}

const WARNINGS = [
  '环境操作历史暂不可用，请运行系统诊断',
  '代理检测任务状态暂不可用，请运行系统诊断',
  '批量归档任务状态暂不可用，请运行系统诊断',
]
const PROFILE_LABELS = ['启动环境', '停止环境', '批量启动环境', '批量停止环境', '批量安全重启代理环境']
const RETRYABLE_PROFILE_LABELS = PROFILE_LABELS.slice(0, 4)
const ITEM_KEYS = [
  'id', 'kind', 'label', 'status', 'total', 'completed', 'succeeded', 'failed', 'skipped', 'cancelled',
  'retryTargetCount', 'retryable', 'manualResumeAvailable', 'cancellable', 'startedAt', 'finishedAt',
]
const CHECK_STATUSES = ['running', 'cancelling', 'completed', 'cancelled', 'failed', 'interrupted']

export const isActive = (status: TaskStatus) => status === 'running' || status === 'cancelling'

export function needsAttention(item: TaskItem): boolean {
  return item.status === 'failed' || item.status === 'partial' || item.status === 'interrupted' || item.failed > 0
}

function kindRules(r: TaskItem): boolean {
  const finished = !isActive(r.status)
  switch (r.kind) {
    case 'profile-operation': {
      if (!PROFILE_LABELS.includes(r.label) || r.total > 50) return false
      if (!['running', 'completed', 'partial', 'failed', 'interrupted'].includes(r.status)) return false
      if (r.cancellable || r.skipped !== 0 || r.cancelled !== 0 || r.completed !== r.succeeded + r.failed) return false
      const retry =
        RETRYABLE_PROFILE_LABELS.includes(r.label) && ['failed', 'partial', 'interrupted'].includes(r.status) && r.failed > 0
      if (r.retryable !== retry || r.retryTargetCount !== (retry ? r.failed : 0)) return false
      if (r.manualResumeAvailable) {
        return r.label === '批量安全重启代理环境' && r.status === 'interrupted' && !r.retryable && r.failed >= 1 && r.failed <= 10
      }
      return true
    }
    case 'proxy-check':
      return (
        r.label === '代理批量检测' &&
        CHECK_STATUSES.includes(r.status) &&
        r.total <= 1000 &&
        r.cancellable === isActive(r.status) &&
        r.cancelled === 0 &&
        r.completed === r.succeeded + r.failed + r.skipped &&
        r.retryTargetCount <= r.failed &&
        r.retryable === (finished && r.retryTargetCount > 0) &&
        !r.manualResumeAvailable
      )
    case 'bulk-export':
    case 'bulk-import': {
      const exporting = r.kind === 'bulk-export'
      if (r.label !== (exporting ? '批量加密归档' : '批量导入归档') || !CHECK_STATUSES.includes(r.status)) return false
      if (r.total > 20 || r.skipped !== 0 || r.completed !== r.succeeded + r.failed + r.cancelled) return false
      if (r.cancellable !== (r.status === 'running') || r.manualResumeAvailable) return false
      if (!exporting) return !r.retryable && r.retryTargetCount === 0
      const target = r.failed + r.cancelled
      const retry = finished && target > 0
      return r.retryable === retry && r.retryTargetCount === (retry ? target : 0)
    }
    default:
      return false
  }
}

export function isValidTaskItem(value: unknown, generatedAt: bigint): value is TaskItem {
  if (!hasExactKeys(value, ITEM_KEYS)) return false
  const r = value as unknown as TaskItem
  const counts = [r.total, r.completed, r.succeeded, r.failed, r.skipped, r.cancelled, r.retryTargetCount]
  if (!isUuidV4(r.id) || typeof r.label !== 'string' || !counts.every((n) => isCount(n)) || r.total < 1) return false
  if (r.completed > r.total) return false
  if (![r.retryable, r.manualResumeAvailable, r.cancellable].every((flag) => typeof flag === 'boolean')) return false
  const started = parseTime(r.startedAt)
  if (started === null || started > generatedAt) return false
  if (isActive(r.status)) {
    if (r.finishedAt !== null) return false
  } else {
    const finished = parseTime(r.finishedAt)
    if (finished === null || finished < started || r.completed !== r.total) return false
  }
  return kindRules(r)
}

export function checkTaskCenterSnapshot(value: unknown): TaskCenterSnapshot {
  const fail = () => new Error(TASK_CENTER_INVALID)
  if (
    !hasExactKeys(value, ['formatVersion', 'generatedAt', 'active', 'finished', 'attention', 'total', 'items', 'warnings']) ||
    value.formatVersion !== 3 ||
    !Array.isArray(value.items) ||
    !Array.isArray(value.warnings) ||
    !isCount(value.total, 50) ||
    value.total !== value.items.length
  ) {
    throw fail()
  }
  const generated = parseTime(value.generatedAt)
  if (generated === null) throw fail()
  const warnings = value.warnings as unknown[]
  if (!warnings.every((w) => WARNINGS.includes(w as string)) || new Set(warnings).size !== warnings.length) throw fail()
  const items = value.items as unknown[]
  if (!items.every((item) => isValidTaskItem(item, generated))) throw fail()
  const rows = items as TaskItem[]
  if (!hasUniqueKeys(rows, (r) => r.id, true)) throw fail()
  for (let i = 1; i < rows.length; i++) {
    if ((parseTime(rows[i - 1].startedAt) as bigint) < (parseTime(rows[i].startedAt) as bigint)) throw fail()
  }
  const active = rows.filter((r) => isActive(r.status)).length
  if (value.active !== active || value.finished !== rows.length - active) throw fail()
  if (value.attention !== rows.filter(needsAttention).length) throw fail()
  return {
    generatedAt: value.generatedAt as string,
    active,
    finished: rows.length - active,
    attention: value.attention as number,
    total: rows.length,
    items: rows,
    warnings: warnings as string[],
  }
}

export async function getTaskCenterSnapshot(): Promise<TaskCenterSnapshot> {
  return checkTaskCenterSnapshot(await callCommand('get_task_center_snapshot'))
}

/** Seconds until the next background read. */
export function taskCenterDelaySeconds(snapshot: TaskCenterSnapshot | null, failures: number): number {
  if (failures > 0) return [3, 8, 30][Math.min(failures, 3) - 1]
  return snapshot && snapshot.active > 0 ? 1 : 8
}
