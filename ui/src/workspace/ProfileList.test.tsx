import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import * as bridge from '../api/bridge'
import updated from '../proxies/fixtures/update-proxy-metadata.json'
import failedCheck from '../proxies/fixtures/check-proxy-record-failed.json'
import { describeProxyCheckFailure } from '../proxies/proxyCheckFailure'
import type { ProxyRecord } from '../proxies/records'
import { ConfirmProvider, useConfirm } from '../frame/ConfirmDialog'
import { WorkspaceStoreContext } from './context'
import { checkProfileSnapshot, type ProfileRow } from './profiles'
import ProfileList from './ProfileList'
import { defaultDeps, WorkspaceStore, type WorkspaceDeps } from './store'
import { callDemo } from '../api/demo'

afterEach(() => {
  cleanup()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

function renderList(listProfiles: WorkspaceDeps['listProfiles']) {
  const store = new WorkspaceStore({
    listProfiles,
    listProxies: async () => [],
    accessStatus: async () => ({}),
    readiness: async () => ({ status: 'ready', actionReady: true, historyStatus: 'healthy', remediation: 'none' }),
    setTimer: () => 0,
    clearTimer: () => {},
    report: () => {},
  })
  render(
    <WorkspaceStoreContext.Provider value={store}>
      <ProfileList onNavigate={() => {}} />
    </WorkspaceStoreContext.Provider>,
  )
  return store
}

describe('environment list page', () => {
  it('says the list is unavailable after a failed first read, never that it is empty', async () => {
    const store = renderList(async () => {
      throw new Error('环境列表快照结构无效，请运行系统诊断')
    })
    expect(screen.getByText('正在读取本地环境…')).toBeTruthy()
    await act(async () => store.start())
    expect(screen.getByText('环境列表暂不可用')).toBeTruthy()
    expect(screen.queryByText('创建第一个隔离环境')).toBeNull()
    expect(screen.getByRole('button', { name: '立即重试' })).toBeTruthy()
    store.stop()
  })

  it('shows the rows of a trusted snapshot with their status', async () => {
    const snapshot = checkProfileSnapshot(await callDemo('list_profiles', {}))
    const store = renderList(async () => snapshot)
    await act(async () => store.start())
    expect(screen.getByText('示例环境')).toBeTruthy()
    expect(screen.getByText('已停止', { selector: '.vodu-status-pill' })).toBeTruthy()
    expect(screen.getByText('本机网络')).toBeTruthy()
    expect(screen.getByText('0 个环境运行中')).toBeTruthy()
    store.stop()
  })
})

describe('row actions in preview mode', () => {
  it('launches, stops, pauses, duplicates and moves a profile to the recycle bin', async () => {
    const reports: (string | null)[] = []
    const store = new WorkspaceStore({ ...defaultDeps((m) => reports.push(m)), setTimer: () => 0, clearTimer: () => {} })
    render(
      <WorkspaceStoreContext.Provider value={store}>
        <ProfileList onNavigate={() => {}} />
      </WorkspaceStoreContext.Provider>,
    )
    await act(async () => store.start())
    const pill = () => screen.getAllByText(/运行中|已停止|已暂停/, { selector: '.vodu-status-pill' }).map((e) => e.textContent)
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '启动 示例环境' })))
    expect(pill()).toEqual(['运行中'])
    expect(screen.getByText('1 个环境运行中')).toBeTruthy()
    // A running profile cannot be paused, edited or moved to the recycle bin.
    fireEvent.click(screen.getByRole('button', { name: '示例环境 更多操作' }))
    expect((screen.getByRole('menuitem', { name: '移入回收站' }) as HTMLButtonElement).disabled).toBe(true)
    expect((screen.getByRole('menuitem', { name: '暂停环境' }) as HTMLButtonElement).disabled).toBe(true)
    fireEvent.pointerDown(document.body)
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '停止 示例环境' })))
    expect(pill()).toEqual(['已停止'])

    fireEvent.click(screen.getByRole('button', { name: '示例环境 更多操作' }))
    await act(async () => fireEvent.click(screen.getByRole('menuitem', { name: '暂停环境' })))
    expect(pill()).toEqual(['已暂停'])
    expect((screen.getByRole('button', { name: '启动 示例环境' }) as HTMLButtonElement).title).toBe('环境已暂停，请先恢复后再启动')

    fireEvent.click(screen.getByRole('button', { name: '示例环境 更多操作' }))
    await act(async () => fireEvent.click(screen.getByRole('menuitem', { name: '复制环境' })))
    expect(screen.getByText('示例环境 副本')).toBeTruthy()

    fireEvent.click(screen.getByRole('button', { name: '示例环境 副本 更多操作' }))
    fireEvent.click(screen.getByRole('menuitem', { name: '移入回收站' }))
    expect(screen.getByRole('dialog').textContent).toContain('“示例环境 副本”的浏览数据和登录状态会保留')
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '确认移入回收站' })))
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(screen.queryByText('示例环境 副本')).toBeNull()
    expect(reports.filter((m) => m !== null)).toEqual([])
    store.stop()
  })
})

