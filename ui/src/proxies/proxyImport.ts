// Import of proxy text (file or paste) with its preview and commit, the live limits of the
// paste dialog, and the governance report with its download. The text itself carries
// passwords: it is only ever handed to the two import commands, never kept or shown.
import { isDesktop } from '../api/bridge'
import { callCommand } from '../api/call'
import { APP_VERSION } from '../api/version'
import { hasExactKeys, isCount, isSingleLineText, parseTime, trimWhiteSpace, utf8Length } from '../api/rules'
import type { ProxyMode } from './records'
import { sha256OfText } from './sha256'
import {
  PASTE_BAD_HOST,
  PASTE_BAD_PORT,
  PASTE_HALF_CREDENTIALS,
  readColonRow,
  type ColonRowRule,
} from '../workspace/quickPaste'

export const IMPORT_PREVIEW_INVALID = '代理导入预览结构或输入身份无效，请重新预览'
export const IMPORT_AUTHORIZATION_INVALID = '代理导入授权结构或输入身份无效，请重新预览'
export const IMPORT_RESULT_INVALID = '代理导入结果结构或计数无效，请刷新代理库核对'
export const REPORT_INVALID = '代理治理报表结构无效，请运行系统诊断后重试'
export const REPORT_NEEDS_DESKTOP = '桌面应用中才可生成真实代理治理报表'
export const FILE_TOO_LARGE = '代理文件不能超过 1 MiB'

export const MAX_PASTE_LINES = 1000
export const MAX_LINE_BYTES = 4096
export const MAX_CONTENT_BYTES = 1_048_576
export const MAX_PROVIDER_BYTES = 64

export interface ImportPreview {
  formatVersion: 1
  appVersion: string
  imported: number
  updated: number
  skipped: number
  invalid: number
  total: number
  provider: string
  proxyMode: ProxyMode
  contentSha256: string
}

export interface ImportResult {
  formatVersion: 1
  appVersion: string
  imported: number
  updated: number
  skipped: number
  invalid: number
  total: number
}

const PREVIEW_FIELDS = [
  'formatVersion',
  'appVersion',
  'imported',
  'updated',
  'skipped',
  'invalid',
  'total',
  'provider',
  'proxyMode',
  'contentSha256',
]
const RESULT_FIELDS = PREVIEW_FIELDS.slice(0, 7)
const COUNTS = ['imported', 'updated', 'skipped', 'invalid', 'total'] as const

/** A provider label: trimmed, 1 to 64 UTF-8 bytes, no control characters. */
export function isProviderLabel(value: unknown): value is string {
  if (typeof value !== 'string') return false
  const label = value.trim()
  return label.length > 0 && utf8Length(label) <= MAX_PROVIDER_BYTES && isSingleLineText(label)
}

function hasCounts(value: Record<string, unknown>): boolean {
  if (!COUNTS.every((name) => isCount(value[name], 1000))) return false
  const v = value as unknown as ImportResult
  return v.imported + v.updated + v.skipped + v.invalid === v.total
}

export function isImportPreview(value: unknown, provider: string, mode: ProxyMode, digest: string): value is ImportPreview {
  if (!hasExactKeys(value, PREVIEW_FIELDS) || value.formatVersion !== 1 || value.appVersion !== APP_VERSION) return false
  if (!hasCounts(value) || !isProviderLabel(value.provider)) return false
  const label = value.provider as string
  return label.trim() === label && label === provider.trim() && value.proxyMode === mode && value.contentSha256 === digest
}

export async function previewProxyImport(content: string, provider: string, mode: ProxyMode): Promise<ImportPreview> {
  const digest = sha256OfText(content)
  const value = await callCommand('preview_proxy_import', { content, provider, proxyMode: mode })
  if (!isImportPreview(value, provider, mode, digest)) throw new Error(IMPORT_PREVIEW_INVALID)
  return value
}

