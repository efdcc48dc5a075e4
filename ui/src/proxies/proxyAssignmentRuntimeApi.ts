// Proxy assignment: the preview and commit that bind stored proxies to stopped profiles,
// and the exit-conflict scan that prepares a repair batch. Every receipt is checked first.
import { isDesktop } from '../api/bridge'
import { callCommand } from '../api/call'
import { APP_VERSION } from '../api/version'
import { hasExactKeys, isCount, isNearClock, isProfileId, isProxyId, newRequestId } from '../api/rules'
import { sha256OfText } from './sha256'

export const ASSIGNMENT_REQUEST_ID_FAILED = '无法生成代理分配请求身份'
export const ASSIGNMENT_INPUT_INVALID = '代理分配目标、模式或策略无效'
export const REPAIR_NEEDS_UNIQUE_EXIT = '出口冲突修复仅支持严格独立出口策略'
export const ASSIGNMENT_PREVIEW_INVALID = '代理分配权威预检无效，请刷新环境与代理列表并运行系统诊断'
export const ASSIGNMENT_RESULT_INVALID = '代理分配持久化回执无效，请刷新环境与代理列表并运行系统诊断'
export const ASSIGNMENT_UNAUTHORIZED = '代理分配授权目标、模式或令牌无效'
export const ASSIGNMENT_NEEDS_DESKTOP = '桌面应用中才可分配真实代理'
export const AUDIT_INVALID = '代理出口冲突扫描结果无效，请刷新环境与代理列表并运行系统诊断'

export type AssignmentMode = 'fill-unassigned' | 'replace-unavailable' | 'resolve-exit-conflicts'
export type AssignmentPolicy = 'capacity-balanced' | 'unique-confirmed-exit'

export interface AssignmentPair {
  profileId: string
  profileName: string
  proxyId: string
  proxyName: string
  latencyMs: number
  country: string
  replacesExisting: boolean
}

export interface AssignmentPreview {
  formatVersion: 4
  appVersion: string
  generatedAt: string
  requestId: string
  mode: AssignmentMode
  policy: AssignmentPolicy
  requestedIds: string[]
  previewToken: string
  requested: number
  assignable: number
  blocked: number
  availableProxies: number
  availableProxySlots: number
  unassignedProfiles: number
  replacedProfiles: number
  unchangedProfiles: number
  pairs: AssignmentPair[]
  blockers: string[]
  profileStateVerified: true
  proxyStateVerified: true
}

export interface AssignmentResult {
  formatVersion: 4
  appVersion: string
  generatedAt: string
  requestId: string
  mode: AssignmentMode
  policy: AssignmentPolicy
  requestedIds: string[]
  previewToken: string
  assigned: number
  replaced: number
  unchanged: number
  assignments: { profileId: string; proxyId: string }[]
  persistedStateVerified: true
  proxyStateVerified: true
  uniqueExitStateVerified: boolean
}

export interface ExitConflictAudit {
  formatVersion: 1
  appVersion: string
  generatedAt: string
  requestId: string
  status: 'verified' | 'desktop-only'
  profilesScanned: number
  proxyPoolProfiles: number
  confirmedExitProfiles: number
  unconfirmedExitProfiles: number
  conflictGroups: number
  conflictProfiles: number
  stoppedConflictProfiles: number
  runningConflictProfiles: number
  batchProfileIds: string[]
  remainingStoppedConflictProfiles: number
  repairBatchLimit: 50
  repairBatchReady: boolean
  hasMore: boolean
  profileStateVerified: boolean
  proxyStateVerified: boolean
  readOnly: true
  privateInputsOmitted: true
}

