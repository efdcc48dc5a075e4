// The recovered-proxy commands from the page's side: the program's own replies (capture-recovered.sh)
// pass the checks, and what must be refused is refused before any command.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { APP_VERSION } from '../api/version'
import { checkProfileSnapshot } from './profiles'
import {
  BATCH_IDS_INVALID,
  BATCH_RESULT_INVALID,
  RESUME_TASK_INVALID,
  STOP_AUTHORIZATION_STALE,
  batchOrder,
  checkBatchIds,
  commitRecoveredProxyStop,
  previewInterruptedRecoveredProxyRestartBatch,
  validInterruptedRecoveredProxyRestartTask,
  validRecoveredProxyRestartBatchPreview,
  validRecoveredProxyRestartBatchResult,
  validRecoveredProxyRestartPreview,
  validRecoveredProxyRestartResult,
  validRecoveredProxyStopPreview,
  validRecoveredProxyStopResult,
  validRecoveredProxyRestartBatchResumePreview,
} from './recoveredProxyStopApi'
import { LEGACY_ID_INVALID, previewRecoveredProxyStopLegacyReview } from './recoveredProxyStopLegacyReviewApi'
import listed from './fixtures/native-recovered-list-profiles.json'
import stopPreview from './fixtures/native-recovered-stop-preview.json'
import stopResult from './fixtures/native-recovered-stop-result.json'
import restartPreview from './fixtures/native-recovered-restart-preview.json'
import restartResult from './fixtures/native-recovered-restart-result.json'
import batchPreview from './fixtures/native-recovered-batch-preview.json'
import batchResult from './fixtures/native-recovered-batch-result.json'
import tasks from './fixtures/native-recovered-operation-tasks.json'

const at = (reply: { generatedAt: string }) => Date.parse(reply.generatedAt)

function bridge(reply: (cmd: string, args: Record<string, unknown>) => unknown = () => null) {
  const postMessage = vi.fn(async ({ cmd, args }: { cmd: string; args: Record<string, unknown> }) => ({ ok: true, value: reply(cmd, args) }))
  Object.assign(window, { webkit: { messageHandlers: { dovevid: { postMessage } } } })
  return postMessage
}

afterEach(() => {
  delete (window as { webkit?: unknown }).webkit
})

// The real batch task, as an interrupted one would read: the second target never ran.
const batchTask = tasks.tasks.find((task) => task.action === 'bulk-restart-recovered-proxy')!
const interrupted = {
  ...batchTask,
  status: 'interrupted',
  succeeded: 1,
  failed: 1,
  items: [batchTask.items[0], { ...batchTask.items[1], status: 'interrupted', error: '应用在执行中退出' }],
}

describe('native recovered-proxy replies', () => {
  it('lists a recovered row as restart-required with its blocker', () => {
    const [row] = checkProfileSnapshot(listed).profiles
    expect([row.runtimeRecoveryState, row.launchReady]).toEqual(['recovered-proxy-restart-required', false])
  })
  it('passes the safe stop and the restart, preview and result', () => {
    const stop = validRecoveredProxyStopPreview(stopPreview, 'p', at(stopPreview))
    expect(validRecoveredProxyStopResult(stopResult, stop, at(stopResult)).processesStopped).toBe(stop.processTreeCount)
    const restart = validRecoveredProxyRestartPreview(restartPreview, 'p', at(restartPreview))
    expect(validRecoveredProxyRestartResult(restartResult, restart, at(restartResult)).outcome).toBe('restarted')
    // A stop preview is not a restart preview.
    expect(() => validRecoveredProxyRestartPreview(stopPreview, 'p', at(stopPreview))).toThrow()
  })
  it('passes the batch in the back end’s order, and its task once interrupted', () => {
    const ids = batchPreview.items.map((item) => item.id)
    expect(checkBatchIds([...ids].reverse())).toEqual(ids)
    const shown = validRecoveredProxyRestartBatchPreview(batchPreview, ids, at(batchPreview))
    expect(validRecoveredProxyRestartBatchResult(batchResult, shown, at(batchResult)).succeeded).toBe(2)
    expect(validInterruptedRecoveredProxyRestartTask(interrupted).interruptedIds).toEqual([ids[1]])
  })
})

