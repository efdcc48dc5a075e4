import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, describe, expect, it } from 'vitest'
import { ConfirmProvider } from '../frame/ConfirmDialog'
import { ErrorReporterProvider } from '../frame/notices'
import { WorkspaceStoreContext } from '../workspace/context'
import ProfileList from '../workspace/ProfileList'
import { defaultDeps, WorkspaceStore } from '../workspace/store'

// Rendering a page under jsdom can take seconds on a machine busy with builds; this bounds a hang only.
const RENDER_TIMEOUT_MS = 30_000

afterEach(cleanup)

describe('network privacy entry of a profile row', () => {
  it('opens with no result, runs on its own consent button alone, and refuses a real check in the preview', async () => {
    const errors: string[] = []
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
    await act(async () => store.start())
    fireEvent.click(screen.getByRole('button', { name: '示例环境 更多操作' }))
    fireEvent.click(screen.getByRole('menuitem', { name: '网络隐私自检' }))
    expect(screen.getByText('示例环境 · 本机直连')).toBeTruthy()
    expect(screen.getByText('启动前先核对真实出口')).toBeTruthy()
    // The dialog's consent block and button are the agreement: no second question opens.
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '确认并开始检测' })))
    expect(screen.queryByRole('alertdialog')).toBeNull()
    expect(errors).toEqual(['仅桌面应用可执行真实网络隐私自检'])
    fireEvent.click(screen.getByRole('button', { name: '关闭' }))
    expect(screen.queryByText('启动前先核对真实出口')).toBeNull()
    store.stop()
  }, RENDER_TIMEOUT_MS)
})
