import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { ConfirmProvider } from '../frame/ConfirmDialog'
import { ErrorReporterProvider } from '../frame/notices'
import * as bridge from '../api/bridge'
import twoVersions from './fixtures/status-import-second.json'
import ChromiumKernelPanel from './ChromiumKernelPanel'

// Rendering a page under jsdom can take seconds on a machine busy with builds; this bounds a hang only.
const RENDER_TIMEOUT_MS = 30_000

afterEach(() => {
  cleanup()
  vi.restoreAllMocks()
})

function renderPanel(errors: string[]) {
  render(
    <ErrorReporterProvider reporter={{ report: (m) => errors.push(m), clear: () => {} }}>
      <ConfirmProvider>
        <ChromiumKernelPanel />
      </ConfirmProvider>
    </ErrorReporterProvider>,
  )
}

describe('kernel manager', () => {
  it('reads as stand-by in the browser preview and refuses a policy save', async () => {
    const errors: string[] = []
    renderPanel(errors)
    await act(async () => {})
    expect(screen.getByText('未就绪')).toBeTruthy()
    expect(screen.getByText('仅桌面安装版支持受控 Chromium 内核')).toBeTruthy()
    expect(screen.getByText('尚未安装受控 Chromium 内核；Edge 环境不受影响。')).toBeTruthy()
    expect((screen.getByRole('button', { name: '验证签名并导入激活' }) as HTMLButtonElement).disabled).toBe(true)
    fireEvent.change(screen.getByRole('textbox', { name: '主包签名公钥 SPKI SHA-256' }), { target: { value: 'a'.repeat(64) } })
    fireEvent.click(screen.getByRole('button', { name: '验证并保存发布者策略' }))
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '确定' })))
    expect(errors).toEqual(['桌面应用中才可更新真实 Chromium 内核发布者策略'])
  }, RENDER_TIMEOUT_MS)

  it('shows the installed versions and activates one after asking', async () => {
    vi.spyOn(bridge, 'isDesktop').mockReturnValue(true)
    const fresh = () => ({ ...twoVersions, generatedAt: new Date().toISOString() })
    const invoke = vi.spyOn(bridge, 'invokeNative').mockImplementation(async () => fresh())
    const errors: string[] = []
    renderPanel(errors)
    await act(async () => {})
    expect(screen.getByText('活动 1.2.3.10')).toBeTruthy()
    expect(screen.getByText('1.2.3.4 · 可回滚')).toBeTruthy()
    expect(screen.getByText('2 个文件 · 0.0 KB · ECDSA 来源签名已验证')).toBeTruthy()
    fireEvent.click(screen.getByRole('button', { name: '激活' }))
    expect(screen.getByRole('alertdialog').textContent).toContain('激活Dovevid Chromium 1.2.3.4？请先停止全部环境。')
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '确定' })))
    expect(invoke).toHaveBeenCalledWith('activate_chromium_kernel', { version: '1.2.3.4' })
    expect(screen.getByText('已激活 1.2.3.4')).toBeTruthy()
    expect(errors).toEqual([])
  }, RENDER_TIMEOUT_MS)
})
