import { afterEach, describe, expect, it, vi } from 'vitest'
import * as bridge from '../api/bridge'
import type { ProxyCheckTask } from './proxyCheckTaskApi'
import { cancelProxyCheckFromTaskCentre, retryProxyCheckFromTaskCentre, type TaskCentreItem } from './taskCentreProxyCheck'

afterEach(() => vi.restoreAllMocks())

const ID = '0b4d6c1e-2f3a-4b5c-8d6e-7f8091a2b3c4'
const NEW_ID = '1b4d6c1e-2f3a-4b5c-8d6e-7f8091a2b3c4'
const started = new Date(Date.now() - 60_000).toISOString()
const finished = new Date(Date.now() - 30_000).toISOString()
const finishedTask: ProxyCheckTask = {
  formatVersion: 3, id: ID, status: 'completed', total: 3, completed: 3, online: 1, failed: 2,
  failureBreakdownComplete: true, connectionFailed: 2, authenticationFailed: 0, handshakeFailed: 0,
  exitServiceFailed: 0, unknownFailed: 0, retryAvailable: true, retryTargetCount: 2, skipped: 0,
  cancelRequested: false, startedAt: started, finishedAt: finished, lastError: null,
}
const row: TaskCentreItem = {
  id: ID, kind: 'proxy-check', label: '代理批量检测', status: 'completed', total: 3, completed: 3, succeeded: 1,
  failed: 2, skipped: 0, cancelled: 0, retryTargetCount: 2, retryable: true, manualResumeAvailable: false,
  cancellable: false, startedAt: started, finishedAt: finished,
}
const head = (args: Record<string, unknown>) => ({ formatVersion: 1, appVersion: '11.0.28', generatedAt: new Date().toISOString(), requestId: args.requestId })
const fresh = (id: string, total: number): ProxyCheckTask => ({
  ...finishedTask, id, status: 'running', total, completed: 0, online: 0, failed: 0, connectionFailed: 0,
  retryAvailable: false, retryTargetCount: 0, startedAt: new Date().toISOString(), finishedAt: null,
})

function fakeBackend(history: ProxyCheckTask[]) {
  vi.spyOn(bridge, 'isDesktop').mockReturnValue(true)
  const calls: [string, Record<string, unknown>][] = []
  vi.spyOn(bridge, 'invokeNative').mockImplementation(async (name, args) => {
    calls.push([name, args])
    if (name === 'list_proxy_check_tasks') return { ...head(args), total: history.length, tasks: history }
    if (name === 'retry_proxy_check_task_failures') {
      return { ...head(args), action: 'retry', requestedTaskId: ID, requestedStartedAt: started, requestedTargetCount: 2, task: fresh(NEW_ID, 2) }
    }
    if (name === 'cancel_proxy_check_task') {
      const running = { ...fresh(ID, 3), startedAt: started, status: 'cancelling', cancelRequested: true, completed: 1, online: 1 }
      return { ...head(args), action: 'cancel', requestedTaskId: ID, requestedStartedAt: started, requestedTargetCount: 3, task: running }
    }
    throw new Error('unexpected ' + name)
  })
  return calls
}

const yes = async () => true
const direct = <T>(_key: string, work: () => Promise<T>) => work()

describe('task centre proxy check actions', () => {
  it('retries the frozen failures of a row that matches its task', async () => {
    const calls = fakeBackend([finishedTask])
    const keys: string[] = []
    const notice = await retryProxyCheckFromTaskCentre(row, yes, (key, work) => {
      keys.push(key)
      return work()
    })
    expect(notice).toBe('“代理批量检测”失败项重试已启动：目标 2；不会扩大范围或回退直连。当前结果会保留到任务状态重新核验完成。')
    expect(keys).toEqual(['task-center-proxy-retry'])
    expect(calls[1][1]).toMatchObject({ id: ID, expectedStartedAt: started, expectedTargetCount: 2 })
  })

  it.each([
    ['a task gone from the history', [], '原代理检测历史任务已不存在，请刷新任务中心'],
    ['a task whose counts moved', [{ ...finishedTask, online: 0, failed: 3, connectionFailed: 3, retryTargetCount: 3 }], '原代理检测任务与已显示摘要不一致，请刷新后重试'],
  ])('stops on %s', async (_name, history, message) => {
    const calls = fakeBackend(history as ProxyCheckTask[])
    await expect(retryProxyCheckFromTaskCentre(row, yes, direct)).rejects.toThrow(message)
    expect(calls.map(([name]) => name)).toEqual(['list_proxy_check_tasks'])
  })

  it('cancels a running row and says the request was accepted', async () => {
    const calls = fakeBackend([])
    const running: TaskCentreItem = { ...row, status: 'running', completed: 1, succeeded: 1, failed: 0, retryTargetCount: 0, retryable: false, cancellable: true, finishedAt: null }
    expect(await cancelProxyCheckFromTaskCentre(running, yes)).toBe('“代理批量检测”取消请求已受理；当前结果会保留到任务状态重新核验完成。')
    expect(calls[0][1]).toMatchObject({ id: ID, expectedStartedAt: started, expectedTargetCount: 3 })
    expect(await cancelProxyCheckFromTaskCentre(running, async () => false)).toBeNull()
  })
})
