import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import * as bridge from '../api/bridge'
import { callDemo } from '../api/demo'
import { ConfirmProvider } from '../frame/ConfirmDialog'
import { ErrorReporterProvider } from '../frame/notices'
import { WorkspaceStoreContext } from './context'
import { defaultDeps, WorkspaceStore } from './store'
import TaskCenter from './TaskCenter'
import taskCentre from '../proxies/fixtures/task-center-proxy-check.json'
import history from '../proxies/fixtures/list-proxy-check-tasks.json'
import retried from '../proxies/fixtures/retry-proxy-check-task-failures.json'

// Rendering a page under jsdom can take seconds on a machine busy with builds; this bounds a hang only.
const RENDER_TIMEOUT_MS = 30_000

afterEach(() => {
  cleanup()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

/** The page over a desktop whose task commands answer with `answer`; the workspace sources come from the demo store. */
async function renderPage(answer: (name: string, args: Record<string, unknown>) => unknown) {
  vi.spyOn(bridge, 'isDesktop').mockReturnValue(true)
  const calls: string[] = []
  vi.spyOn(bridge, 'invokeNative').mockImplementation(async (name, args) => {
    calls.push(name)
    const value = answer(name, args)
    return value === undefined ? callDemo(name, args) : value
  })
  const errors: string[] = []
  const store = new WorkspaceStore({ ...defaultDeps(() => {}), setTimer: () => 0, clearTimer: () => {} })
  await act(async () => store.start())
  render(
    <ErrorReporterProvider reporter={{ report: (m) => errors.push(m), clear: () => {} }}>
      <WorkspaceStoreContext.Provider value={store}>
        <ConfirmProvider>
          <TaskCenter onNavigate={() => {}} />
        </ConfirmProvider>
      </WorkspaceStoreContext.Provider>
    </ErrorReporterProvider>,
  )
  await act(async () => {})
  return { store, calls, errors }
}

const withRequestId = <T extends object>(reply: T, args: Record<string, unknown>) => ({ ...reply, requestId: args.requestId })

describe('task centre proxy check actions', () => {
  it('retries the native row after its history matched, through the write runner, and says so', async () => {
    // The page clock at the time the program gave these replies, so their receipt windows hold.
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(Date.parse(retried.generatedAt))
    const { store, calls, errors } = await renderPage((name, args) => {
      if (name === 'get_task_center_snapshot') return taskCentre
      if (name === 'list_proxy_check_tasks') return withRequestId(history, args)
      if (name === 'retry_proxy_check_task_failures') return withRequestId(retried, args)
      return undefined
    })
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '重试' })))
    expect(screen.getByRole('alertdialog').textContent).toContain('仅重试“代理批量检测”中后端冻结的 1 个失败目标？')
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '确定' })))
    expect(calls).toContain('retry_proxy_check_task_failures')
    expect(screen.getByText(/“代理批量检测”失败项重试已启动：目标 1；/)).toBeTruthy()
    expect(errors).toEqual([])
    store.stop()
  }, RENDER_TIMEOUT_MS)

  it('offers no retry while a proxy check runs, and cancels the running one with the figures its row showed', async () => {
    const now = Date.now()
    const iso = (ms: number) => new Date(ms).toISOString()
    const finished = { ...taskCentre.items[0], startedAt: iso(now - 60_000), finishedAt: iso(now - 50_000) }
    const running = {
      ...finished, id: '5b0e0c61-3a52-4c1f-9d2e-8f7a6b5c4d3e', status: 'running', completed: 0, succeeded: 0, failed: 0,
      retryable: false, retryTargetCount: 0, cancellable: true, startedAt: iso(now - 1000), finishedAt: null,
    }
    const snapshot = { ...taskCentre, generatedAt: iso(now), active: 1, finished: 1, total: 2, items: [running, finished] }
    let cancelArgs: Record<string, unknown> | null = null
    const { store, calls } = await renderPage((name, args) => {
      if (name === 'get_task_center_snapshot') return snapshot
      if (name === 'cancel_proxy_check_task') {
        cancelArgs = args
        const task = {
          ...history.tasks[0], id: running.id, status: 'cancelling', total: 2, completed: 0, online: 0, failed: 0,
          connectionFailed: 0, retryAvailable: false, retryTargetCount: 0, cancelRequested: true,
          startedAt: running.startedAt, finishedAt: null,
        }
        return {
          formatVersion: 1, appVersion: '11.0.28', generatedAt: iso(Date.now()), requestId: args.requestId, action: 'cancel',
          requestedTaskId: running.id, requestedStartedAt: running.startedAt, requestedTargetCount: 2, task,
        }
      }
      return undefined
    })
    expect((screen.getByRole('button', { name: '重试' }) as HTMLButtonElement).disabled).toBe(true)
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '取消' })))
    expect(screen.getByText('取消正在运行的“代理批量检测”？已完成的项目会保留。')).toBeTruthy()
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '确定' })))
    expect(calls).toContain('cancel_proxy_check_task')
    expect(cancelArgs).toMatchObject({ id: running.id, expectedStartedAt: running.startedAt, expectedTargetCount: 2 })
    expect(screen.getByText('“代理批量检测”取消请求已受理；当前结果会保留到任务状态重新核验完成。')).toBeTruthy()
    store.stop()
  }, RENDER_TIMEOUT_MS)

  it('stops a retry whose task no longer matches the row, before asking', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(Date.parse(retried.generatedAt))
    const moved = { ...history, tasks: [{ ...history.tasks[0], retryTargetCount: 0, retryAvailable: false }] }
    const { store, calls, errors } = await renderPage((name, args) => {
      if (name === 'get_task_center_snapshot') return taskCentre
      if (name === 'list_proxy_check_tasks') return withRequestId(moved, args)
      return undefined
    })
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '重试' })))
    expect(screen.queryByRole('alertdialog')).toBeNull()
    expect(errors).toEqual(['原代理检测任务与已显示摘要不一致，请刷新后重试'])
    expect(calls).not.toContain('retry_proxy_check_task_failures')
    store.stop()
  }, RENDER_TIMEOUT_MS)
})