const MODES: readonly string[] = ['fill-unassigned', 'replace-unavailable', 'resolve-exit-conflicts']
const POLICIES: readonly string[] = ['capacity-balanced', 'unique-confirmed-exit']
const PREVIEW_FIELDS = [
  'formatVersion',
  'appVersion',
  'generatedAt',
  'requestId',
  'mode',
  'policy',
  'requestedIds',
  'previewToken',
  'requested',
  'assignable',
  'blocked',
  'availableProxies',
  'availableProxySlots',
  'unassignedProfiles',
  'replacedProfiles',
  'unchangedProfiles',
  'pairs',
  'blockers',
  'profileStateVerified',
  'proxyStateVerified',
]
const PAIR_FIELDS = ['profileId', 'profileName', 'proxyId', 'proxyName', 'latencyMs', 'country', 'replacesExisting']
const RESULT_FIELDS = [
  'formatVersion',
  'appVersion',
  'generatedAt',
  'requestId',
  'mode',
  'policy',
  'requestedIds',
  'previewToken',
  'assigned',
  'replaced',
  'unchanged',
  'assignments',
  'persistedStateVerified',
  'proxyStateVerified',
  'uniqueExitStateVerified',
]
const AUDIT_FIELDS = [
  'formatVersion',
  'appVersion',
  'generatedAt',
  'requestId',
  'status',
  'profilesScanned',
  'proxyPoolProfiles',
  'confirmedExitProfiles',
  'unconfirmedExitProfiles',
  'conflictGroups',
  'conflictProfiles',
  'stoppedConflictProfiles',
  'runningConflictProfiles',
  'batchProfileIds',
  'remainingStoppedConflictProfiles',
  'repairBatchLimit',
  'repairBatchReady',
  'hasMore',
  'profileStateVerified',
  'proxyStateVerified',
  'readOnly',
  'privateInputsOmitted',
]
// Control characters, and the line and paragraph separators a single line may not carry.
const CONTROL = /[\u0000-\u001f\u007f-\u009f\u2028\u2029]/
const isToken = (value: unknown): value is string => typeof value === 'string' && /^[0-9A-F]{64}$/.test(value)
const isReceiptTime = (value: unknown, nowMs: number) => isNearClock(value, nowMs, 300, 300)
const sameList = (a: readonly unknown[], b: readonly unknown[]) => a.length === b.length && a.every((x, i) => x === b[i])

function isLine(value: unknown, min: number, max: number): value is string {
  if (typeof value !== 'string' || CONTROL.test(value)) return false
  const length = [...value].length
  return length >= min && length <= max && (min === 0 || value.trim() !== '')
}

/** The targets, mode and policy of one assignment request. */
export function checkAssignmentRequest(ids: readonly string[], mode: string, policy: string): void {
  const seen = new Set<string>()
  if (ids.length < 1 || ids.length > 50 || !MODES.includes(mode) || !POLICIES.includes(policy)) {
    throw new Error(ASSIGNMENT_INPUT_INVALID)
  }
  for (const id of ids) {
    if (!isProfileId(id) || seen.has(id.toLowerCase())) throw new Error(ASSIGNMENT_INPUT_INVALID)
    seen.add(id.toLowerCase())
  }
  if (mode === 'resolve-exit-conflicts' && policy !== 'unique-confirmed-exit') throw new Error(REPAIR_NEEDS_UNIQUE_EXIT)
}

export interface AssignmentRequest {
  ids: readonly string[]
  mode: AssignmentMode
  policy: AssignmentPolicy
  requestId: string
}

