// The persisted fingerprint of a Chromium profile, read-only in the editor.
import { callCommand } from '../api/call'
import { isDesktop } from '../api/bridge'
import { hasExactKeys, isProfileId } from '../api/rules'

export const FINGERPRINT_INVALID = '环境指纹摘要结构无效，请运行系统诊断'
export const FINGERPRINT_BAD_ID = '环境 ID 无效'
export const FINGERPRINT_PREVIEW = '浏览器预览模式没有实际指纹文件'

export interface FingerprintSummary {
  configurationSha256: string
  language: string
  timezone: string
  screenWidth: number
  screenHeight: number
  deviceScaleFactor: number
  hardwareConcurrency: number
}

const KEYS = [
  'formatVersion', 'profileId', 'engine', 'status', 'configurationSha256', 'language', 'acceptLanguage', 'timezone',
  'screenWidth', 'screenHeight', 'deviceScaleFactor', 'hardwareConcurrency', 'uaClientHintsMode', 'canvasWebglMode',
]
const SCREENS = ['1366x768', '1920x1080', '1536x864']

export function checkFingerprintSummary(value: unknown, id: string): FingerprintSummary {
  if (
    !hasExactKeys(value, KEYS) ||
    value.formatVersion !== 1 ||
    value.profileId !== id ||
    value.engine !== 'chromium' ||
    value.status !== 'persisted' ||
    typeof value.configurationSha256 !== 'string' ||
    !/^[0-9A-F]{64}$/.test(value.configurationSha256) ||
    typeof value.language !== 'string' ||
    !/^[A-Za-z0-9-]{1,20}$/.test(value.language) ||
    typeof value.acceptLanguage !== 'string' ||
    value.acceptLanguage.length > 48 ||
    /[\u0000-\u001f\u007f-\u009f]/.test(value.acceptLanguage) ||
    typeof value.timezone !== 'string' ||
    !/^[A-Za-z_+/-]{3,64}$/.test(value.timezone) ||
    !SCREENS.includes(`${value.screenWidth}x${value.screenHeight}`) ||
    ![1, 1.25, 1.5].includes(value.deviceScaleFactor as number) ||
    !Number.isInteger(value.hardwareConcurrency) ||
    (value.hardwareConcurrency as number) < 1 ||
    (value.hardwareConcurrency as number) > 256 ||
    value.uaClientHintsMode !== 'actual-kernel' ||
    value.canvasWebglMode !== 'native-seeded'
  ) {
    throw new Error(FINGERPRINT_INVALID)
  }
  return value as unknown as FingerprintSummary
}

export async function getFingerprintSummary(id: string): Promise<FingerprintSummary> {
  if (!isProfileId(id)) throw new Error(FINGERPRINT_BAD_ID)
  if (!isDesktop()) throw new Error(FINGERPRINT_PREVIEW)
  return checkFingerprintSummary(await callCommand('get_profile_fingerprint_summary', { id }), id)
}
