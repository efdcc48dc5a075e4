// The checked layer of the saved-view and profile-template commands. A list or a write receipt is used only
// when it passes whole: the list in the native order (`updatedAt` text bytes descending, ties by `id`
// bytes), and a receipt whose snapshot is exactly what the write should have left.
import { callCommand } from '../api/call'
import {
  codePointLength,
  compareUtf8,
  hasExactKeys,
  hasVersion,
  isCount,
  isNearClock,
  isProfileId,
  isReceiptTime,
  isSingleLineText,
  isNotesText,
  parseTime,
  type JsonRecord,
} from '../api/rules'

export const SAVED_VIEWS_INVALID = '保存视图列表快照结构无效，请运行系统诊断'
export const TEMPLATES_INVALID = '环境模板列表快照结构无效，请运行系统诊断'
export const SAVED_VIEW_WRITE_INVALID = '保存视图写入回执无效，请刷新视图并运行系统诊断'
export const SAVED_VIEW_DELETE_INVALID = '保存视图删除回执无效，请刷新视图并运行系统诊断'
export const TEMPLATE_SAVE_INVALID = '环境模板保存回执无效，请刷新模板并运行系统诊断'
export const TEMPLATE_DELETE_INVALID = '环境模板删除回执无效，请刷新模板并运行系统诊断'
export const MAX_PRESETS = 50
export const MAX_PINNED_VIEWS = 5

export type SavedViewSort = 'default' | 'last-opened' | 'name' | 'group'
export type SavedViewRuntimeFilter = 'all' | 'running' | 'stopped' | 'launch-blocked' | 'proxy-action-required'
export type TemplateProxyPolicy = 'direct' | 'online-pool'

export interface SavedViewInput {
  name: string
  query: string
  group: string | null
  tag: string | null
  favoriteOnly: boolean
  sort: SavedViewSort
  runtimeFilter: SavedViewRuntimeFilter
  isDefault: boolean
  isPinned: boolean
  quickAccessOrder: number | null
  selectFixedOnApply: boolean
  profileIds: string[]
}

export interface SavedView extends SavedViewInput {
  id: string
  createdAt: string
  updatedAt: string
}

export interface ProfileTemplateInput {
  name: string
  group: string
  tags: string[]
  color: string
  locale: string
  startUrl: string
  notes: string
  proxyPolicy: TemplateProxyPolicy
}

export interface ProfileTemplate extends ProfileTemplateInput {
  id: string
  createdAt: string
  updatedAt: string
}

export interface PresetList<T> {
  generatedAt: string
  items: T[]
}

const SORTS = ['default', 'last-opened', 'name', 'group']
const FILTERS = ['all', 'running', 'stopped', 'launch-blocked', 'proxy-action-required']
const VIEW_KEYS = [
  'id', 'name', 'query', 'group', 'tag', 'favoriteOnly', 'sort', 'runtimeFilter', 'isDefault', 'isPinned',
  'quickAccessOrder', 'selectFixedOnApply', 'profileIds', 'createdAt', 'updatedAt',
]
const TEMPLATE_KEYS = [
  'id', 'name', 'group', 'tags', 'color', 'locale', 'startUrl', 'notes', 'proxyPolicy', 'createdAt', 'updatedAt',
]
const VIEW_RECEIPT_KEYS = [
  'formatVersion', 'appVersion', 'generatedAt', 'action', 'requestedViewId', 'view', 'previousViewTotal', 'snapshot',
  'persistedStateVerified',
]
const TEMPLATE_RECEIPT_KEYS = [
  'formatVersion', 'appVersion', 'generatedAt', 'action', 'requestedTemplateId', 'template', 'previousTemplateTotal',
  'snapshot', 'persistedStateVerified',
]

function isPresetId(value: unknown): value is string {
  return isProfileId(value) && /^(?:[0-9a-fA-F]{32}|[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})$/.test(value as string)
}

function isTrimmedText(value: unknown, min: number, max: number): value is string {
  if (!isSingleLineText(value)) return false
  const text = value as string
  const length = codePointLength(text)
  return text.trim() === text && length >= min && length <= max
}

function isOptionalText(value: unknown, max: number): boolean {
  return value === null || isTrimmedText(value, 1, max)
}

