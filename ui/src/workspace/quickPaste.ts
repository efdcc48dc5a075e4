// The editor's quick paste of one proxy line, and the rules that turn an exit-IP check into
// suggestions. Everything here runs on the page: a line that fails never reaches the native side.
import { utf8Length } from '../api/rules'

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

function parseColonForm(text: string, kind: ProxyKind): ParsedProxy {
  const v6 = /^\[([^\]]*)\]:([^:]*)(?::([^:]*):(.*))?$/.exec(text)
  if (v6) return { mode: kind, host: v6[1], port: v6[2], username: v6[3] ?? '', password: v6[4] ?? '' }
  const parts = text.split(':')
  if (parts.length === 2) return { mode: kind, host: parts[0], port: parts[1], username: '', password: '' }
  if (parts.length >= 4) {
    return { mode: kind, host: parts[0], port: parts[1], username: parts[2], password: parts.slice(3).join(':') }
  }
  return fail(PASTE_THREE_PARTS)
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