describe('recovered-proxy checks', () => {
  it.each([
    [['b', 'A', 'a-1'], ['A', 'a-1', 'b']],
    [['a_1', 'a-1', 'a1'], ['a-1', 'a1', 'a_1']],
    [['B_x', 'b-x', 'A'], ['A', 'b-x', 'B_x']],
  ])('orders %j as the back end does: %j', (ids, sorted) => {
    expect(batchOrder(ids)).toEqual(sorted)
  })

  it.each([[['a']], [['a', 'A']], [Array.from({ length: 11 }, (_, i) => `p${i}`)], [['a', 'b.c']]])(
    'refuses the batch %j before any command',
    (ids) => expect(() => checkBatchIds(ids)).toThrow(BATCH_IDS_INVALID),
  )

  const result = (extra: Record<string, unknown>) => ({ ...batchResult, ...extra })
  const five = { ...batchPreview, targetCount: 5 }
  it.each([
    ['two failures', { targetCount: 5, attempted: 4, succeeded: 2, failed: 2, remainingUntouched: 1, outcome: 'partial', successfulProcessesStopped: 2, progressUpdatesPersisted: 2 }, false],
    ['2 of 5 succeeded, 1 failed, 1 untouched', { targetCount: 5, attempted: 3, succeeded: 2, failed: 1, remainingUntouched: 1, outcome: 'partial', successfulProcessesStopped: 2, progressUpdatesPersisted: 2 }, false],
    ['2 of 5 succeeded, 1 failed, 2 untouched', { targetCount: 5, attempted: 3, succeeded: 2, failed: 1, remainingUntouched: 2, outcome: 'partial', successfulProcessesStopped: 2, progressUpdatesPersisted: 2 }, true],
  ])('batch result with %s', (_name, extra, accepted) => {
    const ids = ['a', 'b', 'c', 'd', 'e']
    const items = ids.map((id) => ({ id, processTreeCount: 1, previewToken: 'A'.repeat(64) }))
    const shown = validRecoveredProxyRestartBatchPreview({ ...five, items, totalProcessTreeCount: 5 }, ids, at(batchPreview))
    const check = () => validRecoveredProxyRestartBatchResult(result(extra), shown, at(batchResult))
    if (accepted) expect(check().remainingUntouched).toBe(2)
    else expect(check).toThrow(BATCH_RESULT_INVALID)
  })

  it('refuses to resume a task that failed instead of being interrupted, before any command', async () => {
    const post = bridge()
    await expect(previewInterruptedRecoveredProxyRestartBatch({ ...interrupted, status: 'failed' })).rejects.toThrow(RESUME_TASK_INVALID)
    expect(post).not.toHaveBeenCalled()
  })

  it('orders the resume targets as the back end does', () => {
    const items = [
      { profileId: 'a_1', status: 'interrupted', error: '中断' },
      { profileId: 'a1', status: 'interrupted', error: '中断' },
      { profileId: 'a-1', status: 'interrupted', error: '中断' },
    ]
    const task = validInterruptedRecoveredProxyRestartTask({ ...interrupted, total: 3, succeeded: 0, failed: 3, items })
    const preview = {
      formatVersion: 2, appVersion: APP_VERSION, generatedAt: stopPreview.generatedAt, expiresAt: stopPreview.expiresAt,
      action: 'resume-interrupted-recovered-proxy-restart-batch', originalTaskId: task.id, originalTaskToken: 'A'.repeat(64),
      previousSucceeded: 0, resumeTargetCount: 3, totalProcessTreeCount: 3,
      items: ['a-1', 'a1', 'a_1'].map((id) => ({ id, processTreeCount: 1, previewToken: 'B'.repeat(64) })),
      resumeToken: 'C'.repeat(64), maxBatchSize: 10, sequential: true, stopOnFirstFailure: true, originalTaskBound: true,
      continuationLeafVerified: true, processIdentityBound: true, proxyRoutesBound: true, fallbackToDirectForbidden: true,
      explicitConfirmationRequired: true, privateInputsOmitted: true,
    }
    expect(validRecoveredProxyRestartBatchResumePreview(preview, task, at(stopPreview)).ids).toEqual(['a-1', 'a1', 'a_1'])
  })

  it('refuses a stop preview that expired while the user read the question, without a command', async () => {
    const shown = validRecoveredProxyStopPreview(stopPreview, 'p', at(stopPreview))
    const post = bridge()
    await expect(commitRecoveredProxyStop('p', shown, () => at(stopPreview) + 120_001)).rejects.toThrow(STOP_AUTHORIZATION_STALE)
    expect(post).not.toHaveBeenCalled()
  })

  it('refuses a legacy review of an id that is not 36 hex digits and hyphens, without a command', async () => {
    const post = bridge()
    await expect(previewRecoveredProxyStopLegacyReview('profile_1')).rejects.toThrow(LEGACY_ID_INVALID)
    expect(post).not.toHaveBeenCalled()
  })
})
