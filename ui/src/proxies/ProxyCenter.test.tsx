import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { ConfirmProvider } from '../frame/ConfirmDialog'
import { ErrorReporterProvider } from '../frame/notices'
import { WorkspaceStoreContext } from '../workspace/context'
import { defaultDeps, WorkspaceStore } from '../workspace/store'
import * as bridge from '../api/bridge'
import onlineCheck from './fixtures/check-proxy-record-online.json'
import ProxyCenter from './ProxyCenter'

// Rendering a page under jsdom can take seconds on a machine busy with builds; this bounds a hang only.
const RENDER_TIMEOUT_MS = 30_000

afterEach(() => {
  cleanup()
  vi.restoreAllMocks()
  vi.useRealTimers()
})

function renderCentre(store: WorkspaceStore, errors: string[]) {
  render(
    <ErrorReporterProvider reporter={{ report: (m) => errors.push(m), clear: () => {} }}>
      <WorkspaceStoreContext.Provider value={store}>
        <ConfirmProvider>
          <ProxyCenter onNavigate={() => {}} />
        </ConfirmProvider>
      </WorkspaceStoreContext.Provider>
    </ErrorReporterProvider>,
  )
}

function demoStore(errors: string[]) {
  return new WorkspaceStore({ ...defaultDeps((m) => m && errors.push(m)), setTimer: () => 0, clearTimer: () => {} })
}

describe('proxy centre in the browser preview', () => {
  it('imports pasted text into the demonstration store, refuses a real check and deletes', async () => {
    const errors: string[] = []
    const store = demoStore(errors)
    renderCentre(store, errors)
    await act(async () => store.start())
    expect(screen.getByText('导入第一批代理')).toBeTruthy()

    fireEvent.click(screen.getByRole('button', { name: '粘贴导入' }))
    const text = screen.getByRole('textbox', { name: '代理文本' })
    fireEvent.change(text, { target: { value: '127.0.0.1:8080\n[::1]:1080:user:secret\nnot a proxy\n' } })
    expect(screen.getByText('3 / 1,000 条非空记录')).toBeTruthy()
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '安全预检' })))
    expect(screen.getByText('粘贴内容')).toBeTruthy()
    expect(screen.getByText('1 行无法解析，不会导入；文件内容、端点、用户名和密码不会出现在预览或审计日志中。')).toBeTruthy()
    // The text is gone from the page once the paste dialog has closed.
    expect(screen.queryByRole('textbox', { name: '代理文本' })).toBeNull()
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '确认处理 2 条' })))
    expect(screen.getByText('导入完成：新增 2，更新 0，跳过 0，无效 1')).toBeTruthy()
    expect(screen.getByText('显示 2 / 2')).toBeTruthy()
    expect(screen.getByText('HTTP · [::1]:1080')).toBeTruthy()
    expect(document.body.textContent).not.toContain('secret')

    await act(async () => fireEvent.click(screen.getAllByRole('button', { name: '检测' })[0]))
    expect(errors).toContain('桌面应用中才可检测真实代理')

    await act(async () => fireEvent.click(screen.getByRole('button', { name: '全部检测' })))
    expect(errors).toContain('桌面应用中才可管理代理检测任务')

    await act(async () => fireEvent.click(screen.getByRole('button', { name: '生成环境' })))
    expect(errors).toContain('桌面应用中才可按代理创建真实环境')

    await act(async () => fireEvent.click(screen.getAllByRole('button', { name: '删除代理' })[0]))
    const name = screen.getByRole('alertdialog').textContent?.match(/删除“(.+)”？/)?.[1]
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '确定' })))
    expect(screen.getByText(`“${name}”已删除`)).toBeTruthy()
    expect(screen.getByText('显示 1 / 1')).toBeTruthy()
    store.stop()
  }, RENDER_TIMEOUT_MS)

  it('refuses a file over 1 MiB before reading it', async () => {
    const errors: string[] = []
    const store = demoStore(errors)
    renderCentre(store, errors)
    await act(async () => store.start())
    const input = screen.getByTestId('proxy-file-input') as HTMLInputElement
    const file = new File(['x'.repeat(1_048_577)], 'big.txt', { type: 'text/plain' })
    const read = vi.spyOn(file, 'text')
    await act(async () => fireEvent.change(input, { target: { files: [file] } }))
    expect(errors).toEqual(['代理文件不能超过 1 MiB'])
    expect(read).not.toHaveBeenCalled()
    store.stop()
  }, RENDER_TIMEOUT_MS)
})

describe('task polling on the desktop', () => {
  it('backs off 1, 2, 4, 5 s with the warning, and polls every 750 ms while a task runs', async () => {
    vi.useFakeTimers()
    vi.spyOn(bridge, 'isDesktop').mockReturnValue(true)
    const proxies = [onlineCheck.reply.proxy]
    let failures = 4
    const polls: number[] = []
    vi.spyOn(bridge, 'invokeNative').mockImplementation(async (name, args) => {
      if (name !== 'get_proxy_check_task') throw new Error('unexpected ' + name)
      polls.push(Date.now())
      if (failures-- > 0) throw new Error('断开')
      return {
        formatVersion: 1,
        appVersion: '11.0.28',
        generatedAt: new Date().toISOString(),
        requestId: args.requestId,
        action: 'read',
        requestedTaskId: null,
        requestedStartedAt: null,
        requestedTargetCount: null,
        task: {
          formatVersion: 3, id: '0b4d6c1e-2f3a-4b5c-8d6e-7f8091a2b3c4', status: 'running', total: 1, completed: 0,
          online: 0, failed: 0, failureBreakdownComplete: true, connectionFailed: 0, authenticationFailed: 0,
          handshakeFailed: 0, exitServiceFailed: 0, unknownFailed: 0, retryAvailable: false, retryTargetCount: 0,
          skipped: 0, cancelRequested: false, startedAt: new Date().toISOString(), finishedAt: null, lastError: null,
        },
      }
    })
    const errors: string[] = []
    const store = new WorkspaceStore({
      listProfiles: async () => ({ formatVersion: 3, generatedAt: new Date().toISOString(), total: 0, profiles: [] }),
      listProxies: async () => proxies,
      accessStatus: async () => ({}),
      readiness: async () => ({ status: 'ready', actionReady: true }) as never,
      setTimer: () => 0,
      clearTimer: () => {},
      report: () => {},
    })
    await act(async () => store.start())
    const start = Date.now()
    renderCentre(store, errors)
    await act(async () => {})
    expect(screen.getByText('检测状态同步暂时中断')).toBeTruthy()
    for (const step of [1000, 2000, 4000, 5000]) await act(async () => vi.advanceTimersByTime(step))
    // The fifth succeeds and shows a running task; that change of activity polls once more at once.
    expect(polls.map((t) => t - start)).toEqual([0, 1000, 3000, 7000, 12000, 12000])
    expect(screen.queryByText('检测状态同步暂时中断')).toBeNull()
    expect(screen.getByText('正在检测代理')).toBeTruthy()
    expect(screen.getByText('0/1 已处理 · 0 可用 · 0 失败')).toBeTruthy()
    await act(async () => vi.advanceTimersByTime(750))
    expect(polls.map((t) => t - start).slice(6)).toEqual([12750])
    store.stop()
  }, RENDER_TIMEOUT_MS)
})
