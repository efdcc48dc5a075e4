// Checks that every command result passes before a screen may use it. A result that
// fails any of them is refused as a whole; the caller turns that into its own message.
import { APP_VERSION } from './version'

export type JsonRecord = Record<string, unknown>

// ---- Exact shape and version -------------------------------------------------------

export function isPlainObject(value: unknown): value is JsonRecord {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

/** An object (not an array) whose key set is exactly `keys`. */
export function hasExactKeys(value: unknown, keys: readonly string[]): value is JsonRecord {
  if (!isPlainObject(value)) return false
  const actual = Object.keys(value)
  return actual.length === keys.length && keys.every((key) => Object.hasOwn(value, key))
}

/** `formatVersion` equals the expected number and `appVersion`, where present, the running version. */
export function hasVersion(value: JsonRecord, formatVersion: number): boolean {
  if (value.formatVersion !== formatVersion) return false
  return !Object.hasOwn(value, 'appVersion') || value.appVersion === APP_VERSION
}

// ---- Times -------------------------------------------------------------------------

const NS_PER_SECOND = 1_000_000_000n
const NS_PER_MILLISECOND = 1_000_000n
const TIME_PATTERN =
  /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(?:Z|([+-])(\d{2}):(\d{2}))$/

function isLeapYear(year: number): boolean {
  return (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0
}

function daysInMonth(year: number, month: number): number {
  return [31, isLeapYear(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1]
}

// Days since 1970-01-01 of a proleptic Gregorian date.
function daysFromCivil(year: number, month: number, day: number): number {
  const y = month <= 2 ? year - 1 : year
  const era = Math.floor(y / 400)
  const yearOfEra = y - era * 400
  const dayOfYear = Math.floor((153 * (month + (month > 2 ? -3 : 9)) + 2) / 5) + day - 1
  const dayOfEra = yearOfEra * 365 + Math.floor(yearOfEra / 4) - Math.floor(yearOfEra / 100) + dayOfYear
  return era * 146097 + dayOfEra - 719468
}

/**
 * Reads an RFC 3339 time ("2026-03-01T08:00:00.123456789+08:00") as integer nanoseconds
 * since 1970, or null when it is not a real calendar time in that exact form.
 */
export function parseTime(value: unknown): bigint | null {
  if (typeof value !== 'string') return null
  const match = TIME_PATTERN.exec(value)
  if (!match) return null
  const [year, month, day, hour, minute, second] = match.slice(1, 7).map(Number)
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return null
  if (hour > 23 || minute > 59 || second > 59) return null
  let offsetMinutes = 0
  if (match[8]) {
    const offsetHours = Number(match[9])
    const offsetRest = Number(match[10])
    if (offsetHours > 23 || offsetRest > 59) return null
    offsetMinutes = (offsetHours * 60 + offsetRest) * (match[8] === '-' ? -1 : 1)
  }
  const seconds =
    BigInt(daysFromCivil(year, month, day)) * 86_400n +
    BigInt(hour * 3600 + minute * 60 + second - offsetMinutes * 60)
  const fraction = BigInt((match[7] ?? '').padEnd(9, '0'))
  return seconds * NS_PER_SECOND + fraction
}

/** The page clock (epoch milliseconds) in the nanoseconds that `parseTime` returns. */
export function clockNanos(nowMs: number): bigint {
  return BigInt(Math.trunc(nowMs)) * NS_PER_MILLISECOND
}

export function seconds(count: number): bigint {
  return BigInt(count) * NS_PER_SECOND
}

/** A record time of a snapshot lies at most 300 seconds after the snapshot's `generatedAt`. */
export function isWithinSnapshot(recordTime: unknown, generatedAt: unknown): boolean {
  const record = parseTime(recordTime)
  const generated = parseTime(generatedAt)
  return record !== null && generated !== null && record - generated <= seconds(300)
}

/** A time no more than `before` seconds before and `after` seconds after the page clock. */
export function isNearClock(time: unknown, nowMs: number, before: number, after: number): boolean {
  const parsed = parseTime(time)
  if (parsed === null) return false
  const now = clockNanos(nowMs)
  return parsed >= now - seconds(before) && parsed <= now + seconds(after)
}

/** The window that receipts of profile writes, launch, stop and trash moves must fall in. */
export function isReceiptTime(generatedAt: unknown, nowMs: number): boolean {
  return isNearClock(generatedAt, nowMs, 600, 300)
}

// ---- Identifiers -------------------------------------------------------------------

export function isProfileId(value: unknown): boolean {
  return typeof value === 'string' && /^[A-Za-z0-9_-]{1,64}$/.test(value)
}

export const isProxyId = isProfileId

/** A lower-case hyphenated UUID of any version. */
export function isUuid(value: unknown): boolean {
  return typeof value === 'string' && /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(value)
}

/** The strict random version-4 form. */
export function isUuidV4(value: unknown): boolean {
  return typeof value === 'string' && /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(value)
}

/** A fresh request id; `message` is the caller's text for a page that cannot make one. */
export function newRequestId(message: string): string {
  let id: string
  try {
    id = globalThis.crypto.randomUUID()
  } catch {
    throw new Error(message)
  }
  if (!isUuidV4(id)) throw new Error(message)
  return id
}

// ---- Text --------------------------------------------------------------------------

const CONTROL = /[\u0000-\u001f\u007f-\u009f]/
const CONTROL_EXCEPT_LINE_BREAKS = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/

/** Names, groups, tags and single-line texts: no control character at all. */
export function isSingleLineText(value: unknown): boolean {
  return typeof value === 'string' && !CONTROL.test(value)
}

/** Notes: tab, line feed and carriage return are the only control characters allowed. */
export function isNotesText(value: unknown): boolean {
  return typeof value === 'string' && !CONTROL_EXCEPT_LINE_BREAKS.test(value)
}

// Unicode White_Space, the set the native side trims (String.prototype.trim also removes U+FEFF and keeps U+0085).
const WHITE_SPACE = '\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000'
const WHITE_SPACE_EDGES = new RegExp(`^[${WHITE_SPACE}]+|[${WHITE_SPACE}]+$`, 'g')

/** The text without leading and trailing Unicode White_Space, as the native side trims. */
export function trimWhiteSpace(text: string): string {
  return text.replace(WHITE_SPACE_EDGES, '')
}

export function codePointLength(text: string): number {
  let count = 0
  for (const _ of text) count++
  return count
}

export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length
}

// ---- Order and uniqueness ----------------------------------------------------------

/** Compares two texts by their UTF-8 bytes (the same order as their code points). */
export function compareUtf8(a: string, b: string): number {
  const left = a[Symbol.iterator]()
  const right = b[Symbol.iterator]()
  for (;;) {
    const x = left.next()
    const y = right.next()
    if (x.done || y.done) return x.done && y.done ? 0 : x.done ? -1 : 1
    const difference = (x.value.codePointAt(0) ?? 0) - (y.value.codePointAt(0) ?? 0)
    if (difference !== 0) return difference
  }
}

/** Every neighbour pair is in order (ties allowed). */
export function isOrdered<T>(list: readonly T[], compare: (a: T, b: T) => number): boolean {
  return list.every((item, index) => index === 0 || compare(list[index - 1], item) <= 0)
}

/** No two entries share a key; names may be compared without regard to case. */
export function hasUniqueKeys<T>(list: readonly T[], key: (item: T) => string, ignoreCase = false): boolean {
  const seen = new Set<string>()
  for (const item of list) {
    const value = ignoreCase ? key(item).toLowerCase() : key(item)
    if (seen.has(value)) return false
    seen.add(value)
  }
  return true
}

/** A `total` field equals the length of the list it counts. */
export function isTotalOf(total: unknown, list: readonly unknown[]): boolean {
  return total === list.length
}

// ---- Counts ------------------------------------------------------------------------

/** A non-negative integer that a double holds exactly, at most `max`. */
export function isCount(value: unknown, max: number = Number.MAX_SAFE_INTEGER): value is number {
  return Number.isSafeInteger(value) && (value as number) >= 0 && (value as number) <= max
}

// ---- Addresses ---------------------------------------------------------------------

const IPV4_PART = '(?:25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)'
const IPV4 = new RegExp(`^${IPV4_PART}(?:\\.${IPV4_PART}){3}$`)
const LABEL = /^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/

/** Four decimal parts without leading zeros, each at most 255. */
export function isIpv4Literal(value: unknown): boolean {
  return typeof value === 'string' && IPV4.test(value)
}

/** Hex digits, ":" and "." only (no zone), at most 64 characters, and a valid IPv6 host. */
export function isIpv6Literal(value: unknown): boolean {
  if (typeof value !== 'string' || value.length > 64 || !/^[0-9A-Fa-f:.]+$/.test(value) || !value.includes(':')) {
    return false
  }
  try {
    new URL(`http://[${value}]/`)
    return true
  } catch {
    return false
  }
}

export function isIpLiteral(value: unknown): boolean {
  return isIpv4Literal(value) || isIpv6Literal(value)
}

/** A bracketed IPv6 literal, an IP literal, or dot-separated labels with one trailing dot allowed. */
export function isHostName(value: unknown): boolean {
  if (typeof value !== 'string' || value.length === 0 || utf8Length(value) > 255) return false
  if (value.startsWith('[') && value.endsWith(']')) return isIpv6Literal(value.slice(1, -1))
  if (isIpLiteral(value)) return true
  const labels = (value.endsWith('.') ? value.slice(0, -1) : value).split('.')
  return labels.every((label) => LABEL.test(label))
}
