// The page-side checks of the settings replies and inputs: a reply that breaks one is refused
// as a whole with the section's own message, and the previous data stays on screen.
import {
  codePointLength,
  hasExactKeys,
  hasVersion,
  isCount,
  isPlainObject,
  isUuid,
  parseTime,
  seconds,
  type JsonRecord,
} from '../api/rules'

export const AUDIT_PAGE_INVALID = '审计记录目录快照结构无效，请运行系统诊断'
export const AUDIT_LIMIT_INVALID = '审计记录读取数量无效'
export const SESSION_LIST_INVALID = '临时 API 会话列表快照结构无效，请重新刷新'
export const CLIENT_STATUS_INVALID = '持久 API 客户端状态快照结构无效，请重新刷新'
export const APPROVAL_INVALID = 'AI 授权回执无效，请刷新状态'
export const ENDPOINT_INVALID = '本机连接地址校验失败。'

// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/

/** Text of `min`..`max` code points without control characters. */
export function isBoundedText(value: unknown, min: number, max: number): value is string {
  if (typeof value !== 'string' || CONTROL.test(value)) return false
  const length = codePointLength(value)
  return length >= min && length <= max
}

// ---- Audit page --------------------------------------------------------------------

export interface AuditEvent {
  id: string
  timestamp: string
  actor: string
  action: string
  targetId: string | null
  success: boolean
  message: string
}

export interface AuditPage {
  formatVersion: 1
  generatedAt: string
  limit: number
  total: number
  events: AuditEvent[]
}

/** The limit sent: clamped to 1..200; a negative or non-integer limit is refused. */
export function auditLimit(limit: number): number {
  if (!Number.isInteger(limit) || limit < 0) throw new Error(AUDIT_LIMIT_INVALID)
  return Math.min(200, Math.max(1, limit))
}

const AUDIT_EVENT_KEYS = ['id', 'timestamp', 'actor', 'action', 'targetId', 'success', 'message'] as const

function isAuditEvent(value: unknown, generated: bigint): value is AuditEvent {
  if (!hasExactKeys(value, AUDIT_EVENT_KEYS)) return false
  const time = parseTime(value.timestamp)
  return (
    isUuid(value.id) &&
    time !== null &&
    time <= generated + seconds(300) &&
    isBoundedText(value.actor, 1, 32) &&
    isBoundedText(value.action, 1, 80) &&
    (value.targetId === null || isBoundedText(value.targetId, 1, 128)) &&
    typeof value.success === 'boolean' &&
    isBoundedText(value.message, 1, 300)
  )
}

export function checkAuditPage(value: unknown): AuditPage {
  const fail = () => new Error(AUDIT_PAGE_INVALID)
  if (!hasExactKeys(value, ['formatVersion', 'generatedAt', 'limit', 'total', 'events'])) throw fail()
  const generated = parseTime(value.generatedAt)
  if (value.formatVersion !== 1 || generated === null || !Array.isArray(value.events)) throw fail()
  if (!isCount(value.limit, 200) || value.limit < 1) throw fail()
  if (!isCount(value.total, value.limit) || value.total !== value.events.length) throw fail()
  const ids = new Set<string>()
  for (const event of value.events) {
    if (!isAuditEvent(event, generated)) throw fail()
    const id = event.id.toLowerCase()
    if (ids.has(id)) throw fail()
    ids.add(id)
  }
  return value as unknown as AuditPage
}

// ---- Temporary sessions ------------------------------------------------------------

export const SCOPES = ['read', 'profile-manage', 'profile-run'] as const
export const SCOPE_LABELS: Record<string, string> = {
  read: '只读查询',
  'profile-manage': '创建环境',
  'profile-run': '启停环境',
}

export interface ApiSession {
  id: string
  label: string
  scopes: string[]
  createdAt: string
  expiresAt: string
  lastUsedAt: string | null
  requestCount: number
  requestLimit: number
  allProfileGroups: boolean
  profileGroups: string[]
}

export interface SessionList {
  formatVersion: 1
  appVersion: string
  generatedAt: string
  total: number
  sessions: ApiSession[]
}

const SESSION_KEYS = [
  'id',
  'label',
  'scopes',
  'createdAt',
  'expiresAt',
  'lastUsedAt',
  'requestCount',
  'requestLimit',
  'allProfileGroups',
  'profileGroups',
] as const

function isSortedDistinct(list: readonly string[]): boolean {
  for (let i = 1; i < list.length; i += 1) if (!(list[i - 1] < list[i])) return false
  return true
}

function isGroupList(all: unknown, groups: unknown): boolean {
  if (typeof all !== 'boolean' || !Array.isArray(groups)) return false
  if (all) return groups.length === 0
  if (groups.length < 1 || groups.length > 50) return false
  if (!groups.every((g) => typeof g === 'string' && g === g.trim() && isBoundedText(g, 1, 60))) return false
  return isSortedDistinct(groups as string[])
}

