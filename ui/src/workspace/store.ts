// The workspace state behind every write in the interface: the refresh loops of the
// sources the workspace keeps fresh, their numbered replies and bounded back-offs, the
// operation-readiness loop, and the single-write gate with its confirming re-read.
// Plain state with subscribers, so that it is driven by fake timers in tests and read by
// React through `useSyncExternalStore`.
import { callCommand } from '../api/call'
import { hasExactKeys, isCount } from '../api/rules'
import { listProfiles, type ProfileRow, type ProfileSnapshot } from './profiles'
import { listProxySnapshot } from '../proxies/records'
import { getOperationReadiness, readinessDelaySeconds, readinessLockText, type OperationReadiness } from './readiness'
import { listSavedViews, type SavedView } from './presetMutationApi'

export type SourceName = 'profiles' | 'proxies' | 'access'

export interface SourceState {
  loaded: boolean
  stale: boolean
  /** Profiles only: a trusted snapshot was applied after the last write. */
  confirmed: boolean
  inFlight: boolean
  /** A manual refresh (the warning's retry or an event) runs. */
  manual: boolean
  failures: number
  /** Number of the newest request and of the last applied reply. */
  requested: number
  applied: number
}

export const WRITE_REFUSED = '环境、代理或权限状态正在同步，暂不能提交恢复写操作'
export const WRITE_UNCONFIRMED =
  '恢复操作可能已提交，但最新环境、代理或权限状态未能全部确认；相关写入已锁定，请重试同步后核对'
export const PROXY_WRITE_REFUSED = '代理、环境或权限状态正在同步，暂不能提交代理写操作'
export const PROXY_WRITE_UNCONFIRMED =
  '代理操作可能已提交，但最新代理、环境或权限状态未能全部确认；相关写入已锁定，请重试同步后核对'
export const PROXY_SNAPSHOT_INVALID = '代理列表快照结构无效，请运行系统诊断'
const STALE_SUFFIX = '后台同步暂时不可用，正在有界退避重试；保留上一份数据供核对，相关写操作已锁定。'

const SOURCE_LABELS: Record<SourceName, string> = { profiles: '环境列表', proxies: '代理列表', access: '权限状态' }

/** Seconds until the next round of a source, by its consecutive failures. */
export function nextDelaySeconds(source: SourceName, failures: number): number {
  const step = Math.min(failures, 3)
  if (source === 'profiles') return [3, 5, 15, 30][step]
  if (source === 'proxies') return [60, 120, 300, 300][step]
  return [30, 3, 8, 30][step]
}

export interface WorkspaceDeps {
  listProfiles: () => Promise<ProfileSnapshot>
  listProxies: () => Promise<unknown[]>
  accessStatus: () => Promise<unknown>
  readiness: () => Promise<OperationReadiness>
  /** The saved views of the list; a workspace without it offers none. */
  listSavedViews?: () => Promise<SavedView[]>
  setTimer: (run: () => void, ms: number) => unknown
  clearTimer: (handle: unknown) => void
  report: (message: string | null) => void
}

/** The library list: only its frame is checked here; the proxy screens check the records. */
export async function listProxyRecords(): Promise<unknown[]> {
  const value = await callCommand('list_proxies')
  if (
    !hasExactKeys(value, ['formatVersion', 'generatedAt', 'total', 'proxies']) ||
    value.formatVersion !== 1 ||
    !Array.isArray(value.proxies) ||
    !isCount(value.total) ||
    value.total !== value.proxies.length
  ) {
    throw new Error(PROXY_SNAPSHOT_INVALID)
  }
  return value.proxies
}

export function defaultDeps(report: (message: string | null) => void): WorkspaceDeps {
  return {
    listProfiles,
    listProxies: async () => (await listProxySnapshot()).proxies,
    accessStatus: () => callCommand('get_access_control_status'),
    readiness: () => getOperationReadiness(),
    listSavedViews: async () => (await listSavedViews()).items,
    setTimer: (run, ms) => setTimeout(run, ms),
    clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    report,
  }
}

