// The environment list as `list_profiles` returns it, and the checks a snapshot passes
// before the workspace shows it. A snapshot failing any check is refused whole; the
// previous list stays on screen.
import { callCommand } from '../api/call'
import {
  codePointLength,
  compareUtf8,
  hasExactKeys,
  hasUniqueKeys,
  isCount,
  isNotesText,
  isOrdered,
  isPlainObject,
  isProfileId,
  isSingleLineText,
  parseTime,
  utf8Length,
  type JsonRecord,
} from '../api/rules'

export const PROFILE_SNAPSHOT_INVALID = '环境列表快照结构无效，请运行系统诊断'

export type RuntimeRecoveryState =
  | 'stopped'
  | 'live'
  | 'recovered-verified'
  | 'recovered-proxy-restart-required'
  | 'recovered-unverifiable'

export type ProxyRuntimeState =
  | 'inactive'
  | 'not-managed'
  | 'managed-verified'
  | 'managed-previous-lease'
  | 'managed-assignment-changed'
  | 'unverifiable'

export interface ProfileRow {
  id: string
  name: string
  group: string
  tags: string[]
  color: string
  favorite: boolean
  launchPaused: boolean
  browserEngine: 'edge' | 'chromium'
  chromiumKernelVersion?: string | null
  proxyId: string | null
  proxyMode: 'none' | 'http' | 'https' | 'socks5'
  requireProxy: boolean
  proxyHost: string
  proxyPort: number | null
  proxyUsername: string
  hasProxyPassword: boolean
  fingerprintTimezone?: string | null
  locale: string
  startUrl: string
  notes: string
  importSourceSha256: string | null
  createdAt: string
  updatedAt: string
  lastOpenedAt: string | null
  running: boolean
  launchReady: boolean
  launchBlocker: string | null
  runtimeRecoveryState: RuntimeRecoveryState
  proxyRuntimeState: ProxyRuntimeState
}

export interface ProfileSnapshot {
  generatedAt: string
  total: number
  profiles: ProfileRow[]
}

const ROW_KEYS = [
  'id', 'name', 'group', 'tags', 'color', 'favorite', 'launchPaused', 'browserEngine', 'proxyId', 'proxyMode',
  'requireProxy', 'proxyHost', 'proxyPort', 'proxyUsername', 'hasProxyPassword', 'locale', 'startUrl', 'notes',
  'importSourceSha256', 'createdAt', 'updatedAt', 'lastOpenedAt', 'running', 'launchReady', 'launchBlocker',
  'runtimeRecoveryState', 'proxyRuntimeState',
] as const
const OPTIONAL_KEYS = ['fingerprintTimezone', 'chromiumKernelVersion'] as const

export const SUPPORTED_TIME_ZONES: readonly string[] = [
  'Etc/UTC', 'Asia/Shanghai', 'Asia/Hong_Kong', 'Asia/Taipei', 'Asia/Tokyo', 'Asia/Seoul', 'Asia/Singapore',
  'Asia/Bangkok', 'Asia/Jakarta', 'Asia/Kolkata', 'Asia/Dubai', 'America/New_York', 'America/Chicago',
  'America/Denver', 'America/Los_Angeles', 'America/Phoenix', 'America/Anchorage', 'Pacific/Honolulu',
  'America/Toronto', 'America/Vancouver', 'America/Mexico_City', 'America/Sao_Paulo', 'Europe/London',
  'Europe/Berlin', 'Europe/Paris', 'Europe/Madrid', 'Europe/Rome', 'Europe/Amsterdam', 'Europe/Moscow',
  'Australia/Sydney', 'Australia/Perth', 'Pacific/Auckland', 'Africa/Johannesburg',
]

const RECOVERY_STATES: readonly string[] = [
  'stopped', 'live', 'recovered-verified', 'recovered-proxy-restart-required', 'recovered-unverifiable',
]
const PROXY_STATES: readonly string[] = [
  'inactive', 'not-managed', 'managed-verified', 'managed-previous-lease', 'managed-assignment-changed', 'unverifiable',
]
const PROXY_MODES: readonly string[] = ['none', 'http', 'https', 'socks5']
const PROXY_ACTION_STATES: readonly string[] = ['managed-previous-lease', 'managed-assignment-changed', 'unverifiable']
const KERNEL_VERSION = /^(\d+\.\d+\.\d+\.\d+)(?:\+[0-9a-f]{16})?$/

