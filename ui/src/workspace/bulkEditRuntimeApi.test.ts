import { afterEach, describe, expect, it, vi } from 'vitest'
import { APP_VERSION } from '../api/version'
import {
  BULK_EDIT_AUTHORIZATION_INVALID,
  BULK_EDIT_CONFIRMATION_MISMATCH,
  BULK_EDIT_DEMO_MISSING,
  BULK_EDIT_DESKTOP_ONLY,
  BULK_EDIT_DRAFT_INVALID,
  BULK_EDIT_PREVIEW_INVALID,
  BULK_EDIT_RESULT_INVALID,
  BULK_EDIT_SAFETY_CONFIRMATION,
  BULK_EDIT_TARGETS_INVALID,
  UNCHANGED_DRAFT,
  commitBulkProfileEditRuntime,
  previewBulkProfileEditRuntime,
  validBulkEditPreviewRuntime,
  validBulkEditResultRuntime,
  type BulkEditDraft,
} from './bulkEditRuntimeApi'
import type { ProfileRow } from './profiles'

const NOW = Date.parse('2026-03-01T08:00:00Z')
const REQUEST = '1b4e28ba-2fa1-4d2b-883f-0016d3cca427'
const ten = Array.from({ length: 10 }, (_, i) => `p${i}`)
const guardOff: BulkEditDraft = { ...UNCHANGED_DRAFT, requireProxy: false }
const impact = (affected: number, guard = affected, pause = 0, direct = 0) => ({
  formatVersion: 1, affectedCount: affected, directGuardRemovedCount: guard, launchPauseLiftedCount: pause,
  unproxiedDirectAccessCount: direct, confirmationRequired: affected > 0, privateInputsOmitted: true,
})
const preview = (extra: Record<string, unknown> = {}, ids = ['a', 'b']) => ({
  formatVersion: 2, appVersion: APP_VERSION, generatedAt: '2026-03-01T07:59:00Z', requestId: REQUEST, requestedIds: ids,
  previewToken: 'A'.repeat(64), draftSha256: 'B'.repeat(64), profileStateSha256: 'C'.repeat(64), proxyStateSha256: 'D'.repeat(64),
  total: ids.length, editable: ids.length, blocked: 0, changes: ['关闭禁止直连'],
  rows: ids.map((id) => ({ id, name: `环境 ${id}`, valid: true, error: null })),
  profileStateVerified: true, proxyStateVerified: true, safetyImpact: impact(2), ...extra,
})

function bridge(reply: (cmd: string, args: Record<string, unknown>) => unknown) {
  const postMessage = vi.fn(async ({ cmd, args }: { cmd: string; args: Record<string, unknown> }) => ({ ok: true, value: reply(cmd, args) }))
  Object.assign(window, { webkit: { messageHandlers: { dovevid: { postMessage } } } })
  return postMessage
}

afterEach(() => {
  delete (window as { webkit?: unknown }).webkit
})

describe('bulk edit input, refused before any command', () => {
  it.each([
    ['51 targets', Array.from({ length: 51 }, (_, i) => `p${i}`), guardOff, BULK_EDIT_TARGETS_INVALID],
    ['two ids equal but for case', ['Ab', 'aB'], guardOff, BULK_EDIT_TARGETS_INVALID],
    ['"add" with no tag', ['a'], { ...UNCHANGED_DRAFT, tagsMode: 'add' }, BULK_EDIT_DRAFT_INVALID],
    ['"keep" with a tag', ['a'], { ...UNCHANGED_DRAFT, tags: ['x'] }, BULK_EDIT_DRAFT_INVALID],
    ['a tag of 25 characters', ['a'], { ...UNCHANGED_DRAFT, tagsMode: 'replace', tags: ['x'.repeat(25)] }, BULK_EDIT_DRAFT_INVALID],
    ['a group with U+2028', ['a'], { ...UNCHANGED_DRAFT, group: 'a\u2028b' }, BULK_EDIT_DRAFT_INVALID],
    ['binding without a proxy id', ['a'], { ...UNCHANGED_DRAFT, proxyAction: 'bind' }, BULK_EDIT_DRAFT_INVALID],
    ['a colour of three digits', ['a'], { ...UNCHANGED_DRAFT, color: '#abc' }, BULK_EDIT_DRAFT_INVALID],
    ['a twelfth key', ['a'], { ...guardOff, extra: 1 } as unknown as BulkEditDraft, BULK_EDIT_DRAFT_INVALID],
    ['no change at all', ['a'], UNCHANGED_DRAFT, '至少选择一项要修改的设置'],
  ])('refuses %s', async (_name, ids, draft, message) => {
    const post = bridge(() => null)
    await expect(previewBulkProfileEditRuntime(ids as string[], draft as BulkEditDraft)).rejects.toThrow(message as string)
    expect(post).not.toHaveBeenCalled()
  })
})

