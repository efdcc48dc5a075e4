// The proxy library as the page sees it: the strict check of a `list_proxies` snapshot
// and of one proxy view, and what the page derives from a view (quality, expiry, a
// pending exit change, filters, order and the statistics row).
import { callCommand } from '../api/call'
import {
  codePointLength,
  compareUtf8,
  hasExactKeys,
  isCount,
  isHostName,
  isIpLiteral,
  isNotesText,
  isProxyId,
  isSingleLineText,
  parseTime,
  utf8Length,
} from '../api/rules'

export const PROXY_SNAPSHOT_INVALID = '代理列表快照结构无效，请运行系统诊断'

export type ProxyMode = 'http' | 'https' | 'socks5'
export type ProxyStatus = 'unchecked' | 'online' | 'failed' | 'stale'
export type ProxyTransport = 'upstream-direct-v1' | 'browser-loopback-gateway-v1'

export interface ProxyCheckSample {
  status: 'online' | 'failed'
  latencyMs: number | null
  checkedAt: string
}

export interface ProxyRecord {
  id: string
  name: string
  provider: string
  group: string
  tags: string[]
  notes: string
  expiresOn: string | null
  favorite: boolean
  enabled: boolean
  assignmentLimit: number
  proxyMode: ProxyMode
  host: string
  port: number
  hasAuthentication: boolean
  status: ProxyStatus
  exitIp: string | null
  confirmedExitIp: string | null
  country: string
  region: string
  city: string
  latencyMs: number | null
  lastCheckedAt: string | null
  lastCheckTransport: ProxyTransport | null
  errorMessage: string | null
  createdAt: string
  updatedAt: string
  recentChecks: ProxyCheckSample[]
  assignedProfiles: number
}

export interface ProxySnapshot {
  formatVersion: 1
  generatedAt: string
  total: number
  proxies: ProxyRecord[]
}

export const PROXY_RECORD_FIELDS: readonly (keyof ProxyRecord)[] = [
  'id',
  'name',
  'provider',
  'group',
  'tags',
  'notes',
  'expiresOn',
  'favorite',
  'enabled',
  'assignmentLimit',
  'proxyMode',
  'host',
  'port',
  'hasAuthentication',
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
  'createdAt',
  'updatedAt',
  'recentChecks',
  'assignedProfiles',
]

const SNAPSHOT_FIELDS = ['formatVersion', 'generatedAt', 'total', 'proxies']
const SAMPLE_FIELDS = ['status', 'latencyMs', 'checkedAt']
const MODES: readonly string[] = ['http', 'https', 'socks5']
const STATUSES: readonly string[] = ['unchecked', 'online', 'failed', 'stale']
const TRANSPORTS: readonly string[] = ['upstream-direct-v1', 'browser-loopback-gateway-v1']
const MAX_LATENCY = 120_000

// An instant as whole seconds since 1970 and nanoseconds: the list is re-read every 750 ms
// while a check task runs, and integer pairs compare far faster than big integers.
interface Instant {
  s: number
  ns: number
}
const TIME_PATTERN = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(?:Z|([+-])(\d{2}):(\d{2}))$/

/** The same times as `parseTime` accepts (RFC 3339 with a real calendar date), as an integer pair. */
export function parseInstant(value: unknown): Instant | null {
  if (typeof value !== 'string') return null
  const m = TIME_PATTERN.exec(value)
  if (!m) return null
  const year = +m[1]
  const month = +m[2]
  const day = +m[3]
  const hour = +m[4]
  const minute = +m[5]
  const second = +m[6]
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return null
  const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0
  if (day > [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1]) return null
  let offset = 0
  if (m[8]) {
    const hours = +m[9]
    const minutes = +m[10]
    if (hours > 23 || minutes > 59) return null
    offset = (hours * 60 + minutes) * 60 * (m[8] === '-' ? -1 : 1)
  }
  // Date.UTC maps years 0-99 to 1900-1999; setUTCFullYear does not.
  const date = new Date(0)
  date.setUTCFullYear(year, month - 1, day)
  const s = date.getTime() / 1000 + hour * 3600 + minute * 60 + second - offset
  const ns = m[7] ? +m[7].padEnd(9, '0') : 0
  return { s, ns }
}