export function validProxyAssignmentPreviewRuntime(
  value: unknown,
  request: AssignmentRequest,
  nowMs: number = Date.now(),
): value is AssignmentPreview {
  if (!hasExactKeys(value, PREVIEW_FIELDS) || value.formatVersion !== 4 || value.appVersion !== APP_VERSION) return false
  const p = value as unknown as AssignmentPreview
  if (!isReceiptTime(p.generatedAt, nowMs) || p.requestId !== request.requestId) return false
  if (p.mode !== request.mode || p.policy !== request.policy) return false
  if (!Array.isArray(p.requestedIds) || !sameList(p.requestedIds, request.ids) || !isToken(p.previewToken)) return false
  const n = request.ids.length
  if (p.requested !== n) return false
  for (const count of [p.assignable, p.blocked, p.unassignedProfiles, p.unchangedProfiles]) if (!isCount(count, n)) return false
  if (!isCount(p.replacedProfiles, p.assignable) || p.assignable + p.unassignedProfiles > n) return false
  if (!isCount(p.availableProxies, 10_000) || !isCount(p.availableProxySlots, 500_000)) return false
  if (p.availableProxySlots < p.availableProxies) return false
  if (p.policy === 'unique-confirmed-exit' && p.availableProxySlots !== p.availableProxies) return false
  if (!Array.isArray(p.pairs) || p.pairs.length !== p.assignable) return false
  if (!Array.isArray(p.blockers) || p.blockers.length !== p.blocked) return false
  if (!p.blockers.every((text) => isLine(text, 1, 512))) return false
  const complete = p.assignable + p.unchangedProfiles === n && p.unassignedProfiles === 0
  if ((p.blocked === 0) !== complete) return false
  if (p.mode === 'fill-unassigned' && (p.replacedProfiles !== 0 || p.unchangedProfiles !== 0)) return false
  if (p.mode === 'replace-unavailable' && (p.replacedProfiles !== p.assignable || p.unchangedProfiles !== 0)) return false
  if (p.mode === 'resolve-exit-conflicts' && (p.policy !== 'unique-confirmed-exit' || p.replacedProfiles !== p.assignable)) {
    return false
  }
  if (p.profileStateVerified !== true || p.proxyStateVerified !== true) return false
  const targets = new Set(request.ids)
  const profiles = new Set<string>()
  const proxies = new Set<string>()
  for (const pair of p.pairs) {
    if (!hasExactKeys(pair, PAIR_FIELDS)) return false
    if (!targets.has(pair.profileId) || profiles.has(pair.profileId)) return false
    if (!isLine(pair.profileName, 1, 60) || !isProxyId(pair.proxyId) || !isLine(pair.proxyName, 1, 120)) return false
    if (!isCount(pair.latencyMs, 120_000) || !isLine(pair.country, 0, 128)) return false
    if (pair.replacesExisting !== (p.mode !== 'fill-unassigned')) return false
    if (p.policy === 'unique-confirmed-exit' && proxies.has(pair.proxyId)) return false
    profiles.add(pair.profileId)
    proxies.add(pair.proxyId)
  }
  return true
}

/** The preview outside the desktop: nothing assignable, with its one blocker. */
export function previewModeAssignment(ids: readonly string[], mode: AssignmentMode, policy: AssignmentPolicy, requestId: string): AssignmentPreview {
  const fields = {
    mode,
    policy,
    requestedIds: [...ids],
    requested: ids.length,
    assignable: 0,
    blocked: 1,
    availableProxies: 0,
    availableProxySlots: 0,
    unassignedProfiles: ids.length,
    replacedProfiles: 0,
    unchangedProfiles: 0,
    pairs: [] as AssignmentPair[],
    blockers: ['预览模式无真实代理池'],
    profileStateVerified: true as const,
    proxyStateVerified: true as const,
  }
  return {
    formatVersion: 4,
    appVersion: APP_VERSION,
    generatedAt: new Date().toISOString(),
    requestId,
    ...fields,
    previewToken: sha256OfText(JSON.stringify(fields)),
  }
}

export async function previewProxyAssignmentsRuntime(
  ids: readonly string[],
  mode: AssignmentMode = 'fill-unassigned',
  policy: AssignmentPolicy = 'capacity-balanced',
  desktop: boolean = isDesktop(),
  nowMs = Date.now,
): Promise<AssignmentPreview> {
  checkAssignmentRequest(ids, mode, policy)
  const requestId = newRequestId(ASSIGNMENT_REQUEST_ID_FAILED)
  if (!desktop) return previewModeAssignment(ids, mode, policy, requestId)
  const value = await callCommand('preview_proxy_assignments', {
    ids: [...ids],
    requestId,
    expectedTargetCount: ids.length,
    strategy: { mode, policy },
  })
  if (!validProxyAssignmentPreviewRuntime(value, { ids, mode, policy, requestId }, nowMs())) {
    throw new Error(ASSIGNMENT_PREVIEW_INVALID)
  }
  return value
}

