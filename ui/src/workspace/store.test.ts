import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { ProfileRow, ProfileSnapshot } from './profiles'
import type { OperationReadiness } from './readiness'
import { shareUnchanged, WorkspaceStore, WRITE_REFUSED, WRITE_UNCONFIRMED, type WorkspaceDeps } from './store'

const READY: OperationReadiness = { status: 'ready', actionReady: true, historyStatus: 'healthy', remediation: 'none' }
const snapshotOf = (...ids: string[]): ProfileSnapshot => ({
  generatedAt: '2026-03-01T08:00:00Z',
  total: ids.length,
  profiles: ids.map((id) => ({ id }) as ProfileRow),
})

interface Harness {
  store: WorkspaceStore
  deps: WorkspaceDeps
  reports: (string | null)[]
  delays: number[]
}

function harness(overrides: Partial<WorkspaceDeps> = {}): Harness {
  const reports: (string | null)[] = []
  const delays: number[] = []
  const deps: WorkspaceDeps = {
    listProfiles: vi.fn(async () => snapshotOf('a')),
    listProxies: vi.fn(async () => []),
    accessStatus: vi.fn(async () => ({})),
    readiness: vi.fn(async () => READY),
    setTimer: (run, ms) => setTimeout(run, ms),
    clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    report: (message) => reports.push(message),
    ...overrides,
  }
  const store = new WorkspaceStore(deps)
  return { store, deps, reports, delays }
}

// Lets every settled promise run its continuation.
const settle = () => vi.advanceTimersByTimeAsync(0)

beforeEach(() => {
  vi.useFakeTimers()
})
afterEach(() => {
  vi.useRealTimers()
})

describe('workspace refresh loops', () => {
  it('backs off 5, 15 and 30 s after failed reads, locks writes, and reports only the first', async () => {
    const listProfiles = vi.fn(async (): Promise<ProfileSnapshot> => {
      throw new Error('读取失败')
    })
    const { store, reports } = harness({ listProfiles })
    store.start()
    await settle()
    expect(listProfiles).toHaveBeenCalledTimes(1)
    expect(reports).toEqual(['读取失败'])
    for (const wait of [5, 15, 30, 30]) {
      const calls = listProfiles.mock.calls.length
      await vi.advanceTimersByTimeAsync(wait * 1000 - 1)
      expect(listProfiles).toHaveBeenCalledTimes(calls)
      await vi.advanceTimersByTimeAsync(1)
      expect(listProfiles).toHaveBeenCalledTimes(calls + 1)
    }
    expect(reports).toEqual(['读取失败'])
    expect(store.writesBlocked()).toBe(true)
    expect(store.staleWarning()).toBe(
      '环境列表后台同步暂时不可用，正在有界退避重试；保留上一份数据供核对，相关写操作已锁定。',
    )
    await expect(store.runMutation('edit', async () => 'done')).rejects.toThrow(WRITE_REFUSED)
    store.stop()
  })

  it('keeps the previous list when a later snapshot is refused, and reads again 5 s later', async () => {
    let fail = false
    const listProfiles = vi.fn(async () => {
      if (fail) throw new Error('环境列表快照结构无效，请运行系统诊断')
      return snapshotOf('a', 'b')
    })
    const { store, reports } = harness({ listProfiles })
    store.start()
    await settle()
    fail = true
    await vi.advanceTimersByTimeAsync(3000)
    expect(store.getSnapshot().profiles.map((r) => r.id)).toEqual(['a', 'b'])
    expect(store.getSnapshot().sources.profiles.stale).toBe(true)
    expect(reports).toEqual([])
    fail = false
    await vi.advanceTimersByTimeAsync(5000)
    expect(store.getSnapshot().sources.profiles.stale).toBe(false)
    store.stop()
  })

  it('prunes a vanished selection with its notice and closes previews', async () => {
    let ids = ['a', 'b', 'c']
    const { store } = harness({ listProfiles: vi.fn(async () => snapshotOf(...ids)) })
    store.start()
    await settle()
    store.setSelection(['a', 'c'])
    ids = ['a']
    await vi.advanceTimersByTimeAsync(3000)
    expect([...store.getSnapshot().selection]).toEqual(['a'])
    expect(store.getSnapshot().notice).toBe(
      '环境列表已更新：移除 1 个不再存在的选择，保留 1 个；旧预检和已打开的选择相关操作已关闭。',
    )
    store.stop()
  })

  it('asks readiness every 3 s while the writer is active and locks operations', async () => {
    const readiness = vi.fn(async (): Promise<OperationReadiness> => ({
      status: 'writer-active',
      actionReady: false,
      historyStatus: 'writer-active',
      remediation: 'wait-and-refresh',
    }))
    const { store, reports } = harness({ readiness })
    store.start()
    await settle()
    expect(store.operationActionsBlocked()).toBe(true)
    await vi.advanceTimersByTimeAsync(9000)
    expect(readiness).toHaveBeenCalledTimes(4)
    const work = vi.fn(async () => null)
    await store.runOperation('launch:a', work)
    expect(work).not.toHaveBeenCalled()
    expect(reports.at(-1)).toBe('环境操作历史正在安全提交，请稍后刷新；不会并发启动或停止环境。')
    store.stop()
  })
})