function compareInstants(a: Instant, b: Instant): number {
  return a.s - b.s || a.ns - b.ns
}

const laterBy = (t: Instant, seconds: number): Instant => ({ s: t.s + seconds, ns: t.ns })

const isTrimmed = (value: string) => value.trim() === value

/** A real calendar date "YYYY-MM-DD" in the years 2000 to 2100. */
export function isExpiryDate(value: unknown): value is string {
  if (typeof value !== 'string') return false
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value)
  if (!match) return false
  const [year, month, day] = match.slice(1).map(Number)
  if (year < 2000 || year > 2100 || month < 1 || month > 12 || day < 1) return false
  return day <= new Date(Date.UTC(year, month, 0)).getUTCDate()
}

function isLatency(value: unknown): value is number {
  return isCount(value, MAX_LATENCY)
}

function isExitAddress(value: unknown): boolean {
  return value === null || (typeof value === 'string' && value.length <= 64 && isIpLiteral(value))
}

function isPlace(value: unknown): boolean {
  return typeof value === 'string' && codePointLength(value) <= 128
}

function isTagList(value: unknown): value is string[] {
  if (!Array.isArray(value) || value.length > 10) return false
  const seen = new Set<string>()
  for (const tag of value) {
    if (typeof tag !== 'string' || !isTrimmed(tag) || !isSingleLineText(tag)) return false
    const length = codePointLength(tag)
    if (length < 1 || length > 24) return false
    const key = tag.toLowerCase()
    if (seen.has(key)) return false
    seen.add(key)
  }
  return true
}

function isSample(value: unknown, latest: Instant): value is ProxyCheckSample {
  if (!hasExactKeys(value, SAMPLE_FIELDS)) return false
  const checked = parseInstant(value.checkedAt)
  if (checked === null || compareInstants(checked, latest) > 0) return false
  if (value.status === 'online') return isLatency(value.latencyMs)
  return value.status === 'failed' && value.latencyMs === null
}