function isTimePair(createdAt: unknown, updatedAt: unknown): boolean {
  const created = parseTime(createdAt)
  const updated = parseTime(updatedAt)
  return created !== null && updated !== null && updated >= created
}

export function isValidSavedView(value: unknown): value is SavedView {
  if (!hasExactKeys(value, VIEW_KEYS)) return false
  const ids = value.profileIds
  const order = value.quickAccessOrder
  return (
    isPresetId(value.id) &&
    isTrimmedText(value.name, 1, 40) &&
    isTrimmedText(value.query, 0, 200) &&
    isOptionalText(value.group, 60) &&
    isOptionalText(value.tag, 24) &&
    typeof value.favoriteOnly === 'boolean' &&
    SORTS.includes(value.sort as string) &&
    FILTERS.includes(value.runtimeFilter as string) &&
    typeof value.isDefault === 'boolean' &&
    typeof value.isPinned === 'boolean' &&
    (value.isPinned ? isCount(order, MAX_PINNED_VIEWS - 1) : order === null) &&
    typeof value.selectFixedOnApply === 'boolean' &&
    Array.isArray(ids) &&
    ids.length <= MAX_PRESETS &&
    ids.every((id, index) => isProfileId(id) && (index === 0 || compareUtf8(ids[index - 1] as string, id as string) < 0)) &&
    new Set(ids.map((id) => (id as string).toLowerCase())).size === ids.length &&
    (!value.selectFixedOnApply || ids.length > 0) &&
    isTimePair(value.createdAt, value.updatedAt)
  )
}

export function isValidProfileTemplate(value: unknown): value is ProfileTemplate {
  if (!hasExactKeys(value, TEMPLATE_KEYS)) return false
  const tags = value.tags
  return (
    isPresetId(value.id) &&
    isTrimmedText(value.name, 1, 40) &&
    isTrimmedText(value.group, 0, 60) &&
    Array.isArray(tags) &&
    tags.length <= 10 &&
    tags.every((tag) => isTrimmedText(tag, 1, 24)) &&
    typeof value.color === 'string' &&
    /^#[0-9a-fA-F]{6}$/.test(value.color) &&
    typeof value.locale === 'string' &&
    /^[A-Za-z0-9-]{1,20}$/.test(value.locale) &&
    typeof value.startUrl === 'string' &&
    value.startUrl.length > 0 &&
    isNotesText(value.startUrl) &&
    !value.startUrl.includes('\r') &&
    isNotesText(value.notes) &&
    codePointLength(value.notes as string) <= 2000 &&
    (value.proxyPolicy === 'direct' || value.proxyPolicy === 'online-pool') &&
    isTimePair(value.createdAt, value.updatedAt)
  )
}

/** The native order: `updatedAt` text descending by bytes, ties by `id` ascending by bytes. */
export function comparePresetOrder(a: { id: string; updatedAt: string }, b: { id: string; updatedAt: string }): number {
  const byTime = compareUtf8(b.updatedAt, a.updatedAt)
  return byTime !== 0 ? byTime : compareUtf8(a.id, b.id)
}

function isNativeOrder(items: readonly { id: string; updatedAt: string }[]): boolean {
  return items.every((item, index) => index === 0 || comparePresetOrder(items[index - 1], item) < 0)
}

function uniqueKeys<T>(items: readonly T[], key: (item: T) => string): boolean {
  return new Set(items.map(key)).size === items.length
}

function readList<T extends { id: string; name: string; updatedAt: string }>(
  value: unknown, version: number, member: string, isItem: (item: unknown) => item is T, nowMs: number,
): PresetList<T> | null {
  if (!hasExactKeys(value, ['formatVersion', 'generatedAt', 'total', member]) || !hasVersion(value, version)) return null
  const items = value[member]
  if (!Array.isArray(items) || items.length > MAX_PRESETS || value.total !== items.length) return null
  if (!isNearClock(value.generatedAt, nowMs, 600, 300)) return null
  if (!items.every(isItem)) return null
  const typed = items as T[]
  if (!isNativeOrder(typed)) return null
  if (!uniqueKeys(typed, (item) => item.id.toLowerCase()) || !uniqueKeys(typed, (item) => item.name.trim().toLowerCase())) return null
  return { generatedAt: value.generatedAt as string, items: typed }
}

