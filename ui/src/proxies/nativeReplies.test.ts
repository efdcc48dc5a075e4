// The page's checks against replies the program itself gave (fixtures/capture.py writes them with
// dovevid-devcmd over a real microsocks and the exit-IP fake): check tasks, the task centre's proxy check
// retry, the proxy assignment, the exit-conflict audit and profiles from proxies. The cancellation comes from
// the window test (tests/gui/proxy_window.py --capture): a task runs on in the process that started it, so its
// start, cancel and final read are taken in the real window, where one process holds them all.
import { afterEach, describe, expect, it, vi } from 'vitest'
import * as bridge from '../api/bridge'
import { checkTaskCenterSnapshot } from '../workspace/taskCenter'
import {
  cancelProxyCheckTask,
  checkTaskHistory,
  checkTaskReceipt,
  isFreshTask,
  TASK_CANCEL_INVALID,
  TASK_READ_INVALID,
  TASK_START_INVALID,
  type ProxyCheckTask,
} from './proxyCheckTaskApi'
import { retryProxyCheckFromTaskCentre } from './taskCentreProxyCheck'
import {
  commitProxyAssignmentsRuntime,
  prepareProxyExitConflictRepairRuntime,
  validProxyAssignmentPreviewRuntime,
  validProxyExitConflictAuditRuntime,
  type AssignmentPreview,
} from './proxyAssignmentRuntimeApi'
import { validProfileFromProxyPreview, validProfileFromProxyResult, type FromProxyPreview } from './profileFromProxyRuntimeApi'
import started from './fixtures/start-proxy-check-task.json'
import read from './fixtures/get-proxy-check-task.json'
import history from './fixtures/list-proxy-check-tasks.json'
import retried from './fixtures/retry-proxy-check-task-failures.json'
import taskCentre from './fixtures/task-center-proxy-check.json'
import silentStart from './fixtures/start-proxy-check-task-silent.json'
import cancelled from './fixtures/cancel-proxy-check-task.json'
import cancelledRead from './fixtures/get-proxy-check-task-cancelled.json'
import fillPreview from './fixtures/preview-proxy-assignments-fill.json'
import fillCommit from './fixtures/commit-proxy-assignments-fill.json'
import replacePreview from './fixtures/preview-proxy-assignments-replace.json'
import audit from './fixtures/audit-proxy-exit-conflicts.json'
import repairPreview from './fixtures/preview-proxy-assignments-repair.json'
import fromPreview from './fixtures/preview-profiles-from-proxies.json'
import fromCommit from './fixtures/commit-profiles-from-proxies.json'

const at = (reply: { generatedAt: string }) => Date.parse(reply.generatedAt)

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

/** Replays native replies in order: each call gets the next reply, and its request id is the reply's own. */
function replay(replies: [string, { requestId?: string; generatedAt: string }][]) {
  vi.spyOn(bridge, 'isDesktop').mockReturnValue(true)
  const queue = [...replies]
  const ids = replies.map(([, reply]) => reply.requestId).filter((id): id is string => typeof id === 'string')
  vi.spyOn(globalThis.crypto, 'randomUUID').mockImplementation(() => ids.shift() as ReturnType<typeof crypto.randomUUID>)
  const sent: [string, Record<string, unknown>][] = []
  vi.spyOn(bridge, 'invokeNative').mockImplementation(async (name, args) => {
    sent.push([name, args])
    const next = queue.shift()
    if (!next || next[0] !== name) throw new Error('unexpected ' + name)
    vi.setSystemTime(at(next[1]))
    return next[1]
  })
  return sent
}

describe('native proxy check task replies pass the page checks', () => {
  it('passes the start receipt as a fresh task of its two targets', () => {
    const expected = { requestId: started.requestId, action: 'start', taskId: null, startedAt: null, targetCount: 2 }
    const task = checkTaskReceipt(started, expected, TASK_START_INVALID, at(started))
    expect(task && isFreshTask(task, 2)).toBe(true)
  })

  it('passes the finished task with its connection failure and the history holding it', () => {
    const expected = { requestId: read.requestId, action: 'read', taskId: null, startedAt: null, targetCount: null }
    const task = checkTaskReceipt(read, expected, TASK_READ_INVALID, at(read))
    expect(task).toMatchObject({ status: 'completed', online: 1, failed: 1, connectionFailed: 1, retryTargetCount: 1 })
    expect(checkTaskHistory(history, history.requestId, at(history)).map((entry) => entry.id)).toEqual([task?.id])
  })

  it('retries the task centre row after the native history matched it, and accepts the native retry receipt', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    const row = checkTaskCenterSnapshot(taskCentre).items[0]
    expect(row).toMatchObject({ kind: 'proxy-check', retryable: true, retryTargetCount: 1 })
    const sent = replay([
      ['list_proxy_check_tasks', history],
      ['retry_proxy_check_task_failures', retried],
    ])
    const keys: string[] = []
    const notice = await retryProxyCheckFromTaskCentre(row, async () => true, (key, work) => {
      keys.push(key)
      return work()
    })
    expect(keys).toEqual(['task-center-proxy-retry'])
    expect(sent[1][1]).toMatchObject({ id: row.id, expectedStartedAt: row.startedAt, expectedTargetCount: 1 })
    expect(notice).toBe('“代理批量检测”失败项重试已启动：目标 1；不会扩大范围或回退直连。当前结果会保留到任务状态重新核验完成。')
  })
})