/** The field rules of one proxy view; `generatedAt` is the time of the snapshot or receipt it came in. */
export function isValidProxyRecord(value: unknown, generatedAt: bigint | Instant): value is ProxyRecord {
  if (!hasExactKeys(value, PROXY_RECORD_FIELDS)) return false
  const r = value as Record<string, unknown>
  const generated =
    typeof generatedAt === 'bigint'
      ? { s: Number(generatedAt / 1_000_000_000n), ns: Number(generatedAt % 1_000_000_000n) }
      : generatedAt
  const latest = laterBy(generated, 300)
  if (!isProxyId(r.id)) return false
  const { name, provider, group, notes } = r
  if (typeof name !== 'string' || !isTrimmed(name) || !isSingleLineText(name)) return false
  if (codePointLength(name) < 1 || codePointLength(name) > 120) return false
  if (typeof provider !== 'string' || !isTrimmed(provider) || !isSingleLineText(provider)) return false
  if (provider.length === 0 || utf8Length(provider) > 64) return false
  if (typeof group !== 'string' || !isTrimmed(group) || !isSingleLineText(group) || codePointLength(group) > 64) {
    return false
  }
  if (!isTagList(r.tags)) return false
  if (typeof notes !== 'string' || /\r/.test(notes) || !isNotesText(notes) || codePointLength(notes) > 1000) {
    return false
  }
  if (r.expiresOn !== null && !isExpiryDate(r.expiresOn)) return false
  if (typeof r.favorite !== 'boolean' || typeof r.enabled !== 'boolean' || typeof r.hasAuthentication !== 'boolean') {
    return false
  }
  if (!isCount(r.assignmentLimit, 50) || r.assignmentLimit < 1) return false
  if (!MODES.includes(r.proxyMode as string)) return false
  if (!isHostName(r.host)) return false
  if (!isCount(r.port, 65535) || r.port < 1) return false
  if (!STATUSES.includes(r.status as string)) return false
  if (r.lastCheckTransport !== null && !TRANSPORTS.includes(r.lastCheckTransport as string)) return false
  if (!isExitAddress(r.exitIp) || !isExitAddress(r.confirmedExitIp)) return false
  if (!isPlace(r.country) || !isPlace(r.region) || !isPlace(r.city)) return false
  if (r.latencyMs !== null && !isLatency(r.latencyMs)) return false
  const error = r.errorMessage
  if (error !== null && (typeof error !== 'string' || error.trim() === '' || codePointLength(error) > 300)) return false
  const created = parseInstant(r.createdAt)
  const updated = parseInstant(r.updatedAt)
  if (created === null || updated === null) return false
  if (compareInstants(created, updated) > 0 || compareInstants(updated, latest) > 0) return false
  let checked: Instant | null = null
  if (r.lastCheckedAt !== null) {
    checked = parseInstant(r.lastCheckedAt)
    if (checked === null || compareInstants(checked, created) < 0 || compareInstants(checked, updated) > 0) return false
  }
  const samples = r.recentChecks
  if (!Array.isArray(samples) || samples.length > 20) return false
  let previous: Instant | null = null
  for (const sample of samples) {
    if (!isSample(sample, latest)) return false
    const at = parseInstant(sample.checkedAt) as Instant
    if (previous !== null && compareInstants(at, previous) < 0) return false
    previous = at
  }
  if (!isCount(r.assignedProfiles, 5000)) return false

  // How the fields of one record belong together.
  if (r.lastCheckTransport === 'browser-loopback-gateway-v1' && !r.hasAuthentication) return false
  if (r.lastCheckTransport === 'upstream-direct-v1' && r.hasAuthentication) return false
  const status = r.status as ProxyStatus
  if (status === 'unchecked') {
    if (r.exitIp !== null || r.latencyMs !== null || checked !== null || r.lastCheckTransport !== null || error !== null) {
      return false
    }
  }
  if (status === 'online' && r.lastCheckTransport === null) return false
  if (status === 'online' || status === 'stale') {
    if (r.exitIp === null || r.confirmedExitIp === null || r.latencyMs === null || checked === null || error !== null) {
      return false
    }
  }
  if (status === 'failed' && (r.exitIp !== null || r.latencyMs !== null || checked === null || error === null)) {
    return false
  }
  if (samples.length > 0) {
    const newest = samples[samples.length - 1] as ProxyCheckSample
    if (checked === null || compareInstants(parseInstant(newest.checkedAt) as Instant, checked) !== 0) return false
    const expected = status === 'stale' ? 'online' : status
    if (newest.status !== expected) return false
  }
  return true
}

/** The whole snapshot or `PROXY_SNAPSHOT_INVALID`. */
export function checkProxySnapshot(value: unknown): ProxySnapshot {
  if (!hasExactKeys(value, SNAPSHOT_FIELDS) || value.formatVersion !== 1) throw new Error(PROXY_SNAPSHOT_INVALID)
  const generated = parseInstant(value.generatedAt)
  const list = value.proxies
  if (generated === null || !Array.isArray(list) || !isCount(value.total, 1000) || value.total !== list.length) {
    throw new Error(PROXY_SNAPSHOT_INVALID)
  }
  const ids = new Set<string>()
  const endpoints = new Set<string>()
  let previous: string | null = null
  for (const record of list) {
    if (!isValidProxyRecord(record, generated)) throw new Error(PROXY_SNAPSHOT_INVALID)
    const id = record.id.toLowerCase()
    const endpoint = `${record.host.toLowerCase()}:${record.port}`
    if (ids.has(id) || endpoints.has(endpoint)) throw new Error(PROXY_SNAPSHOT_INVALID)
    ids.add(id)
    endpoints.add(endpoint)
    if (previous !== null && compareUtf8(previous, record.name) > 0) throw new Error(PROXY_SNAPSHOT_INVALID)
    previous = record.name
  }
  return value as unknown as ProxySnapshot
}

export async function listProxySnapshot(): Promise<ProxySnapshot> {
  return checkProxySnapshot(await callCommand('list_proxies'))
}