export function checkSavedViewList(value: unknown, nowMs: number): PresetList<SavedView> | null {
  const list = readList(value, 6, 'views', isValidSavedView, nowMs)
  if (!list) return null
  const views = list.items
  if (views.filter((view) => view.isDefault).length > 1) return null
  const orders = views.filter((view) => view.isPinned).map((view) => view.quickAccessOrder as number).sort((a, b) => a - b)
  if (orders.length > MAX_PINNED_VIEWS || orders.some((order, index) => order !== index)) return null
  return list
}

export function checkProfileTemplateList(value: unknown, nowMs: number): PresetList<ProfileTemplate> | null {
  return readList(value, 1, 'templates', isValidProfileTemplate, nowMs)
}

function sameSet(a: readonly unknown[], b: readonly unknown[]): boolean {
  if (a.length !== b.length) return false
  const left = a.map((item) => JSON.stringify(item)).sort()
  const right = b.map((item) => JSON.stringify(item)).sort()
  return left.every((item, index) => item === right[index])
}

function byOrder(a: SavedView, b: SavedView): number {
  return (a.quickAccessOrder ?? 0) - (b.quickAccessOrder ?? 0)
}

/** What an upsert of `written` leaves of the sent list, by the default and quick-access rules. */
export function predictSavedViewsAfterUpsert(sent: readonly SavedView[], written: SavedView): SavedView[] | null {
  const others = sent.filter((view) => view.id !== written.id).map((view) =>
    written.isDefault && view.isDefault ? { ...view, isDefault: false, updatedAt: written.updatedAt } : { ...view },
  )
  const sequence = others.filter((view) => view.isPinned).sort(byOrder)
  if (written.isPinned) {
    const order = written.quickAccessOrder ?? -1
    if (sequence.length >= MAX_PINNED_VIEWS || order < 0 || order > sequence.length) return null
    sequence.splice(order, 0, written)
  }
  const placed = (view: SavedView): SavedView => {
    const position = sequence.findIndex((entry) => entry.id === view.id)
    return { ...view, isPinned: position >= 0, quickAccessOrder: position >= 0 ? position : null }
  }
  return [...others.map(placed), placed(written)]
}

/** What a delete leaves: the others, pinned ones renumbered 0, 1, 2, ... in their old order. */
export function predictSavedViewsAfterDelete(sent: readonly SavedView[], id: string): SavedView[] {
  const rest = sent.filter((view) => view.id !== id).map((view) => ({ ...view }))
  const sequence = rest.filter((view) => view.isPinned).sort(byOrder)
  return rest.map((view) => (view.isPinned ? { ...view, quickAccessOrder: sequence.indexOf(view) } : view))
}

type Action = 'create' | 'update' | 'delete'

function receiptEnvelope(value: unknown, keys: readonly string[], version: number, nowMs: number): value is JsonRecord {
  return (
    hasExactKeys(value, keys) &&
    hasVersion(value, version) &&
    value.appVersion !== undefined &&
    isReceiptTime(value.generatedAt, nowMs) &&
    value.persistedStateVerified === true
  )
}

function snapshotNotAfter(snapshot: PresetList<unknown>, receipt: JsonRecord): boolean {
  const a = parseTime(snapshot.generatedAt)
  const b = parseTime(receipt.generatedAt)
  return a !== null && b !== null && a <= b
}

/** A saved-view write receipt for `action` on the sent list, or null. */
export function validSavedViewPersistedMutationResult(
  value: unknown, action: Action, id: string | null, sent: readonly SavedView[], nowMs: number,
): { view: SavedView; snapshot: PresetList<SavedView> } | null {
  if (!receiptEnvelope(value, VIEW_RECEIPT_KEYS, 6, nowMs)) return null
  if (value.action !== `${action}-saved-view` || value.requestedViewId !== (action === 'create' ? null : id)) return null
  if (value.previousViewTotal !== sent.length || sent.length > MAX_PRESETS) return null
  const view = value.view
  const snapshot = checkSavedViewList(value.snapshot, nowMs)
  if (!isValidSavedView(view) || !snapshot || !snapshotNotAfter(snapshot, value)) return null
  const old = sent.find((entry) => entry.id === (action === 'create' ? view.id : id))
  let predicted: SavedView[] | null
  if (action === 'delete') {
    if (!old || JSON.stringify(old) !== JSON.stringify(view)) return null
    predicted = predictSavedViewsAfterDelete(sent, view.id)
  } else {
    if (action === 'create' ? old !== undefined : !old || old.id !== view.id || old.createdAt !== view.createdAt) return null
    predicted = predictSavedViewsAfterUpsert(sent, view)
  }
  if (!predicted || !sameSet(predicted, snapshot.items)) return null
  return { view, snapshot }
}

