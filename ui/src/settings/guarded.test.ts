import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { GuardedSection, retryDelaySeconds } from './guarded'

interface Pending {
  resolve: (value: string) => void
  reject: (error: Error) => void
}

// A section over a read whose replies the test hands out one by one.
function harness(pollSeconds: number | null) {
  const pending: Pending[] = []
  const reports: string[] = []
  const section = new GuardedSection<string>({
    read: () => new Promise<string>((resolve, reject) => pending.push({ resolve, reject })),
    report: (m) => reports.push(m),
    pollSeconds,
  })
  return { section, pending, reports }
}

const flush = () => vi.advanceTimersByTimeAsync(0)

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('guarded refresh', () => {
  it('drops a reply older than the newest request', async () => {
    const { section, pending } = harness(null)
    section.start()
    void section.refresh(true)
    pending[1].resolve('new')
    await flush()
    pending[0].resolve('old')
    await flush()
    expect(section.getSnapshot().data).toBe('new')
  })

  it('never lets a read begun before a mutation overwrite its result', async () => {
    const { section, pending } = harness(30)
    section.start()
    const mutation = section.mutate(async () => 'written', (reply) => reply)
    await mutation
    pending[0].resolve('stale read')
    await flush()
    expect(section.getSnapshot().data).toBe('written')
  })

  it('keeps the last snapshot after a failure, reports only foreground failures, and retries after 3, 8, 30, 30 s', async () => {
    const { section, pending, reports } = harness(30)
    section.start()
    pending[0].resolve('first')
    await flush()
    void section.refresh(true)
    pending[1].reject(new Error('前台失败'))
    await flush()
    expect(section.getSnapshot()).toMatchObject({ data: 'first', failed: true, hasSnapshot: true, failures: 1 })
    expect(reports).toEqual(['前台失败'])
    for (const [index, seconds] of [3, 8, 30, 30].entries()) {
      await vi.advanceTimersByTimeAsync(seconds * 1000 - 1)
      expect(pending).toHaveLength(2 + index)
      await vi.advanceTimersByTimeAsync(1)
      expect(pending).toHaveLength(3 + index)
      pending[2 + index].reject(new Error('后台失败'))
      await flush()
    }
    expect(reports).toEqual(['前台失败'])
    expect(section.getSnapshot().data).toBe('first')
    section.stop()
  })

  it('clears the failure on the next good read and goes back to the 30 s poll', async () => {
    const { section, pending } = harness(30)
    section.start()
    pending[0].reject(new Error('x'))
    await flush()
    expect(section.getSnapshot()).toMatchObject({ data: null, failed: true, hasSnapshot: false })
    await vi.advanceTimersByTimeAsync(3000)
    pending[1].resolve('back')
    await flush()
    expect(section.getSnapshot()).toMatchObject({ data: 'back', failed: false, failures: 0 })
    await vi.advanceTimersByTimeAsync(29_999)
    expect(pending).toHaveLength(2)
    await vi.advanceTimersByTimeAsync(1)
    expect(pending).toHaveLength(3)
    section.stop()
  })

  it('does not poll while healthy without a poll interval, and skips a turn while a mutation runs', async () => {
    const quiet = harness(null)
    quiet.section.start()
    quiet.pending[0].resolve('a')
    await flush()
    await vi.advanceTimersByTimeAsync(120_000)
    expect(quiet.pending).toHaveLength(1)

    const busy = harness(30)
    busy.section.start()
    busy.pending[0].resolve('a')
    await flush()
    let release = () => {}
    void busy.section.hold(() => new Promise<void>((resolve) => (release = resolve)))
    await vi.advanceTimersByTimeAsync(90_000)
    expect(busy.pending).toHaveLength(1)
    release()
    await flush()
    await vi.advanceTimersByTimeAsync(30_000)
    expect(busy.pending).toHaveLength(2)
    busy.section.stop()
  })

  it('runs one mutation at a time and drops replies after the page is left', async () => {
    const { section, pending } = harness(30)
    section.start()
    let release = () => {}
    const first = section.hold(() => new Promise<void>((resolve) => (release = resolve)))
    expect(await section.mutate(async () => 'second')).toEqual({ ok: false })
    release()
    await first
    section.stop()
    pending[0].resolve('late')
    await flush()
    expect(section.getSnapshot().data).toBeNull()
  })

  it.each([
    [1, 3],
    [2, 8],
    [3, 30],
    [9, 30],
  ])('failure %d waits %d s', (failures, seconds) => expect(retryDelaySeconds(failures)).toBe(seconds))
})
