// Bulk edit: the same settings on 1 to 50 profiles. The native side previews the edit against the
// exact profile and proxy state and binds it to a token; the commit presents that token and, when
// protections are lifted, the typed safety confirmation. Every preview and result is checked whole.
import { callCommand } from '../api/call'
import { isDesktop } from '../api/bridge'
import { APP_VERSION } from '../api/version'
import { codePointLength, hasExactKeys, hasVersion, isCount, isNearClock, isProfileId, isProxyId, newRequestId, type JsonRecord } from '../api/rules'
import { sha256OfText } from '../proxies/sha256'
import type { ProfileRow } from './profiles'

export const BULK_EDIT_ID_FAILED = '无法生成批量修改请求身份'
export const BULK_EDIT_TARGETS_INVALID = '批量修改目标无效或已重复'
export const BULK_EDIT_DRAFT_INVALID = '批量修改草稿无效'
export const BULK_EDIT_PREVIEW_INVALID = '批量修改权威预检无效，请刷新环境与代理列表并运行系统诊断'
export const BULK_EDIT_RESULT_INVALID = '批量修改持久化回执无效，请刷新环境与代理列表并运行系统诊断'
export const BULK_EDIT_AUTHORIZATION_INVALID = '批量修改授权目标、草稿或令牌无效'
export const BULK_EDIT_CONFIRMATION_MISMATCH = '批量修改保护降级尚未明确确认，或确认与当前预检不一致'
export const BULK_EDIT_DESKTOP_ONLY = '桌面应用中才可提交真实批量修改'
export const BULK_EDIT_DEMO_MISSING = '演示环境已不存在，请重新选择'
export const BULK_EDIT_NO_CHANGE = '至少选择一项要修改的设置'
export const BULK_EDIT_SAFETY_CONFIRMATION = 'AEKYEWL_AYUC_YXXCLSD_WHDBDLOFDU_SMFQRBFOHZ'

const ROW_ERRORS = ['环境不存在', '请先停止环境', '追加后标签将超过 10 个']
const DIGEST = /^[0-9A-F]{64}$/
// Control characters, the two Unicode line and paragraph separators included.
const CONTROL = /[\u0000-\u001f\u007f-\u009f\u2028\u2029]/
const CONTROL_EXCEPT_BREAKS = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f\u2028\u2029]/
const PREVIEW_CLOCK_SECONDS = 300

export type TagsMode = 'keep' | 'replace' | 'add' | 'remove'
export type ProxyAction = 'keep' | 'bind' | 'unbind'

export interface BulkEditDraft {
  group: string | null
  tagsMode: TagsMode
  tags: string[]
  proxyAction: ProxyAction
  proxyId: string | null
  requireProxy: boolean | null
  launchPaused: boolean | null
  color: string | null
  locale: string | null
  startUrl: string | null
  notes: string | null
}

const DRAFT_KEYS = ['group', 'tagsMode', 'tags', 'proxyAction', 'proxyId', 'requireProxy', 'launchPaused', 'color', 'locale', 'startUrl', 'notes']

export const UNCHANGED_DRAFT: BulkEditDraft = {
  group: null,
  tagsMode: 'keep',
  tags: [],
  proxyAction: 'keep',
  proxyId: null,
  requireProxy: null,
  launchPaused: null,
  color: null,
  locale: null,
  startUrl: null,
  notes: null,
}

export interface SafetyImpact {
  formatVersion: 1
  affectedCount: number
  directGuardRemovedCount: number
  launchPauseLiftedCount: number
  unproxiedDirectAccessCount: number
  confirmationRequired: boolean
  privateInputsOmitted: true
}

export interface BulkEditRow {
  id: string
  name: string
  valid: boolean
  error: string | null
}

export interface BulkEditPreview {
  raw: JsonRecord
  requestId: string
  generatedAt: string
  requestedIds: string[]
  previewToken: string
  total: number
  editable: number
  blocked: number
  changes: string[]
  rows: BulkEditRow[]
  safetyImpact: SafetyImpact
}

export interface BulkEditResult {
  updated: number
  ids: string[]
  safetyImpact: SafetyImpact
}

const sameList = (a: unknown, b: readonly unknown[]) => Array.isArray(a) && a.length === b.length && a.every((x, i) => x === b[i])
const isNullableBool = (v: unknown) => v === null || typeof v === 'boolean'
const isTextUpTo = (v: unknown, max: number, control: RegExp) => typeof v === 'string' && codePointLength(v) <= max && !control.test(v)

/** 1 to 50 profile ids, unique ignoring case. */
export function checkBulkEditTargets(ids: readonly string[]): string[] {
  const lower = new Set(ids.map((id) => id.toLowerCase()))
  if (ids.length < 1 || ids.length > 50 || !ids.every(isProfileId) || lower.size !== ids.length) {
    throw new Error(BULK_EDIT_TARGETS_INVALID)
  }
  return [...ids]
}

