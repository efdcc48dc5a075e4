import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { StartupContext } from './startup'
import type { PageProps, PageViews } from './pages'
import { Workspace } from './Workspace'

afterEach(cleanup)

const page = (name: string) => (_props: PageProps) => <h1>{name}</h1>
const sidebarItems = () =>
  within(document.querySelector('aside')!)
    .queryAllByRole('button')
    .map((item) => item.textContent)
const current = () => screen.queryAllByRole('button').filter((item) => item.getAttribute('aria-current') === 'page')

describe('navigation', () => {
  it('offers only pages whose screen exists', () => {
    const views: PageViews = { proxies: page('代理页'), help: page('帮助页'), tasks: page('任务页') }
    render(<Workspace views={views} />)
    expect(sidebarItems()).toEqual(['代理中心', '使用说明'])
    expect(screen.queryByRole('navigation', { name: '环境管理标签页' })).toBeNull()
    fireEvent.click(screen.getByRole('button', { name: '使用说明' }))
    expect(screen.getByRole('heading').textContent).toBe('帮助页')
    expect(current().map((item) => item.textContent)).toEqual(['使用说明'])
  })

  it('keeps the profile item current on the trash page and none on a tool page', () => {
    const views: PageViews = {
      profiles: page('环境列表页'),
      trash: page('回收站页'),
      tasks: page('任务页'),
    }
    render(<Workspace views={views} />)
    expect(sidebarItems()).toEqual(['环境管理'])
    const tabs = screen.getByRole('navigation', { name: '环境管理标签页' })
    fireEvent.click(within(tabs).getByRole('button', { name: '环境回收站' }))
    expect(screen.getByRole('heading').textContent).toBe('回收站页')
    expect(current().map((item) => item.textContent)).toEqual(['环境管理', '环境回收站'])

    act(() => {
      window.dispatchEvent(new CustomEvent('vodu-open-workspace-tool', { detail: 'tasks' }))
    })
    expect(screen.getByRole('heading').textContent).toBe('任务页')
    expect(current()).toEqual([])
  })
})

describe('account strip', () => {
  const renderReady = (read: () => Promise<boolean>, views: PageViews, openKernelCenter?: () => void) =>
    render(
      <StartupContext.Provider value={{ ready: true, failed: false }}>
        <Workspace views={views} readKernel={read} openKernelCenter={openKernelCenter} />
      </StartupContext.Provider>,
    )

  it('shows the local workspace, the kernel notice by status, and the task centre in the tools menu', async () => {
    let available = false
    const read = vi.fn(async () => available)
    renderReady(read, { profiles: page('环境列表页'), tasks: page('任务页') }, () => {})
    await act(async () => {})
    expect(screen.getByText('本机工作区')).toBeTruthy()
    expect(screen.getByText('当前环境仅保存在本机')).toBeTruthy()
    expect(screen.getByText('浏览器内核尚未就绪')).toBeTruthy()
    expect(screen.getByRole('button', { name: '下载 / 安装内核' })).toBeTruthy()

    available = true
    await act(async () => {
      window.dispatchEvent(new Event('vodu-kernel-changed'))
    })
    expect(read).toHaveBeenCalledTimes(2)
    expect(screen.queryByText('浏览器内核尚未就绪')).toBeNull()

    const more = screen.getByRole('button', { name: '软件与内核' })
    fireEvent.click(more)
    expect(screen.getAllByRole('menuitem').map((item) => item.textContent)).toEqual(['浏览器内核', '任务中心'])
    fireEvent.keyDown(screen.getByRole('menu'), { key: 'Escape' })
    expect(screen.queryByRole('menu')).toBeNull()
    expect(document.activeElement).toBe(more)
    fireEvent.click(more)
    act(() => fireEvent.click(screen.getByRole('menuitem', { name: '任务中心' })))
    expect(screen.getByRole('heading').textContent).toBe('任务页')
  })

  it('counts a failed status read as unknown and offers no menu and no kernel button without their pages', async () => {
    renderReady(async () => Promise.reject(new Error('x')), { profiles: page('环境列表页') })
    await act(async () => {})
    expect(screen.getByText('暂时无法确认浏览器内核状态')).toBeTruthy()
    expect(screen.queryByRole('button', { name: '查看浏览器内核' })).toBeNull()
    expect(screen.queryByRole('button', { name: '软件与内核' })).toBeNull()
  })

  it('opens the settings page (the kernel manager) from the notice, the menu and a row\'s kernel event', async () => {
    renderReady(async () => false, { profiles: page('环境列表页'), settings: page('设置页') })
    await act(async () => {})
    fireEvent.click(screen.getByRole('button', { name: '下载 / 安装内核' }))
    expect(screen.getByRole('heading').textContent).toBe('设置页')
    fireEvent.click(screen.getByRole('button', { name: /环境管理/ }))
    fireEvent.click(screen.getByRole('button', { name: '软件与内核' }))
    act(() => fireEvent.click(screen.getByRole('menuitem', { name: '浏览器内核' })))
    expect(screen.getByRole('heading').textContent).toBe('设置页')
    fireEvent.click(screen.getByRole('button', { name: /环境管理/ }))
    act(() => {
      window.dispatchEvent(new Event('vodu-open-kernel-center'))
    })
    expect(screen.getByRole('heading').textContent).toBe('设置页')
  })
})
