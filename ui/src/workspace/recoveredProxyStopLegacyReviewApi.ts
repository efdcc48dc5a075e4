// The manual review of stop evidence written in an older format: the program proves again that the
// old tree and lease are gone and the profile is stopped, then records review receipts beside the
// untouched old evidence. A two-minute authorization, confirmed by the user, as for the stop.
import { callCommand } from '../api/call'
import { hasExactKeys, hasVersion, parseTime, seconds, type JsonRecord } from '../api/rules'
import { isToken } from './recoveredProxyStopApi'

export const LEGACY_ID_INVALID = '恢复代理停止旧证据环境身份无效'
export const LEGACY_PREVIEW_INVALID = '恢复代理停止旧证据人工复核预检回执无效，已拒绝继续'
export const LEGACY_RESULT_INVALID = '恢复代理停止旧证据人工复核结果无效，请刷新环境列表并运行系统诊断'
export const LEGACY_AUTHORIZATION_STALE = '恢复代理停止旧证据人工复核授权已过期，请重新预览'
const LEGACY_CONFIRMATION = 'CZDNJP_HZVGMK_GFPSWXOZE_TWXZR_QYYV_AKJUQMGX'

const PREVIEW_FLAGS = [
  'processTreeAbsent', 'processLeaseAbsent', 'runtimeStateVerified', 'authoritativeProfileStopped', 'legacyEvidenceNotUpgraded',
  'explicitConfirmationRequired', 'privateInputsOmitted',
]
const PREVIEW_KEYS = ['formatVersion', 'appVersion', 'generatedAt', 'expiresAt', 'status', 'legacyEvidenceSetCount', 'reviewToken', ...PREVIEW_FLAGS]
const RESULT_FLAGS = [
  'processTreeAbsent', 'processLeaseAbsent', 'runtimeStateVerified', 'authoritativeProfileStopped', 'finalStateReverified',
  'legacyEvidenceNotUpgraded', 'durableReviewReceiptsPersisted', 'privateInputsOmitted',
]
const RESULT_KEYS = ['formatVersion', 'appVersion', 'generatedAt', 'action', 'reviewedEvidenceSetCount', 'reviewReceiptSetSha256', 'reviewToken', ...RESULT_FLAGS]

/** Legacy review takes only the 36-character lower-case UUID form of a profile id. */
const isLegacyId = (id: unknown) => typeof id === 'string' && /^[0-9a-f-]{36}$/.test(id)

export interface LegacyReviewPreview {
  id: string
  raw: JsonRecord
  legacyEvidenceSetCount: number
  reviewToken: string
}

export function validRecoveredProxyStopLegacyReviewPreview(value: unknown, id: string, nowMs: number): LegacyReviewPreview {
  const fail = () => new Error(LEGACY_PREVIEW_INVALID)
  if (!hasExactKeys(value, PREVIEW_KEYS) || !hasVersion(value, 1) || value.status !== 'legacy-review-required') throw fail()
  const generated = parseTime(value.generatedAt)
  const expires = parseTime(value.expiresAt)
  const now = BigInt(Math.trunc(nowMs)) * 1_000_000n
  // Only the upper bound of the preview time applies here; the expiry still holds exactly.
  if (generated === null || expires === null || generated > now + seconds(30) || expires - generated !== seconds(120) || expires <= now) {
    throw fail()
  }
  const count = value.legacyEvidenceSetCount
  if (!Number.isInteger(count) || (count as number) < 1 || (count as number) > 256 || !isToken(value.reviewToken)) throw fail()
  if (!PREVIEW_FLAGS.every((key) => value[key] === true)) throw fail()
  return { id, raw: value, legacyEvidenceSetCount: count as number, reviewToken: value.reviewToken }
}

export function validRecoveredProxyStopLegacyReviewResult(value: unknown, preview: LegacyReviewPreview): JsonRecord {
  if (
    !hasExactKeys(value, RESULT_KEYS) ||
    !hasVersion(value, 1) ||
    parseTime(value.generatedAt) === null ||
    value.action !== 'review-legacy-recovered-proxy-stop-evidence' ||
    value.reviewedEvidenceSetCount !== preview.legacyEvidenceSetCount ||
    !isToken(value.reviewReceiptSetSha256) ||
    value.reviewToken !== preview.reviewToken ||
    !RESULT_FLAGS.every((key) => value[key] === true)
  ) {
    throw new Error(LEGACY_RESULT_INVALID)
  }
  return value
}

export async function previewRecoveredProxyStopLegacyReview(id: string, nowMs: () => number = Date.now): Promise<LegacyReviewPreview> {
  if (!isLegacyId(id)) throw new Error(LEGACY_ID_INVALID)
  return validRecoveredProxyStopLegacyReviewPreview(await callCommand('preview_recovered_proxy_stop_legacy_review', { id }), id, nowMs())
}

export async function commitRecoveredProxyStopLegacyReview(
  id: string,
  preview: LegacyReviewPreview,
  nowMs: () => number = Date.now,
): Promise<JsonRecord> {
  try {
    if (preview.id !== id || !isLegacyId(id)) throw new Error()
    validRecoveredProxyStopLegacyReviewPreview(preview.raw, id, nowMs())
  } catch {
    throw new Error(LEGACY_AUTHORIZATION_STALE)
  }
  const value = await callCommand('commit_recovered_proxy_stop_legacy_review', {
    id,
    authorization: {
      formatVersion: preview.raw.formatVersion,
      generatedAt: preview.raw.generatedAt,
      expiresAt: preview.raw.expiresAt,
      expectedLegacyEvidenceSetCount: preview.legacyEvidenceSetCount,
      expectedReviewToken: preview.reviewToken,
      confirmation: LEGACY_CONFIRMATION,
    },
  })
  return validRecoveredProxyStopLegacyReviewResult(value, preview)
}