/** One to five distinct http(s) addresses, one a line, as the editor and the list accept them. */
export function isValidStartPages(value: unknown): boolean {
  if (typeof value !== 'string' || utf8Length(value) > 10244 || !isNotesText(value) || value.includes('\t')) return false
  const lines = value.split(/\r\n|\r|\n/).map((line) => line.trim()).filter((line) => line.length > 0)
  if (lines.length < 1 || lines.length > 5) return false
  const seen = new Set<string>()
  for (const line of lines) {
    if (utf8Length(line) > 2048 || !/^https?:\/\/[^/]/i.test(line)) return false
    let url: URL
    try {
      url = new URL(line)
    } catch {
      return false
    }
    if ((url.protocol !== 'http:' && url.protocol !== 'https:') || !url.hostname || url.username || url.password) return false
    if (seen.has(line)) return false
    seen.add(line)
  }
  return true
}

function isNullableTime(value: unknown): boolean {
  return value === null || parseTime(value) !== null
}

function hasRowKeys(value: JsonRecord): boolean {
  const keys: string[] = [...ROW_KEYS]
  for (const optional of OPTIONAL_KEYS) if (Object.hasOwn(value, optional)) keys.push(optional)
  return hasExactKeys(value, keys)
}

function isLabel(value: unknown, max: number, allowEmpty: boolean): boolean {
  if (!isSingleLineText(value)) return false
  const length = codePointLength(value as string)
  return length <= max && (allowEmpty || (value as string).trim().length > 0)
}

/** Whether one row holds its field rules and the relations between its runtime fields. */
export function isValidProfileRow(value: unknown): value is ProfileRow {
  if (!isPlainObject(value) || !hasRowKeys(value)) return false
  const r = value
  const fields =
    isProfileId(r.id) &&
    isLabel(r.name, 60, false) &&
    isLabel(r.group, 60, true) &&
    Array.isArray(r.tags) &&
    r.tags.length <= 10 &&
    r.tags.every((tag) => isLabel(tag, 24, false) && codePointLength(tag as string) >= 1) &&
    typeof r.color === 'string' &&
    /^#[0-9A-Fa-f]{6}$/.test(r.color) &&
    typeof r.favorite === 'boolean' &&
    typeof r.launchPaused === 'boolean' &&
    (r.browserEngine === 'edge' || r.browserEngine === 'chromium') &&
    (r.chromiumKernelVersion === undefined ||
      r.chromiumKernelVersion === null ||
      (typeof r.chromiumKernelVersion === 'string' &&
        KERNEL_VERSION.test(r.chromiumKernelVersion) &&
        r.chromiumKernelVersion.split('+')[0].length <= 64)) &&
    (r.fingerprintTimezone === undefined ||
      r.fingerprintTimezone === null ||
      SUPPORTED_TIME_ZONES.includes(r.fingerprintTimezone as string)) &&
    (r.proxyId === null || isProfileId(r.proxyId)) &&
    PROXY_MODES.includes(r.proxyMode as string) &&
    typeof r.requireProxy === 'boolean' &&
    typeof r.proxyHost === 'string' &&
    utf8Length(r.proxyHost) <= 255 &&
    /^[A-Za-z0-9.:[\]-]*$/.test(r.proxyHost) &&
    (r.proxyPort === null || (Number.isInteger(r.proxyPort) && (r.proxyPort as number) >= 1 && (r.proxyPort as number) <= 65535)) &&
    typeof r.proxyUsername === 'string' &&
    utf8Length(r.proxyUsername) <= 256 &&
    isSingleLineText(r.proxyUsername) &&
    typeof r.hasProxyPassword === 'boolean' &&
    typeof r.locale === 'string' &&
    /^[A-Za-z0-9-]{1,20}$/.test(r.locale) &&
    isValidStartPages(r.startUrl) &&
    isNotesText(r.notes) &&
    codePointLength(r.notes as string) <= 2000 &&
    (r.importSourceSha256 === null || (typeof r.importSourceSha256 === 'string' && /^[0-9a-f]{64}$/.test(r.importSourceSha256))) &&
    parseTime(r.createdAt) !== null &&
    parseTime(r.updatedAt) !== null &&
    isNullableTime(r.lastOpenedAt) &&
    typeof r.running === 'boolean' &&
    typeof r.launchReady === 'boolean' &&
    (r.launchBlocker === null ||
      (typeof r.launchBlocker === 'string' && codePointLength(r.launchBlocker) >= 1 && codePointLength(r.launchBlocker) <= 512)) &&
    RECOVERY_STATES.includes(r.runtimeRecoveryState as string) &&
    PROXY_STATES.includes(r.proxyRuntimeState as string)
  if (!fields) return false
  if (r.proxyId === null && r.proxyMode !== 'none' && (r.proxyHost === '' || r.proxyPort === null)) return false
  // The runtime fields must tell one consistent story.
  if (r.launchReady !== (r.launchBlocker === null)) return false
  if ((r.runtimeRecoveryState === 'stopped') !== !r.running) return false
  if ((r.proxyRuntimeState === 'inactive') !== !r.running) return false
  if (PROXY_ACTION_STATES.includes(r.proxyRuntimeState as string) && r.launchReady) return false
  if (r.proxyRuntimeState === 'managed-verified' && r.proxyId === null) return false
  if (r.proxyRuntimeState === 'not-managed' && r.proxyId !== null) return false
  if (
    (r.runtimeRecoveryState === 'recovered-proxy-restart-required' || r.runtimeRecoveryState === 'recovered-unverifiable') &&
    r.launchReady
  ) {
    return false
  }
  return true
}