// ---- What the page derives from a record ----------------------------------------------

export type QualityTier = 'stable' | 'observe' | 'sample' | 'unstable'

export const TIER_LABELS: Record<QualityTier, string> = {
  stable: '稳定',
  observe: '观察',
  sample: '样本不足',
  unstable: '波动',
}

export interface ProxyQuality {
  tier: QualityTier
  /** Percentage of online samples, or null without samples. */
  successRate: number | null
  averageLatency: number | null
  failureStreak: number
  samples: number
}

export function proxyQuality(record: ProxyRecord): ProxyQuality {
  const samples = record.recentChecks
  const online = samples.filter((sample) => sample.status === 'online')
  const successRate = samples.length === 0 ? null : Math.round((online.length / samples.length) * 100)
  const latencies = online.map((sample) => sample.latencyMs ?? 0)
  const averageLatency =
    latencies.length === 0 ? null : Math.round(latencies.reduce((sum, value) => sum + value, 0) / latencies.length)
  let failureStreak = 0
  for (let index = samples.length - 1; index >= 0 && samples[index].status === 'failed'; index--) failureStreak++
  let tier: QualityTier
  const rate = successRate ?? 0
  if (samples.length < 3) tier = 'sample'
  else if (failureStreak >= 2 || rate < 70) tier = 'unstable'
  else if (record.status !== 'stale' && rate >= 90 && failureStreak === 0) tier = 'stable'
  else tier = 'observe'
  return { tier, successRate, averageLatency, failureStreak, samples: samples.length }
}

export function hasPendingExitChange(record: ProxyRecord): boolean {
  return record.exitIp !== null && record.confirmedExitIp !== null && record.exitIp !== record.confirmedExitIp
}

/** Days from today's local date to the expiry date, or null without one. */
export function daysUntilExpiry(record: ProxyRecord, now: Date = new Date()): number | null {
  if (!record.expiresOn) return null
  const [year, month, day] = record.expiresOn.split('-').map(Number)
  const today = Date.UTC(now.getFullYear(), now.getMonth(), now.getDate())
  return Math.ceil((Date.UTC(year, month - 1, day) - today) / 86_400_000)
}

export function isExpired(record: ProxyRecord, now?: Date): boolean {
  const days = daysUntilExpiry(record, now)
  return days !== null && days < 0
}

export function isExpiring(record: ProxyRecord, now?: Date): boolean {
  const days = daysUntilExpiry(record, now)
  return days !== null && days >= 0 && days <= 7
}

/** The expiry chip: "今天到期", "{n} 天后到期", "已到期", or null when far off or unset. */
export function expiryLabel(record: ProxyRecord, now?: Date): string | null {
  const days = daysUntilExpiry(record, now)
  if (days === null || days > 7) return null
  if (days < 0) return '已到期'
  return days === 0 ? '今天到期' : `${days} 天后到期`
}

export function isCapacityFull(record: ProxyRecord): boolean {
  return record.assignedProfiles >= record.assignmentLimit
}

export function isAvailable(record: ProxyRecord): boolean {
  return record.status === 'online' && !hasPendingExitChange(record)
}

export function hasIssue(record: ProxyRecord): boolean {
  return record.status === 'failed' || record.status === 'stale' || hasPendingExitChange(record)
}

export type StatusFilter =
  | 'all'
  | 'online'
  | 'issues'
  | 'exit-change'
  | 'unchecked'
  | 'stable'
  | 'unstable'
  | 'favorite'
  | 'disabled'
  | 'expired'
  | 'expiring'
  | 'capacity'

export const STATUS_FILTERS: readonly { value: StatusFilter; label: string }[] = [
  { value: 'all', label: '全部状态' },
  { value: 'online', label: '当前可用' },
  { value: 'issues', label: '异常 / 过期 / 漂移' },
  { value: 'exit-change', label: '出口待确认' },
  { value: 'unchecked', label: '未检测' },
  { value: 'stable', label: '质量稳定' },
  { value: 'unstable', label: '质量波动' },
  { value: 'favorite', label: '已收藏' },
  { value: 'disabled', label: '已停用' },
  { value: 'expired', label: '已到期' },
  { value: 'expiring', label: '7 天内到期' },
  { value: 'capacity', label: '容量已满' },
]

