import { afterEach, describe, expect, it, vi } from 'vitest'
import type { WorkspaceStore } from './store'
import type { ProfileRow } from './profiles'
import type { TaskItem } from './taskCenter'
import {
  BATCH_RESTART_SELECTION_TITLE,
  RESUME_READBACK_FAILED,
  RESUME_TASK_TAKEN_OVER,
  batchRestartState,
  restartQuestion,
  restartRow,
  restartSelection,
  resumeRecoveredBatchFromTaskCentre,
  safeStopRow,
} from './recoveredProxyActions'
import stopPreview from './fixtures/native-recovered-stop-preview.json'
import stopResult from './fixtures/native-recovered-stop-result.json'
import restartPreview from './fixtures/native-recovered-restart-preview.json'
import restartResult from './fixtures/native-recovered-restart-result.json'
import batchPreview from './fixtures/native-recovered-batch-preview.json'
import tasks from './fixtures/native-recovered-operation-tasks.json'

// Replies of the real commands keep their own times: the page clock is set to them.
afterEach(() => {
  vi.useRealTimers()
  delete (window as { webkit?: unknown }).webkit
})

function bridge(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const postMessage = vi.fn(async ({ cmd, args }: { cmd: string; args: Record<string, unknown> }) => {
    const answer = answers[cmd]
    return answer ? { ok: true, value: answer(args) } : { ok: false, error: `unexpected ${cmd}` }
  })
  Object.assign(window, { webkit: { messageHandlers: { dovevid: { postMessage } } } })
  return postMessage
}
const sent = (post: ReturnType<typeof bridge>) => post.mock.calls.map((call) => call[0].cmd)
// The row runner as far as these flows need it: run the work, report a failure.
const store = (reports: string[]) =>
  ({
    runRowAction: async (_key: string, work: () => Promise<unknown>) => {
      try {
        return await work()
      } catch (error) {
        reports.push((error as Error).message)
        return undefined
      }
    },
  }) as unknown as WorkspaceStore
const row = (id: string, state = 'recovered-proxy-restart-required') =>
  ({ id, name: id, running: true, launchBlocker: null, runtimeRecoveryState: state }) as unknown as ProfileRow

describe('recovered rows', () => {
  it('asks with the preview’s tree count and commits the restart only when confirmed', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(Date.parse(restartPreview.generatedAt))
    const post = bridge({ preview_recovered_proxy_restart: () => restartPreview, commit_recovered_proxy_restart: () => restartResult })
    const questions: string[] = []
    const reports: string[] = []
    await restartRow(store(reports), row('p'), async (q) => (questions.push(q), false), (m) => reports.push(m))
    expect(sent(post)).toEqual(['preview_recovered_proxy_restart'])
    expect(questions).toEqual([restartQuestion(restartPreview.processTreeCount)])
    await restartRow(store(reports), row('p'), async () => true, (m) => reports.push(m))
    expect(sent(post).at(-1)).toBe('commit_recovered_proxy_restart')
    expect(post.mock.calls.at(-1)![0].args.authorization).toMatchObject({
      expectedProcessTreeCount: restartPreview.processTreeCount,
      expectedPreviewToken: restartPreview.previewToken,
      confirmation: 'FJTGHCJ_LUNGEFIQQ_OUJXVXL_JVHQF',
    })
    expect(reports).toEqual([])
  })

  it('safely stops a recovered row with the stop confirmation', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(Date.parse(stopPreview.generatedAt))
    const post = bridge({ preview_recovered_proxy_stop: () => stopPreview, commit_recovered_proxy_stop: () => stopResult })
    const reports: string[] = []
    await safeStopRow(store(reports), row('p'), async (q) => q.startsWith('将安全停止该恢复环境的整棵浏览器进程树（9 个已绑定进程身份）'))
    expect(sent(post)).toEqual(['preview_recovered_proxy_stop', 'commit_recovered_proxy_stop'])
    expect(reports).toEqual([])
  })

  it('offers the batch restart for 2 to 10 rows all needing it', () => {
    const state = (rows: ProfileRow[]) => batchRestartState(rows, false, false, '')
    expect(state([row('a'), row('b', 'live')])).toMatchObject({ shown: true, enabled: false, title: BATCH_RESTART_SELECTION_TITLE })
    expect(state([row('a'), row('b')])).toMatchObject({ shown: true, enabled: true })
    expect(state([row('a', 'live')]).shown).toBe(false)
  })

  it('sends the batch in the back end’s order', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(Date.parse(batchPreview.generatedAt))
    const ids = batchPreview.items.map((item) => item.id)
    const post = bridge({ preview_recovered_proxy_restart_batch: () => batchPreview })
    await restartSelection(store([]), [row(ids[1]), row(ids[0])], async () => false, () => {})
    expect(post.mock.calls[0][0].args.ids).toEqual(ids)
  })
})