function sameRow(a: ProfileRow, b: ProfileRow): boolean {
  const keys = Object.keys(b) as (keyof ProfileRow)[]
  if (Object.keys(a).length !== keys.length) return false
  return keys.every((key) => {
    const x = a[key]
    const y = b[key]
    if (Array.isArray(x) && Array.isArray(y)) return x.length === y.length && x.every((item, i) => item === y[i])
    return x === y
  })
}

/**
 * The new rows, keeping the previous objects (and the previous list) where nothing changed,
 * so that an unchanged snapshot re-renders no row.
 */
export function shareUnchanged(previous: ProfileRow[], next: ProfileRow[]): ProfileRow[] {
  const old = new Map(previous.map((row) => [row.id, row]))
  let same = previous.length === next.length
  const shared = next.map((row, index) => {
    const before = old.get(row.id)
    const kept = before && sameRow(before, row) ? before : row
    if (kept !== previous[index]) same = false
    return kept
  })
  return same ? previous : shared
}

function freshSource(): SourceState {
  return { loaded: false, stale: false, confirmed: false, inFlight: false, manual: false, failures: 0, requested: 0, applied: 0 }
}

export interface WorkspaceSnapshot {
  profiles: ProfileRow[]
  proxies: unknown[]
  sources: Record<SourceName, SourceState>
  readiness: OperationReadiness | null
  readinessFailed: boolean
  readinessInFlight: boolean
  /** The operation key of the write that runs, or the proxy id of the proxy write. */
  write: string | null
  proxyWrite: string | null
  selection: ReadonlySet<string>
  notice: string | null
  /** Open previews; any selection change, write or pruning snapshot closes them. */
  previewsOpen: boolean
}

export interface MutationOptions {
  /** The write touches proxies: it needs them fresh and re-reads them. */
  withProxies?: boolean
  /** A failure that changed nothing but the profiles' own state: only profiles are re-read. */
  profilesOnlyAfter?: (error: unknown) => boolean
}

export interface RowActionOptions {
  withProxies?: boolean
  /** Launch, stop and restart need operation readiness; it is asked again afterwards. */
  needsReadiness?: boolean
}

/** Dispatched after each local profile write, so that a cloud sync can follow. */
export const LOCAL_WORKSPACE_CHANGED = 'vodu-local-workspace-changed'

/** A launch refused by the pre-launch proxy check: nothing else changed, nothing is locked. */
export function isPreLaunchProxyRefusal(error: unknown): boolean {
  const message = error instanceof Error ? error.message : String(error)
  return message.startsWith('启动前代理检测失败：') && message.endsWith('；已拒绝启动且未回退直连')
}

type Listener = () => void

export class WorkspaceStore {
  private state: WorkspaceSnapshot
  private readonly listeners = new Set<Listener>()
  private readonly timers = new Map<string, unknown>()
  private readinessFailures = 0
  private running = false
  private readonly firstRoundReported = new Set<SourceName>()

  constructor(private readonly deps: WorkspaceDeps) {
    this.state = {
      profiles: [],
      proxies: [],
      sources: { profiles: freshSource(), proxies: freshSource(), access: freshSource() },
      readiness: null,
      readinessFailed: false,
      readinessInFlight: false,
      write: null,
      proxyWrite: null,
      selection: new Set(),
      notice: null,
      previewsOpen: false,
    }
  }