export async function commitProxyImport(
  content: string,
  provider: string,
  mode: ProxyMode,
  expected: ImportPreview,
): Promise<ImportResult> {
  if (!isImportPreview(expected, provider, mode, sha256OfText(content))) throw new Error(IMPORT_AUTHORIZATION_INVALID)
  const value = await callCommand('commit_proxy_import', { content, provider, proxyMode: mode, expected })
  if (
    !hasExactKeys(value, RESULT_FIELDS) ||
    value.formatVersion !== 1 ||
    value.appVersion !== APP_VERSION ||
    !hasCounts(value) ||
    !COUNTS.every((name) => value[name] === expected[name])
  ) {
    throw new Error(IMPORT_RESULT_INVALID)
  }
  return value as unknown as ImportResult
}

// ---- The paste dialog's live limits ------------------------------------------------------

export interface PasteCounters {
  /** Non-blank lines once a leading byte-order mark is removed. */
  lines: number
  /** Bytes of the longest line without its line break (and a trailing CR). */
  longestLine: number
  bytes: number
  hasNul: boolean
}

const encoder = new TextEncoder()
const ASCII_ONLY = /^[\x00-\x7f]*$/

/**
 * The dialog's counters as the native side counts them: UTF-8 bytes (a lone surrogate as the
 * three bytes of U+FFFD), blank lines by the rules of `String.prototype.trim`. Runs on every
 * keystroke over up to 1 MiB, so the work is left to the engine's own encoder and regexes.
 */
export function pasteCounters(text: string): PasteCounters {
  const start = text.charCodeAt(0) === 0xfeff ? 1 : 0
  // Plain ASCII (the usual proxy list) has one byte per character; otherwise each line is measured.
  const ascii = ASCII_ONLY.test(text)
  let bytes = ascii ? text.length : encoder.encode(text).length
  const nonBlank = /\S/g
  let lines = 0
  let longestLine = 0
  let nextText = -1
  for (let at = start; at <= text.length; ) {
    let end = text.indexOf('\n', at)
    if (end < 0) end = text.length
    // The next non-blank character from here: lines before it are blank.
    if (nextText < at) {
      nonBlank.lastIndex = at
      nextText = nonBlank.exec(text) ? nonBlank.lastIndex - 1 : text.length + 1
    }
    if (nextText < end) lines++
    const stop = end > at && text.charCodeAt(end - 1) === 0x0d ? end - 1 : end
    const size = ascii ? stop - at : encoder.encode(text.slice(at, stop)).length
    if (size > longestLine) longestLine = size
    at = end + 1
  }
  return { lines, longestLine, bytes, hasNul: text.includes('\u0000') }
}

export function pasteAllowed(counters: PasteCounters, provider: string): boolean {
  return (
    counters.lines >= 1 &&
    counters.lines <= MAX_PASTE_LINES &&
    counters.longestLine <= MAX_LINE_BYTES &&
    counters.bytes <= MAX_CONTENT_BYTES &&
    !counters.hasNul &&
    isProviderLabel(provider)
  )
}

// ---- Governance report --------------------------------------------------------------------

export interface GovernanceReport {
  formatVersion: 1
  appVersion: string
  generatedAt: string
  total: number
  enabled: number
  disabled: number
  online: number
  failed: number
  stale: number
  unchecked: number
  stable: number
  observe: number
  unstable: number
  sampleInsufficient: number
  expired: number
  expiringWithinSevenDays: number
  capacityExhausted: number
  assignedProfiles: number
  distinctProviders: number
  distinctGroups: number
  distinctCountries: number
}

const REPORT_COUNTS = [
  'enabled',
  'disabled',
  'online',
  'failed',
  'stale',
  'unchecked',
  'stable',
  'observe',
  'unstable',
  'sampleInsufficient',
  'expired',
  'expiringWithinSevenDays',
  'capacityExhausted',
  'distinctProviders',
  'distinctGroups',
  'distinctCountries',
] as const
const REPORT_FIELDS = ['formatVersion', 'appVersion', 'generatedAt', 'total', ...REPORT_COUNTS.slice(0, 13), 'assignedProfiles', ...REPORT_COUNTS.slice(13)]

