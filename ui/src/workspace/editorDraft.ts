// The editor's draft: the form's texts, the defaults of a new profile, the draft made from a
// row, and the normalised draft that `create_profile` / `update_profile` receive.
import { MAKER_WEB_ADDRESS } from '../config'
import { SUPPORTED_TIME_ZONES, type ProfileRow } from './profiles'
import { zoneForLocale } from './quickPaste'

export interface ProfileDraft {
  fingerprintTimezone: string
  name: string
  group: string
  tags: string
  color: string
  browserEngine: 'edge' | 'chromium'
  proxyId: string
  proxyMode: 'none' | 'http' | 'https' | 'socks5'
  requireProxy: boolean
  proxyHost: string
  proxyPort: string
  proxyUsername: string
  /** Empty keeps the stored password when editing; never filled from stored data. */
  proxyPassword: string
  locale: string
  startUrl: string
  notes: string
}

export const NAME_REQUIRED = '请填写环境名称'
export const ZONE_INVALID = '时区无效，请选择受支持的 IANA 时区'
export const PORT_INVALID = '代理端口必须是 1—65535 的整数'

export const PROFILE_COLORS: ReadonlyArray<[string, string]> = [
  ['#216e5c', '松绿'],
  ['#2c61a3', '湖蓝'],
  ['#7552a8', '紫罗兰'],
  ['#b25a36', '赭石'],
  ['#9c3f55', '酒红'],
  ['#6d7040', '橄榄'],
]

export const TIME_ZONE_LABELS: Record<string, string> = {
  'Etc/UTC': '协调世界时', 'Asia/Shanghai': '中国大陆', 'Asia/Hong_Kong': '中国香港', 'Asia/Taipei': '中国台湾',
  'Asia/Tokyo': '日本', 'Asia/Seoul': '韩国', 'Asia/Singapore': '新加坡', 'Asia/Bangkok': '泰国',
  'Asia/Jakarta': '印尼雅加达', 'Asia/Kolkata': '印度', 'Asia/Dubai': '阿联酋', 'America/New_York': '美国东部（纽约）',
  'America/Chicago': '美国中部（芝加哥）', 'America/Denver': '美国山地（丹佛）', 'America/Los_Angeles': '美国西部（洛杉矶）',
  'America/Phoenix': '美国亚利桑那（凤凰城）', 'America/Anchorage': '美国阿拉斯加', 'Pacific/Honolulu': '美国夏威夷',
  'America/Toronto': '加拿大多伦多', 'America/Vancouver': '加拿大温哥华', 'America/Mexico_City': '墨西哥城',
  'America/Sao_Paulo': '巴西圣保罗', 'Europe/London': '英国伦敦', 'Europe/Berlin': '德国柏林', 'Europe/Paris': '法国巴黎',
  'Europe/Madrid': '西班牙马德里', 'Europe/Rome': '意大利罗马', 'Europe/Amsterdam': '荷兰阿姆斯特丹',
  'Europe/Moscow': '俄罗斯莫斯科', 'Australia/Sydney': '澳大利亚悉尼', 'Australia/Perth': '澳大利亚珀斯',
  'Pacific/Auckland': '新西兰奥克兰', 'Africa/Johannesburg': '南非约翰内斯堡',
}

export const BROWSER_LANGUAGES: ReadonlyArray<[string, string]> = [
  ['zh-CN', '简体中文'], ['zh-TW', '繁體中文（台灣）'], ['zh-HK', '繁體中文（香港）'], ['en-US', 'English (US)'],
  ['en-GB', 'English (UK)'], ['en-CA', 'English (Canada)'], ['en-AU', 'English (Australia)'],
  ['en-NZ', 'English (New Zealand)'], ['en-SG', 'English (Singapore)'], ['en-ZA', 'English (South Africa)'],
  ['ja-JP', '日本語'], ['ko-KR', '한국어'], ['de-DE', 'Deutsch'], ['fr-FR', 'Français'], ['fr-CA', 'Français (Canada)'],
  ['es-ES', 'Español'], ['es-MX', 'Español (México)'], ['pt-BR', 'Português (Brasil)'], ['it-IT', 'Italiano'],
  ['nl-NL', 'Nederlands'], ['ru-RU', 'Русский'], ['th-TH', 'ไทย'], ['id-ID', 'Bahasa Indonesia'], ['hi-IN', 'हिन्दी'],
  ['ar-AE', 'العربية'],
]

export const DEFAULT_START_PAGE = `https://www.${MAKER_WEB_ADDRESS}/`

export function defaultDraft(): ProfileDraft {
  return {
    fingerprintTimezone: 'Asia/Shanghai',
    name: '',
    group: '默认分组',
    tags: '',
    color: '#216e5c',
    browserEngine: 'chromium',
    proxyId: '',
    proxyMode: 'none',
    requireProxy: true,
    proxyHost: '',
    proxyPort: '',
    proxyUsername: '',
    proxyPassword: '',
    locale: 'zh-CN',
    startUrl: DEFAULT_START_PAGE,
    notes: '',
  }
}

export function draftFromRow(row: ProfileRow): ProfileDraft {
  return {
    fingerprintTimezone: row.fingerprintTimezone ?? zoneForLocale(row.locale),
    name: row.name,
    group: row.group,
    tags: row.tags.join(', '),
    color: row.color,
    browserEngine: row.browserEngine,
    proxyId: row.proxyId ?? '',
    proxyMode: row.proxyMode,
    requireProxy: row.requireProxy,
    proxyHost: row.proxyHost,
    proxyPort: row.proxyPort === null ? '' : String(row.proxyPort),
    proxyUsername: row.proxyUsername,
    proxyPassword: '',
    locale: row.locale,
    startUrl: row.startUrl,
    notes: row.notes,
  }
}

/** The draft as the commands take it, in their field order; throws the message of a bad field. */
export function normaliseDraft(draft: ProfileDraft): Record<string, unknown> {
  if (!SUPPORTED_TIME_ZONES.includes(draft.fingerprintTimezone)) throw new Error(ZONE_INVALID)
  const portText = draft.proxyPort.trim()
  let port: number | null = null
  if (portText !== '') {
    if (!/^\d{1,5}$/.test(portText) || Number(portText) < 1 || Number(portText) > 65535) throw new Error(PORT_INVALID)
    port = Number(portText)
  }
  const proxyId = draft.proxyId.trim()
  return {
    fingerprintTimezone: draft.fingerprintTimezone,
    name: draft.name,
    group: draft.group,
    tags: draft.tags,
    color: draft.color,
    browserEngine: draft.browserEngine,
    proxyId: proxyId === '' ? null : proxyId,
    proxyMode: draft.proxyMode,
    requireProxy: draft.requireProxy,
    proxyHost: draft.proxyHost,
    proxyPort: port,
    proxyUsername: draft.proxyUsername,
    proxyPassword: draft.proxyPassword,
    locale: draft.locale,
    startUrl: draft.startUrl,
    notes: draft.notes,
  }
}
