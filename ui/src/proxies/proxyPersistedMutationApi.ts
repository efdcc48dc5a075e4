// The four single-proxy writes (check, governance edit, exit confirmation, delete) and the
// strict check of their receipts: a receipt that does not prove exactly the change asked
// for is a failure, even though the native side may have written.
import { isDesktop } from '../api/bridge'
import { callCommand } from '../api/call'
import { APP_VERSION } from '../api/version'
import { hasExactKeys, isCount, isReceiptTime, parseTime } from '../api/rules'
import { isValidProxyRecord, type ProxyCheckSample, type ProxyRecord } from './records'

export const CHECK_RECEIPT_INVALID = '单条代理检测回执无效，请刷新代理库并运行系统诊断'
export const EDIT_RECEIPT_INVALID = '代理治理写入回执无效，请刷新代理库并运行系统诊断'
export const CONFIRM_RECEIPT_INVALID = '代理出口确认回执无效，请刷新代理库并运行系统诊断'
export const DELETE_RECEIPT_INVALID = '代理删除回执无效，请刷新代理库并运行系统诊断'
export const CHECK_NEEDS_DESKTOP = '桌面应用中才可检测真实代理'
export const EDIT_NEEDS_DESKTOP = '桌面应用中才可更新代理治理信息'
export const CONFIRM_NEEDS_DESKTOP = '桌面应用中才可确认真实代理出口变化'
export const EDIT_VERSION_CHANGED = '代理编辑版本已变化，请关闭编辑框后重试'
export const EXIT_CONFIRMATION_WORD = 'BBFAFWJ_GCBZJ_WLAY_UW_YRHCMH'

export type ProxyMutationAction =
  | 'check-proxy-record'
  | 'update-proxy-metadata'
  | 'confirm-proxy-exit-ip-change'
  | 'delete-proxy-record'

const RECEIPT_FIELDS = [
  'formatVersion',
  'appVersion',
  'generatedAt',
  'action',
  'requestedId',
  'requestedUpdatedAt',
  'requestedProxyTotal',
  'proxy',
  'proxyTotal',
  'persistedStateVerified',
]

const MESSAGES: Record<ProxyMutationAction, string> = {
  'check-proxy-record': CHECK_RECEIPT_INVALID,
  'update-proxy-metadata': EDIT_RECEIPT_INVALID,
  'confirm-proxy-exit-ip-change': CONFIRM_RECEIPT_INVALID,
  'delete-proxy-record': DELETE_RECEIPT_INVALID,
}

// What a single check may change. The transport is among them: an unchecked record has
// none, and an online result must name the one it went through.
const CHECK_FIELDS = new Set<keyof ProxyRecord>([
  'status',
  'exitIp',
  'confirmedExitIp',
  'country',
  'region',
  'city',
  'latencyMs',
  'lastCheckedAt',
  'lastCheckTransport',
  'errorMessage',
  'updatedAt',
  'recentChecks',
])
const CONFIRM_FIELDS = new Set<keyof ProxyRecord>(['confirmedExitIp', 'updatedAt', 'status'])
const EDIT_FIELDS = new Set<keyof ProxyRecord>([
  'name',
  'group',
  'tags',
  'notes',
  'expiresOn',
  'favorite',
  'enabled',
  'assignmentLimit',
  'updatedAt',
  'status',
])

/** The governance edit form as sent. */
export interface ProxyMetadataInput {
  name: string
  group: string
  tags: string[]
  notes: string
  expiresOn: string | null
  favorite: boolean
  enabled: boolean
  assignmentLimit: number
  expectedUpdatedAt: string
}

export interface ProxyMutationReceipt {
  formatVersion: 1
  appVersion: string
  generatedAt: string
  action: ProxyMutationAction
  requestedId: string
  requestedUpdatedAt: string
  requestedProxyTotal: number
  proxy: ProxyRecord | null
  proxyTotal: number
  persistedStateVerified: true
}

export interface ProxyMutationRequest {
  action: ProxyMutationAction
  before: ProxyRecord
  proxyTotal: number
  /** The edit form, for "update-proxy-metadata". */
  input?: ProxyMetadataInput
}

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b)

