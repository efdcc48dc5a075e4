import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import * as bridge from '../api/bridge'
import { ConfirmProvider } from '../frame/ConfirmDialog'
import { ErrorReporterProvider } from '../frame/notices'
import { WorkspaceStoreContext } from '../workspace/context'
import ProfileList from '../workspace/ProfileList'
import { defaultDeps, WorkspaceStore } from '../workspace/store'
import { callDemo } from '../api/demo'

// Rendering a page under jsdom can take seconds on a machine busy with builds; this bounds a hang only.
const RENDER_TIMEOUT_MS = 30_000

afterEach(() => {
  cleanup()
  vi.restoreAllMocks()
})

function renderList(errors: string[]) {
  const store = new WorkspaceStore({ ...defaultDeps(() => {}), setTimer: () => 0, clearTimer: () => {} })
  render(
    <ErrorReporterProvider reporter={{ report: (m) => errors.push(m), clear: () => {} }}>
      <WorkspaceStoreContext.Provider value={store}>
        <ConfirmProvider>
          <ProfileList onNavigate={() => {}} />
        </ConfirmProvider>
      </WorkspaceStoreContext.Provider>
    </ErrorReporterProvider>,
  )
  return store
}

const hex = (c: string) => c.repeat(64)

describe('exit-conflict scan', () => {
  it('says the scan needs the desktop in the preview', async () => {
    const errors: string[] = []
    const store = renderList(errors)
    await act(async () => store.start())
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '扫描出口冲突' })))
    expect(errors).toEqual(['代理出口冲突扫描仅在桌面应用中可用'])
    store.stop()
  }, RENDER_TIMEOUT_MS)

  it('opens the repair dialog for the batch, selects it, and commits only the plan it showed', async () => {
    const errors: string[] = []
    // The workspace sources come from the demonstration store; the assignment commands from a fake back end.
    vi.spyOn(bridge, 'isDesktop').mockReturnValue(true)
    const calls: [string, Record<string, unknown>][] = []
    const id = 'demo-profile-1'
    vi.spyOn(bridge, 'invokeNative').mockImplementation(async (name, args) => {
      calls.push([name, args])
      const head = { appVersion: '11.0.28', generatedAt: new Date().toISOString(), requestId: args.requestId }
      const strategy = { mode: 'resolve-exit-conflicts', policy: 'unique-confirmed-exit' }
      if (name === 'audit_proxy_exit_conflicts') {
        return {
          formatVersion: 1, ...head, status: 'verified', profilesScanned: 2, proxyPoolProfiles: 2, confirmedExitProfiles: 2,
          unconfirmedExitProfiles: 0, conflictGroups: 1, conflictProfiles: 2, stoppedConflictProfiles: 1,
          runningConflictProfiles: 1, batchProfileIds: [id], remainingStoppedConflictProfiles: 0, repairBatchLimit: 50,
          repairBatchReady: true, hasMore: false, profileStateVerified: true, proxyStateVerified: true, readOnly: true,
          privateInputsOmitted: true,
        }
      }
      if (name === 'preview_proxy_assignments') {
        return {
          formatVersion: 4, ...head, ...strategy, requestedIds: [id], previewToken: hex('A'), requested: 1, assignable: 1,
          blocked: 0, availableProxies: 1, availableProxySlots: 1, unassignedProfiles: 0, replacedProfiles: 1,
          unchangedProfiles: 0,
          pairs: [{ profileId: id, profileName: '示例环境', proxyId: 'x1', proxyName: '美国 01', latencyMs: 88, country: 'US', replacesExisting: true }],
          blockers: [], profileStateVerified: true, proxyStateVerified: true,
        }
      }
      if (name === 'commit_proxy_assignments') {
        return {
          formatVersion: 4, ...head, ...strategy, requestedIds: [id], previewToken: hex('A'), assigned: 1, replaced: 1,
          unchanged: 0, assignments: [{ profileId: id, proxyId: 'x1' }], persistedStateVerified: true,
          proxyStateVerified: true, uniqueExitStateVerified: true,
        }
      }
      return callDemo(name, args)
    })
    const store = renderList(errors)
    await act(async () => store.start())
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '扫描出口冲突' })))
    expect(screen.getByRole('heading', { name: '修复出口冲突' })).toBeTruthy()
    expect(screen.getByText('出口冲突可安全修复')).toBeTruthy()
    expect(screen.getByText('88 ms · US')).toBeTruthy()
    expect([...store.getSnapshot().selection]).toEqual([id])
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '确认修复 1 个' })))
    const commit = calls.find(([name]) => name === 'commit_proxy_assignments')?.[1]
    expect(commit).toMatchObject({ ids: [id], expectedTargetCount: 1, expectedPreviewToken: hex('A') })
    expect(calls.filter(([name]) => name === 'preview_proxy_assignments')).toHaveLength(2)
    expect(screen.queryByRole('heading', { name: '修复出口冲突' })).toBeNull()
    expect(store.getSnapshot().selection.size).toBe(0)
    expect(errors).toEqual([])
    store.stop()
  }, RENDER_TIMEOUT_MS)

  const selectionActions: [string, string, string][] = [
    ['分配在线代理', '批量分配在线代理', '确认分配 0 个'],
    ['替换异常代理', '批量替换异常代理', '确认替换 0 个'],
    ['修复出口冲突', '修复出口冲突', '确认修复 0 个'],
  ]
  it.each(selectionActions)('"%s" on the selection opens its preview, built on the page outside the desktop', async (label, title, action) => {
    const errors: string[] = []
    const store = renderList(errors)
    await act(async () => store.start())
    await act(async () => fireEvent.click(screen.getByRole('checkbox', { name: /^选择 / })))
    await act(async () => fireEvent.click(screen.getByRole('button', { name: label })))
    expect(screen.getByRole('heading', { name: title })).toBeTruthy()
    expect(screen.getByText('预览模式无真实代理池')).toBeTruthy()
    expect(screen.getByText('当前不能提交')).toBeTruthy()
    expect((screen.getByRole('button', { name: action }) as HTMLButtonElement).disabled).toBe(true)
    // A selection change closes the preview.
    await act(async () => store.setSelection([]))
    expect(screen.queryByRole('heading', { name: title })).toBeNull()
    expect(errors).toEqual([])
    store.stop()
  }, RENDER_TIMEOUT_MS)

  it('sends the selected ids in the mode and policy of the action; a hidden selection is not offered the actions', async () => {
    const errors: string[] = []
    vi.spyOn(bridge, 'isDesktop').mockReturnValue(true)
    const calls: [string, Record<string, unknown>][] = []
    vi.spyOn(bridge, 'invokeNative').mockImplementation(async (name, args) => {
      calls.push([name, args])
      if (name === 'preview_proxy_assignments') throw new Error('环境或代理状态在预览后发生变化，请重新预览')
      return callDemo(name, args)
    })
    const store = renderList(errors)
    await act(async () => store.start())
    const id = store.getSnapshot().profiles[0].id
    await act(async () => fireEvent.click(screen.getByRole('checkbox', { name: /^选择 / })))
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '替换异常代理' })))
    const preview = calls.find(([name]) => name === 'preview_proxy_assignments')?.[1]
    expect(preview).toMatchObject({ ids: [id], expectedTargetCount: 1, strategy: { mode: 'replace-unavailable', policy: 'capacity-balanced' } })
    expect(errors).toEqual(['环境或代理状态在预览后发生变化，请重新预览'])
    // The selected row filtered out of view: the bar offers only the review of the hidden selection.
    await act(async () => fireEvent.change(screen.getByRole('searchbox', { name: '搜索环境' }), { target: { value: 'no-such-row' } }))
    expect(screen.getByRole('button', { name: '只看全部已选' })).toBeTruthy()
    expect(screen.queryByRole('button', { name: '分配在线代理' })).toBeNull()
    store.stop()
  }, RENDER_TIMEOUT_MS)
})