/** One session against the reference time (the list's `generatedAt`, or the page clock). */
export function isApiSession(value: unknown, reference: bigint): value is ApiSession {
  if (!hasExactKeys(value, SESSION_KEYS)) return false
  const created = parseTime(value.createdAt)
  const expires = parseTime(value.expiresAt)
  if (!isUuid(value.id) || created === null || expires === null) return false
  if (typeof value.label !== 'string' || value.label !== value.label.trim() || !isBoundedText(value.label, 1, 64))
    return false
  const scopes = value.scopes
  if (!Array.isArray(scopes) || scopes.length < 1 || scopes.length > 3) return false
  if (!scopes.every((s) => (SCOPES as readonly unknown[]).includes(s)) || !isSortedDistinct(scopes as string[]))
    return false
  if (!(expires > created) || expires - created > seconds(7200)) return false
  if (value.lastUsedAt !== null) {
    const used = parseTime(value.lastUsedAt)
    if (used === null || used < created || used > reference + seconds(300)) return false
  }
  if (!isCount(value.requestLimit, 10_000) || value.requestLimit < 1) return false
  if (!isCount(value.requestCount) || value.requestCount >= value.requestLimit) return false
  return isGroupList(value.allProfileGroups, value.profileGroups)
}

/** Newest `createdAt` text first; equal texts by `id` ascending. */
export function compareSessions(a: ApiSession, b: ApiSession): number {
  if (a.createdAt !== b.createdAt) return a.createdAt < b.createdAt ? 1 : -1
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0
}

export function checkSessionList(value: unknown): SessionList {
  const fail = () => new Error(SESSION_LIST_INVALID)
  if (!hasExactKeys(value, ['formatVersion', 'appVersion', 'generatedAt', 'total', 'sessions'])) throw fail()
  const generated = parseTime(value.generatedAt)
  if (!hasVersion(value, 1) || !Object.hasOwn(value, 'appVersion') || generated === null) throw fail()
  const list = value.sessions
  if (!Array.isArray(list) || !isCount(value.total, 20) || value.total !== list.length) throw fail()
  if (!list.every((s) => isApiSession(s, generated))) throw fail()
  const ids = new Set(list.map((s: ApiSession) => s.id.toLowerCase()))
  if (ids.size !== list.length) throw fail()
  for (let i = 1; i < list.length; i += 1) if (compareSessions(list[i - 1], list[i]) >= 0) throw fail()
  return value as unknown as SessionList
}

/** The reply of `create_api_session`: the token and the session. */
export function checkIssuedSession(value: unknown, nowMs: number): { token: string; session: ApiSession } {
  const fail = () => new Error(SESSION_LIST_INVALID)
  if (!hasExactKeys(value, ['token', 'session']) || !isSecret(value.token, 'qvs_')) throw fail()
  if (!isApiSession(value.session, BigInt(nowMs) * 1_000_000n)) throw fail()
  return value as { token: string; session: ApiSession }
}

function isSecret(value: unknown, prefix: string): value is string {
  return typeof value === 'string' && value.startsWith(prefix) && /^[0-9a-f]{64}$/.test(value.slice(prefix.length))
}

/** The approval reply: the temporary session made for the AI tool. */
export function checkApproval(value: unknown, nowMs: number): ApiSession {
  if (!isApiSession(value, BigInt(nowMs) * 1_000_000n)) throw new Error(APPROVAL_INVALID)
  return value
}

// ---- Persistent clients ------------------------------------------------------------

export interface ApiClient {
  id: string
  label: string
  enabled: boolean
  scopes: string[]
  allProfileGroups: boolean
  profileGroups: string[]
  requestsPerMinute: number
  maxConcurrentRequests: number
  requestsLastMinute: number
  activeRequests: number
  acceptedRequests: number
  rejectedRequests: number
  lastUsedAt: string | null
  createdAt: string
  updatedAt: string
}

export interface ClientStatus {
  clients: ApiClient[]
  recoveryPending: boolean
  maxClients: number
}

const CLIENT_KEYS = [
  'id',
  'label',
  'enabled',
  'scopes',
  'allProfileGroups',
  'profileGroups',
  'requestsPerMinute',
  'maxConcurrentRequests',
  'requestsLastMinute',
  'activeRequests',
  'acceptedRequests',
  'rejectedRequests',
  'lastUsedAt',
  'createdAt',
  'updatedAt',
] as const

export const CLIENT_RATES = [10, 30, 60, 90, 120] as const
export const CLIENT_CONCURRENCY = [1, 2, 4, 8, 16] as const