function changedOnly(before: ProxyRecord, after: ProxyRecord, allowed: Set<keyof ProxyRecord>): boolean {
  return (Object.keys(before) as (keyof ProxyRecord)[]).every((key) => allowed.has(key) || same(before[key], after[key]))
}

function statusKept(before: ProxyRecord, after: ProxyRecord): boolean {
  return after.status === before.status || (before.status === 'online' && after.status === 'stale')
}

/** The edit form as the store keeps it: trimmed, blank and repeated tags dropped, line breaks as LF. */
export function normalizeMetadataInput(input: ProxyMetadataInput): ProxyMetadataInput {
  const seen = new Set<string>()
  const tags: string[] = []
  for (const raw of input.tags) {
    const tag = raw.trim()
    if (!tag || seen.has(tag.toLowerCase())) continue
    seen.add(tag.toLowerCase())
    tags.push(tag)
  }
  const expires = input.expiresOn === null ? null : input.expiresOn.trim() || null
  return {
    ...input,
    name: input.name.trim(),
    group: input.group.trim(),
    tags,
    notes: input.notes.replace(/\r\n?/g, '\n'),
    expiresOn: expires,
  }
}

function isCheckResult(before: ProxyRecord, after: ProxyRecord): boolean {
  if (after.status !== 'online' && after.status !== 'failed') return false
  if (!changedOnly(before, after, CHECK_FIELDS)) return false
  if (after.lastCheckedAt === null || parseTime(after.lastCheckedAt) !== parseTime(after.updatedAt)) return false
  const expected = Math.min(before.recentChecks.length + 1, 20)
  if (after.recentChecks.length !== expected) return false
  const kept = before.recentChecks.slice(-19)
  if (!same(after.recentChecks.slice(0, -1), kept)) return false
  const sample = after.recentChecks[after.recentChecks.length - 1] as ProxyCheckSample
  if (parseTime(sample.checkedAt) !== parseTime(after.lastCheckedAt)) return false
  if (sample.status !== after.status || sample.latencyMs !== after.latencyMs) return false
  if (after.status === 'online') {
    if (after.exitIp === null || after.latencyMs === null || after.errorMessage !== null) return false
    const confirmed = before.confirmedExitIp === null ? after.exitIp : before.confirmedExitIp
    return after.confirmedExitIp === confirmed
  }
  return (
    after.exitIp === null &&
    after.confirmedExitIp === before.confirmedExitIp &&
    after.country === '' &&
    after.region === '' &&
    after.city === '' &&
    after.latencyMs === null &&
    after.errorMessage !== null
  )
}

function isConfirmResult(before: ProxyRecord, after: ProxyRecord): boolean {
  if (before.exitIp === null || before.confirmedExitIp === null || before.exitIp === before.confirmedExitIp) return false
  return (
    statusKept(before, after) &&
    changedOnly(before, after, CONFIRM_FIELDS) &&
    after.exitIp === before.exitIp &&
    after.confirmedExitIp === before.exitIp
  )
}

function isEditResult(before: ProxyRecord, after: ProxyRecord, input: ProxyMetadataInput | undefined): boolean {
  if (!input || input.expectedUpdatedAt !== before.updatedAt) return false
  const form = normalizeMetadataInput(input)
  return (
    statusKept(before, after) &&
    changedOnly(before, after, EDIT_FIELDS) &&
    after.name === form.name &&
    after.group === form.group &&
    same(after.tags, form.tags) &&
    after.notes === form.notes &&
    after.expiresOn === form.expiresOn &&
    after.favorite === form.favorite &&
    after.enabled === form.enabled &&
    after.assignmentLimit === form.assignmentLimit
  )
}