export function validProxyAssignmentResultRuntime(
  value: unknown,
  preview: AssignmentPreview,
  requestId: string,
  nowMs: number = Date.now(),
): value is AssignmentResult {
  if (!hasExactKeys(value, RESULT_FIELDS) || value.formatVersion !== 4 || value.appVersion !== APP_VERSION) return false
  const r = value as unknown as AssignmentResult
  if (!isReceiptTime(r.generatedAt, nowMs) || r.requestId !== requestId) return false
  if (r.mode !== preview.mode || r.policy !== preview.policy || !Array.isArray(r.requestedIds)) return false
  if (!sameList(r.requestedIds, preview.requestedIds) || r.previewToken !== preview.previewToken) return false
  if (r.assigned !== preview.pairs.length || r.replaced !== preview.replacedProfiles || r.unchanged !== preview.unchangedProfiles) {
    return false
  }
  if (preview.mode === 'resolve-exit-conflicts' && r.replaced !== r.assigned) return false
  if (!Array.isArray(r.assignments) || r.assignments.length !== preview.pairs.length) return false
  const pairsMatch = r.assignments.every(
    (entry, index) =>
      hasExactKeys(entry, ['profileId', 'proxyId']) &&
      entry.profileId === preview.pairs[index].profileId &&
      entry.proxyId === preview.pairs[index].proxyId,
  )
  return (
    pairsMatch &&
    r.persistedStateVerified === true &&
    r.proxyStateVerified === true &&
    r.uniqueExitStateVerified === (preview.policy === 'unique-confirmed-exit')
  )
}

export async function commitProxyAssignmentsRuntime(
  ids: readonly string[],
  preview: AssignmentPreview,
  nowMs = Date.now,
): Promise<AssignmentResult> {
  if (!isDesktop()) throw new Error(ASSIGNMENT_NEEDS_DESKTOP)
  const kept = { ids, mode: preview.mode, policy: preview.policy, requestId: preview.requestId }
  if (
    !validProxyAssignmentPreviewRuntime(preview, kept, nowMs()) ||
    preview.blocked !== 0 ||
    preview.unassignedProfiles !== 0 ||
    preview.assignable + preview.unchangedProfiles !== preview.requested ||
    (preview.mode === 'resolve-exit-conflicts' && preview.assignable < 1)
  ) {
    throw new Error(ASSIGNMENT_UNAUTHORIZED)
  }
  const requestId = newRequestId(ASSIGNMENT_REQUEST_ID_FAILED)
  const value = await callCommand('commit_proxy_assignments', {
    ids: [...ids],
    requestId,
    expectedTargetCount: ids.length,
    expectedPreviewToken: preview.previewToken,
    strategy: { mode: preview.mode, policy: preview.policy },
  })
  if (!validProxyAssignmentResultRuntime(value, preview, requestId, nowMs())) throw new Error(ASSIGNMENT_RESULT_INVALID)
  return value
}

// ---- Exit conflicts ------------------------------------------------------------------------

export function validProxyExitConflictAuditRuntime(
  value: unknown,
  requestId: string,
  nowMs: number = Date.now(),
): value is ExitConflictAudit {
  if (!hasExactKeys(value, AUDIT_FIELDS) || value.formatVersion !== 1 || value.appVersion !== APP_VERSION) return false
  const a = value as unknown as ExitConflictAudit
  if (!isReceiptTime(a.generatedAt, nowMs) || a.requestId !== requestId) return false
  const counts = [
    a.profilesScanned,
    a.proxyPoolProfiles,
    a.confirmedExitProfiles,
    a.unconfirmedExitProfiles,
    a.conflictGroups,
    a.conflictProfiles,
    a.stoppedConflictProfiles,
    a.runningConflictProfiles,
    a.remainingStoppedConflictProfiles,
  ]
  if (!counts.every((count) => isCount(count, 10_000))) return false
  if (a.repairBatchLimit !== 50 || a.readOnly !== true || a.privateInputsOmitted !== true) return false
  if (typeof a.repairBatchReady !== 'boolean' || typeof a.hasMore !== 'boolean' || !Array.isArray(a.batchProfileIds)) {
    return false
  }
  if (a.proxyPoolProfiles > a.profilesScanned) return false
  if (a.confirmedExitProfiles + a.unconfirmedExitProfiles !== a.proxyPoolProfiles) return false
  if (a.conflictProfiles > a.confirmedExitProfiles) return false
  if (a.conflictGroups > Math.floor(a.conflictProfiles / 2) || (a.conflictGroups === 0) !== (a.conflictProfiles === 0)) {
    return false
  }
  if (a.stoppedConflictProfiles + a.runningConflictProfiles !== a.conflictProfiles) return false
  const batch = a.batchProfileIds
  if (batch.length !== Math.min(a.stoppedConflictProfiles, 50)) return false
  for (let index = 0; index < batch.length; index++) {
    if (!isProfileId(batch[index])) return false
    if (index > 0 && !(batch[index - 1].toLowerCase() < batch[index].toLowerCase())) return false
  }
  if (a.remainingStoppedConflictProfiles !== a.stoppedConflictProfiles - batch.length) return false
  if (a.repairBatchReady !== batch.length > 0 || a.hasMore !== a.remainingStoppedConflictProfiles > 0) return false
  if (a.status === 'verified') return a.profileStateVerified === true && a.proxyStateVerified === true
  return a.status === 'desktop-only' && counts.every((count) => count === 0) && !a.profileStateVerified && !a.proxyStateVerified
}