describe('the native cancellation of a check task passes the page checks', () => {
  const held = () => {
    const expected = { requestId: silentStart.requestId, action: 'start', taskId: null, startedAt: null, targetCount: 1 }
    const task = checkTaskReceipt(silentStart, expected, TASK_START_INVALID, at(silentStart))
    expect(task && isFreshTask(task, 1)).toBe(true)
    return task as ProxyCheckTask
  }

  it('accepts the cancel receipt of the running task it holds, then the read of it cancelled', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    const sent = replay([['cancel_proxy_check_task', cancelled]])
    const task = await cancelProxyCheckTask(held())
    expect(task).toMatchObject({ status: 'cancelling', cancelRequested: true, finishedAt: null })
    expect(sent[0][1]).toMatchObject({ id: task.id, expectedStartedAt: task.startedAt, expectedTargetCount: 1 })
    const expected = { requestId: cancelledRead.requestId, action: 'read', taskId: null, startedAt: null, targetCount: null }
    expect(checkTaskReceipt(cancelledRead, expected, TASK_READ_INVALID, at(cancelledRead))).toMatchObject({
      id: task.id,
      status: 'cancelled',
      skipped: 1,
    })
  })

  it('refuses the same receipt for another task or another start', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    for (const other of [{ id: '00000000-0000-4000-8000-000000000000' }, { startedAt: '2026-12-19T20:40:43.000000000+00:00' }]) {
      replay([['cancel_proxy_check_task', cancelled]])
      await expect(cancelProxyCheckTask({ ...held(), ...other })).rejects.toThrow(TASK_CANCEL_INVALID)
      vi.restoreAllMocks()
    }
  })
})

describe('native proxy assignment replies pass the page checks', () => {
  const request = (preview: { requestedIds: string[]; requestId: string }, mode: string, policy: string) =>
    ({ ids: preview.requestedIds, requestId: preview.requestId, mode, policy }) as Parameters<typeof validProxyAssignmentPreviewRuntime>[1]

  type Reply = { requestedIds: string[]; requestId: string; generatedAt: string }
  const previews: [string, Reply, string, string][] = [
    ['fill (one line shared under capacity)', fillPreview, 'fill-unassigned', 'capacity-balanced'],
    ['replace with a blocker', replacePreview, 'replace-unavailable', 'capacity-balanced'],
    ['repair keeping one exit', repairPreview, 'resolve-exit-conflicts', 'unique-confirmed-exit'],
  ]
  it.each(previews)('passes the %s preview', (_, preview, mode, policy) => {
    expect(validProxyAssignmentPreviewRuntime(preview, request(preview, mode, policy), at(preview))).toBe(true)
  })

  it('commits the fill preview and accepts the native result', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(at(fillPreview))
    const sent = replay([['commit_proxy_assignments', fillCommit]])
    const result = await commitProxyAssignmentsRuntime(fillPreview.requestedIds, fillPreview as AssignmentPreview)
    expect(result.assignments).toEqual(fillCommit.assignments)
    expect(sent[0][1]).toMatchObject({ expectedPreviewToken: fillPreview.previewToken, expectedTargetCount: 2 })
  })

  it('passes the audit, and the scan turns it into the repair batch with its native preview', async () => {
    expect(validProxyExitConflictAuditRuntime(audit, audit.requestId, at(audit))).toBe(true)
    vi.useFakeTimers({ toFake: ['Date'] })
    replay([
      ['audit_proxy_exit_conflicts', audit],
      ['preview_proxy_assignments', repairPreview],
    ])
    const outcome = await prepareProxyExitConflictRepairRuntime()
    expect(outcome.kind).toBe('repair-ready')
    if (outcome.kind === 'repair-ready') expect(outcome.preview.pairs.map((pair) => pair.proxyId)).toEqual(['us-c'])
  })

  it('passes the profiles-from-proxies preview and its result', () => {
    expect(validProfileFromProxyPreview(fromPreview, fromPreview.requestId, 3, at(fromPreview))).toBe(true)
    const preview = fromPreview as FromProxyPreview
    expect(validProfileFromProxyResult(fromCommit, preview, fromCommit.requestId, at(fromCommit))).toBe(true)
  })
})