describe('single-write gate', () => {
  it('refuses a write while a refresh is in flight, and drops the overtaken reply', async () => {
    let release: (value: ProfileSnapshot) => void = () => {}
    let calls = 0
    const listProfiles = vi.fn(() => {
      calls += 1
      if (calls === 2) return new Promise<ProfileSnapshot>((resolve) => (release = resolve))
      return Promise.resolve(snapshotOf('a'))
    })
    const { store } = harness({ listProfiles })
    store.start()
    await settle()
    expect(store.canStartWrite(false)).toBe(true)
    // The manual retry counts as a refresh in flight: no write may start meanwhile.
    store.getSnapshot().sources.profiles.stale = true
    const retry = store.retryStale()
    await expect(store.runMutation('edit', async () => 1)).rejects.toThrow(WRITE_REFUSED)
    release(snapshotOf('a'))
    await retry
    store.stop()
  })

  it('confirms a write by re-reading profiles and access; a failed re-read keeps writes locked', async () => {
    let accessFails = false
    const accessStatus = vi.fn(async () => {
      if (accessFails) throw new Error('权限读取失败')
      return {}
    })
    const { store, deps } = harness({ accessStatus })
    store.start()
    await settle()
    const profileReads = (deps.listProfiles as ReturnType<typeof vi.fn>).mock.calls.length
    await expect(store.runMutation('edit', async () => 'saved')).resolves.toBe('saved')
    expect((deps.listProfiles as ReturnType<typeof vi.fn>).mock.calls.length).toBe(profileReads + 1)
    expect(store.writesBlocked()).toBe(false)

    accessFails = true
    await expect(store.runMutation('edit', async () => 'saved')).rejects.toThrow(WRITE_UNCONFIRMED)
    expect(store.writesBlocked()).toBe(true)
    await expect(store.runMutation('edit', async () => 'again')).rejects.toThrow(WRITE_REFUSED)
    accessFails = false
    await vi.advanceTimersByTimeAsync(30_000)
    expect(store.canStartWrite(false)).toBe(true)
    store.stop()
  })

  it('passes a failed write on after re-reading, and holds one write at a time', async () => {
    const { store } = harness()
    store.start()
    await settle()
    let finish: () => void = () => {}
    const first = store.runMutation('a', () => new Promise<void>((resolve) => (finish = resolve)))
    expect(store.getSnapshot().write).toBe('a')
    await expect(store.runMutation('b', async () => {})).rejects.toThrow(WRITE_REFUSED)
    finish()
    await first
    await expect(
      store.runMutation('c', async () => {
        throw new Error('名称重复')
      }),
    ).rejects.toThrow('名称重复')
    expect(store.getSnapshot().write).toBeNull()
    expect(store.canStartWrite(false)).toBe(true)
    store.stop()
  })
})

describe('row action runner', () => {
  it('re-reads only the profiles after a launch refused by the pre-launch proxy check', async () => {
    const { store, deps, reports } = harness()
    store.start()
    await settle()
    const before = [deps.listProfiles, deps.listProxies, deps.accessStatus].map((f) => (f as ReturnType<typeof vi.fn>).mock.calls.length)
    const refusal = '启动前代理检测失败：连接超时；已拒绝启动且未回退直连'
    const result = store.runRowAction('a', async () => {
      throw new Error(refusal)
    }, { needsReadiness: true })
    await settle()
    expect(await result).toBeUndefined()
    const after = [deps.listProfiles, deps.listProxies, deps.accessStatus].map((f) => (f as ReturnType<typeof vi.fn>).mock.calls.length)
    expect(after.map((n, i) => n - before[i])).toEqual([1, 0, 0])
    expect(reports.at(-1)).toBe(refusal)
    expect(store.writesBlocked()).toBe(false)

    // Any other failure marks the sources stale and re-reads profiles and access status.
    const other = store.runRowAction('a', async () => {
      throw new Error('该环境已经在运行')
    })
    await settle()
    await other
    const last = [deps.listProfiles, deps.listProxies, deps.accessStatus].map((f) => (f as ReturnType<typeof vi.fn>).mock.calls.length)
    expect(last.map((n, i) => n - after[i])).toEqual([1, 0, 1])
    store.stop()
  })

  it('reports the lock text and starts nothing while readiness is missing', async () => {
    const readiness = vi.fn(async (): Promise<OperationReadiness> => ({ ...READY, status: 'writer-active', actionReady: false }))
    const { store, reports } = harness({ readiness })
    store.start()
    await settle()
    const work = vi.fn(async () => 'launched')
    expect(await store.runRowAction('a', work, { needsReadiness: true })).toBeUndefined()
    expect(work).not.toHaveBeenCalled()
    expect(reports.at(-1)).toBe(store.operationLockText())
    // Without readiness need (favourite, pause) the write runs.
    expect(await store.runRowAction('favorite:a', async () => 'ok')).toBe('ok')
    store.stop()
  })
})

describe('unchanged rows', () => {
  it('keeps the previous objects, and the list itself, when a re-read changed nothing', () => {
    const a = { id: 'a', name: '甲', tags: ['x'] } as unknown as ProfileRow
    const b = { id: 'b', name: '乙', tags: [] } as unknown as ProfileRow
    const previous = [a, b]
    const same = shareUnchanged(previous, [{ ...a, tags: ['x'] }, { ...b }])
    expect(same).toBe(previous)
    const renamed = shareUnchanged(previous, [{ ...a, tags: ['x'] }, { ...b, name: '丙' }])
    expect(renamed[0]).toBe(a)
    expect(renamed[1]).not.toBe(b)
    expect(shareUnchanged(previous, [{ ...b }, { ...a, tags: ['x'] }])).toEqual([b, a])
  })
})