/** True when `value` is a sound receipt of exactly `request`. */
export function validProxyPersistedMutationResult(
  value: unknown,
  request: ProxyMutationRequest,
  nowMs: number = Date.now(),
): value is ProxyMutationReceipt {
  const { action, before, proxyTotal } = request
  if (!hasExactKeys(value, RECEIPT_FIELDS)) return false
  if (value.formatVersion !== 1 || value.appVersion !== APP_VERSION || !isReceiptTime(value.generatedAt, nowMs)) {
    return false
  }
  if (value.action !== action || value.requestedId !== before.id || value.requestedUpdatedAt !== before.updatedAt) {
    return false
  }
  if (value.requestedProxyTotal !== proxyTotal || !isCount(value.proxyTotal, 1000)) return false
  if (value.persistedStateVerified !== true) return false
  if (action === 'delete-proxy-record') return value.proxy === null && value.proxyTotal === proxyTotal - 1
  const generated = parseTime(value.generatedAt) as bigint
  const after = value.proxy
  if (!isValidProxyRecord(after, generated) || after.id !== before.id || value.proxyTotal !== proxyTotal) return false
  if ((parseTime(after.updatedAt) as bigint) <= (parseTime(before.updatedAt) as bigint)) return false
  if (action === 'check-proxy-record') return isCheckResult(before, after)
  if (action === 'confirm-proxy-exit-ip-change') return isConfirmResult(before, after)
  return isEditResult(before, after, request.input)
}

async function send(
  command: string,
  args: Record<string, unknown>,
  request: ProxyMutationRequest,
  nowMs: () => number,
): Promise<ProxyMutationReceipt> {
  const message = MESSAGES[request.action]
  if (!isCount(request.proxyTotal, 1000) || request.proxyTotal < 1) throw new Error(message)
  const value = await callCommand(command, args)
  if (!validProxyPersistedMutationResult(value, request, nowMs())) throw new Error(message)
  return value
}

export async function checkProxyRecord(before: ProxyRecord, proxyTotal: number, nowMs = Date.now): Promise<ProxyRecord> {
  if (!isDesktop()) throw new Error(CHECK_NEEDS_DESKTOP)
  const args = { id: before.id, expectedUpdatedAt: before.updatedAt, expectedProxyTotal: proxyTotal }
  const receipt = await send('check_proxy_record', args, { action: 'check-proxy-record', before, proxyTotal }, nowMs)
  return receipt.proxy as ProxyRecord
}

export async function updateProxyMetadata(
  before: ProxyRecord,
  proxyTotal: number,
  input: ProxyMetadataInput,
  nowMs = Date.now,
): Promise<ProxyRecord> {
  if (!isDesktop()) throw new Error(EDIT_NEEDS_DESKTOP)
  if (input.expectedUpdatedAt !== before.updatedAt) throw new Error(EDIT_VERSION_CHANGED)
  const args = { id: before.id, input, expectedProxyTotal: proxyTotal }
  const request: ProxyMutationRequest = { action: 'update-proxy-metadata', before, proxyTotal, input }
  const receipt = await send('update_proxy_metadata', args, request, nowMs)
  return receipt.proxy as ProxyRecord
}

export async function confirmProxyExitIpChange(
  before: ProxyRecord,
  proxyTotal: number,
  nowMs = Date.now,
): Promise<ProxyRecord> {
  if (!isDesktop()) throw new Error(CONFIRM_NEEDS_DESKTOP)
  const args = {
    id: before.id,
    expectedUpdatedAt: before.updatedAt,
    expectedProxyTotal: proxyTotal,
    confirmation: EXIT_CONFIRMATION_WORD,
  }
  const request: ProxyMutationRequest = { action: 'confirm-proxy-exit-ip-change', before, proxyTotal }
  const receipt = await send('bbfafwj_gcbzj_wlay_uw_yrhcmh', args, request, nowMs)
  return receipt.proxy as ProxyRecord
}

/** Works on the demonstration store outside the desktop. */
export async function deleteProxyRecord(
  before: ProxyRecord,
  proxyTotal: number,
  nowMs = Date.now,
): Promise<ProxyMutationReceipt> {
  const args = { id: before.id, expectedUpdatedAt: before.updatedAt, expectedProxyTotal: proxyTotal }
  return send('delete_proxy_record', args, { action: 'delete-proxy-record', before, proxyTotal }, nowMs)
}
