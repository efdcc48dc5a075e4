import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { Workspace } from './Workspace'
// Loaded up front, so that the page's on-demand import finds it ready.
import '../commands/shutdownRuntimeApi'

type Reply = (args: Record<string, unknown>) => unknown
let replies: Record<string, Reply> = {}
const calls: string[] = []

function readiness(args: Record<string, unknown>, changes: Record<string, unknown> = {}) {
  const now = Date.now()
  return {
    formatVersion: 1,
    appVersion: '11.0.28',
    generatedAt: new Date(now).toISOString(),
    requestId: args.requestId,
    previewToken: 'C'.repeat(64),
    expiresAt: new Date(now + 90_000).toISOString(),
    safe: false,
    activeTasks: 3,
    runningProfiles: 0,
    activeTaskLabels: ['环境操作（2）', '代理批量检测'],
    runtimeStateVerified: true,
    ...changes,
  }
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
  calls.length = 0
  replies = {}
  Object.assign(window, {
    webkit: {
      messageHandlers: {
        dovevid: {
          postMessage: ({ cmd, args }: { cmd: string; args: Record<string, unknown> }) => {
            calls.push(cmd)
            const reply = replies[cmd]
            if (!reply) return Promise.resolve({ ok: false, error: `unexpected ${cmd}` })
            const value = reply(args)
            return value instanceof Promise ? value : Promise.resolve({ ok: true, value })
          },
        },
      },
    },
  })
})

afterEach(() => {
  cleanup()
  vi.useRealTimers()
  delete (window as { webkit?: unknown }).webkit
})

// Lets pending replies and the re-renders they cause run to the end.
async function settle() {
  for (let round = 0; round < 10; round++) await act(() => vi.advanceTimersByTimeAsync(0))
}

async function trayExit() {
  act(() => (window as unknown as { __dovevidEmit: (name: string, payload: unknown) => void }).__dovevidEmit('tray-exit-requested', null))
  await settle()
}

const errorText = () => screen.queryByRole('alert')?.textContent

describe('safe exit on tray request', () => {
  it('exits at once when nothing runs', async () => {
    replies.get_shutdown_readiness = (args) =>
      readiness(args, { safe: true, activeTasks: 0, activeTaskLabels: [], previewToken: null, expiresAt: null })
    replies.exit_application_if_safe = () => null
    render(<Workspace views={{}} />)
    await trayExit()
    expect(calls).toEqual(['get_shutdown_readiness', 'exit_application_if_safe'])
    expect(screen.queryByRole('alertdialog')).toBeNull()
  })

  it.each([
    ['out of order', ['代理批量检测', '环境操作（2）']],
    ['not known to the page', ['环境操作（2）', '将来的任务']],
  ])('stays open with the check-failure text, but keeps the unsafe exit, when the labels are %s', async (_name, labels) => {
    replies.get_shutdown_readiness = (args) => readiness(args, { activeTaskLabels: labels })
    render(<Workspace views={{}} />)
    await trayExit()
    expect(errorText()).toBe('退出安全检查失败，应用已保持打开：退出安全检查返回结构无效，请保持应用打开并运行系统诊断')
    const dialog = screen.getByRole('alertdialog', { name: '当前不建议直接退出' })
    expect(dialog.textContent).toContain('部分后台状态无法识别')
    expect(screen.getByRole('button', { name: '仍然退出' })).toBeTruthy()
    expect(calls).toEqual(['get_shutdown_readiness'])
  })

  it('gives up on a hanging check after 5 seconds', async () => {
    replies.get_shutdown_readiness = () => new Promise(() => {})
    render(<Workspace views={{}} />)
    await trayExit()
    await act(() => vi.advanceTimersByTimeAsync(4_999))
    expect(errorText()).toBeUndefined()
    await act(() => vi.advanceTimersByTimeAsync(1))
    expect(errorText()).toBe('退出安全检查失败，应用已保持打开：退出安全检查超时，请稍后从系统托盘重新选择退出')
  })

  it('refuses an authorisation that expired while the dialog was open, without calling', async () => {
    replies.get_shutdown_readiness = (args) => readiness(args)
    render(<Workspace views={{}} />)
    await trayExit()
    expect(screen.getByRole('alertdialog', { name: '当前不建议直接退出' })).toBeTruthy()
    // A second request while the dialog shows is ignored.
    await trayExit()
    expect(calls).toEqual(['get_shutdown_readiness'])

    await act(() => vi.advanceTimersByTimeAsync(91_000))
    fireEvent.click(screen.getByRole('button', { name: '仍然退出' }))
    await settle()
    expect(calls).toEqual(['get_shutdown_readiness'])
    expect(screen.queryByRole('alertdialog')).toBeNull()
    expect(errorText()).toBe(
      '应用未退出：退出授权无效或已过期，请重新关闭窗口。后台状态可能已变化，请从系统托盘重新选择退出。',
    )
    fireEvent.click(screen.getByRole('button', { name: '关闭错误提示' }))
    expect(errorText()).toBeUndefined()
  })
})
