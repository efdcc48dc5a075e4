// The page's checks of the saved-view and template receipts, on replies the program itself gave
// (fixtures/capture-presets.sh writes them with dovevid-devcmd), and on those replies changed to show a fault.
import { describe, expect, it } from 'vitest'
import {
  checkSavedViewList,
  validProfileTemplatePersistedMutationResult,
  validSavedViewPersistedMutationResult,
  type ProfileTemplate,
  type SavedView,
} from './presetMutationApi'
import captured from './fixtures/native-presets.json'

type Case = { action: 'create' | 'update' | 'delete'; id: string | null; sent: unknown[]; receipt: Record<string, unknown> }
const cases = captured as unknown as Record<string, Case>
const at = (receipt: Record<string, unknown>) => Date.parse(receipt.generatedAt as string)
const copy = <T,>(value: T): T => structuredClone(value)
const viewsOf = (receipt: Record<string, unknown>) => (receipt.snapshot as { views: SavedView[] }).views

function checkView(c: Case, receipt = c.receipt, nowMs = at(c.receipt)) {
  return validSavedViewPersistedMutationResult(receipt, c.action, c.id, c.sent as SavedView[], nowMs)
}

describe('saved-view receipts', () => {
  it.each(['createFirstPinnedDefault', 'createSecondPinned', 'pinAtFront', 'defaultMoved', 'deletePinnedAtOne'])(
    'the native receipt %s passes',
    (key) => {
      expect(checkView(cases[key])).not.toBeNull()
    },
  )

  it('the captured moves are the ones the rules predict', () => {
    const front = viewsOf(cases.pinAtFront.receipt)
    expect(front.filter((v) => v.isPinned).sort((a, b) => a.quickAccessOrder! - b.quickAccessOrder!).map((v) => v.name))
      .toEqual(['丙', '甲', '乙'])
    const moved = viewsOf(cases.defaultMoved.receipt)
    const previous = moved.find((v) => v.name === '甲')!
    expect(previous.isDefault).toBe(false)
    expect(previous.updatedAt).toBe((cases.defaultMoved.receipt.view as SavedView).updatedAt)
  })

  const faults: [string, string, (r: Record<string, unknown>) => void][] = [
    ['a sixth pinned view', 'pinAtFront', (r) => {
      const views = viewsOf(r)
      for (let i = 0; i < 3; i++) {
        const extra = copy(views[0])
        extra.id = `0b6f4a8e-7c1d-4c2a-9f5e-00000000000${i}`
        extra.name = `extra-${i}`
        extra.isPinned = true
        extra.quickAccessOrder = 3 + i
        extra.isDefault = false
        views.push(extra)
      }
      ;(r.snapshot as { total: number }).total = views.length
    }],
    ['the old default kept', 'defaultMoved', (r) => {
      for (const v of viewsOf(r)) if (v.name === '甲') v.isDefault = true
    }],
    ['the old default without the new time', 'defaultMoved', (r) => {
      for (const v of viewsOf(r)) if (v.name === '甲') v.updatedAt = v.createdAt
    }],
    ['a delete that does not renumber', 'deletePinnedAtOne', (r) => {
      for (const v of viewsOf(r)) if (v.quickAccessOrder === 1) v.quickAccessOrder = 2
    }],
    ['a delete whose view differs from the deleted one', 'deletePinnedAtOne', (r) => {
      ;(r.view as SavedView).name = '别的'
    }],
    ['a receipt time ten minutes and a second in the past', 'createSecondPinned', (r) => {
      r.generatedAt = new Date(at(r) - 601_000).toISOString()
    }],
    ['a snapshot later than its receipt', 'createSecondPinned', (r) => {
      ;(r.snapshot as { generatedAt: string }).generatedAt = new Date(at(r) + 1000).toISOString()
    }],
    ['an unverified write', 'createSecondPinned', (r) => {
      r.persistedStateVerified = false
    }],
    ['a create that answers with an id of the sent list', 'createSecondPinned', (r) => {
      ;(r.view as SavedView).id = (cases.createSecondPinned.sent[0] as SavedView).id
    }],
  ]
  it.each(faults)('refuses %s', (_, key, spoil) => {
    const c = cases[key]
    const receipt = copy(c.receipt)
    spoil(receipt)
    expect(checkView(c, receipt, at(c.receipt))).toBeNull()
  })

  it('refuses a receipt read on a page clock five minutes and a second behind it', () => {
    const c = cases.createSecondPinned
    expect(checkView(c, c.receipt, at(c.receipt) - 301_000)).toBeNull()
  })

  it('checks the list order by text bytes, not instants', () => {
    const list = copy(cases.defaultMoved.receipt.snapshot) as { views: SavedView[] }
    const [first, second] = list.views
    // "…00Z" sorts after "…00.1+00:00" as text although it is the earlier instant.
    for (const v of [first, second]) Object.assign(v, { isPinned: false, quickAccessOrder: null, isDefault: false })
    first.createdAt = first.updatedAt = '2020-08-25T07:56:00Z'
    second.createdAt = second.updatedAt = '2020-08-25T07:56:00.1+00:00'
    list.views = [first, second]
    ;(list as unknown as { total: number }).total = 2
    const nowMs = at(cases.defaultMoved.receipt)
    expect(checkSavedViewList(list, nowMs)).not.toBeNull()
    list.views = [second, first]
    expect(checkSavedViewList(list, nowMs)).toBeNull()
  })
})

