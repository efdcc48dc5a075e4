import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { APP_VERSION } from '../api/version'
import BulkEditModal, { BULK_EDIT_DRIFT } from './BulkEditModal'
import BulkImportModal, { IMPORT_TEMPLATES } from './BulkImportModal'
import { sha256OfText } from '../proxies/sha256'
import type { ProxyRecord } from '../proxies/records'

afterEach(() => {
  cleanup()
  delete (window as { webkit?: unknown }).webkit
})

function bridge(reply: (cmd: string, args: Record<string, unknown>) => unknown) {
  const postMessage = vi.fn(async ({ cmd, args }: { cmd: string; args: Record<string, unknown> }) => ({ ok: true, value: reply(cmd, args) }))
  Object.assign(window, { webkit: { messageHandlers: { dovevid: { postMessage } } } })
  return postMessage
}

const editPreview = (args: Record<string, unknown>, token: string) => ({
  formatVersion: 2, appVersion: APP_VERSION, generatedAt: new Date().toISOString(), requestId: args.requestId,
  requestedIds: args.ids, previewToken: token, draftSha256: 'B'.repeat(64), profileStateSha256: 'C'.repeat(64),
  proxyStateSha256: 'D'.repeat(64), total: 2, editable: 2, blocked: 0, changes: ['关闭禁止直连'],
  rows: [
    { id: 'a', name: '环境甲', valid: true, error: null },
    { id: 'b', name: '环境乙', valid: true, error: null },
  ],
  profileStateVerified: true, proxyStateVerified: true,
  safetyImpact: { formatVersion: 1, affectedCount: 2, directGuardRemovedCount: 2, launchPauseLiftedCount: 0,
    unproxiedDirectAccessCount: 0, confirmationRequired: true, privateInputsOmitted: true },
})

const click = (name: string) => act(async () => fireEvent.click(screen.getByRole('button', { name })))

describe('bulk edit dialog', () => {
  it('re-previews before the commit: a drift shows the new preview and clears the tick; the next confirm commits', async () => {
    const tokens = ['A', 'B', 'B'].map((c) => c.repeat(64))
    const post = bridge((_cmd, args) => editPreview(args, tokens.shift()!))
    const reports: string[] = []
    const commitEdit = vi.fn(async () => ({ updated: 2, ids: ['b', 'a'], safetyImpact: editPreview({}, '').safetyImpact as never }))
    render(
      <BulkEditModal ids={['a', 'b']} proxies={[]} blocked={false} profiles={[]} close={vi.fn()} commitEdit={commitEdit}
        reportError={(m) => reports.push(m)} />,
    )
    expect(screen.getByRole('heading', { name: '批量修改 2 个环境' })).toBeTruthy()
    fireEvent.click(screen.getByRole('checkbox', { name: '禁止直连' }))
    fireEvent.change(screen.getByRole('combobox', { name: '禁止直连' }), { target: { value: 'off' } })
    await click('预览校验')
    expect(post.mock.calls[0][0].args.draft).toMatchObject({ requireProxy: false, tagsMode: 'keep', group: null })
    expect(screen.getByText('字段：关闭禁止直连')).toBeTruthy()
    expect(screen.getByText('2 个环境将解除启动或直连保护')).toBeTruthy()
    const confirm = () => screen.getByRole('button', { name: '确认修改' }) as HTMLButtonElement
    expect(confirm().disabled).toBe(true)
    const tick = () => screen.getByRole('checkbox', { name: '我已复核影响，明确同意解除这些保护' }) as HTMLInputElement
    fireEvent.click(tick())
    await click('确认修改')
    expect(reports).toEqual([BULK_EDIT_DRIFT])
    expect(commitEdit).not.toHaveBeenCalled()
    expect(tick().checked).toBe(false)
    fireEvent.click(tick())
    await click('确认修改')
    expect(commitEdit).toHaveBeenCalledTimes(1)
    const [ids, draft, fresh, confirmed] = commitEdit.mock.calls[0] as unknown as [string[], { requireProxy: boolean }, { previewToken: string }, boolean]
    expect([ids, draft.requireProxy, fresh.previewToken, confirmed]).toEqual([['a', 'b'], false, 'B'.repeat(64), true])
    expect(screen.getByText('已修改 2 个环境')).toBeTruthy()
    // Any edit after a preview drops it.
    await click('预览校验')
    fireEvent.click(screen.getByRole('checkbox', { name: '备注' }))
    expect(screen.queryByText('字段：关闭禁止直连')).toBeNull()
  })

  it('lists proxies with their state, the disabled, expired and full ones not selectable', () => {
    const base = { enabled: true, status: 'online', assignedProfiles: 0, assignmentLimit: 5, expiresAt: null } as unknown as ProxyRecord
    const proxies = [
      { ...base, id: 'p1', name: '东京' },
      { ...base, id: 'p2', name: '大阪', enabled: false },
      { ...base, id: 'p3', name: '纽约', assignedProfiles: 5 },
      { ...base, id: 'p4', name: '伦敦', status: 'unchecked' },
    ] as ProxyRecord[]
    render(<BulkEditModal ids={['a']} proxies={proxies} blocked={false} profiles={[]} close={vi.fn()} commitEdit={vi.fn()} reportError={vi.fn()} />)
    fireEvent.click(screen.getByRole('checkbox', { name: '代理' }))
    fireEvent.change(screen.getByRole('combobox', { name: '代理操作' }), { target: { value: 'bind' } })
    const options = [...(screen.getByRole('combobox', { name: '选择代理' }) as HTMLSelectElement).options].slice(1)
    expect(options.map((o) => [o.textContent, o.disabled])).toEqual([
      ['东京 · 在线', false],
      ['大阪 · 已停用', true],
      ['纽约 · 容量已满', true],
      ['伦敦 · 未验证', false],
    ])
  })

  it('says why nothing may run while the snapshots are not trusted', () => {
    render(<BulkEditModal ids={['a']} proxies={[]} blocked profiles={[]} close={vi.fn()} commitEdit={vi.fn()} reportError={vi.fn()} />)
    expect(screen.getByText('环境、代理或权限快照暂不可信，重新同步完成前禁止预检和提交。')).toBeTruthy()
    expect((screen.getByRole('button', { name: '预览校验' }) as HTMLButtonElement).disabled).toBe(true)
  })
})