function isApiClient(value: unknown): value is ApiClient {
  if (!hasExactKeys(value, CLIENT_KEYS)) return false
  const scopes = value.scopes
  return (
    isUuid(value.id) &&
    typeof value.label === 'string' &&
    value.label === value.label.trim() &&
    isBoundedText(value.label, 1, 64) &&
    typeof value.enabled === 'boolean' &&
    Array.isArray(scopes) &&
    scopes.length >= 1 &&
    scopes.every((s) => (SCOPES as readonly unknown[]).includes(s)) &&
    isSortedDistinct(scopes as string[]) &&
    isGroupList(value.allProfileGroups, value.profileGroups) &&
    isCount(value.requestsPerMinute) &&
    value.requestsPerMinute >= 1 &&
    isCount(value.maxConcurrentRequests) &&
    value.maxConcurrentRequests >= 1 &&
    isCount(value.requestsLastMinute) &&
    isCount(value.activeRequests) &&
    isCount(value.acceptedRequests) &&
    isCount(value.rejectedRequests) &&
    (value.lastUsedAt === null || parseTime(value.lastUsedAt) !== null) &&
    parseTime(value.createdAt) !== null &&
    parseTime(value.updatedAt) !== null
  )
}

export function checkClientStatus(value: unknown): ClientStatus {
  const fail = () => new Error(CLIENT_STATUS_INVALID)
  if (!hasExactKeys(value, ['clients', 'recoveryPending', 'maxClients'])) throw fail()
  if (typeof value.recoveryPending !== 'boolean' || !isCount(value.maxClients) || !Array.isArray(value.clients))
    throw fail()
  if (value.clients.length > value.maxClients || !value.clients.every(isApiClient)) throw fail()
  if (new Set(value.clients.map((c: ApiClient) => c.id.toLowerCase())).size !== value.clients.length) throw fail()
  return value as unknown as ClientStatus
}

/** The reply of `create_api_client` and `rotate_api_client_token`. */
export function checkIssuedClient(value: unknown): { token: string; client: ApiClient } {
  if (!hasExactKeys(value, ['token', 'client']) || !isSecret(value.token, 'qvc_') || !isApiClient(value.client))
    throw new Error(CLIENT_STATUS_INVALID)
  return value as { token: string; client: ApiClient }
}

export function checkClient(value: unknown): ApiClient {
  if (!isApiClient(value)) throw new Error(CLIENT_STATUS_INVALID)
  return value
}

// ---- Option lists ------------------------------------------------------------------

/** The listed options plus a stored value missing from them, in order, so a select never shows one value and saves another. */
export function withStored(options: readonly number[], stored: number | null | undefined): number[] {
  const list = [...options]
  if (typeof stored === 'number' && !list.includes(stored)) list.push(stored)
  return list.sort((a, b) => a - b)
}

export const SESSION_LENGTHS = [5, 15, 30, 60, 120] as const

/** Session lengths offered: the listed ones up to the policy's maximum, plus that maximum. */
export function sessionLengthOptions(maxSessionMinutes: number): number[] {
  const list = SESSION_LENGTHS.filter((m) => m <= maxSessionMinutes) as number[]
  if (maxSessionMinutes >= 5 && !list.includes(maxSessionMinutes)) list.push(maxSessionMinutes)
  return list
}

/** Clamps a chosen length to 5..max, landing on an offered value. */
export function clampSessionLength(chosen: number, maxSessionMinutes: number): number {
  const options = sessionLengthOptions(maxSessionMinutes)
  if (options.includes(chosen)) return chosen
  const below = options.filter((m) => m <= chosen)
  return below.length > 0 ? below[below.length - 1] : (options[0] ?? 5)
}

/** A group selection of at most 50: the toggled list, or null when the 51st is refused. */
export function toggleGroup(selected: readonly string[], group: string): string[] | null {
  if (selected.includes(group)) return selected.filter((g) => g !== group)
  if (selected.length >= 50) return null
  return [...selected, group]
}

/** The distinct trimmed non-empty groups of a profile list, in the "zh-CN" collation. */
export function profileGroups(snapshot: unknown): string[] {
  if (!isPlainObject(snapshot) || !Array.isArray(snapshot.profiles)) return []
  const groups = new Set<string>()
  for (const profile of snapshot.profiles as JsonRecord[]) {
    const group = typeof profile?.group === 'string' ? profile.group.trim() : ''
    if (group) groups.add(group)
  }
  return [...groups].sort(new Intl.Collator('zh-CN').compare)
}

// ---- AI pairing --------------------------------------------------------------------

/** The code as typed: trimmed, upper case, at most 8 characters. */
export function normalisePairingCode(typed: string): string {
  return [...typed.trim().toUpperCase()].slice(0, 8).join('')
}

export function isPairingCode(code: string): boolean {
  return /^[0-9A-F]{8}$/.test(code)
}

/** The local API endpoint: an "http:" address on 127.0.0.1 with an explicit port, equal to its own origin. */
export function isLoopbackEndpoint(endpoint: unknown): endpoint is string {
  if (typeof endpoint !== 'string') return false
  let url: URL
  try {
    url = new URL(endpoint)
  } catch {
    return false
  }
  if (url.protocol !== 'http:' || url.hostname !== '127.0.0.1' || url.port === '') return false
  return url.origin === endpoint
}

/** The server path without a leading long-path prefix before a drive letter. */
export function stripLongPathPrefix(path: string): string {
  return /^\\\\\?\\[A-Za-z]:/.test(path) ? path.slice(4) : path
}
