// Bulk edit and import against the program's own replies (fixtures/capture-bulk.sh writes them with
// dovevid-devcmd): the page's checks accept them, its draft is the one the program previewed, and
// the digest the page computes of the import text is the program's.
import { describe, expect, it } from 'vitest'
import { bulkEditChangeLabels, validBulkEditPreviewRuntime, validBulkEditResultRuntime, type BulkEditDraft } from './bulkEditRuntimeApi'
import { validBulkImportPreviewRuntime, validBulkImportResultRuntime } from './bulkImportRuntimeApi'
import { IMPORT_TEMPLATES } from './BulkImportModal'
import { sha256OfText, } from '../proxies/sha256'
import { utf8Length } from '../api/rules'
import editBlocked from './fixtures/native-bulk-edit-preview-blocked.json'
import editPreview from './fixtures/native-bulk-edit-preview.json'
import editCommit from './fixtures/native-bulk-edit-commit.json'
import importPreview from './fixtures/native-bulk-import-preview.json'
import importInvalid from './fixtures/native-bulk-import-preview-invalid.json'
import importCommit from './fixtures/native-bulk-import-commit.json'

const at = (reply: { generatedAt: string }) => Date.parse(reply.generatedAt)
// The draft and texts capture-bulk.sh sent.
const draft: BulkEditDraft = {
  group: '运营二组', tagsMode: 'add', tags: ['新'], proxyAction: 'keep', proxyId: null, requireProxy: false,
  launchPaused: null, color: null, locale: null, startUrl: null, notes: null,
}
const csv = `${IMPORT_TEMPLATES.csv}\n英国内容运营,内容业务,英国,,en-GB,https://example.com/,`
const bad = 'name,group\n美国内容运营,内容业务\n,内容业务\n重复名,内容业务\n重复名,内容业务'

describe('native bulk edit replies', () => {
  it('previews the draft the dialog builds, with the same change labels and the guard count', () => {
    const shown = validBulkEditPreviewRuntime(editPreview, editPreview.requestId, editPreview.requestedIds, draft, at(editPreview))
    expect(shown.changes).toEqual(bulkEditChangeLabels(draft))
    expect(shown.safetyImpact).toMatchObject({ affectedCount: 2, directGuardRemovedCount: 2, confirmationRequired: true })
    const result = validBulkEditResultRuntime(editCommit, shown, editCommit.requestId, at(editCommit))
    expect(result.ids).toEqual(editPreview.requestedIds)
  })
  it('names a missing target with the fixed row text and blocks the batch', () => {
    const shown = validBulkEditPreviewRuntime(editBlocked, editBlocked.requestId, editBlocked.requestedIds, draft, at(editBlocked))
    expect([shown.editable, shown.blocked, shown.rows[1].error]).toEqual([1, 1, '环境不存在'])
  })
})

describe('native bulk import replies', () => {
  it('previews the template’s sample row as valid and agrees on the content digest', () => {
    const digest = sha256OfText(csv)
    expect(importPreview.contentSha256).toBe(digest)
    const shown = validBulkImportPreviewRuntime(importPreview, importPreview.requestId, 'csv', digest, utf8Length(csv), at(importPreview))
    expect(shown.rows.map((row) => [row.name, row.valid])).toEqual([['美国内容运营', true], ['英国内容运营', true]])
    const result = validBulkImportResultRuntime(importCommit, shown, importCommit.requestId, at(importCommit))
    expect(result.totalProfiles).toBe(shown.existingProfileTotal + 2)
  })
  it('passes a preview whose rows the program refused, duplicates counted', () => {
    const shown = validBulkImportPreviewRuntime(importInvalid, importInvalid.requestId, 'csv', sha256OfText(bad), utf8Length(bad), at(importInvalid))
    expect([shown.valid, shown.invalid, shown.duplicateNames]).toEqual([1, 3, 1])
    expect(shown.rows[1].name).toBe('')
  })
})
