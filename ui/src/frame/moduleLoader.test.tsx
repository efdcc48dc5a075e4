import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { moduleLoader, type ModuleImport } from './moduleLoader'

afterEach(cleanup)

function Panel({ greeting }: { greeting: string }) {
  return <p>{greeting}</p>
}

// An import function that fails as often as asked and records the query of every call.
function flakyImport(failures: number) {
  const queries: string[] = []
  const importModule: ModuleImport<{ greeting: string }> = async (query) => {
    queries.push(query)
    if (queries.length <= failures) throw new TypeError('Failed to fetch dynamically imported module')
    return { default: Panel }
  }
  return { importModule, queries }
}

const QUERY = /^\?module-load=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/

describe('module loader', () => {
  it('shows the placeholder, then the module with its properties', async () => {
    const { importModule, queries } = flakyImport(0)
    const View = moduleLoader(importModule, '使用说明')
    render(<View greeting="你好" />)
    expect(screen.getByRole('status').textContent).toBe('正在加载本地功能模块…')
    expect(await screen.findByText('你好')).toBeTruthy()
    expect(queries).toHaveLength(1)
    expect(queries[0]).toMatch(QUERY)
  })

  it('turns a failed import into the error view, and a retry imports again with a new query', async () => {
    const { importModule, queries } = flakyImport(1)
    const View = moduleLoader(importModule, '代理中心')
    render(<View greeting="已加载" />)
    const alert = await screen.findByRole('alert')
    expect(alert.querySelector('h2')?.textContent).toBe('代理中心暂时无法加载')
    expect(alert.textContent).toContain('可以重试加载此功能。若仍然失败，请检查安装文件是否完整。')
    expect(screen.queryByRole('button', { name: '返回工作台' })).toBeNull()

    await act(async () => fireEvent.click(screen.getByRole('button', { name: '重试加载' })))
    expect(await screen.findByText('已加载')).toBeTruthy()
    expect(queries).toHaveLength(2)
    expect(queries[1]).toMatch(QUERY)
    expect(queries[1]).not.toBe(queries[0])
  })

  it('loads once for every view of the same loader', async () => {
    const { importModule, queries } = flakyImport(0)
    const View = moduleLoader(importModule, '使用说明')
    render(
      <>
        <View greeting="一" />
        <View greeting="二" />
      </>,
    )
    expect(await screen.findByText('二')).toBeTruthy()
    expect(queries).toHaveLength(1)
  })

  it('gives the dialog form its own backdrop, name, focus and way back', async () => {
    const { importModule } = flakyImport(1)
    const onClose = vi.fn()
    const View = moduleLoader(importModule, '批量导入', { dialog: true })
    render(<View greeting="" onClose={onClose} />)
    expect(screen.getByRole('status').textContent).toBe('正在加载操作界面…')
    const dialog = await screen.findByRole('dialog', { name: '批量导入加载失败' })
    expect(dialog.querySelector('[role="alert"] h2')?.textContent).toBe('批量导入暂时无法加载')
    expect(document.activeElement?.textContent).toBe('重试加载')
    fireEvent.click(screen.getByRole('button', { name: '返回工作台' }))
    expect(onClose).toHaveBeenCalledOnce()
  })
})