describe('template receipts', () => {
  const checkTemplate = (c: Case, receipt = c.receipt) =>
    validProfileTemplatePersistedMutationResult(receipt, c.action, c.id, c.sent as ProfileTemplate[], at(c.receipt))

  it.each(['templateCreate', 'templateUpdate', 'templateDelete'])('the native receipt %s passes', (key) => {
    expect(checkTemplate(cases[key])).not.toBeNull()
  })

  it.each([
    ['an update that changes createdAt', 'templateUpdate', (r: Record<string, unknown>) => {
      const t = r.template as ProfileTemplate
      t.createdAt = t.updatedAt
      ;(r.snapshot as { templates: ProfileTemplate[] }).templates[0].createdAt = t.updatedAt
    }],
    ['a delete that leaves the template', 'templateDelete', (r: Record<string, unknown>) => {
      const s = r.snapshot as { templates: ProfileTemplate[]; total: number }
      s.templates.push(copy(r.template as ProfileTemplate))
      s.total = 1
    }],
    ['a template action for a view', 'templateCreate', (r: Record<string, unknown>) => {
      r.action = 'create-saved-view'
    }],
  ] as const)('refuses %s', (_, key, spoil) => {
    const receipt = copy(cases[key].receipt)
    spoil(receipt)
    expect(checkTemplate(cases[key], receipt)).toBeNull()
  })
})

describe('the preview store', () => {
  it('answers receipts that pass the same checks', async () => {
    const { deleteSavedViewPersisted, listSavedViews, upsertSavedViewPersisted, listProfileTemplates, upsertProfileTemplatePersisted, deleteProfileTemplatePersisted } =
      await import('./presetMutationApi')
    const input = (name: string, order: number | null, isDefault = false) => ({
      name, query: '', group: null, tag: null, favoriteOnly: false, sort: 'default' as const, runtimeFilter: 'all' as const,
      isDefault, isPinned: order !== null, quickAccessOrder: order, selectFixedOnApply: false, profileIds: [],
    })
    let list = (await listSavedViews()).items
    for (const [name, order, isDefault] of [['a', 0, true], ['b', 0, false], ['c', 1, true]] as const) {
      list = (await upsertSavedViewPersisted(null, input(name, order, isDefault), list)).snapshot.items
    }
    expect(list.filter((v) => v.isDefault).map((v) => v.name)).toEqual(['c'])
    const middle = list.find((v) => v.quickAccessOrder === 1)!
    list = (await deleteSavedViewPersisted(middle.id, list)).snapshot.items
    expect(list.map((v) => v.quickAccessOrder).sort()).toEqual([0, 1])
    await expect(upsertSavedViewPersisted(null, input('d', null), [])).rejects.toThrow('保存视图清单已变化，请刷新后重试')
    let templates = (await listProfileTemplates()).items
    const created = await upsertProfileTemplatePersisted(null, {
      name: 'T', group: '', tags: [' b', 'A'], color: '#216e5c', locale: 'zh-CN', startUrl: 'https://example.com/', notes: '', proxyPolicy: 'direct',
    }, templates)
    templates = created.snapshot.items
    expect(created.template.group).toBe('默认分组')
    await deleteProfileTemplatePersisted(created.template.id, templates)
  })
})
