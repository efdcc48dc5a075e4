// The preview's store of saved views and templates: the same writes as the native commands (the sent list
// compared first, the default moved, the quick-access places renumbered), kept in memory, so that its
// replies pass the page's checks like the program's own.
import { APP_VERSION } from '../api/version'
import {
  comparePresetOrder,
  predictSavedViewsAfterDelete,
  predictSavedViewsAfterUpsert,
  type ProfileTemplate,
  type ProfileTemplateInput,
  type SavedView,
  type SavedViewInput,
} from './presetMutationApi'

type DemoCommand = (args: Record<string, unknown>) => unknown

let views: SavedView[] = []
let templates: ProfileTemplate[] = []

// The native time form: UTC with "+00:00", the fraction only when not zero.
function nowText(): string {
  return new Date().toISOString().replace(/\.000Z$/, '+00:00').replace(/Z$/, '+00:00')
}

function sorted<T extends { id: string; updatedAt: string }>(items: T[]): T[] {
  return [...items].sort(comparePresetOrder)
}

function sameList(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b)
}

function newId(): string {
  return crypto.randomUUID()
}

function viewList() {
  const list = sorted(views)
  return { formatVersion: 6, generatedAt: nowText(), total: list.length, views: list }
}

function templateList() {
  const list = sorted(templates)
  return { formatVersion: 1, generatedAt: nowText(), total: list.length, templates: list }
}

function viewReceipt(action: string, id: string | null, view: SavedView, previous: number) {
  const snapshot = viewList()
  return {
    formatVersion: 6, appVersion: APP_VERSION, generatedAt: nowText(), action, requestedViewId: id, view,
    previousViewTotal: previous, snapshot, persistedStateVerified: true,
  }
}

function templateReceipt(action: string, id: string | null, template: ProfileTemplate, previous: number) {
  const snapshot = templateList()
  return {
    formatVersion: 1, appVersion: APP_VERSION, generatedAt: nowText(), action, requestedTemplateId: id, template,
    previousTemplateTotal: previous, snapshot, persistedStateVerified: true,
  }
}

function normaliseView(input: SavedViewInput): Omit<SavedView, 'id' | 'createdAt' | 'updatedAt'> {
  const name = input.name.trim()
  if (!name || [...name].length > 40) throw new Error('视图名称需为 1—40 个字符')
  const group = input.group?.trim() || null
  const tag = input.tag?.trim() || null
  const ids: string[] = []
  for (const id of input.profileIds) if (!ids.some((k) => k.toLowerCase() === id.toLowerCase())) ids.push(id)
  if (input.selectFixedOnApply && ids.length === 0) throw new Error('保存视图启用自动选中时必须包含固定环境')
  return { ...input, name, query: input.query.trim(), group, tag, profileIds: ids.sort() }
}

export const presetDemoCommands: Record<string, DemoCommand> = {
  list_saved_views: () => viewList(),
  upsert_saved_view: ({ id, input, expectedViews }) => {
    if (!sameList(sorted(views), expectedViews)) throw new Error('保存视图清单已变化，请刷新后重试')
    const fields = normaliseView(input as SavedViewInput)
    const old = id ? views.find((view) => view.id === id) : undefined
    if (id && !old) throw new Error('保存视图不存在')
    if (views.some((view) => view.id !== id && view.name.toLowerCase() === fields.name.toLowerCase()))
      throw new Error('保存视图名称已存在')
    if (!id && views.length >= 50) throw new Error('保存视图最多 50 个')
    const now = nowText()
    const view: SavedView = { id: old?.id ?? newId(), ...fields, createdAt: old?.createdAt ?? now, updatedAt: now }
    const next = predictSavedViewsAfterUpsert(views, view)
    if (!next) throw new Error('常用工作台最多固定 5 个')
    views = next
    return viewReceipt(id ? 'update-saved-view' : 'create-saved-view', (id as string | null) ?? null,
      views.find((entry) => entry.id === view.id)!, (expectedViews as unknown[]).length)
  },
  delete_saved_view: ({ id, expectedViews }) => {
    if (!sameList(sorted(views), expectedViews)) throw new Error('保存视图清单已变化，请刷新后重试')
    const old = views.find((view) => view.id === id)
    if (!old) throw new Error('保存视图不存在')
    views = predictSavedViewsAfterDelete(views, old.id)
    return viewReceipt('delete-saved-view', old.id, old, (expectedViews as unknown[]).length)
  },
  list_profile_templates: () => templateList(),
  upsert_profile_template: ({ id, input, expectedTemplates }) => {
    if (!sameList(sorted(templates), expectedTemplates)) throw new Error('环境模板清单已变化，请刷新后重试')
    const given = input as ProfileTemplateInput
    const name = given.name.trim()
    if (!name || [...name].length > 40) throw new Error('模板名称需为 1—40 个字符')
    const old = id ? templates.find((template) => template.id === id) : undefined
    if (id && !old) throw new Error('环境模板不存在')
    if (templates.some((t) => t.id !== id && t.name.toLowerCase() === name.toLowerCase())) throw new Error('环境模板名称已存在')
    if (!id && templates.length >= 50) throw new Error('环境模板最多 50 个')
    const tags: string[] = []
    for (const raw of given.tags) {
      const tag = raw.trim()
      if (tag && !tags.some((k) => k.toLowerCase() === tag.toLowerCase())) tags.push(tag)
    }
    tags.sort((a, b) => (a.toLowerCase() < b.toLowerCase() ? -1 : 1))
    const now = nowText()
    const template: ProfileTemplate = {
      id: old?.id ?? newId(), name, group: given.group.trim() || '默认分组', tags, color: given.color, locale: given.locale,
      startUrl: given.startUrl.split(/\r\n|\r|\n/).map((line) => line.trim()).filter(Boolean).join('\n'),
      notes: given.notes.trim(), proxyPolicy: given.proxyPolicy, createdAt: old?.createdAt ?? now, updatedAt: now,
    }
    templates = [...templates.filter((t) => t.id !== template.id), template]
    return templateReceipt(id ? 'update-profile-template' : 'create-profile-template', (id as string | null) ?? null,
      template, (expectedTemplates as unknown[]).length)
  },
  delete_profile_template: ({ id, expectedTemplates }) => {
    if (!sameList(sorted(templates), expectedTemplates)) throw new Error('环境模板清单已变化，请刷新后重试')
    const old = templates.find((template) => template.id === id)
    if (!old) throw new Error('环境模板不存在')
    templates = templates.filter((template) => template.id !== old.id)
    return templateReceipt('delete-profile-template', old.id, old, (expectedTemplates as unknown[]).length)
  },
}
