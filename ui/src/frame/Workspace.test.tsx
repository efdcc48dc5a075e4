import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react'
import { afterEach, describe, expect, it } from 'vitest'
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
