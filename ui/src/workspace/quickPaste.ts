// The editor's quick paste of one proxy line, and the rules that turn an exit-IP check into
// suggestions. Everything here runs on the page: a line that fails never reaches the native side.
import { isIpv4Literal, isIpv6Literal, trimWhiteSpace, utf8Length } from '../api/rules'

export type ProxyKind = 'http' | 'https' | 'socks5'
/** "auto" takes the type from a written scheme only. */
export type PasteType = 'auto' | ProxyKind

export interface ParsedProxy {
  mode: ProxyKind
  host: string
  port: string
  username: string
  password: string
}

export const PASTE_UNSAFE = '代理内容为空、过长或含有不安全控制字符'
export const PASTE_NO_SCHEME =
  '这条代理未包含协议，无法判断是 HTTP、HTTPS 还是 SOCKS5；请先选择代理类型，或粘贴 socks5:// 开头的完整地址'
export const PASTE_BAD_FORMAT = '代理格式无效，请检查主机、端口和认证字段'
export const PASTE_BAD_SCHEME = '只支持 HTTP、HTTPS 或 SOCKS5 代理'
export const PASTE_HAS_PATH = '代理地址不能包含路径、查询参数或片段'
export const PASTE_BAD_ESCAPE = '代理认证信息的 URL 编码无效'
export const PASTE_THREE_PARTS = '支持 host:port、host:port:username:password 或带协议的代理地址'
export const PASTE_BAD_HOST = '代理主机无效'
export const PASTE_BAD_PORT = '代理端口必须是 1—65535 的整数'
export const PASTE_HALF_CREDENTIALS = '代理用户名和密码必须同时提供'
export const PASTE_BAD_CREDENTIALS = '代理认证信息无效或超过安全长度'

export const PROXY_KIND_LABELS: Record<ProxyKind, string> = { http: 'HTTP', https: 'HTTPS', socks5: 'SOCKS5' }

const CONTROL = /[\u0000-\u001f\u007f-\u009f]/
const SCHEME = /^([A-Za-z][A-Za-z0-9+.-]*):\/\//
const SOCKS_ALIASES = /^(?:socks|socket5|sockets5|socks5h):\/\//i

function fail(message: string): never {
  throw new Error(message)
}

function decode(text: string): string {
  try {
    return decodeURIComponent(text)
  } catch {
    return fail(PASTE_BAD_ESCAPE)
  }
}

// The port as written after the last "@": "[v6]:port" or "host:port"; none written is empty.
function writtenPort(authority: string): string {
  const hostPart = authority.slice(authority.lastIndexOf('@') + 1)
  if (hostPart.startsWith('[')) {
    const close = hostPart.indexOf(']')
    return close >= 0 && hostPart[close + 1] === ':' ? hostPart.slice(close + 2) : ''
  }
  const colon = hostPart.lastIndexOf(':')
  return colon >= 0 ? hostPart.slice(colon + 1) : ''
}