describe('in-page confirmation', () => {
  it('answers with the button pressed, and is an alert dialog with the text', async () => {
    const answers: boolean[] = []
    function Asker() {
      const confirm = useConfirm()
      return (
        <button type="button" onClick={() => void confirm('确定移入回收站？').then((answer) => answers.push(answer))}>
          ask
        </button>
      )
    }
    render(
      <ConfirmProvider>
        <Asker />
      </ConfirmProvider>,
    )
    for (const [button, expected] of [['取消', false], ['确定', true]] as const) {
      fireEvent.click(screen.getByText('ask'))
      expect(screen.getByRole('alertdialog').textContent).toContain('确定移入回收站？')
      await act(async () => fireEvent.click(screen.getByRole('button', { name: button })))
      expect(answers.at(-1)).toBe(expected)
      expect(screen.queryByRole('alertdialog')).toBeNull()
    }
  })
})

describe('rows held back by their stored proxy or their kernel', () => {
  // The proxy as the program listed it before its failed check (the check's reply is the native one).
  const proxy = updated.proxy as unknown as ProxyRecord

  async function renderRows(blockers: [string, Partial<ProfileRow>][]) {
    const base = checkProfileSnapshot(await callDemo('list_profiles', {})).profiles[0]
    const rows = blockers.map(([blocker, over], index) => ({
      ...base, id: `row-${index}`, name: `环境 ${index}`, proxyId: proxy.id, proxyMode: 'socks5' as const,
      launchReady: false, launchBlocker: blocker, ...over,
    }))
    const reports: (string | null)[] = []
    const pages: string[] = []
    const store = new WorkspaceStore({
      listProfiles: async () => ({ ...checkProfileSnapshot(await callDemo('list_profiles', {})), profiles: rows }),
      listProxies: async () => [proxy],
      accessStatus: async () => ({}),
      readiness: async () => ({ status: 'ready', actionReady: true, historyStatus: 'healthy', remediation: 'none' }),
      setTimer: () => 0,
      clearTimer: () => {},
      report: (message) => reports.push(message),
    })
    render(
      <WorkspaceStoreContext.Provider value={store}>
        <ProfileList onNavigate={(page) => pages.push(page)} />
      </WorkspaceStoreContext.Provider>,
    )
    await act(async () => store.start())
    return { store, reports, pages }
  }

  it('checks the bound proxy in place of launch and explains a failed check', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(Date.parse(failedCheck.generatedAt))
    vi.spyOn(bridge, 'isDesktop').mockReturnValue(true)
    const sent: [string, Record<string, unknown>][] = []
    vi.spyOn(bridge, 'invokeNative').mockImplementation(async (name, args) => {
      sent.push([name, args])
      if (name === 'check_proxy_record') return failedCheck
      throw new Error('unexpected ' + name)
    })
    const { store, reports } = await renderRows([['代理需重新检测：上次检测已超过 24 小时', {}]])
    expect(screen.queryByRole('button', { name: '启动 环境 0' })).toBeNull()
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '检测代理 环境 0' })))
    expect(sent).toEqual([['check_proxy_record', { id: proxy.id, expectedUpdatedAt: proxy.updatedAt, expectedProxyTotal: 1 }]])
    const failure = describeProxyCheckFailure(failedCheck.proxy.errorMessage, 'socks5')
    expect(reports.filter((m) => m !== null)).toEqual([`${failure.title}。 ${failure.detail}`])
    store.stop()
  })

  it('refuses a check when the bound proxy left the list, and offers the exit review and the kernel entry', async () => {
    const { store, reports, pages } = await renderRows([
      ['绑定代理缺少已确认出口，请先检测代理', { proxyId: 'gone' }],
      ['代理出口 IP 已变化，请在代理中心核对', {}],
      ['Chromium 内核尚未安装', { proxyId: null, proxyMode: 'none', browserEngine: 'chromium' }],
    ])
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '检测代理 环境 0' })))
    expect(reports.filter((m) => m !== null)).toEqual(['绑定的代理已变化，请刷新后重试'])
    fireEvent.click(screen.getByRole('button', { name: '核对出口' }))
    expect(pages).toEqual(['proxies'])
    const opened = vi.fn()
    window.addEventListener('vodu-open-kernel-center', opened)
    fireEvent.click(screen.getByRole('button', { name: '安装内核' }))
    window.removeEventListener('vodu-open-kernel-center', opened)
    expect(opened).toHaveBeenCalledTimes(1)
    expect(screen.getAllByRole('button', { name: '安装内核' })).toHaveLength(1)
    store.stop()
  })
})