/** A template write receipt for `action` on the sent list, or null. */
export function validProfileTemplatePersistedMutationResult(
  value: unknown, action: Action, id: string | null, sent: readonly ProfileTemplate[], nowMs: number,
): { template: ProfileTemplate; snapshot: PresetList<ProfileTemplate> } | null {
  if (!receiptEnvelope(value, TEMPLATE_RECEIPT_KEYS, 1, nowMs)) return null
  if (value.action !== `${action}-profile-template` || value.requestedTemplateId !== (action === 'create' ? null : id)) return null
  if (value.previousTemplateTotal !== sent.length || sent.length > MAX_PRESETS) return null
  const template = value.template
  const snapshot = checkProfileTemplateList(value.snapshot, nowMs)
  if (!isValidProfileTemplate(template) || !snapshot || !snapshotNotAfter(snapshot, value)) return null
  const old = sent.find((entry) => entry.id === (action === 'create' ? template.id : id))
  const rest = sent.filter((entry) => entry.id !== template.id)
  if (action === 'delete') {
    if (!old || JSON.stringify(old) !== JSON.stringify(template)) return null
    if (!sameSet(rest, snapshot.items)) return null
  } else {
    if (action === 'create' ? old !== undefined : !old || old.createdAt !== template.createdAt) return null
    if (!sameSet([...rest, template], snapshot.items)) return null
  }
  return { template, snapshot }
}

// ---- Client operations ---------------------------------------------------------------

export async function listSavedViews(nowMs = Date.now()): Promise<PresetList<SavedView>> {
  const list = checkSavedViewList(await callCommand('list_saved_views'), nowMs)
  if (!list) throw new Error(SAVED_VIEWS_INVALID)
  return list
}

export async function listProfileTemplates(nowMs = Date.now()): Promise<PresetList<ProfileTemplate>> {
  const list = checkProfileTemplateList(await callCommand('list_profile_templates'), nowMs)
  if (!list) throw new Error(TEMPLATES_INVALID)
  return list
}

export async function upsertSavedViewPersisted(id: string | null, input: SavedViewInput, expectedViews: readonly SavedView[]) {
  const reply = await callCommand('upsert_saved_view', { id, input, expectedViews })
  const checked = validSavedViewPersistedMutationResult(reply, id === null ? 'create' : 'update', id, expectedViews, Date.now())
  if (!checked) throw new Error(SAVED_VIEW_WRITE_INVALID)
  return checked
}

export async function deleteSavedViewPersisted(id: string, expectedViews: readonly SavedView[]) {
  const reply = await callCommand('delete_saved_view', { id, expectedViews })
  const checked = validSavedViewPersistedMutationResult(reply, 'delete', id, expectedViews, Date.now())
  if (!checked) throw new Error(SAVED_VIEW_DELETE_INVALID)
  return checked
}

export async function upsertProfileTemplatePersisted(
  id: string | null, input: ProfileTemplateInput, expectedTemplates: readonly ProfileTemplate[],
) {
  const reply = await callCommand('upsert_profile_template', { id, input, expectedTemplates })
  const checked = validProfileTemplatePersistedMutationResult(reply, id === null ? 'create' : 'update', id, expectedTemplates, Date.now())
  if (!checked) throw new Error(TEMPLATE_SAVE_INVALID)
  return checked
}

export async function deleteProfileTemplatePersisted(id: string, expectedTemplates: readonly ProfileTemplate[]) {
  const reply = await callCommand('delete_profile_template', { id, expectedTemplates })
  const checked = validProfileTemplatePersistedMutationResult(reply, 'delete', id, expectedTemplates, Date.now())
  if (!checked) throw new Error(TEMPLATE_DELETE_INVALID)
  return checked
}

