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
})