export function validBulkEditDraftRuntime(value: unknown): value is BulkEditDraft {
  if (!hasExactKeys(value, DRAFT_KEYS)) return false
  const d = value as JsonRecord
  if (d.group !== null && !isTextUpTo(d.group, 60, CONTROL)) return false
  if (!['keep', 'replace', 'add', 'remove'].includes(d.tagsMode as string)) return false
  if (!Array.isArray(d.tags) || d.tags.length > 10) return false
  for (const tag of d.tags) {
    if (typeof tag !== 'string' || tag !== tag.trim() || codePointLength(tag) < 1 || codePointLength(tag) > 24 || CONTROL.test(tag)) return false
  }
  if (d.tagsMode === 'keep' && d.tags.length > 0) return false
  if ((d.tagsMode === 'add' || d.tagsMode === 'remove') && d.tags.length === 0) return false
  if (!['keep', 'bind', 'unbind'].includes(d.proxyAction as string)) return false
  if (d.proxyAction === 'bind' ? !isProxyId(d.proxyId) : d.proxyId !== null) return false
  if (!isNullableBool(d.requireProxy) || !isNullableBool(d.launchPaused)) return false
  if (d.color !== null && !(typeof d.color === 'string' && /^#[0-9A-Fa-f]{6}$/.test(d.color))) return false
  if (d.locale !== null && !(typeof d.locale === 'string' && /^[A-Za-z0-9-]{1,20}$/.test(d.locale))) return false
  if (d.startUrl !== null && !isTextUpTo(d.startUrl, 10_244, CONTROL_EXCEPT_BREAKS)) return false
  if (d.notes !== null && !isTextUpTo(d.notes, 2000, CONTROL_EXCEPT_BREAKS)) return false
  return true
}

/** What the draft changes, in the fixed order the native side reports it. */
export function bulkEditChangeLabels(draft: BulkEditDraft): string[] {
  const labels: string[] = []
  if (draft.group !== null) labels.push('分组')
  if (draft.tagsMode !== 'keep') labels.push({ replace: '替换标签', add: '追加标签', remove: '移除标签' }[draft.tagsMode])
  if (draft.proxyAction !== 'keep') labels.push(draft.proxyAction === 'bind' ? '绑定代理' : '解除代理')
  if (draft.requireProxy !== null) labels.push(draft.requireProxy ? '开启禁止直连' : '关闭禁止直连')
  if (draft.launchPaused !== null) labels.push(draft.launchPaused ? '暂停环境' : '恢复环境')
  if (draft.color !== null) labels.push('标识色')
  if (draft.locale !== null) labels.push('语言')
  if (draft.startUrl !== null) labels.push('启动页')
  if (draft.notes !== null) labels.push('备注')
  return labels
}

const IMPACT_KEYS = [
  'formatVersion', 'affectedCount', 'directGuardRemovedCount', 'launchPauseLiftedCount', 'unproxiedDirectAccessCount',
  'confirmationRequired', 'privateInputsOmitted',
]

/** The impact's counts agree with each other, with the editable profiles and with what the draft does. */
export function validBulkEditSafetyImpact(value: unknown, draft: BulkEditDraft, editable: number): value is SafetyImpact {
  if (!hasExactKeys(value, IMPACT_KEYS) || value.formatVersion !== 1 || value.privateInputsOmitted !== true) return false
  const affected = value.affectedCount
  const guard = value.directGuardRemovedCount
  const pause = value.launchPauseLiftedCount
  const direct = value.unproxiedDirectAccessCount
  if (!isCount(affected, editable) || !isCount(guard, affected) || !isCount(pause, affected) || !isCount(direct, affected)) return false
  if (affected > guard + pause + direct) return false
  if (value.confirmationRequired !== affected > 0) return false
  if (guard > 0 && draft.requireProxy !== false) return false
  if (pause > 0 && draft.launchPaused !== false) return false
  if (direct > 0 && draft.proxyAction !== 'unbind') return false
  return true
}

const PREVIEW_KEYS = [
  'formatVersion', 'appVersion', 'generatedAt', 'requestId', 'requestedIds', 'previewToken', 'draftSha256',
  'profileStateSha256', 'proxyStateSha256', 'total', 'editable', 'blocked', 'changes', 'rows', 'profileStateVerified',
  'proxyStateVerified', 'safetyImpact',
]

export function validBulkEditPreviewRuntime(
  value: unknown,
  requestId: string,
  ids: readonly string[],
  draft: BulkEditDraft,
  nowMs: number,
): BulkEditPreview {
  const fail = () => new Error(BULK_EDIT_PREVIEW_INVALID)
  if (
    !hasExactKeys(value, PREVIEW_KEYS) ||
    !hasVersion(value, 2) ||
    !isNearClock(value.generatedAt, nowMs, PREVIEW_CLOCK_SECONDS, PREVIEW_CLOCK_SECONDS) ||
    value.requestId !== requestId ||
    !sameList(value.requestedIds, ids) ||
    ![value.previewToken, value.draftSha256, value.profileStateSha256, value.proxyStateSha256].every(
      (digest) => typeof digest === 'string' && DIGEST.test(digest),
    ) ||
    value.total !== ids.length ||
    !isCount(value.editable) ||
    !isCount(value.blocked) ||
    value.editable + value.blocked !== ids.length ||
    !sameList(value.changes, bulkEditChangeLabels(draft)) ||
    (value.changes as unknown[]).length === 0 ||
    value.profileStateVerified !== true ||
    value.proxyStateVerified !== true ||
    !Array.isArray(value.rows) ||
    value.rows.length !== ids.length
  ) {
    throw fail()
  }
  const rows: BulkEditRow[] = []
  for (const [index, raw] of (value.rows as unknown[]).entries()) {
    if (!hasExactKeys(raw, ['id', 'name', 'valid', 'error']) || raw.id !== ids[index]) throw fail()
    if (typeof raw.name !== 'string' || codePointLength(raw.name) < 1 || codePointLength(raw.name) > 60) throw fail()
    if (typeof raw.valid !== 'boolean') throw fail()
    if (raw.valid ? raw.error !== null : !ROW_ERRORS.includes(raw.error as string)) throw fail()
    rows.push({ id: raw.id as string, name: raw.name, valid: raw.valid, error: raw.error as string | null })
  }
  const editable = value.editable as number
  if (rows.filter((row) => row.valid).length !== editable) throw fail()
  if (!validBulkEditSafetyImpact(value.safetyImpact, draft, editable)) throw fail()
  return {
    raw: value,
    requestId,
    generatedAt: value.generatedAt as string,
    requestedIds: [...ids],
    previewToken: value.previewToken as string,
    total: ids.length,
    editable,
    blocked: value.blocked as number,
    changes: [...(value.changes as string[])],
    rows,
    safetyImpact: { ...(value.safetyImpact as SafetyImpact) },
  }
}

const RESULT_KEYS = [
  'formatVersion', 'appVersion', 'generatedAt', 'requestId', 'requestedIds', 'previewToken', 'updated', 'ids',
  'persistedStateVerified', 'proxyStateVerified', 'safetyImpact', 'safetyConfirmationVerified',
]

export function validBulkEditResultRuntime(value: unknown, preview: BulkEditPreview, requestId: string, nowMs: number): BulkEditResult {
  const fail = () => new Error(BULK_EDIT_RESULT_INVALID)
  const validIds = preview.rows.filter((row) => row.valid).map((row) => row.id)
  if (
    !hasExactKeys(value, RESULT_KEYS) ||
    !hasVersion(value, 2) ||
    !isNearClock(value.generatedAt, nowMs, PREVIEW_CLOCK_SECONDS, PREVIEW_CLOCK_SECONDS) ||
    value.requestId !== requestId ||
    !sameList(value.requestedIds, preview.requestedIds) ||
    value.previewToken !== preview.previewToken ||
    value.updated !== preview.editable ||
    !sameList(value.ids, validIds) ||
    value.persistedStateVerified !== true ||
    value.proxyStateVerified !== true ||
    value.safetyConfirmationVerified !== true ||
    !hasExactKeys(value.safetyImpact, IMPACT_KEYS) ||
    !IMPACT_KEYS.every((key) => (value.safetyImpact as JsonRecord)[key] === (preview.safetyImpact as unknown as JsonRecord)[key])
  ) {
    throw fail()
  }
  return { updated: value.updated as number, ids: [...(value.ids as string[])], safetyImpact: { ...preview.safetyImpact } }
}

// ---- Browser preview mode: computed on the page, checked like a native reply -------------------

function demoPreview(ids: string[], draft: BulkEditDraft, profiles: readonly ProfileRow[], requestId: string): JsonRecord {
  const byId = new Map(profiles.map((profile) => [profile.id, profile]))
  const targets = ids.map((id) => byId.get(id))
  if (targets.some((profile) => profile === undefined)) throw new Error(BULK_EDIT_DEMO_MISSING)
  let affected = 0
  let guard = 0
  let pause = 0
  let direct = 0
  for (const profile of targets as ProfileRow[]) {
    const guardAfter = draft.requireProxy ?? profile.requireProxy
    const pausedAfter = draft.launchPaused ?? profile.launchPaused
    const guardRemoved = profile.requireProxy && !guardAfter
    const pauseLifted = profile.launchPaused && !pausedAfter
    const directAccess = profile.proxyMode !== 'none' && draft.proxyAction === 'unbind' && !guardAfter
    guard += Number(guardRemoved)
    pause += Number(pauseLifted)
    direct += Number(directAccess)
    affected += Number(guardRemoved || pauseLifted || directAccess)
  }
  const fields: JsonRecord = {
    formatVersion: 2,
    appVersion: APP_VERSION,
    generatedAt: new Date().toISOString(),
    requestId,
    requestedIds: ids,
    draftSha256: sha256OfText(JSON.stringify(draft)),
    profileStateSha256: sha256OfText(JSON.stringify({ ids, profiles: targets })),
    proxyStateSha256: sha256OfText(JSON.stringify(draft.proxyAction === 'bind' ? draft.proxyId : null)),
    total: ids.length,
    editable: ids.length,
    blocked: 0,
    changes: bulkEditChangeLabels(draft),
    rows: (targets as ProfileRow[]).map((profile) => ({ id: profile.id, name: profile.name, valid: true, error: null })),
    profileStateVerified: true,
    proxyStateVerified: true,
    safetyImpact: {
      formatVersion: 1,
      affectedCount: affected,
      directGuardRemovedCount: guard,
      launchPauseLiftedCount: pause,
      unproxiedDirectAccessCount: direct,
      confirmationRequired: affected > 0,
      privateInputsOmitted: true,
    },
  }
  // The token leaves out the request id and the time, so an unchanged state previews to the same token.
  const { requestId: _request, generatedAt: _time, ...bound } = fields
  return { ...fields, previewToken: sha256OfText(JSON.stringify(bound)) }
}

/** The preview: targets and draft checked on the page first, so bad input never reaches the native side. */
export async function previewBulkProfileEditRuntime(
  ids: readonly string[],
  draft: BulkEditDraft,
  bridge: boolean = isDesktop(),
  profiles: readonly ProfileRow[] = [],
  nowMs: () => number = Date.now,
): Promise<BulkEditPreview> {
  const targets = checkBulkEditTargets(ids)
  if (!validBulkEditDraftRuntime(draft)) throw new Error(BULK_EDIT_DRAFT_INVALID)
  if (bulkEditChangeLabels(draft).length === 0) throw new Error(BULK_EDIT_NO_CHANGE)
  const requestId = newRequestId(BULK_EDIT_ID_FAILED)
  const value = bridge
    ? await callCommand('preview_bulk_profile_edit', { ids: targets, draft, requestId, expectedTargetCount: targets.length })
    : demoPreview(targets, draft, profiles, requestId)
  return validBulkEditPreviewRuntime(value, requestId, targets, draft, nowMs())
}

/** The commit: only for a kept preview that still passes its check and blocks nothing. */
export async function commitBulkProfileEditRuntime(
  ids: readonly string[],
  draft: BulkEditDraft,
  preview: BulkEditPreview,
  confirmed: unknown,
  bridge: boolean = isDesktop(),
  nowMs: () => number = Date.now,
): Promise<BulkEditResult> {
  if (!bridge) throw new Error(BULK_EDIT_DESKTOP_ONLY)
  let kept: BulkEditPreview
  try {
    const targets = checkBulkEditTargets(ids)
    if (!validBulkEditDraftRuntime(draft)) throw new Error(BULK_EDIT_DRAFT_INVALID)
    kept = validBulkEditPreviewRuntime(preview.raw, preview.requestId, targets, draft, nowMs())
  } catch {
    throw new Error(BULK_EDIT_AUTHORIZATION_INVALID)
  }
  if (kept.blocked !== 0 || kept.editable !== kept.total || kept.previewToken !== preview.previewToken) {
    throw new Error(BULK_EDIT_AUTHORIZATION_INVALID)
  }
  const impact = kept.safetyImpact
  if (typeof confirmed !== 'boolean' || confirmed !== impact.confirmationRequired) throw new Error(BULK_EDIT_CONFIRMATION_MISMATCH)
  const requestId = newRequestId(BULK_EDIT_ID_FAILED)
  const value = await callCommand('commit_bulk_profile_edit', {
    ids: kept.requestedIds,
    draft,
    authorization: {
      formatVersion: 2,
      requestId,
      expectedTargetCount: kept.total,
      expectedPreviewToken: kept.previewToken,
      safetyConfirmation: impact.confirmationRequired
        ? {
            formatVersion: 1,
            previewToken: kept.previewToken,
            affectedCount: impact.affectedCount,
            directGuardRemovedCount: impact.directGuardRemovedCount,
            launchPauseLiftedCount: impact.launchPauseLiftedCount,
            unproxiedDirectAccessCount: impact.unproxiedDirectAccessCount,
            confirmation: BULK_EDIT_SAFETY_CONFIRMATION,
          }
        : null,
    },
  })
  return validBulkEditResultRuntime(value, kept, requestId, nowMs())
}