export function matchesFilter(record: ProxyRecord, filter: StatusFilter, now?: Date): boolean {
  switch (filter) {
    case 'all':
      return true
    case 'online':
      return isAvailable(record)
    case 'issues':
      return hasIssue(record)
    case 'exit-change':
      return hasPendingExitChange(record)
    case 'unchecked':
      return record.status === 'unchecked'
    case 'stable':
      return proxyQuality(record).tier === 'stable'
    case 'unstable':
      return proxyQuality(record).tier === 'unstable'
    case 'favorite':
      return record.favorite
    case 'disabled':
      return !record.enabled
    case 'expired':
      return isExpired(record, now)
    case 'expiring':
      return isExpiring(record, now)
    case 'capacity':
      return isCapacityFull(record)
  }
}

export function matchesSearch(record: ProxyRecord, search: string): boolean {
  const needle = search.trim().toLowerCase()
  if (!needle) return true
  const haystack = [
    record.name,
    record.provider,
    record.group,
    ...record.tags,
    record.notes,
    record.host,
    String(record.port),
    record.exitIp ?? '',
    record.country,
    record.region,
    record.city,
  ]
    .join(' ')
    .toLowerCase()
  return haystack.includes(needle)
}

export type SortMode = 'name' | 'quality' | 'latency' | 'recent'

export const SORT_MODES: readonly { value: SortMode; label: string }[] = [
  { value: 'name', label: '按名称排序' },
  { value: 'quality', label: '按质量排序' },
  { value: 'latency', label: '按延迟排序' },
  { value: 'recent', label: '按最近检测排序' },
]

const TIER_RANK: Record<QualityTier, number> = { stable: 0, observe: 1, sample: 2, unstable: 3 }
const collator = new Intl.Collator('zh-CN')

export function sortProxies(records: readonly ProxyRecord[], mode: SortMode): ProxyRecord[] {
  const quality = new Map(records.map((record) => [record.id, proxyQuality(record)]))
  const byMode = (a: ProxyRecord, b: ProxyRecord): number => {
    if (mode === 'quality') {
      const qa = quality.get(a.id) as ProxyQuality
      const qb = quality.get(b.id) as ProxyQuality
      return (
        TIER_RANK[qa.tier] - TIER_RANK[qb.tier] ||
        (qb.successRate ?? -1) - (qa.successRate ?? -1) ||
        qb.samples - qa.samples
      )
    }
    if (mode === 'latency') {
      if (a.latencyMs === null || b.latencyMs === null) return a.latencyMs === b.latencyMs ? 0 : a.latencyMs === null ? 1 : -1
      return a.latencyMs - b.latencyMs
    }
    if (mode === 'recent') {
      const ta = a.lastCheckedAt ? parseTime(a.lastCheckedAt) : null
      const tb = b.lastCheckedAt ? parseTime(b.lastCheckedAt) : null
      if (ta === null || tb === null) return ta === tb ? 0 : ta === null ? 1 : -1
      return ta === tb ? 0 : ta > tb ? -1 : 1
    }
    return collator.compare(a.name, b.name)
  }
  return [...records].sort((a, b) => Number(b.favorite) - Number(a.favorite) || byMode(a, b))
}

export interface ProxyStatistics {
  available: number
  issues: number
  total: number
  averageLatency: string
}

export function proxyStatistics(records: readonly ProxyRecord[]): ProxyStatistics {
  const available = records.filter(isAvailable)
  const latencies = available.flatMap((record) => (record.latencyMs === null ? [] : [record.latencyMs]))
  const mean = latencies.length === 0 ? null : Math.round(latencies.reduce((a, b) => a + b, 0) / latencies.length)
  return {
    available: available.length,
    issues: records.filter(hasIssue).length,
    total: records.length,
    averageLatency: mean === null ? '—' : `${mean} ms`,
  }
}