describe('bulk import dialog', () => {
  it('starts from the CSV template, shows the first 100 rows and refuses to commit with an invalid row', async () => {
    bridge((_cmd, args) => ({
      formatVersion: 1, appVersion: APP_VERSION, generatedAt: new Date().toISOString(), requestId: args.requestId,
      format: args.format, previewToken: 'A'.repeat(64), contentSha256: sha256OfText(args.content as string),
      profileStateSha256: 'B'.repeat(64), proxyStateSha256: 'C'.repeat(64), existingProfileTotal: 0, total: 150, valid: 149,
      invalid: 1, duplicateNames: 0,
      rows: Array.from({ length: 150 }, (_, i) => ({ row: i + 1, name: i === 0 ? '' : `环境 ${i}`, group: '默认分组', proxyId: null,
        valid: i !== 0, error: i === 0 ? '请填写环境名称' : null })),
      profileStateVerified: true, proxyStateVerified: true,
    }))
    const commitImport = vi.fn()
    render(<BulkImportModal blocked={false} close={vi.fn()} commitImport={commitImport} reportError={vi.fn()} />)
    const text = () => (screen.getByRole('textbox', { name: '导入内容' }) as HTMLTextAreaElement).value
    expect(text()).toBe(IMPORT_TEMPLATES.csv)
    expect(text().split('\n')[0]).toBe('name,group,tags,proxyId,locale,startUrl,notes')
    fireEvent.click(screen.getByRole('button', { name: 'JSON' }))
    expect(JSON.parse(text())).toEqual([
      { name: '美国内容运营', group: '内容业务', tags: ['美国', '内容'], locale: 'en-US', startUrl: 'https://example.com/', notes: '示例备注' },
    ])
    await click('预览校验')
    expect(screen.getByText('150 行')).toBeTruthy()
    expect(screen.getByText('（空）')).toBeTruthy()
    expect(screen.getAllByRole('row')).toHaveLength(101)
    expect(screen.getByText('只显示前 100 行，提交仍会处理全部 150 行。')).toBeTruthy()
    expect((screen.getByRole('button', { name: '提交 149 个环境' }) as HTMLButtonElement).disabled).toBe(true)
    fireEvent.change(screen.getByRole('textbox', { name: '导入内容' }), { target: { value: 'name\n甲' } })
    expect(screen.queryByText('150 行')).toBeNull()
    expect(commitImport).not.toHaveBeenCalled()
  })
})
