import { describe, expect, it } from 'vitest'
import { checkTaskCenterSnapshot, TASK_CENTER_INVALID, taskCenterDelaySeconds, type TaskItem } from './taskCenter'
import native from './fixtures/native-task-center.json'

const uuid = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`
const item = (n: number, extra: Partial<TaskItem> = {}): TaskItem => ({
  id: uuid(n), kind: 'profile-operation', label: '启动环境', status: 'completed', total: 1, completed: 1, succeeded: 1,
  failed: 0, skipped: 0, cancelled: 0, retryTargetCount: 0, retryable: false, manualResumeAvailable: false,
  cancellable: false, startedAt: new Date(Date.UTC(2026, 0, 1, 0, 0, 0) - n * 1000).toISOString(),
  finishedAt: '2026-01-01T00:00:00.500Z', ...extra,
})
const snapshot = (items: TaskItem[], extra: Record<string, unknown> = {}) => ({
  formatVersion: 3, generatedAt: '2026-01-01T00:00:01Z',
  active: items.filter((i) => i.status === 'running' || i.status === 'cancelling').length,
  finished: items.filter((i) => i.status !== 'running' && i.status !== 'cancelling').length,
  attention: items.filter((i) => ['failed', 'partial', 'interrupted'].includes(i.status) || i.failed > 0).length,
  total: items.length, items, warnings: [], ...extra,
})

describe('task centre snapshot', () => {
  it('accepts the native snapshot and a failed launch that can be retried', () => {
    expect(checkTaskCenterSnapshot(native).finished).toBe(2)
    const failed = item(1, { status: 'failed', succeeded: 0, failed: 1, retryable: true, retryTargetCount: 1 })
    expect(checkTaskCenterSnapshot(snapshot([failed])).attention).toBe(1)
  })

  const running = item(1, { status: 'running', completed: 0, succeeded: 0, finishedAt: null })
  it.each([
    ['51 items', snapshot(Array.from({ length: 51 }, (_, i) => item(i + 1)))],
    ['a foreign warning', snapshot([item(1)], { warnings: ['外来的提示'] })],
    ['a wrong attention count', snapshot([item(1)], { attention: 1 })],
    ['items oldest first', snapshot([item(2), item(1)])],
    ['a running item with a finish time', snapshot([{ ...running, finishedAt: '2026-01-01T00:00:00.5Z' }])],
    ['a failed launch not retryable', snapshot([item(1, { status: 'failed', succeeded: 0, failed: 1 })])],
    ['a cancellable profile operation', snapshot([item(1, { cancellable: true })])],
    ['a start after the snapshot', snapshot([item(-5)])],
  ])('refuses %s', (_name, value) => {
    expect(() => checkTaskCenterSnapshot(value)).toThrow(TASK_CENTER_INVALID)
  })

  it('polls every second while something runs, every 8 s otherwise, 3/8/30 s after failures', () => {
    const active = checkTaskCenterSnapshot(snapshot([running]))
    const idle = checkTaskCenterSnapshot(snapshot([item(1)]))
    expect([active, idle, null].map((s) => taskCenterDelaySeconds(s, 0))).toEqual([1, 8, 8])
    expect([1, 2, 3].map((f) => taskCenterDelaySeconds(active, f))).toEqual([3, 8, 30])
  })
})