function desktopOnlyAudit(requestId: string): ExitConflictAudit {
  return {
    formatVersion: 1,
    appVersion: APP_VERSION,
    generatedAt: new Date().toISOString(),
    requestId,
    status: 'desktop-only',
    profilesScanned: 0,
    proxyPoolProfiles: 0,
    confirmedExitProfiles: 0,
    unconfirmedExitProfiles: 0,
    conflictGroups: 0,
    conflictProfiles: 0,
    stoppedConflictProfiles: 0,
    runningConflictProfiles: 0,
    batchProfileIds: [],
    remainingStoppedConflictProfiles: 0,
    repairBatchLimit: 50,
    repairBatchReady: false,
    hasMore: false,
    profileStateVerified: false,
    proxyStateVerified: false,
    readOnly: true,
    privateInputsOmitted: true,
  }
}

export async function auditProxyExitConflictsRuntime(nowMs = Date.now): Promise<ExitConflictAudit> {
  const requestId = newRequestId(ASSIGNMENT_REQUEST_ID_FAILED)
  if (!isDesktop()) return desktopOnlyAudit(requestId)
  const value = await callCommand('audit_proxy_exit_conflicts', { requestId })
  if (!validProxyExitConflictAuditRuntime(value, requestId, nowMs())) throw new Error(AUDIT_INVALID)
  return value
}

export type RepairOutcome =
  | { kind: 'desktop-only' | 'no-conflicts' | 'running-conflicts-only'; message: string; audit: ExitConflictAudit }
  | { kind: 'repair-ready'; audit: ExitConflictAudit; ids: string[]; preview: AssignmentPreview }

export async function prepareProxyExitConflictRepairRuntime(nowMs = Date.now): Promise<RepairOutcome> {
  const audit = await auditProxyExitConflictsRuntime(nowMs)
  if (audit.status === 'desktop-only') return { kind: 'desktop-only', message: '代理出口冲突扫描仅在桌面应用中可用', audit }
  if (audit.conflictProfiles === 0) {
    const base = `已核对 ${audit.confirmedExitProfiles} 个确认出口，未发现共享出口`
    const message =
      audit.unconfirmedExitProfiles > 0
        ? `${base}；另有 ${audit.unconfirmedExitProfiles} 个代理池环境因出口未确认而无法判断。`
        : `${base}。`
    return { kind: 'no-conflicts', message, audit }
  }
  if (audit.batchProfileIds.length === 0) {
    return {
      kind: 'running-conflicts-only',
      message: `检测到 ${audit.conflictGroups} 组共享出口、涉及 ${audit.conflictProfiles} 个环境，但冲突环境都在运行；请先安全停止后重新扫描。`,
      audit,
    }
  }
  const ids = [...audit.batchProfileIds]
  const preview = await previewProxyAssignmentsRuntime(ids, 'resolve-exit-conflicts', 'unique-confirmed-exit', true, nowMs)
  return { kind: 'repair-ready', audit, ids, preview }
}