export function isGovernanceReport(value: unknown): value is GovernanceReport {
  if (!hasExactKeys(value, REPORT_FIELDS) || value.formatVersion !== 1 || value.appVersion !== APP_VERSION) return false
  if (parseTime(value.generatedAt) === null || !isCount(value.total, 1000)) return false
  const r = value as unknown as GovernanceReport
  if (!REPORT_COUNTS.every((name) => isCount(r[name], r.total))) return false
  if (!isCount(r.assignedProfiles, 50 * r.total)) return false
  return (
    r.enabled + r.disabled === r.total &&
    r.online + r.failed + r.stale + r.unchecked === r.total &&
    r.stable + r.observe + r.unstable + r.sampleInsufficient === r.total &&
    r.expired + r.expiringWithinSevenDays <= r.total
  )
}

export async function getProxyGovernanceReport(): Promise<GovernanceReport> {
  if (!isDesktop()) throw new Error(REPORT_NEEDS_DESKTOP)
  const value = await callCommand('get_proxy_governance_report')
  if (!isGovernanceReport(value)) throw new Error(REPORT_INVALID)
  return value
}

export function governanceReportFile(report: GovernanceReport): { name: string; text: string } {
  return { name: `proxy-governance-${report.generatedAt.slice(0, 10)}.json`, text: JSON.stringify(report, null, 2) }
}

/** Hands the file to the shell as a download of our own blob URL. */
export function saveTextFile(name: string, text: string, type = 'application/json'): void {
  const url = URL.createObjectURL(new Blob([text], { type }))
  const link = document.createElement('a')
  link.href = url
  link.download = name
  link.rel = 'noopener'
  document.body.append(link)
  link.click()
  link.remove()
  setTimeout(() => URL.revokeObjectURL(url), 60_000)
}

// ---- Rows the import cannot use --------------------------------------------------------------

export const IMPORT_ROW_URL_FORM =
  '粘贴导入不支持带协议或 @ 的地址；请写成 host:port 或 host:port:用户名:密码，并在上方选择代理类型'
export const IMPORT_ROW_FORM = '格式应为 host:port 或 host:port:用户名:密码'
export const IMPORT_ROW_CREDENTIALS = '代理用户名须为 1—256 字节、密码须为 1—2048 字节，且都不能含控制字符'
export const IMPORT_ROW_SOCKS_LENGTH = 'SOCKS5 用户名和密码必须分别不超过 255 字节'

const IMPORT_ROW_RULES: Record<ColonRowRule, string> = {
  form: IMPORT_ROW_FORM,
  host: PASTE_BAD_HOST,
  port: PASTE_BAD_PORT,
  half: PASTE_HALF_CREDENTIALS,
  credentials: IMPORT_ROW_CREDENTIALS,
}

export interface RefusedImportRow {
  /** 1-based, counting every line of the text (blank ones too), as an editor shows them. */
  line: number
  rule: string
}

/**
 * The rows of an import text that the import will count as invalid, with the line each stands on and the
 * rule it breaks: the row grammar and the credential rules of the chosen type. Neither the row nor any part
 * of it is repeated. (A row whose proxy already exists with another type is judged by the native side
 * against that type, and shows only in the preview's count.)
 */
export function refusedImportRows(content: string, mode: ProxyMode): RefusedImportRow[] {
  const text = content.charCodeAt(0) === 0xfeff ? content.slice(1) : content
  const refused: RefusedImportRow[] = []
  const lines = text.split('\n')
  lines.forEach((raw, index) => {
    const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw
    if (trimWhiteSpace(line) === '') return
    const rule = importRowRule(line, mode)
    if (rule) refused.push({ line: index + 1, rule })
  })
  return refused
}

function importRowRule(line: string, mode: ProxyMode): string | null {
  const read = readColonRow(line)
  if ('rule' in read) {
    // The address form of the editor's quick paste is not part of the import's grammar: say so plainly.
    if (read.rule !== 'credentials' && (/^\s*[A-Za-z][A-Za-z0-9+.-]*:\/\//.test(line) || line.includes('@')))
      return IMPORT_ROW_URL_FORM
    return IMPORT_ROW_RULES[read.rule]
  }
  const { username, password } = read.row
  // A user name of the colon form never holds a colon, so the HTTP rule against one cannot apply here.
  if (username === '') return null
  if (mode === 'socks5' && (utf8Length(username) > 255 || utf8Length(password) > 255)) return IMPORT_ROW_SOCKS_LENGTH
  return null
}