describe('bulk edit preview check', () => {
  it('accepts a preview bound to the sent ids and draft', () => {
    expect(validBulkEditPreviewRuntime(preview(), REQUEST, ['a', 'b'], guardOff, NOW).safetyImpact.confirmationRequired).toBe(true)
  })
  it.each([
    ['change labels that are not the draft’s', { changes: ['分组'] }],
    ['a row error of its own', { editable: 1, blocked: 1, rows: [{ id: 'a', name: '甲', valid: true, error: null }, { id: 'b', name: '乙', valid: false, error: '奇怪' }] }],
    ['an editable count that does not follow the rows', { editable: 1, blocked: 1 }],
    ['a guard count when the draft keeps the guard', {}, { ...UNCHANGED_DRAFT, launchPaused: false } as BulkEditDraft],
    ['more affected than the three counts', { safetyImpact: impact(2, 1) }],
    ['an affected count above the editable ones', { editable: 1, blocked: 1, rows: [{ id: 'a', name: '甲', valid: true, error: null }, { id: 'b', name: '乙', valid: false, error: '请先停止环境' }] }],
    ['a preview made six minutes ago', { generatedAt: '2026-03-01T07:54:00Z' }],
    ['a lower-case token', { previewToken: 'a'.repeat(64) }],
  ] as [string, Record<string, unknown>, BulkEditDraft?][])('refuses %s', (_name, extra, draft = guardOff) => {
    const labels = draft === guardOff ? {} : { changes: ['恢复环境'] }
    expect(() => validBulkEditPreviewRuntime(preview({ ...labels, ...extra }), REQUEST, ['a', 'b'], draft, NOW)).toThrow(BULK_EDIT_PREVIEW_INVALID)
  })
  it('refuses a result whose impact differs from the preview’s', () => {
    const shown = validBulkEditPreviewRuntime(preview(), REQUEST, ['a', 'b'], guardOff, NOW)
    const result = {
      formatVersion: 2, appVersion: APP_VERSION, generatedAt: '2026-03-01T08:00:01Z', requestId: REQUEST, requestedIds: ['a', 'b'],
      previewToken: 'A'.repeat(64), updated: 2, ids: ['a', 'b'], persistedStateVerified: true, proxyStateVerified: true,
      safetyImpact: impact(2), safetyConfirmationVerified: true,
    }
    expect(validBulkEditResultRuntime(result, shown, REQUEST, NOW).updated).toBe(2)
    expect(() => validBulkEditResultRuntime({ ...result, safetyImpact: impact(1) }, shown, REQUEST, NOW)).toThrow(BULK_EDIT_RESULT_INVALID)
    expect(() => validBulkEditResultRuntime({ ...result, ids: ['b', 'a'] }, shown, REQUEST, NOW)).toThrow(BULK_EDIT_RESULT_INVALID)
  })
})

describe('bulk edit commit', () => {
  it('cannot commit a preview that blocks one of ten with "请先停止环境"', async () => {
    const rows = ten.map((id, i) => ({ id, name: id, valid: i !== 3, error: i === 3 ? '请先停止环境' : null }))
    const shown = validBulkEditPreviewRuntime(
      preview({ editable: 9, blocked: 1, rows, safetyImpact: impact(9) }, ten), REQUEST, ten, guardOff, NOW,
    )
    const post = bridge(() => null)
    await expect(commitBulkProfileEditRuntime(ten, guardOff, shown, true, true, () => NOW)).rejects.toThrow(BULK_EDIT_AUTHORIZATION_INVALID)
    expect(post).not.toHaveBeenCalled()
  })

  it('needs the tick when guards come off and sends the preview’s counts with the typed confirmation', async () => {
    const shown = validBulkEditPreviewRuntime(preview(), REQUEST, ['a', 'b'], guardOff, NOW)
    const post = bridge((_cmd, args) => ({
      formatVersion: 2, appVersion: APP_VERSION, generatedAt: '2026-03-01T08:00:01Z',
      requestId: (args.authorization as { requestId: string }).requestId, requestedIds: ['a', 'b'], previewToken: 'A'.repeat(64),
      updated: 2, ids: ['a', 'b'], persistedStateVerified: true, proxyStateVerified: true, safetyImpact: impact(2),
      safetyConfirmationVerified: true,
    }))
    await expect(commitBulkProfileEditRuntime(['a', 'b'], guardOff, shown, false, true, () => NOW)).rejects.toThrow(BULK_EDIT_CONFIRMATION_MISMATCH)
    expect(post).not.toHaveBeenCalled()
    expect((await commitBulkProfileEditRuntime(['a', 'b'], guardOff, shown, true, true, () => NOW)).updated).toBe(2)
    const { cmd, args } = post.mock.calls[0][0]
    expect(cmd).toBe('commit_bulk_profile_edit')
    expect(args.authorization).toMatchObject({
      formatVersion: 2, expectedTargetCount: 2, expectedPreviewToken: 'A'.repeat(64),
      safetyConfirmation: { formatVersion: 1, previewToken: 'A'.repeat(64), affectedCount: 2, directGuardRemovedCount: 2,
        launchPauseLiftedCount: 0, unproxiedDirectAccessCount: 0, confirmation: BULK_EDIT_SAFETY_CONFIRMATION },
    })
  })

  it('is refused outside the desktop shell; the preview is computed on the page', async () => {
    const profile = { id: 'demo', name: '示例', requireProxy: true, launchPaused: true, proxyMode: 'http' } as ProfileRow
    const unbind: BulkEditDraft = { ...UNCHANGED_DRAFT, proxyAction: 'unbind', requireProxy: false, launchPaused: false }
    const shown = await previewBulkProfileEditRuntime(['demo'], unbind, false, [profile])
    expect(shown.safetyImpact).toMatchObject({ affectedCount: 1, directGuardRemovedCount: 1, launchPauseLiftedCount: 1, unproxiedDirectAccessCount: 1 })
    expect(shown.changes).toEqual(['解除代理', '关闭禁止直连', '恢复环境'])
    // The dialog previews again before committing: an unchanged state must give the same token.
    expect((await previewBulkProfileEditRuntime(['demo'], unbind, false, [profile])).previewToken).toBe(shown.previewToken)
    await expect(previewBulkProfileEditRuntime(['gone'], unbind, false, [profile])).rejects.toThrow(BULK_EDIT_DEMO_MISSING)
    await expect(commitBulkProfileEditRuntime(['demo'], unbind, shown, true, false)).rejects.toThrow(BULK_EDIT_DESKTOP_ONLY)
  })
})
