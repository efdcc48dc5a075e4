import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { StartupStatus } from '../api'
import { pollStartupStatus, reportRenderedStage, type StartupFlags } from './startup'

const status = (ready: boolean, failed = false): StartupStatus => ({ ready, failed, elapsedMs: 1 })

describe('start-up polling', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it.each([
    ['ready on the third call', [status(false), status(false), status(true)], 3, { ready: true, failed: false }],
    ['reports failed', [status(false), status(false, true)], 2, { ready: false, failed: true }],
    ['ready at once', [status(true)], 1, { ready: true, failed: false }],
    ['a call that throws', [status(false), new Error('bridge gone')], 2, { ready: false, failed: true }],
  ])('%s', async (_name, replies, expectedCalls, last) => {
    const queue = [...replies]
    const fetchStatus = vi.fn(async () => {
      const next = queue.shift()
      if (next instanceof Error) throw next
      return next ?? status(false)
    })
    const seen: StartupFlags[] = []
    pollStartupStatus((flags) => seen.push(flags), fetchStatus)
    await vi.advanceTimersByTimeAsync(180 * 10)
    expect(fetchStatus).toHaveBeenCalledTimes(expectedCalls)
    expect(seen.at(-1)).toEqual(last)
  })

  it('calls again 180 ms after the previous reply, not sooner', async () => {
    const fetchStatus = vi.fn(async () => status(false))
    pollStartupStatus(() => {}, fetchStatus)
    await vi.advanceTimersByTimeAsync(0)
    expect(fetchStatus).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(179)
    expect(fetchStatus).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(fetchStatus).toHaveBeenCalledTimes(2)
  })

  it('stops when the frame goes away, and drops a reply still on its way', async () => {
    let release: (value: StartupStatus) => void = () => {}
    const fetchStatus = vi.fn(() => new Promise<StartupStatus>((resolve) => (release = resolve)))
    const onChange = vi.fn()
    const stop = pollStartupStatus(onChange, fetchStatus)
    stop()
    release(status(false))
    await vi.advanceTimersByTimeAsync(180 * 5)
    expect(fetchStatus).toHaveBeenCalledTimes(1)
    expect(onChange).not.toHaveBeenCalled()
  })
})

describe('rendered stages', () => {
  it('reports after two animation frames and ignores a failed report', async () => {
    const frames: FrameRequestCallback[] = []
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((callback) => frames.push(callback))
    const report = vi.fn(async () => {
      throw new Error('启动阶段无效')
    })
    reportRenderedStage('shell-frame', report)
    frames.shift()!(0)
    expect(report).not.toHaveBeenCalled()
    frames.shift()!(16)
    await vi.waitFor(() => expect(report).toHaveBeenCalledWith('shell-frame'))
    vi.restoreAllMocks()
  })

  it('sends a later stage only after the earlier report was answered', async () => {
    const frames: FrameRequestCallback[] = []
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((callback) => frames.push(callback))
    const answers: (() => void)[] = []
    const sent: string[] = []
    const report = vi.fn(
      (stage: string) =>
        new Promise<void>((resolve) => {
          sent.push(stage)
          answers.push(resolve)
        }),
    )
    reportRenderedStage('shell-frame', report)
    reportRenderedStage('workspace-frame', report)
    while (frames.length > 0) frames.shift()!(0)
    await vi.waitFor(() => expect(sent).toEqual(['shell-frame']))
    await new Promise((resolve) => setTimeout(resolve, 10))
    expect(sent).toEqual(['shell-frame'])
    answers.shift()!()
    await vi.waitFor(() => expect(sent).toEqual(['shell-frame', 'workspace-frame']))
    answers.shift()!()
    vi.restoreAllMocks()
  })

  it('is not sent when the view changes before the paint', () => {
    const frames = new Map<number, FrameRequestCallback>()
    let next = 0
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((callback) => {
      frames.set(++next, callback)
      return next
    })
    vi.spyOn(window, 'cancelAnimationFrame').mockImplementation((id) => frames.delete(id))
    const report = vi.fn(async () => {})
    const cancel = reportRenderedStage('workspace-frame', report)
    frames.get(1)!(0)
    cancel()
    expect([...frames.keys()]).toEqual([1])
    expect(report).not.toHaveBeenCalled()
    vi.restoreAllMocks()
  })
})
