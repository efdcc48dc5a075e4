// Profiles from proxies ("生成环境"): one new profile per usable proxy of the pool, previewed
// and then committed against the preview's state token.
import { isDesktop } from '../api/bridge'
import { callCommand } from '../api/call'
import { APP_VERSION } from '../api/version'
import { hasExactKeys, isCount, isNearClock, isUuidV4, newRequestId } from '../api/rules'

export const FROM_PROXY_REQUEST_ID_FAILED = '无法生成按代理创建环境的请求身份'
export const FROM_PROXY_PREVIEW_INVALID = '按代理创建环境的权威预检无效，请刷新环境与代理列表并运行系统诊断'
export const FROM_PROXY_RESULT_INVALID = '按代理创建环境的持久化回执无效，请刷新环境与代理列表并运行系统诊断'
export const FROM_PROXY_UNAUTHORIZED = '按代理创建环境的授权内容或令牌无效'
export const FROM_PROXY_NEEDS_DESKTOP = '桌面应用中才可按代理创建真实环境'
export const FROM_PROXY_COMMIT_NEEDS_DESKTOP = '桌面应用中才可提交按代理创建环境'
export const PROXY_COUNT_INVALID = '代理列表数量无效'

export interface FromProxyRow {
  proxyId: string
  proxyName: string
  profileName: string | null
  creatable: boolean
  reason: string | null
}

export interface FromProxyPreview {
  formatVersion: 1
  appVersion: string
  generatedAt: string
  requestId: string
  previewToken: string
  profileStateSha256: string
  proxyStateSha256: string
  existingProfileTotal: number
  proxyTotal: number
  creatable: number
  skipped: number
  rows: FromProxyRow[]
  profileStateVerified: true
  proxyStateVerified: true
}

export interface FromProxyResult {
  formatVersion: 1
  appVersion: string
  generatedAt: string
  requestId: string
  previewToken: string
  created: number
  skipped: number
  ids: string[]
  totalProfiles: number
  persistedStateVerified: true
  profileDirectoriesVerified: true
  proxyStateVerified: true
}

const PREVIEW_FIELDS = [
  'formatVersion',
  'appVersion',
  'generatedAt',
  'requestId',
  'previewToken',
  'profileStateSha256',
  'proxyStateSha256',
  'existingProfileTotal',
  'proxyTotal',
  'creatable',
  'skipped',
  'rows',
  'profileStateVerified',
  'proxyStateVerified',
]
const ROW_FIELDS = ['proxyId', 'proxyName', 'profileName', 'creatable', 'reason']
const RESULT_FIELDS = [
  'formatVersion',
  'appVersion',
  'generatedAt',
  'requestId',
  'previewToken',
  'created',
  'skipped',
  'ids',
  'totalProfiles',
  'persistedStateVerified',
  'profileDirectoriesVerified',
  'proxyStateVerified',
]
const isHex64 = (value: unknown) => typeof value === 'string' && /^[0-9A-F]{64}$/.test(value)
const length = (value: string) => [...value].length

export function validProfileFromProxyPreview(
  value: unknown,
  requestId: string,
  proxyTotal: number,
  nowMs: number = Date.now(),
): value is FromProxyPreview {
  if (!hasExactKeys(value, PREVIEW_FIELDS) || value.formatVersion !== 1 || value.appVersion !== APP_VERSION) return false
  const p = value as unknown as FromProxyPreview
  if (!isNearClock(p.generatedAt, nowMs, 300, 300) || p.requestId !== requestId) return false
  if (!isHex64(p.previewToken) || !isHex64(p.profileStateSha256) || !isHex64(p.proxyStateSha256)) return false
  if (!isCount(p.existingProfileTotal, 5000) || p.proxyTotal !== proxyTotal) return false
  if (!isCount(p.creatable, 500) || !isCount(p.skipped, proxyTotal) || p.creatable + p.skipped !== proxyTotal) return false
  if (p.existingProfileTotal + p.creatable > 5000) return false
  if (p.profileStateVerified !== true || p.proxyStateVerified !== true) return false
  if (!Array.isArray(p.rows) || p.rows.length !== proxyTotal) return false
  const ids = new Set<string>()
  let creatable = 0
  for (const row of p.rows) {
    if (!hasExactKeys(row, ROW_FIELDS)) return false
    if (typeof row.proxyId !== 'string' || length(row.proxyId) < 1 || length(row.proxyId) > 64 || ids.has(row.proxyId)) {
      return false
    }
    ids.add(row.proxyId)
    if (typeof row.proxyName !== 'string' || length(row.proxyName) < 1 || length(row.proxyName) > 120) return false
    if (row.creatable === true) {
      if (typeof row.profileName !== 'string' || length(row.profileName) < 1 || length(row.profileName) > 60) return false
      if (row.reason !== null) return false
      creatable++
    } else if (row.creatable === false) {
      if (row.profileName !== null || typeof row.reason !== 'string' || length(row.reason) < 1 || length(row.reason) > 300) {
        return false
      }
    } else {
      return false
    }
  }
  return creatable === p.creatable
}