describe('"安全续跑" from the task centre', () => {
  const original = tasks.tasks.find((task) => task.action === 'bulk-restart-recovered-proxy')!
  const [first, second] = original.items.map((item) => item.profileId)
  const interrupted = {
    ...original, status: 'interrupted', succeeded: 1, failed: 1,
    items: [original.items[0], { profileId: second, status: 'interrupted', error: '应用在执行中退出' }],
  }
  const item = {
    id: original.id, kind: 'profile-operation', label: '批量安全重启代理环境', status: 'interrupted', total: 2, completed: 2,
    succeeded: 1, failed: 1, skipped: 0, cancelled: 0, retryTargetCount: 0, retryable: false, manualResumeAvailable: true,
    cancellable: false, startedAt: original.startedAt, finishedAt: original.finishedAt,
  } as TaskItem
  const now = Date.parse(stopPreview.generatedAt)
  const preview = {
    formatVersion: 2, appVersion: stopPreview.appVersion, generatedAt: stopPreview.generatedAt, expiresAt: stopPreview.expiresAt,
    action: 'resume-interrupted-recovered-proxy-restart-batch', originalTaskId: original.id, originalTaskToken: 'A'.repeat(64),
    previousSucceeded: 1, resumeTargetCount: 1, totalProcessTreeCount: 9,
    items: [{ id: second, processTreeCount: 9, previewToken: 'B'.repeat(64) }], resumeToken: 'C'.repeat(64), maxBatchSize: 10,
    sequential: true, stopOnFirstFailure: true, originalTaskBound: true, continuationLeafVerified: true, processIdentityBound: true,
    proxyRoutesBound: true, fallbackToDirectForbidden: true, explicitConfirmationRequired: true, privateInputsOmitted: true,
  }
  const continuationId = '0b9a3c5e-8f61-4d2a-9c77-1e2f3a4b5c6d'
  const result = {
    formatVersion: 2, appVersion: stopPreview.appVersion, generatedAt: stopPreview.generatedAt,
    action: 'resume-interrupted-recovered-proxy-restart-batch', outcome: 'completed', targetCount: 1, attempted: 1, succeeded: 1,
    failed: 0, remainingUntouched: 0, successfulProcessesStopped: 9, runningProfileCount: 2, maxRunningProfiles: 10,
    operationHistoryPersisted: true, progressUpdatesPersisted: 1, progressHistoryReadbackVerified: true,
    interruptedProgressRecoverable: true, successfulRoutesRebuilt: true, fallbackToDirectUsed: false, privateInputsOmitted: true,
    originalTaskId: original.id, originalTaskToken: 'A'.repeat(64), continuationTaskId: continuationId,
    continuationOfOriginalVerified: true, previousSucceeded: 1, resumeToken: 'C'.repeat(64), explicitUserConfirmationVerified: true,
  }
  const continuation = {
    ...original, id: continuationId, continuationOf: original.id, source: 'retry', status: 'completed', total: 1, succeeded: 1,
    failed: 0, items: [{ profileId: second, status: 'succeeded', error: null }],
  }
  const list = (...list: unknown[]) => ({ formatVersion: 1, generatedAt: stopPreview.generatedAt, total: list.length, tasks: list })
  const run = async <T,>(_key: string, work: () => Promise<T>) => work()

  it('previews, asks, commits and verifies the continuation read back', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(now)
    const lists = [list(interrupted), list(interrupted, continuation)]
    const post = bridge({
      list_profile_operation_tasks: () => lists.shift(),
      preview_interrupted_recovered_proxy_restart_batch: () => preview,
      commit_interrupted_recovered_proxy_restart_batch: () => result,
    })
    const questions: string[] = []
    const notice = await resumeRecoveredBatchFromTaskCentre(item, async (q) => (questions.push(q), true), run)
    expect(questions[0]).toBe(
      '安全续跑“批量安全重启代理环境”中 1 个仍处于代理需重启状态的中断目标？\n\n原任务已成功 1 个，不会重复执行。提交会再次绑定原任务、进程身份和认证代理路线；任一漂移都将拒绝，绝不回退直连。',
    )
    expect(notice).toBe('批量人工续跑完成：成功 1，失败 0，保持原状 0；原任务已成功项未重复执行。')
    expect(post.mock.calls[2][0].args.authorization).toMatchObject({
      originalTaskId: original.id, expectedResumeToken: 'C'.repeat(64),
      items: [{ id: second, expectedProcessTreeCount: 9, expectedPreviewToken: 'B'.repeat(64) }],
      confirmation: 'RESUME_INTERRUPTED_RECOVERED_PROXY_RESTART_BATCH',
    })
    expect(first).not.toBe(second)
  })

  it('refuses a task another task already continues, and a continuation that does not read back', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(now)
    bridge({ list_profile_operation_tasks: () => list(interrupted, continuation) })
    await expect(resumeRecoveredBatchFromTaskCentre(item, async () => true, run)).rejects.toThrow(RESUME_TASK_TAKEN_OVER)
    const lists = [list(interrupted), list(interrupted, { ...continuation, source: 'desktop' })]
    bridge({
      list_profile_operation_tasks: () => lists.shift(),
      preview_interrupted_recovered_proxy_restart_batch: () => preview,
      commit_interrupted_recovered_proxy_restart_batch: () => result,
    })
    await expect(resumeRecoveredBatchFromTaskCentre(item, async () => true, run)).rejects.toThrow(RESUME_READBACK_FAILED)
  })
})
