// Bulk import: up to 500 profiles from CSV, TSV or JSON text. The native side parses and judges
// every row against the stored profiles and proxies and binds the verdict to a token over the
// content's digest; the commit presents the same text and that token. Checked whole both ways.
import { callCommand } from '../api/call'
import { isDesktop } from '../api/bridge'
import { APP_VERSION } from '../api/version'
import { codePointLength, hasExactKeys, hasVersion, isCount, isNearClock, isUuidV4, newRequestId, utf8Length, type JsonRecord } from '../api/rules'
import { sha256OfText } from '../proxies/sha256'

export type ImportFormat = 'csv' | 'tsv' | 'json'

export const BULK_IMPORT_MAX_BYTES = 2_097_152
export const BULK_IMPORT_ID_FAILED = '无法生成批量导入请求身份'
export const BULK_IMPORT_CONTENT_INVALID = `批量导入内容需为 1—${BULK_IMPORT_MAX_BYTES} 字节`
export const BULK_IMPORT_FORMAT_INVALID = '批量导入格式无效'
export const BULK_IMPORT_PREVIEW_INVALID = '批量导入权威预检无效，请刷新环境与代理列表并运行系统诊断'
export const BULK_IMPORT_RESULT_INVALID = '批量导入持久化回执无效，请刷新环境与代理列表并运行系统诊断'
export const BULK_IMPORT_AUTHORIZATION_INVALID = '批量导入授权内容、格式或令牌无效'
export const BULK_IMPORT_DESKTOP_ONLY = '桌面应用中才可提交真实批量导入'
export const BULK_IMPORT_DEMO_NAME = '浏览器演示预览'

const DIGEST = /^[0-9A-F]{64}$/
const CLOCK_SECONDS = 300
const LIBRARY_LIMIT = 5000

export interface BulkImportRow {
  row: number
  name: string
  group: string
  proxyId: string | null
  valid: boolean
  error: string | null
}

export interface BulkImportPreview {
  raw: JsonRecord
  requestId: string
  format: ImportFormat
  contentSha256: string
  contentBytes: number
  previewToken: string
  existingProfileTotal: number
  total: number
  valid: number
  invalid: number
  duplicateNames: number
  rows: BulkImportRow[]
}

export interface BulkImportResult {
  created: number
  ids: string[]
  totalProfiles: number
}

/** The content's UTF-8 size and the format, checked before anything is sent; returns the byte count. */
export function checkBulkImportInput(content: string, format: string): number {
  const bytes = utf8Length(content)
  if (bytes < 1 || bytes > BULK_IMPORT_MAX_BYTES) throw new Error(BULK_IMPORT_CONTENT_INVALID)
  if (format !== 'csv' && format !== 'tsv' && format !== 'json') throw new Error(BULK_IMPORT_FORMAT_INVALID)
  return bytes
}

const PREVIEW_KEYS = [
  'formatVersion', 'appVersion', 'generatedAt', 'requestId', 'format', 'previewToken', 'contentSha256',
  'profileStateSha256', 'proxyStateSha256', 'existingProfileTotal', 'total', 'valid', 'invalid', 'duplicateNames', 'rows',
  'profileStateVerified', 'proxyStateVerified',
]

const isTextUpTo = (v: unknown, max: number) => typeof v === 'string' && codePointLength(v) <= max

export function validBulkImportPreviewRuntime(
  value: unknown,
  requestId: string,
  format: ImportFormat,
  contentSha256: string,
  contentBytes: number,
  nowMs: number,
): BulkImportPreview {
  const fail = () => new Error(BULK_IMPORT_PREVIEW_INVALID)
  if (
    !hasExactKeys(value, PREVIEW_KEYS) ||
    !hasVersion(value, 1) ||
    !isNearClock(value.generatedAt, nowMs, CLOCK_SECONDS, CLOCK_SECONDS) ||
    value.requestId !== requestId ||
    value.format !== format ||
    value.contentSha256 !== contentSha256 ||
    ![value.previewToken, value.profileStateSha256, value.proxyStateSha256].every((d) => typeof d === 'string' && DIGEST.test(d)) ||
    !isCount(value.existingProfileTotal, LIBRARY_LIMIT) ||
    !isCount(value.total, 500) ||
    value.total < 1 ||
    !isCount(value.valid) ||
    !isCount(value.invalid) ||
    value.valid + value.invalid !== value.total ||
    !isCount(value.duplicateNames, value.invalid) ||
    value.existingProfileTotal + value.valid > LIBRARY_LIMIT ||
    value.profileStateVerified !== true ||
    value.proxyStateVerified !== true ||
    !Array.isArray(value.rows) ||
    value.rows.length !== value.total
  ) {
    throw fail()
  }
  const rows: BulkImportRow[] = []
  for (const [index, raw] of (value.rows as unknown[]).entries()) {
    if (!hasExactKeys(raw, ['row', 'name', 'group', 'proxyId', 'valid', 'error']) || raw.row !== index + 1) throw fail()
    if (!isTextUpTo(raw.name, 80) || !isTextUpTo(raw.group, 80)) throw fail()
    if (raw.proxyId !== null && !(isTextUpTo(raw.proxyId, 64) && (raw.proxyId as string) !== '')) throw fail()
    if (typeof raw.valid !== 'boolean') throw fail()
    if (raw.valid ? raw.error !== null : !(typeof raw.error === 'string' && codePointLength(raw.error) >= 1 && codePointLength(raw.error) <= 256)) {
      throw fail()
    }
    rows.push({
      row: raw.row as number,
      name: raw.name as string,
      group: raw.group as string,
      proxyId: raw.proxyId as string | null,
      valid: raw.valid,
      error: raw.error as string | null,
    })
  }
  if (rows.filter((row) => row.valid).length !== value.valid) throw fail()
  return {
    raw: value,
    requestId,
    format,
    contentSha256,
    contentBytes,
    previewToken: value.previewToken as string,
    existingProfileTotal: value.existingProfileTotal as number,
    total: value.total as number,
    valid: value.valid as number,
    invalid: value.invalid as number,
    duplicateNames: value.duplicateNames as number,
    rows,
  }
}

