// Operation readiness: whether launch, stop, bulk runs and retries may start now. The
// reply is checked field by field and relation by relation; anything it cannot confirm
// keeps those actions locked.
import { callCommand } from '../api/call'
import { hasExactKeys, hasVersion, isNearClock, newRequestId } from '../api/rules'

export const READINESS_INVALID = '环境操作就绪度结构或状态关系无效，请运行系统诊断'
export const READINESS_ID_FAILED = '无法生成环境操作就绪度请求身份'

export type ReadinessStatus =
  | 'ready'
  | 'writer-active'
  | 'replay-blocked'
  | 'recovery-required'
  | 'divergent'
  | 'damaged'
  | 'unverifiable'

export interface OperationReadiness {
  status: ReadinessStatus
  actionReady: boolean
  historyStatus: string
  remediation: string
}

const KEYS = [
  'formatVersion', 'appVersion', 'generatedAt', 'requestId', 'status', 'historyStatus', 'actionReady', 'writerStatus',
  'redundancyStatus', 'commitStatus', 'maintenanceStatus', 'observationStable', 'fileIdentityVerified', 'remediation',
  'readOnly', 'privateInputsOmitted',
]
const STATUSES: readonly string[] = [
  'ready', 'writer-active', 'replay-blocked', 'recovery-required', 'divergent', 'damaged', 'unverifiable',
]
const HISTORY: readonly string[] = [
  'not-observed', 'empty', 'healthy', 'healthy-with-preserved-damage', 'replay-blocked', 'recovery-required',
  'migration-required', 'preserved-damage', 'damaged', 'unverifiable', 'writer-active', 'divergent',
]
const REMEDIATIONS: readonly string[] = ['none', 'wait-and-refresh', 'restart-and-diagnose', 'run-diagnostics']

// Which history and remediation each blocked status goes with.
const BLOCKED: Record<string, { history: readonly string[]; remediation: string }> = {
  'writer-active': { history: ['writer-active'], remediation: 'wait-and-refresh' },
  'replay-blocked': { history: ['replay-blocked'], remediation: 'wait-and-refresh' },
  'recovery-required': { history: ['recovery-required', 'migration-required'], remediation: 'restart-and-diagnose' },
  divergent: { history: ['divergent'], remediation: 'run-diagnostics' },
  damaged: { history: ['preserved-damage', 'damaged'], remediation: 'run-diagnostics' },
  unverifiable: { history: ['unverifiable'], remediation: 'run-diagnostics' },
}

function relationsHold(r: Record<string, unknown>): boolean {
  if (r.writerStatus !== 'available') {
    const active = r.writerStatus === 'active'
    return (
      r.status === (active ? 'writer-active' : 'unverifiable') &&
      r.historyStatus === 'not-observed' &&
      r.actionReady === false &&
      r.redundancyStatus === 'unverifiable' &&
      r.commitStatus === 'unverifiable' &&
      r.observationStable === false &&
      r.maintenanceStatus === 'none' &&
      r.fileIdentityVerified === false &&
      r.remediation === (active ? 'wait-and-refresh' : 'run-diagnostics')
    )
  }
  const unstable = r.observationStable === false
  if ((r.redundancyStatus === 'unverifiable') !== unstable || (r.commitStatus === 'unverifiable') !== unstable) return false
  if (r.fileIdentityVerified !== r.observationStable) return false
  if (r.status === 'ready') {
    return (
      r.actionReady === true &&
      ['empty', 'healthy', 'healthy-with-preserved-damage', 'recovery-required'].includes(r.historyStatus as string) &&
      r.maintenanceStatus === (r.historyStatus === 'recovery-required' ? 'expired-authorization-receipts' : 'none') &&
      r.redundancyStatus === 'verified' &&
      r.commitStatus === 'absent' &&
      r.observationStable === true &&
      r.remediation === 'none'
    )
  }
  const rule = BLOCKED[r.status as string]
  return (
    rule !== undefined &&
    r.actionReady === false &&
    r.maintenanceStatus === 'none' &&
    rule.history.includes(r.historyStatus as string) &&
    r.remediation === rule.remediation
  )
}

/** Checks a readiness reply against the request it answers and the page clock. */
export function checkReadiness(value: unknown, requestId: string, nowMs: number): OperationReadiness {
  if (
    !hasExactKeys(value, KEYS) ||
    !hasVersion(value, 1) ||
    value.appVersion === undefined ||
    typeof value.generatedAt !== 'string' ||
    value.generatedAt.length < 20 ||
    value.generatedAt.length > 40 ||
    !isNearClock(value.generatedAt, nowMs, 300, 300) ||
    value.requestId !== requestId ||
    !STATUSES.includes(value.status as string) ||
    !HISTORY.includes(value.historyStatus as string) ||
    typeof value.actionReady !== 'boolean' ||
    !['available', 'active', 'unverifiable'].includes(value.writerStatus as string) ||
    !['verified', 'not-verified', 'unverifiable'].includes(value.redundancyStatus as string) ||
    !['absent', 'present', 'unverifiable'].includes(value.commitStatus as string) ||
    !['none', 'expired-authorization-receipts'].includes(value.maintenanceStatus as string) ||
    typeof value.observationStable !== 'boolean' ||
    typeof value.fileIdentityVerified !== 'boolean' ||
    !REMEDIATIONS.includes(value.remediation as string) ||
    value.readOnly !== true ||
    value.privateInputsOmitted !== true ||
    !relationsHold(value)
  ) {
    throw new Error(READINESS_INVALID)
  }
  return {
    status: value.status as ReadinessStatus,
    actionReady: value.actionReady as boolean,
    historyStatus: value.historyStatus as string,
    remediation: value.remediation as string,
  }
}

export async function getOperationReadiness(nowMs: () => number = Date.now): Promise<OperationReadiness> {
  const requestId = newRequestId(READINESS_ID_FAILED)
  const value = await callCommand('get_profile_operation_action_readiness', { requestId })
  return checkReadiness(value, requestId, nowMs())
}

const LOCK_TEXTS: Record<string, string> = {
  none: '环境操作历史状态尚未确认，启停、批量操作、任务重试和自动化保持锁定。',
  'writer-active': '环境操作历史正在安全提交，请稍后刷新；不会并发启动或停止环境。',
  'replay-blocked': '环境操作历史处于短时重放保护期，请稍后刷新后重新预检。',
  'recovery-required': '环境操作历史需要重启恢复并复核，请重启应用后运行系统诊断。',
  divergent: '环境操作历史双副本存在分歧，已锁定全部启停入口，请运行系统诊断。',
  damaged: '环境操作历史存在损坏证据，已保留现场并锁定启停入口，请运行系统诊断。',
  other: '环境操作历史无法可靠确认，启停、批量操作、任务重试和自动化保持锁定，请运行系统诊断。',
}

/** Why launch and stop are locked; a missing or failed reply counts as none. */
export function readinessLockText(readiness: OperationReadiness | null): string {
  if (!readiness) return LOCK_TEXTS.none
  return Object.hasOwn(LOCK_TEXTS, readiness.status) && readiness.status !== 'ready'
    ? LOCK_TEXTS[readiness.status]
    : LOCK_TEXTS.other
}

/** Seconds until the next readiness round. */
export function readinessDelaySeconds(readiness: OperationReadiness | null, failures: number): number {
  if (failures > 0) return [3, 8, 30][Math.min(failures, 3) - 1]
  if (readiness && (readiness.status === 'writer-active' || readiness.status === 'replay-blocked')) return 3
  return 10
}
