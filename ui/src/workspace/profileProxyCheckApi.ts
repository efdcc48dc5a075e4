// The exit-IP check of a profile's unsaved proxy settings (`check_proxy`), and the check of its receipt
// against the draft that was sent.
import { callCommand } from '../api/call'
import { codePointLength, hasExactKeys, hasVersion, isIpLiteral, isNearClock, isProfileId, type JsonRecord } from '../api/rules'
import { SUPPORTED_TIME_ZONES } from './profiles'

export const PROFILE_CHECK_INVALID = '代理检测回执无效或与当前环境配置不一致，请重新检测'

export interface ProfileProxyCheck {
  generatedAt: string
  route: 'none' | 'http' | 'https' | 'socks5'
  ip: string
  country: string
  region: string
  city: string
  timezone: string | null
  latencyMs: number
}

const KEYS = [
  'formatVersion', 'appVersion', 'generatedAt', 'requestId', 'requestedProfileId', 'requestedProxyId', 'proxySource',
  'route', 'requireProxy', 'ip', 'country', 'region', 'city', 'timezone', 'latencyMs',
]
const UUID_1_TO_5 = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i

const isPlace = (v: unknown) =>
  typeof v === 'string' && v === v.trim() && codePointLength(v) <= 128 && !/[\u0000-\u001f\u007f-\u009f\u200e\u200f\u202a-\u202e\u2066-\u2069]/.test(v)

export function validProfileProxyCheckResult(
  value: unknown,
  draft: JsonRecord,
  profileId: string | null,
  requestId: string,
  nowMs: number,
): value is JsonRecord {
  if (
    !hasExactKeys(value, KEYS) ||
    !hasVersion(value, 2) ||
    value.appVersion === undefined ||
    !isNearClock(value.generatedAt, nowMs, 600, 300) ||
    !UUID_1_TO_5.test(requestId) ||
    value.requestId !== requestId ||
    value.requestedProfileId !== profileId ||
    (profileId !== null && !isProfileId(profileId)) ||
    value.requestedProxyId !== draft.proxyId ||
    value.route !== draft.proxyMode ||
    value.requireProxy !== draft.requireProxy ||
    typeof value.ip !== 'string' ||
    value.ip.length > 64 ||
    !isIpLiteral(value.ip) ||
    !isPlace(value.country) ||
    !isPlace(value.region) ||
    !isPlace(value.city) ||
    !(value.timezone === null || SUPPORTED_TIME_ZONES.includes(value.timezone as string)) ||
    !Number.isInteger(value.latencyMs) ||
    (value.latencyMs as number) < 0 ||
    (value.latencyMs as number) > 120000
  ) {
    return false
  }
  const source = draft.proxyId !== null ? 'pool' : draft.proxyMode === 'none' ? 'direct' : 'manual'
  return value.proxySource === source && !(source === 'direct' && value.requireProxy === true)
}

export async function checkProfileProxyValidated(
  draft: JsonRecord,
  profileId: string | null,
  requestId: string,
  nowMs: () => number = Date.now,
): Promise<ProfileProxyCheck> {
  const value = await callCommand('check_proxy', { draft, id: profileId, requestId })
  if (!validProfileProxyCheckResult(value, draft, profileId, requestId, nowMs())) throw new Error(PROFILE_CHECK_INVALID)
  return value as unknown as ProfileProxyCheck
}