export async function previewProfilesFromProxiesRuntime(proxyTotal: number, nowMs = Date.now): Promise<FromProxyPreview> {
  if (!isDesktop()) throw new Error(FROM_PROXY_NEEDS_DESKTOP)
  if (!Number.isInteger(proxyTotal) || proxyTotal < 1 || proxyTotal > 5000) throw new Error(PROXY_COUNT_INVALID)
  const requestId = newRequestId(FROM_PROXY_REQUEST_ID_FAILED)
  const value = await callCommand('preview_profiles_from_proxies', { requestId, expectedProxyTotal: proxyTotal })
  if (!validProfileFromProxyPreview(value, requestId, proxyTotal, nowMs())) throw new Error(FROM_PROXY_PREVIEW_INVALID)
  return value
}

export function validProfileFromProxyResult(
  value: unknown,
  preview: FromProxyPreview,
  requestId: string,
  nowMs: number = Date.now(),
): value is FromProxyResult {
  if (!hasExactKeys(value, RESULT_FIELDS) || value.formatVersion !== 1 || value.appVersion !== APP_VERSION) return false
  const r = value as unknown as FromProxyResult
  if (!isNearClock(r.generatedAt, nowMs, 300, 300) || r.requestId !== requestId) return false
  if (r.previewToken !== preview.previewToken || r.created !== preview.creatable || r.skipped !== preview.skipped) return false
  if (!Array.isArray(r.ids) || r.ids.length !== r.created || !r.ids.every(isUuidV4) || new Set(r.ids).size !== r.ids.length) {
    return false
  }
  if (r.totalProfiles !== preview.existingProfileTotal + r.created || r.totalProfiles > 5000) return false
  return r.persistedStateVerified === true && r.profileDirectoriesVerified === true && r.proxyStateVerified === true
}

export async function commitProfilesFromProxiesRuntime(preview: FromProxyPreview, nowMs = Date.now): Promise<FromProxyResult> {
  if (!isDesktop()) throw new Error(FROM_PROXY_COMMIT_NEEDS_DESKTOP)
  if (!validProfileFromProxyPreview(preview, preview.requestId, preview.proxyTotal, nowMs()) || preview.creatable < 1) {
    throw new Error(FROM_PROXY_UNAUTHORIZED)
  }
  const requestId = newRequestId(FROM_PROXY_REQUEST_ID_FAILED)
  const value = await callCommand('commit_profiles_from_proxies', {
    authorization: {
      requestId,
      expectedProxyTotal: preview.proxyTotal,
      expectedCreatable: preview.creatable,
      expectedPreviewToken: preview.previewToken,
    },
  })
  if (!validProfileFromProxyResult(value, preview, requestId, nowMs())) throw new Error(FROM_PROXY_RESULT_INVALID)
  return value
}

/** The question before the commit, with up to three skipped rows as examples. */
export function createEnvironmentsQuestion(preview: FromProxyPreview): string {
  let text = `将按当前代理池创建 ${preview.creatable} 个独立环境，安全跳过 ${preview.skipped} 个。`
  const skipped = preview.rows.filter((row) => !row.creatable).slice(0, 3)
  if (skipped.length > 0) text += `\n\n跳过示例：\n${skipped.map((row) => `${row.proxyName}：${row.reason}`).join('\n')}`
  return `${text}\n\n确认继续？`
}
