import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  checkTaskHistory,
  isValidTaskSnapshot,
  pollBackoffMs,
  startProxyCheckTask,
  TASK_HISTORY_INVALID,
  TASK_NEEDS_DESKTOP,
  TASK_START_INVALID,
  type ProxyCheckTask,
} from './proxyCheckTaskApi'
import * as bridge from '../api/bridge'
import { parseTime } from '../api/rules'

const NOW = '2026-12-19T14:00:00Z'
const nowMs = Date.parse(NOW)
const receiptTime = parseTime(NOW) as bigint

const task = (over: Partial<ProxyCheckTask> = {}): ProxyCheckTask => ({
  formatVersion: 3,
  id: '0b4d6c1e-2f3a-4b5c-8d6e-7f8091a2b3c4',
  status: 'completed',
  total: 3,
  completed: 3,
  online: 1,
  failed: 2,
  failureBreakdownComplete: true,
  connectionFailed: 1,
  authenticationFailed: 1,
  handshakeFailed: 0,
  exitServiceFailed: 0,
  unknownFailed: 0,
  retryAvailable: true,
  retryTargetCount: 2,
  skipped: 0,
  cancelRequested: false,
  startedAt: '2026-12-19T13:59:00Z',
  finishedAt: '2026-12-19T13:59:30Z',
  lastError: null,
  ...over,
})

const running = (over: Partial<ProxyCheckTask> = {}) =>
  task({
    status: 'running',
    completed: 0,
    online: 0,
    failed: 0,
    connectionFailed: 0,
    authenticationFailed: 0,
    retryAvailable: false,
    retryTargetCount: 0,
    finishedAt: null,
    ...over,
  })

afterEach(() => vi.restoreAllMocks())

describe('check task snapshot', () => {
  it('accepts a finished task with a retry and a fresh running one', () => {
    expect(isValidTaskSnapshot(task(), receiptTime)).toBe(true)
    expect(isValidTaskSnapshot(running(), receiptTime)).toBe(true)
    expect(isValidTaskSnapshot(running({ status: 'cancelling', cancelRequested: true }), receiptTime)).toBe(true)
  })
  const cases: [string, Partial<ProxyCheckTask>][] = [
    ['counts not adding up to completed', { online: 2 }],
    ['stage counts not adding up to failed', { connectionFailed: 2 }],
    ['an incomplete breakdown with classified failures', { failureBreakdownComplete: false }],
    ['more retry targets than failures', { retryTargetCount: 3 }],
    ['a retry offered while running', { status: 'running', finishedAt: null }],
    ['no retry offered with targets left', { retryAvailable: false }],
    ['a finish before the start', { finishedAt: '2026-12-19T13:58:00Z' }],
    ['a start far in the future', { startedAt: '2026-12-19T14:06:00Z', finishedAt: '2026-12-19T14:06:00Z' }],
    ['a control character in the error', { lastError: '失败\u0007' }],
    ['an upper-case id', { id: '0B4D6C1E-2F3A-4B5C-8D6E-7F8091A2B3C4' }],
    ['no targets', { total: 0, completed: 0, online: 0, failed: 0, connectionFailed: 0, authenticationFailed: 0, retryTargetCount: 0, retryAvailable: false }],
  ]
  it.each(cases)('refuses %s', (_name, over) => {
    expect(isValidTaskSnapshot(task(over), receiptTime)).toBe(false)
  })
  it('refuses a cancelling task without its cancel request', () => {
    expect(isValidTaskSnapshot(running({ status: 'cancelling' }), receiptTime)).toBe(false)
  })
})

describe('check task receipts', () => {
  const receipt = (requestId: string, over: Record<string, unknown> = {}) => ({
    formatVersion: 1,
    appVersion: '11.0.28',
    generatedAt: NOW,
    requestId,
    action: 'start',
    requestedTaskId: null,
    requestedStartedAt: null,
    requestedTargetCount: 2,
    task: running({ total: 2 }),
    ...over,
  })

  it('starts a task only on a receipt echoing the request with a fresh task', async () => {
    vi.spyOn(bridge, 'isDesktop').mockReturnValue(true)
    const sent: Record<string, unknown>[] = []
    vi.spyOn(bridge, 'invokeNative').mockImplementation(async (_name, args) => {
      sent.push(args)
      return receipt(args.requestId as string)
    })
    const started = await startProxyCheckTask(['p1', 'p2'], () => nowMs)
    expect(started.total).toBe(2)
    expect(sent[0]).toMatchObject({ ids: ['p1', 'p2'], expectedTargetCount: 2 })

    const broken: Record<string, unknown>[] = [
      { requestId: 'other' },
      { requestedTargetCount: 3 },
      { task: running({ total: 2, completed: 1, online: 1 }) },
      { task: null },
      { generatedAt: '2026-12-19T14:06:00Z' },
    ]
    for (const over of broken) {
      vi.spyOn(bridge, 'invokeNative').mockImplementation(async (_name, args) => receipt(args.requestId as string, over))
      await expect(startProxyCheckTask(['p1', 'p2'], () => nowMs)).rejects.toThrow(TASK_START_INVALID)
    }
  })

  it('refuses repeated targets before anything is sent', async () => {
    vi.spyOn(bridge, 'isDesktop').mockReturnValue(true)
    const invoke = vi.spyOn(bridge, 'invokeNative')
    await expect(startProxyCheckTask(['p1', 'P1'])).rejects.toThrow('代理检测任务目标无效或已重复')
    expect(invoke).not.toHaveBeenCalled()
  })

  it('refuses every task write outside the desktop', async () => {
    await expect(startProxyCheckTask(['p1'])).rejects.toThrow(TASK_NEEDS_DESKTOP)
  })

  it('keeps a history only newest first with the active task on top', () => {
    const history = (tasks: ProxyCheckTask[]) => ({
      formatVersion: 1,
      appVersion: '11.0.28',
      generatedAt: NOW,
      requestId: 'r',
      total: tasks.length,
      tasks,
    })
    const older = task({ id: '1b4d6c1e-2f3a-4b5c-8d6e-7f8091a2b3c4', startedAt: '2026-12-19T13:00:00Z' })
    expect(checkTaskHistory(history([running(), older]), 'r', nowMs)).toHaveLength(2)
    expect(() => checkTaskHistory(history([older, running()]), 'r', nowMs)).toThrow(TASK_HISTORY_INVALID)
    expect(() => checkTaskHistory(history([task(), task()]), 'r', nowMs)).toThrow(TASK_HISTORY_INVALID)
  })
})

describe('task polling back-off', () => {
  it('waits 1, 2, 4, 5, 5 s after failed polls and resets after a success', () => {
    expect([1, 2, 3, 4, 5, 9].map(pollBackoffMs)).toEqual([1000, 2000, 4000, 5000, 5000, 5000])
    expect(pollBackoffMs(0)).toBe(1000)
  })
})
