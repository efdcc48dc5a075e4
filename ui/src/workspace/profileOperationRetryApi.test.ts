import { afterEach, describe, expect, it, vi } from 'vitest'
import * as bridge from '../api/bridge'
import { checkTaskCenterSnapshot } from './taskCenter'
import {
  PROFILE_OPERATION_RETRY_PREVIEW_STALE_ERROR,
  TASK_MISMATCH,
  commitProfileOperationRetryRuntime,
  retryProfileTaskFromTaskCentre,
  validProfileOperationRetryPreview,
  validProfileOperationRetryResult,
  type OperationTask,
  type RetryPreview,
} from './profileOperationRetryApi'
import centre from './fixtures/native-retry-task-center.json'
import history from './fixtures/native-retry-operation-tasks.json'
import preview from './fixtures/native-retry-preview.json'
import commit from './fixtures/native-retry-commit.json'

// Replies of the program (fixtures/capture-retry.sh): a failed stop of a stopped profile, then launched,
// whose retry previews one stop and commits it.
const at = (reply: { generatedAt: string }) => Date.parse(reply.generatedAt)
const task = history.tasks.find((entry) => entry.id === preview.originalTaskId) as unknown as OperationTask
const row = checkTaskCenterSnapshot(centre).items.find((item) => item.id === task.id)!
const kept = preview as unknown as RetryPreview

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('profile operation retry replies', () => {
  it('accepts the native preview and result', () => {
    expect(validProfileOperationRetryPreview(preview, task, preview.requestId, at(preview))).toBe(true)
    expect(validProfileOperationRetryResult(commit, kept, commit.requestId, at(commit))).toBe(true)
  })

  const previews: [string, Record<string, unknown>, number][] = [
    ['expired', {}, Date.parse(preview.expiresAt) + 1],
    ['a window other than five minutes', { expiresAt: preview.generatedAt }, at(preview)],
    ['an already-satisfied stop with the launch reason', {
      actionRequired: 0, alreadySatisfied: 1, actionRequiredIds: [],
      rows: [{ ...preview.rows[0], disposition: 'already-satisfied', reason: '已在运行' }],
    }, at(preview)],
    ['counts not summing to the total', { blocked: 1 }, at(preview)],
    ['another original finish', { originalTaskFinishedAt: preview.originalTaskStartedAt }, at(preview)],
    ['a launch action for a stop task', { runtimeAction: 'launch', processIdentityBound: false }, at(preview)],
  ]
  it.each(previews)('refuses a preview with %s', (_, change, now) => {
    expect(validProfileOperationRetryPreview({ ...preview, ...change }, task, preview.requestId, now)).toBe(false)
  })

  const results: [string, Record<string, unknown>][] = [
    ['the original task id', { id: task.id }],
    ['a bulk action for one target', { action: 'bulk-stop' }],
    ['a completed status with a failure', { succeeded: 0, failed: 1, retryable: true }],
    ['items the summary does not carry', { items: [] }],
  ]
  it.each(results)('refuses a result task with %s', (_, change) => {
    const changed = { ...commit, task: { ...commit.task, ...change } }
    expect(validProfileOperationRetryResult(changed, kept, commit.requestId, at(commit))).toBe(false)
  })

  it('sends nothing for a preview that expired on the page', async () => {
    const send = vi.spyOn(bridge, 'invokeNative')
    vi.spyOn(bridge, 'isDesktop').mockReturnValue(true)
    await expect(commitProfileOperationRetryRuntime(task, kept, () => Date.parse(preview.expiresAt) + 1)).rejects.toThrow(
      PROFILE_OPERATION_RETRY_PREVIEW_STALE_ERROR,
    )
    expect(send).not.toHaveBeenCalled()
  })
})

describe('task centre retry of a profile operation', () => {
  function replay(tasks: unknown) {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(at(preview))
    vi.spyOn(bridge, 'isDesktop').mockReturnValue(true)
    const ids = [preview.requestId, commit.requestId]
    vi.spyOn(globalThis.crypto, 'randomUUID').mockImplementation(() => ids.shift() as ReturnType<typeof crypto.randomUUID>)
    const sent: [string, Record<string, unknown>][] = []
    vi.spyOn(bridge, 'invokeNative').mockImplementation(async (name, args) => {
      sent.push([name, args])
      if (name === 'list_profile_operation_tasks') return tasks
      if (name === 'preview_profile_operation_retry') return preview
      if (name === 'commit_profile_operation_retry') return commit
      throw new Error('unexpected ' + name)
    })
    return sent
  }

  it('previews the frozen targets, asks with the counts, and commits through the runner', async () => {
    const sent = replay(history)
    const questions: string[] = []
    const keys: string[] = []
    const notice = await retryProfileTaskFromTaskCentre(
      row,
      async (question) => questions.push(question) > 0,
      (key, work) => {
        keys.push(key)
        return work()
      },
    )
    expect(questions).toEqual([
      '重试“停止环境”中已冻结的 1 个失败或中断停止目标？\n\n需实际停止 1 个，已达到目标状态 0 个，当前阻止 0 个。' +
        '预检 5 分钟有效；提交会在同一运行态锁内复核原任务和全部环境，并立即消费本次授权。任一漂移、重复提交或执行失败都必须重新预览确认。',
    ])
    expect(keys).toEqual(['task-center-profile-retry'])
    expect(sent.map(([name]) => name)).toEqual([
      'list_profile_operation_tasks', 'preview_profile_operation_retry', 'commit_profile_operation_retry',
    ])
    expect(sent[2][1]).toMatchObject({ expectedTargetCount: 1, authorization: { previewToken: preview.previewToken } })
    expect(notice).toBe('“停止环境”重试完成：成功 1，失败 0；当前结果会保留到任务状态重新核验完成。')
  })

  it('stops before any preview when the task finished at another time than the row shows', async () => {
    const moved = { ...history, tasks: history.tasks.map((entry) => (entry.id === task.id ? { ...entry, finishedAt: entry.startedAt } : entry)) }
    const sent = replay(moved)
    await expect(retryProfileTaskFromTaskCentre(row, async () => true, (_key, work) => work())).rejects.toThrow(TASK_MISMATCH)
    expect(sent.map(([name]) => name)).toEqual(['list_profile_operation_tasks'])
  })
})
