import { afterEach, describe, expect, it, vi } from 'vitest'
import { APP_VERSION } from '../api/version'
import { sha256OfText } from '../proxies/sha256'
import {
  BULK_IMPORT_AUTHORIZATION_INVALID,
  BULK_IMPORT_CONTENT_INVALID,
  BULK_IMPORT_DEMO_NAME,
  BULK_IMPORT_DESKTOP_ONLY,
  BULK_IMPORT_FORMAT_INVALID,
  BULK_IMPORT_PREVIEW_INVALID,
  BULK_IMPORT_RESULT_INVALID,
  commitBulkProfileImportRuntime,
  previewBulkProfileImportRuntime,
  validBulkImportPreviewRuntime,
  validBulkImportResultRuntime,
  type ImportFormat,
} from './bulkImportRuntimeApi'

const NOW = Date.parse('2026-03-01T08:00:00Z')
const REQUEST = '1b4e28ba-2fa1-4d2b-883f-0016d3cca427'
const CONTENT = 'name\n甲\n乙'
const DIGEST = sha256OfText(CONTENT)
const row = (n: number, valid = true) => ({ row: n, name: `环境 ${n}`, group: '默认分组', proxyId: null, valid, error: valid ? null : '环境名称重复' })
const preview = (extra: Record<string, unknown> = {}, count = 2) => ({
  formatVersion: 1, appVersion: APP_VERSION, generatedAt: '2026-03-01T07:59:30Z', requestId: REQUEST, format: 'csv',
  previewToken: 'A'.repeat(64), contentSha256: DIGEST, profileStateSha256: 'B'.repeat(64), proxyStateSha256: 'C'.repeat(64),
  existingProfileTotal: 3, total: count, valid: count, invalid: 0, duplicateNames: 0,
  rows: Array.from({ length: count }, (_, i) => row(i + 1)), profileStateVerified: true, proxyStateVerified: true, ...extra,
})
const check = (value: unknown) => validBulkImportPreviewRuntime(value, REQUEST, 'csv', DIGEST, 12, NOW)

function bridge(reply: (cmd: string, args: Record<string, unknown>) => unknown) {
  const postMessage = vi.fn(async ({ cmd, args }: { cmd: string; args: Record<string, unknown> }) => ({ ok: true, value: reply(cmd, args) }))
  Object.assign(window, { webkit: { messageHandlers: { dovevid: { postMessage } } } })
  return postMessage
}

afterEach(() => {
  delete (window as { webkit?: unknown }).webkit
})

describe('bulk import input', () => {
  it.each([
    ['2,097,153 bytes', 'x'.repeat(2_097_153), 'csv', BULK_IMPORT_CONTENT_INVALID],
    ['no content', '', 'csv', BULK_IMPORT_CONTENT_INVALID],
    ['an unknown format', 'name\n甲', 'xlsx', BULK_IMPORT_FORMAT_INVALID],
  ])('refuses %s on the page', async (_name, content, format, message) => {
    const post = bridge(() => null)
    await expect(previewBulkProfileImportRuntime(content, format as ImportFormat)).rejects.toThrow(message)
    expect(post).not.toHaveBeenCalled()
  })
  it('sends the byte count and accepts exactly 2,097,152 bytes', async () => {
    const content = 'x'.repeat(2_097_152)
    const post = bridge((_cmd, args) => preview({ requestId: args.requestId, contentSha256: sha256OfText(content), generatedAt: new Date().toISOString() }))
    await expect(previewBulkProfileImportRuntime(content, 'csv')).resolves.toMatchObject({ total: 2, contentBytes: 2_097_152 })
    expect(post.mock.calls[0][0].args).toMatchObject({ format: 'csv', expectedContentBytes: 2_097_152 })
  })
})

describe('bulk import preview check', () => {
  it('accepts rows numbered from 1 whose counts add up', () => {
    expect(check(preview()).valid).toBe(2)
  })
  it.each([
    ['501 rows', preview({}, 501)],
    ['a library of 5001 profiles after the import', preview({ existingProfileTotal: 4999 })],
    ['another digest of the content', preview({ contentSha256: 'D'.repeat(64) })],
    ['rows numbered from 0', preview({ rows: [{ ...row(1), row: 0 }, row(2)] })],
    ['more duplicate names than invalid rows', preview({ duplicateNames: 1 })],
    ['an invalid row without an error', preview({ valid: 1, invalid: 1, rows: [row(1), { ...row(2, false), error: null }] })],
    ['a name of 81 characters', preview({ rows: [{ ...row(1), name: 'x'.repeat(81) }, row(2)] })],
  ])('refuses %s', (_name, value) => {
    expect(() => check(value)).toThrow(BULK_IMPORT_PREVIEW_INVALID)
  })
  it('refuses a result whose ids are not fresh version-4 UUIDs or whose total does not add up', () => {
    const shown = check(preview())
    const result = {
      formatVersion: 1, appVersion: APP_VERSION, generatedAt: '2026-03-01T08:00:01Z', requestId: REQUEST, format: 'csv',
      previewToken: 'A'.repeat(64), created: 2, ids: ['0b9a3c5e-8f61-4d2a-9c77-1e2f3a4b5c6d', '1c9a3c5e-8f61-4d2a-9c77-1e2f3a4b5c6d'],
      totalProfiles: 5, persistedStateVerified: true, profileDirectoriesVerified: true, proxyStateVerified: true,
    }
    expect(validBulkImportResultRuntime(result, shown, REQUEST, NOW).created).toBe(2)
    for (const extra of [{ ids: [result.ids[0], result.ids[0]] }, { ids: [result.ids[0], 'a'.repeat(36)] }, { totalProfiles: 4 }]) {
      expect(() => validBulkImportResultRuntime({ ...result, ...extra }, shown, REQUEST, NOW)).toThrow(BULK_IMPORT_RESULT_INVALID)
    }
  })
})

describe('bulk import commit', () => {
  it('refuses changed content, an invalid row and the browser preview before any command', async () => {
    const post = bridge(() => null)
    const shown = check(preview())
    await expect(commitBulkProfileImportRuntime(CONTENT + ' ', 'csv', shown, true, () => NOW)).rejects.toThrow(BULK_IMPORT_AUTHORIZATION_INVALID)
    const withInvalid = check(preview({ valid: 1, invalid: 1, duplicateNames: 1, rows: [row(1), row(2, false)] }))
    await expect(commitBulkProfileImportRuntime(CONTENT, 'csv', withInvalid, true, () => NOW)).rejects.toThrow(BULK_IMPORT_AUTHORIZATION_INVALID)
    await expect(commitBulkProfileImportRuntime(CONTENT, 'csv', shown, false, () => NOW)).rejects.toThrow(BULK_IMPORT_DESKTOP_ONLY)
    expect(post).not.toHaveBeenCalled()
  })
  it('previews one demonstration row outside the desktop shell', async () => {
    const shown = await previewBulkProfileImportRuntime(CONTENT, 'json', false)
    expect(shown.rows).toEqual([{ row: 1, name: BULK_IMPORT_DEMO_NAME, group: '默认分组', proxyId: null, valid: true, error: null }])
  })
})