  // ---- Subscription ----------------------------------------------------------------

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener)
    return () => this.listeners.delete(listener)
  }

  getSnapshot = (): WorkspaceSnapshot => this.state

  private update(change: (draft: WorkspaceSnapshot) => void): void {
    const next: WorkspaceSnapshot = {
      ...this.state,
      sources: {
        profiles: { ...this.state.sources.profiles },
        proxies: { ...this.state.sources.proxies },
        access: { ...this.state.sources.access },
      },
    }
    change(next)
    this.state = next
    for (const listener of this.listeners) listener()
  }

  // ---- Loops -------------------------------------------------------------------------

  start(): void {
    if (this.running) return
    this.running = true
    for (const source of ['profiles', 'proxies', 'access'] as const) void this.round(source)
    void this.readinessRound()
  }

  stop(): void {
    this.running = false
    for (const handle of this.timers.values()) this.deps.clearTimer(handle)
    this.timers.clear()
  }

  private schedule(name: string, seconds: number, run: () => void): void {
    if (!this.running) return
    const old = this.timers.get(name)
    if (old !== undefined) this.deps.clearTimer(old)
    this.timers.set(
      name,
      this.deps.setTimer(() => {
        this.timers.delete(name)
        run()
      }, seconds * 1000),
    )
  }

  private writeRuns(): boolean {
    return this.state.write !== null || this.state.proxyWrite !== null
  }

  private async round(source: SourceName): Promise<void> {
    const s = this.state.sources[source]
    const skip = s.manual || this.writeRuns() || (source !== 'access' && this.state.previewsOpen)
    if (!skip) {
      const first = !this.firstRoundReported.has(source) && source !== 'access'
      this.firstRoundReported.add(source)
      await this.refresh(source, first)
    }
    this.schedule(source, nextDelaySeconds(source, this.state.sources[source].failures), () => void this.round(source))
  }

  /** Reads one source; applies the reply only if it answers the newest request. */
  private async refresh(source: SourceName, reportFailure: boolean): Promise<boolean> {
    const number = this.state.sources[source].requested + 1
    this.update((d) => {
      d.sources[source].requested = number
      d.sources[source].inFlight = true
    })
    try {
      const value = await this.read(source)
      const current = this.state.sources[source]
      if (number !== current.requested || number < current.applied || !this.running) return false
      this.update((d) => {
        const t = d.sources[source]
        t.applied = number
        t.inFlight = false
        t.failures = 0
        t.stale = false
        t.loaded = true
        if (source === 'profiles') {
          t.confirmed = true
          this.applyProfiles(d, (value as ProfileSnapshot).profiles)
        } else if (source === 'proxies') {
          d.proxies = value as unknown[]
        }
      })
      return true
    } catch (error) {
      if (number !== this.state.sources[source].requested || !this.running) return false
      this.update((d) => {
        const t = d.sources[source]
        t.inFlight = false
        t.failures = Math.min(t.failures + 1, 3)
        t.stale = true
      })
      if (reportFailure) this.deps.report(error instanceof Error ? error.message : String(error))
      return false
    }
  }

  private read(source: SourceName): Promise<unknown> {
    if (source === 'profiles') return this.deps.listProfiles()
    if (source === 'proxies') return this.deps.listProxies()
    return this.deps.accessStatus()
  }

  private applyProfiles(d: WorkspaceSnapshot, rows: ProfileRow[]): void {
    const present = new Set(rows.map((row) => row.id))
    const kept = [...d.selection].filter((id) => present.has(id))
    const dropped = d.selection.size - kept.length
    if (dropped > 0) {
      d.selection = new Set(kept)
      d.previewsOpen = false
      d.notice = `环境列表已更新：移除 ${dropped} 个不再存在的选择，保留 ${kept.length} 个；旧预检和已打开的选择相关操作已关闭。`
    }
    d.profiles = shareUnchanged(d.profiles, rows)
  }

  private async readinessRound(): Promise<void> {
    if (!this.writeRuns()) await this.askReadiness(false)
    this.schedule('readiness', readinessDelaySeconds(this.state.readiness, this.readinessFailures), () =>
      void this.readinessRound(),
    )
  }

  /** Asks for readiness once (never two at a time); `report` shows a failure. */
  async askReadiness(report: boolean): Promise<void> {
    if (this.state.readinessInFlight) return
    this.update((d) => {
      d.readinessInFlight = true
    })
    try {
      const readiness = await this.deps.readiness()
      this.readinessFailures = 0
      this.update((d) => {
        d.readiness = readiness
        d.readinessFailed = false
        d.readinessInFlight = false
      })
    } catch (error) {
      this.readinessFailures = Math.min(this.readinessFailures + 1, 3)
      this.update((d) => {
        d.readiness = null
        d.readinessFailed = true
        d.readinessInFlight = false
      })
      if (report) this.deps.report(error instanceof Error ? error.message : String(error))
    }
  }

  /**
   * An access status a page read (the settings page reads it itself): it counts as the access
   * source's newest reply, so a read of the loop still in flight is dropped.
   */
  acceptAccessStatus(): void {
    this.update((d) => {
      const t = d.sources.access
      t.requested += 1
      t.applied = t.requested
      t.inFlight = false
      t.loaded = true
      t.stale = false
      t.failures = 0
    })
  }

  // ---- The gate ------------------------------------------------------------------------

  writesBlocked(): boolean {
    const { profiles, access } = this.state.sources
    return (
      this.writeRuns() ||
      !profiles.loaded ||
      profiles.stale ||
      !profiles.confirmed ||
      access.stale ||
      !access.loaded
    )
  }

  profileAndProxyWritesBlocked(): boolean {
    const { proxies } = this.state.sources
    return this.writesBlocked() || proxies.stale || !proxies.loaded
  }

  operationActionsBlocked(): boolean {
    return !this.state.readiness || this.state.readinessFailed || !this.state.readiness.actionReady
  }

  operationLockText(): string {
    return readinessLockText(this.state.readinessFailed ? null : this.state.readiness)
  }

  isMutationInFlight(): boolean {
    return this.writeRuns()
  }

  /** The stale-data warning, or null when every source is fresh. */
  staleWarning(): string | null {
    const stale = (Object.keys(SOURCE_LABELS) as SourceName[]).filter((name) => this.state.sources[name].stale)
    if (stale.length === 0) return null
    return stale.map((name) => SOURCE_LABELS[name]).join('、') + STALE_SUFFIX
  }

  canStartWrite(withProxies: boolean): boolean {
    const { profiles, access, proxies } = this.state.sources
    if (this.writeRuns() || profiles.manual || access.manual || proxies.manual) return false
    if (profiles.failures > 0 || access.failures > 0 || this.writesBlocked()) return false
    if (withProxies && (proxies.stale || !proxies.loaded || proxies.failures > 0)) return false
    return true
  }

  private touched(withProxies: boolean): SourceName[] {
    return withProxies ? ['profiles', 'access', 'proxies'] : ['profiles', 'access']
  }

  /**
   * Runs one write: refused unless the gate allows it; then the touched sources are
   * re-read, and a success counts only once every re-read succeeded.
   */
  async runMutation<T>(key: string, work: () => Promise<T>, options: MutationOptions = {}): Promise<T> {
    const withProxies = options.withProxies ?? false
    if (!this.canStartWrite(withProxies)) throw new Error(WRITE_REFUSED)
    const touched = this.touched(withProxies)
    this.beginWrite(touched, 'write', key)
    let result: T
    try {
      result = await work()
    } catch (error) {
      if (options.profilesOnlyAfter?.(error)) await this.refresh('profiles', false)
      else await this.confirm(touched)
      this.finishWrite('write')
      throw error
    }
    const confirmed = await this.confirm(touched)
    this.finishWrite('write')
    if (!confirmed) throw new Error(WRITE_UNCONFIRMED)
    return result
  }

  /**
   * The runner of every single-profile action: nothing starts while readiness (when needed)
   * is missing or the gate is closed; a failure is reported, and a launch refused by the
   * pre-launch proxy check re-reads the profiles only.
   */
  async runRowAction<T>(key: string, work: () => Promise<T>, options: RowActionOptions = {}): Promise<T | undefined> {
    const withProxies = options.withProxies ?? false
    if (options.needsReadiness && this.operationActionsBlocked()) {
      this.deps.report(this.operationLockText())
      return undefined
    }
    if (!this.canStartWrite(withProxies)) return undefined
    try {
      return await this.runMutation(
        key,
        async () => {
          const result = await work()
          if (typeof globalThis.dispatchEvent === 'function') globalThis.dispatchEvent(new Event(LOCAL_WORKSPACE_CHANGED))
          return result
        },
        { withProxies, profilesOnlyAfter: isPreLaunchProxyRefusal },
      )
    } catch (error) {
      this.deps.report(error instanceof Error ? error.message : String(error))
      return undefined
    } finally {
      if (options.needsReadiness) void this.askReadiness(false)
    }
  }

  /** The proxy page's runner: stricter, it waits for every source to be quiet. */
  async runProxyMutation<T>(proxyId: string, work: () => Promise<T>): Promise<T> {
    const sources = Object.values(this.state.sources)
    const busy = this.writeRuns() || sources.some((s) => s.inFlight || s.manual || s.failures > 0)
    if (busy || this.profileAndProxyWritesBlocked()) throw new Error(PROXY_WRITE_REFUSED)
    const touched: SourceName[] = ['profiles', 'proxies', 'access']
    this.beginWrite(touched, 'proxyWrite', proxyId)
    let result: T
    try {
      result = await work()
    } catch (error) {
      await this.confirm(touched)
      this.finishWrite('proxyWrite')
      throw error
    }
    const confirmed = await this.confirm(touched)
    this.finishWrite('proxyWrite')
    if (!confirmed) throw new Error(PROXY_WRITE_UNCONFIRMED)
    return result
  }

  private beginWrite(touched: SourceName[], field: 'write' | 'proxyWrite', key: string): void {
    this.update((d) => {
      // Automatic requests in flight are overtaken: their replies are dropped.
      for (const name of touched) {
        d.sources[name].requested += 1
        d.sources[name].inFlight = false
      }
      d.previewsOpen = false
      d[field] = key
    })
    this.deps.report(null)
  }

  private finishWrite(field: 'write' | 'proxyWrite'): void {
    this.update((d) => {
      d[field] = null
    })
  }

  /** Marks the touched sources unconfirmed and re-reads them together, silently. */
  private async confirm(touched: SourceName[]): Promise<boolean> {
    this.update((d) => {
      for (const name of touched) {
        d.sources[name].stale = true
        if (name !== 'profiles') d.sources[name].loaded = false
      }
      d.sources.profiles.confirmed = false
      d.previewsOpen = false
    })
    const results = await Promise.all(touched.map((name) => this.refresh(name, false)))
    return results.every(Boolean)
  }

  /** The saved views, read on demand (null when this workspace keeps none). */
  readSavedViews(): Promise<SavedView[] | null> {
    return this.deps.listSavedViews ? this.deps.listSavedViews() : Promise.resolve(null)
  }

  /** The proxy page's refresh: reads the library now; failures only mark it stale. */
  refreshProxies(): Promise<boolean> {
    return this.refresh('proxies', false)
  }

  /** "立即重试": refreshes exactly the stale sources together and reports their failures. */
  async retryStale(): Promise<void> {
    const stale = (Object.keys(SOURCE_LABELS) as SourceName[]).filter((name) => this.state.sources[name].stale)
    this.update((d) => {
      for (const name of stale) d.sources[name].manual = true
    })
    try {
      await Promise.all(stale.map((name) => this.refresh(name, true)))
    } finally {
      this.update((d) => {
        for (const name of stale) d.sources[name].manual = false
      })
    }
  }

  // ---- Selection -----------------------------------------------------------------------

  setSelection(ids: Iterable<string>): void {
    this.update((d) => {
      d.selection = new Set(ids)
      d.previewsOpen = false
    })
  }

  /** Shows a failure in the error banner (null clears it). */
  report(message: string | null): void {
    this.deps.report(message)
  }

  /** Any filter change closes the open previews. */
  closePreviews(): void {
    if (!this.state.previewsOpen) return
    this.update((d) => {
      d.previewsOpen = false
    })
  }

  /** A preview was shown: the list loops pause until it closes. */
  openPreview(): void {
    this.update((d) => {
      d.previewsOpen = true
    })
  }

  setNotice(notice: string | null): void {
    this.update((d) => {
      d.notice = notice
    })
  }

  /** Launch and stop need readiness too; without it the lock text is reported and nothing starts. */
  async runOperation<T>(key: string, work: () => Promise<T>): Promise<T | undefined> {
    if (this.operationActionsBlocked()) {
      this.deps.report(this.operationLockText())
      return undefined
    }
    try {
      return await this.runMutation(key, work)
    } finally {
      void this.askReadiness(false)
    }
  }
}