const RESULT_KEYS = [
  'formatVersion', 'appVersion', 'generatedAt', 'requestId', 'format', 'previewToken', 'created', 'ids', 'totalProfiles',
  'persistedStateVerified', 'profileDirectoriesVerified', 'proxyStateVerified',
]

export function validBulkImportResultRuntime(value: unknown, preview: BulkImportPreview, requestId: string, nowMs: number): BulkImportResult {
  const fail = () => new Error(BULK_IMPORT_RESULT_INVALID)
  if (
    !hasExactKeys(value, RESULT_KEYS) ||
    !hasVersion(value, 1) ||
    !isNearClock(value.generatedAt, nowMs, CLOCK_SECONDS, CLOCK_SECONDS) ||
    value.requestId !== requestId ||
    value.format !== preview.format ||
    value.previewToken !== preview.previewToken ||
    value.created !== preview.valid ||
    !Array.isArray(value.ids) ||
    value.ids.length !== preview.valid ||
    !value.ids.every(isUuidV4) ||
    new Set(value.ids).size !== value.ids.length ||
    value.totalProfiles !== preview.existingProfileTotal + preview.valid ||
    (value.totalProfiles as number) > LIBRARY_LIMIT ||
    value.persistedStateVerified !== true ||
    value.profileDirectoriesVerified !== true ||
    value.proxyStateVerified !== true
  ) {
    throw fail()
  }
  return { created: value.created as number, ids: [...(value.ids as string[])], totalProfiles: value.totalProfiles as number }
}

function demoPreview(format: ImportFormat, contentSha256: string, requestId: string): JsonRecord {
  const fields: JsonRecord = {
    formatVersion: 1,
    appVersion: APP_VERSION,
    generatedAt: new Date().toISOString(),
    requestId,
    format,
    contentSha256,
    profileStateSha256: sha256OfText('[]'),
    proxyStateSha256: sha256OfText('[]'),
    existingProfileTotal: 0,
    total: 1,
    valid: 1,
    invalid: 0,
    duplicateNames: 0,
    rows: [{ row: 1, name: BULK_IMPORT_DEMO_NAME, group: '默认分组', proxyId: null, valid: true, error: null }],
    profileStateVerified: true,
    proxyStateVerified: true,
  }
  // The token leaves out the request id and the time, so an unchanged state previews to the same token.
  const { requestId: _request, generatedAt: _time, ...bound } = fields
  return { ...fields, previewToken: sha256OfText(JSON.stringify(bound)) }
}

export async function previewBulkProfileImportRuntime(
  content: string,
  format: ImportFormat,
  bridge: boolean = isDesktop(),
  nowMs: () => number = Date.now,
): Promise<BulkImportPreview> {
  const bytes = checkBulkImportInput(content, format)
  const digest = sha256OfText(content)
  const requestId = newRequestId(BULK_IMPORT_ID_FAILED)
  const value = bridge
    ? await callCommand('preview_bulk_profile_import', { content, format, requestId, expectedContentBytes: bytes })
    : demoPreview(format, digest, requestId)
  return validBulkImportPreviewRuntime(value, requestId, format, digest, bytes, nowMs())
}

export async function commitBulkProfileImportRuntime(
  content: string,
  format: ImportFormat,
  preview: BulkImportPreview,
  bridge: boolean = isDesktop(),
  nowMs: () => number = Date.now,
): Promise<BulkImportResult> {
  if (!bridge) throw new Error(BULK_IMPORT_DESKTOP_ONLY)
  let kept: BulkImportPreview
  try {
    const bytes = checkBulkImportInput(content, format)
    const digest = sha256OfText(content)
    if (digest !== preview.contentSha256 || bytes !== preview.contentBytes) throw new Error(BULK_IMPORT_AUTHORIZATION_INVALID)
    kept = validBulkImportPreviewRuntime(preview.raw, preview.requestId, format, digest, bytes, nowMs())
  } catch {
    throw new Error(BULK_IMPORT_AUTHORIZATION_INVALID)
  }
  if (kept.invalid !== 0 || kept.valid < 1) throw new Error(BULK_IMPORT_AUTHORIZATION_INVALID)
  const requestId = newRequestId(BULK_IMPORT_ID_FAILED)
  const value = await callCommand('commit_bulk_profile_import', {
    content,
    format,
    authorization: {
      requestId,
      expectedContentBytes: kept.contentBytes,
      expectedRowCount: kept.total,
      expectedPreviewToken: kept.previewToken,
    },
  })
  return validBulkImportResultRuntime(value, kept, requestId, nowMs())
}