/**
 * The store's order: favourites first, then the newest `updatedAt` as an instant (so
 * "…05Z" and "…05.5Z" order by time, not by text), then `id` by bytes.
 */
export function compareSnapshotOrder(a: ProfileRow, b: ProfileRow): number {
  if (a.favorite !== b.favorite) return a.favorite ? -1 : 1
  const left = parseTime(a.updatedAt) ?? 0n
  const right = parseTime(b.updatedAt) ?? 0n
  if (left !== right) return left > right ? -1 : 1
  return compareUtf8(a.id, b.id)
}

/** Checks a `list_profiles` reply; throws the snapshot message when any rule fails. */
export function checkProfileSnapshot(value: unknown): ProfileSnapshot {
  if (
    !hasExactKeys(value, ['formatVersion', 'generatedAt', 'total', 'profiles']) ||
    value.formatVersion !== 3 ||
    parseTime(value.generatedAt) === null ||
    !Array.isArray(value.profiles) ||
    !isCount(value.total, 5000) ||
    value.total !== value.profiles.length
  ) {
    throw new Error(PROFILE_SNAPSHOT_INVALID)
  }
  const rows = value.profiles as unknown[]
  if (!rows.every(isValidProfileRow)) throw new Error(PROFILE_SNAPSHOT_INVALID)
  const profiles = rows as ProfileRow[]
  if (!hasUniqueKeys(profiles, (row) => row.id, true)) throw new Error(PROFILE_SNAPSHOT_INVALID)
  // Ties in the full order are impossible once ids are unique, so "in order" means strictly.
  if (!isOrdered(profiles, compareSnapshotOrder)) throw new Error(PROFILE_SNAPSHOT_INVALID)
  return { generatedAt: value.generatedAt as string, total: value.total, profiles }
}

export async function listProfiles(): Promise<ProfileSnapshot> {
  return checkProfileSnapshot(await callCommand('list_profiles'))
}

/** A running row whose proxy runtime needs the user's action. */
export function needsProxyAction(row: ProfileRow): boolean {
  return row.running && PROXY_ACTION_STATES.includes(row.proxyRuntimeState)
}

/** The status pill of a row. */
export function profileStatusLabel(row: ProfileRow): string {
  if (row.runtimeRecoveryState === 'recovered-proxy-restart-required') return '代理需重启'
  if (row.runtimeRecoveryState === 'recovered-unverifiable') return '状态待确认'
  if (row.running && !row.launchReady) return '代理状态需处理'
  if (row.runtimeRecoveryState === 'recovered-verified') return '已恢复运行'
  if (row.running) return '运行中'
  if (row.launchPaused) return '已暂停'
  return '已停止'
}
