import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { callDemo } from '../api/demo'
import { ConfirmProvider } from '../frame/ConfirmDialog'
import { ErrorReporterProvider } from '../frame/notices'
import { WorkspaceStoreContext } from './context'
import { defaultDeps, WorkspaceStore } from './store'
import TrashCenter from './TrashCenter'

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
