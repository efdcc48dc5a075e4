import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { callDemo } from '../api/demo'
import { ConfirmProvider } from '../frame/ConfirmDialog'
import { ErrorReporterProvider } from '../frame/notices'
import { WorkspaceStoreContext } from './context'
import { defaultDeps, WorkspaceStore } from './store'
import type { ProfileRow } from './profiles'
import type { TrashRecord } from './profileTrashMutationApi'
import TrashCenter, { restoreReceiptMatches } from './TrashCenter'

afterEach(cleanup)

describe('recycle bin page', () => {
  it('lists a profile moved to the bin, previews the expired ones and refuses a restore outside the desktop', async () => {
    await callDemo('delete_profile', { id: 'demo-profile-1' })
    const reports: string[] = []
    const reporter = { report: (m: string) => reports.push(m), clear: () => {} }
    const store = new WorkspaceStore({ ...defaultDeps(() => {}), setTimer: () => 0, clearTimer: () => {} })
    store.start()
    render(
      <ErrorReporterProvider reporter={reporter}>
        <WorkspaceStoreContext.Provider value={store}>
          <ConfirmProvider>
            <TrashCenter onNavigate={vi.fn()} />
          </ConfirmProvider>
        </WorkspaceStoreContext.Provider>
      </ErrorReporterProvider>,
    )
    await act(async () => {})
    expect(screen.getByText('1 个可恢复环境')).toBeTruthy()
    expect(screen.getByText('示例环境')).toBeTruthy()
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '预览过期清理' })))
    expect(screen.getByText('没有超过 30 天的环境')).toBeTruthy()
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '恢复' })))
    expect(reports).toEqual(['桌面应用中才可恢复环境'])
    expect(screen.getByText('示例环境')).toBeTruthy()
    store.stop()
  })
})

describe('read-back of a restore', () => {
  const record: TrashRecord = {
    id: '6f1c2b1e-8d0a-4c8e-9f51-2a7c3d4e5f60',
    profileId: 'p-1',
    profileName: 'X 副本',
    group: '',
    tags: [],
    deletedAt: '2026-01-01T00:00:00Z',
    sizeBytes: 0,
  }
  const receipt = (profileId: string, id: string, name: string, running = false) => ({
    profileId,
    profile: { id, name, running } as unknown as ProfileRow,
  })
  it.each([
    ['under its own name', receipt('p-1', 'p-1', 'X 副本'), true],
    ['renamed because the name was taken', receipt('p-1', 'p-1', 'X 副本（恢复 2）'), true],
    ['renamed a third time', receipt('p-1', 'p-1', 'X 副本（恢复 13）'), true],
    ['another profile in the reply', receipt('p-2', 'p-2', 'X 副本'), false],
    ['a row of another profile', receipt('p-1', 'p-2', 'X 副本'), false],
    ['running', receipt('p-1', 'p-1', 'X 副本', true), false],
    ['another name', receipt('p-1', 'p-1', 'Y'), false],
    ['a suffix the restore never gives', receipt('p-1', 'p-1', 'X 副本（恢复 1）'), false],
    ['a suffix without a number', receipt('p-1', 'p-1', 'X 副本（恢复 ）'), false],
    ['a number with a leading zero', receipt('p-1', 'p-1', 'X 副本（恢复 02）'), false],
    ['another name with the suffix', receipt('p-1', 'p-1', 'X（恢复 2）'), false],
  ])('%s', (_case, reply, expected) => {
    expect(restoreReceiptMatches(record, reply)).toBe(expected)
  })
  it('refuses a reply without the restored row', () => {
    expect(restoreReceiptMatches(record, { profileId: 'p-1', profile: null })).toBe(false)
  })
})