function parseAddressForm(text: string, forced: ProxyKind | null): ParsedProxy {
  const withScheme = SCHEME.test(text) ? text : `${forced}://${text}`
  const scheme = (SCHEME.exec(withScheme) as RegExpExecArray)[1].toLowerCase()
  if (scheme !== 'http' && scheme !== 'https' && scheme !== 'socks5') fail(PASTE_BAD_SCHEME)
  const rest = withScheme.slice(withScheme.indexOf('://') + 3)
  const end = rest.search(/[/?#]/)
  const authority = end < 0 ? rest : rest.slice(0, end)
  const tail = end < 0 ? '' : rest.slice(end)
  if (tail !== '' && tail !== '/') fail(PASTE_HAS_PATH)
  // The URL reader only checks the form; it is given "http" so that it keeps the host as written.
  let url: URL
  try {
    url = new URL(`http://${authority}/`)
  } catch {
    return fail(PASTE_BAD_FORMAT)
  }
  const at = authority.lastIndexOf('@')
  const userInfo = at >= 0 ? authority.slice(0, at) : ''
  const colon = userInfo.indexOf(':')
  const username = decode(colon >= 0 ? userInfo.slice(0, colon) : userInfo)
  const password = decode(colon >= 0 ? userInfo.slice(colon + 1) : '')
  const hostPart = authority.slice(at + 1)
  let host: string
  if (hostPart.startsWith('[')) host = hostPart.slice(1, hostPart.indexOf(']'))
  else host = hostPart.includes(':') ? hostPart.slice(0, hostPart.lastIndexOf(':')) : hostPart
  if (!url.hostname) fail(PASTE_BAD_FORMAT)
  return { mode: scheme, host, port: writtenPort(authority), username, password }
}

// ---- The colon form, as the native import reads it ------------------------------------------

/** Why a row of the colon form cannot be used; each use words it for its own page. */
export type ColonRowRule = 'form' | 'host' | 'port' | 'half' | 'credentials'

export interface ColonRow {
  /** As written; an IPv6 host keeps its brackets. */
  host: string
  port: number
  username: string
  password: string
}

const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/

function credentialText(text: string, maxBytes: number): boolean {
  return text !== '' && utf8Length(text) <= maxBytes && !LONE_SURROGATE.test(text) && !CONTROL.test(text)
}

// A bracketed IPv6 address, an IPv4 address when only digits and dots are written, else a host name.
function isRowHost(host: string): boolean {
  if (host === '' || utf8Length(host) > 255) return false
  if (host.startsWith('[') && host.endsWith(']')) return host.length > 2 && isIpv6Literal(host.slice(1, -1))
  if (/[[\]:]/.test(host)) return false
  if (/^[0-9.]+$/.test(host)) return isIpv4Literal(host)
  const name = host.endsWith('.') ? host.slice(0, -1) : host
  return name !== '' && name.split('.').every((label) => /^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/.test(label))
}

function rowPort(text: string): number | null {
  const digits = trimWhiteSpace(text).replace(/^\+/, '')
  if (!/^[0-9]+$/.test(digits)) return null
  // Leading zeros are allowed; past five significant digits the value is out of range whatever they are.
  const significant = digits.replace(/^0+/, '')
  if (significant.length > 5) return null
  const value = Number(significant || '0')
  return value >= 1 && value <= 65535 ? value : null
}

/**
 * One row of host:port or host:port:username:password, read exactly as the native import reads it (the row
 * and each field trimmed, "+" allowed before the port, the password running to the end of the row). The
 * proxy centre's paste import and the editor's quick paste both read the colon form here.
 */
export function readColonRow(input: string): { row: ColonRow } | { rule: ColonRowRule } {
  const text = trimWhiteSpace(input)
  let host: string
  let rest: string
  if (text.startsWith('[')) {
    const close = text.indexOf(']')
    if (close < 0 || close + 1 >= text.length || text[close + 1] !== ':') return { rule: 'form' }
    host = text.slice(0, close + 1)
    rest = text.slice(close + 2)
  } else {
    const colon = text.indexOf(':')
    if (colon < 0) return { rule: 'form' }
    host = text.slice(0, colon)
    rest = text.slice(colon + 1)
  }
  const first = rest.indexOf(':')
  const port = rowPort(first < 0 ? rest : rest.slice(0, first))
  if (port === null) return { rule: 'port' }
  let username = ''
  let password = ''
  if (first >= 0) {
    const credentials = rest.slice(first + 1)
    const second = credentials.indexOf(':')
    if (second < 0) return { rule: 'form' }
    username = trimWhiteSpace(credentials.slice(0, second))
    password = trimWhiteSpace(credentials.slice(second + 1))
    if (username === '' && password === '') return { rule: 'form' }
    if (username === '' || password === '') return { rule: 'half' }
    if (!credentialText(username, 256) || !credentialText(password, 2048)) return { rule: 'credentials' }
  }
  if (!isRowHost(host)) return { rule: 'host' }
  return { row: { host, port, username, password } }
}

const EDITOR_COLON_RULES: Record<ColonRowRule, string> = {
  form: PASTE_THREE_PARTS,
  host: PASTE_BAD_HOST,
  port: PASTE_BAD_PORT,
  half: PASTE_HALF_CREDENTIALS,
  credentials: PASTE_BAD_CREDENTIALS,
}

function parseColonForm(text: string, kind: ProxyKind): ParsedProxy {
  const read = readColonRow(text)
  if ('rule' in read) return fail(EDITOR_COLON_RULES[read.rule])
  const { host, port, username, password } = read.row
  const bare = host.startsWith('[') ? host.slice(1, -1) : host
  return { mode: kind, host: bare, port: String(port), username, password }
}

function checkFields(parsed: ParsedProxy): ParsedProxy {
  const { mode, host, port, username, password } = parsed
  if (host === '' || utf8Length(host) > 255 || !/^[A-Za-z0-9.:[\]%-]+$/.test(host)) fail(PASTE_BAD_HOST)
  if (!/^\d+$/.test(port) || Number(port) < 1 || Number(port) > 65535) fail(PASTE_BAD_PORT)
  if ((username === '') !== (password === '')) fail(PASTE_HALF_CREDENTIALS)
  const userMax = mode === 'socks5' ? 255 : 256
  const passwordMax = mode === 'socks5' ? 255 : 2048
  if (
    utf8Length(username) > userMax ||
    utf8Length(password) > passwordMax ||
    CONTROL.test(username) ||
    CONTROL.test(password) ||
    (mode !== 'socks5' && username.includes(':'))
  ) {
    fail(PASTE_BAD_CREDENTIALS)
  }
  return parsed
}

/** Reads one pasted line; throws the message to show when it cannot be read safely. */
export function parseProxyPaste(input: string, type: PasteType): ParsedProxy {
  let text = input.trim()
  if (text === '' || utf8Length(text) > 4096 || CONTROL.test(text)) fail(PASTE_UNSAFE)
  text = text.replace(SOCKS_ALIASES, 'socks5://')
  const hasScheme = SCHEME.test(text)
  if (!hasScheme && type === 'auto') fail(PASTE_NO_SCHEME)
  const forced = type === 'auto' ? null : type
  const parsed =
    hasScheme || text.includes('@') ? parseAddressForm(text, forced) : parseColonForm(text, forced as ProxyKind)
  return checkFields(parsed)
}

// ---- Suggestions from an exit check ------------------------------------------------------

const COUNTRY_LOCALES: ReadonlyArray<[readonly string[], string]> = [
  [['us', 'usa', 'unitedstates', 'unitedstatesofamerica'], 'en-US'],
  [['gb', 'uk', 'unitedkingdom', 'greatbritain'], 'en-GB'],
  [['ca', 'canada'], 'en-CA'],
  [['au', 'australia'], 'en-AU'],
  [['nz', 'newzealand'], 'en-NZ'],
  [['sg', 'singapore'], 'en-SG'],
  [['za', 'southafrica'], 'en-ZA'],
  [['cn', 'china'], 'zh-CN'],
  [['hk', 'hongkong'], 'zh-HK'],
  [['tw', 'taiwan'], 'zh-TW'],
  [['jp', 'japan'], 'ja-JP'],
  [['kr', 'southkorea', 'republicofkorea'], 'ko-KR'],
  [['de', 'germany'], 'de-DE'],
  [['fr', 'france'], 'fr-FR'],
  [['es', 'spain'], 'es-ES'],
  [['mx', 'mexico'], 'es-MX'],
  [['br', 'brazil'], 'pt-BR'],
  [['it', 'italy'], 'it-IT'],
  [['nl', 'netherlands'], 'nl-NL'],
  [['ru', 'russia', 'russianfederation'], 'ru-RU'],
  [['th', 'thailand'], 'th-TH'],
  [['id', 'indonesia'], 'id-ID'],
  [['in', 'india'], 'hi-IN'],
  [['ae', 'unitedarabemirates'], 'ar-AE'],
]

/** The usual browser language of an exit's country (and, for Canada, its region), or null. */
export function localeForCountry(country: string | null | undefined, region?: string | null): string | null {
  const key = (country ?? '').toLowerCase().replace(/[^a-z]/g, '')
  const entry = COUNTRY_LOCALES.find(([names]) => names.includes(key))
  if (!entry) return null
  if (entry[1] === 'en-CA' && /qu[eé]bec/i.test(region ?? '')) return 'fr-CA'
  return entry[1]
}

const LOCALE_ZONES: ReadonlyArray<[string, string]> = [
  ['zh-tw', 'Asia/Taipei'],
  ['zh-hk', 'Asia/Hong_Kong'],
  ['zh', 'Asia/Shanghai'],
  ['ja', 'Asia/Tokyo'],
  ['ko', 'Asia/Seoul'],
  ['en-us', 'America/New_York'],
  ['en-ca', 'America/Toronto'],
  ['en-gb', 'Europe/London'],
  ['de', 'Europe/Berlin'],
  ['fr', 'Europe/Paris'],
  ['es', 'Europe/Madrid'],
  ['it', 'Europe/Rome'],
  ['pt-br', 'America/Sao_Paulo'],
  ['ru', 'Europe/Moscow'],
]

/** The time zone a draft made from a row gets when the row stores none. */
export function zoneForLocale(locale: string): string {
  const lower = locale.toLowerCase()
  return LOCALE_ZONES.find(([prefix]) => lower.startsWith(prefix))?.[1] ?? 'Etc/UTC'
}
