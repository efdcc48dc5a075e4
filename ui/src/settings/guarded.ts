// The refresh every settings section repeats: numbered reads (a reply is applied only while
// its number is the newest issued, and a mutation takes a number too, so a read begun before
// it can never overwrite its result), the last complete snapshot kept after a failure, the
// failure flag that locks the section's writes, retries after 3, 8 and 30 s, an optional poll
// while healthy, and one mutation at a time. Plain state with subscribers, timer-injected, so
// tests drive it with fake timers and React reads it through `useSyncExternalStore`.

export interface TimerDeps {
  setTimer: (run: () => void, ms: number) => unknown
  clearTimer: (handle: unknown) => void
}

export const browserTimers: TimerDeps = {
  setTimer: (run, ms) => setTimeout(run, ms),
  clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
}

export interface GuardedState<T> {
  data: T | null
  /** A foreground read runs (spinner). */
  loading: boolean
  /** Any read runs. */
  reading: boolean
  failed: boolean
  failures: number
  hasSnapshot: boolean
  mutating: boolean
}

export interface GuardedOptions<T> {
  read: () => Promise<T>
  report: (message: string) => void
  /** Seconds between reads while healthy; null: no poll (retries only after a failure). */
  pollSeconds: number | null
  timers?: TimerDeps
  /** Called with each applied reply; `foreground` tells a user-visible read from a poll. */
  onApply?: (value: T, foreground: boolean) => void
  /** Called after a failed read. */
  onFail?: (foreground: boolean) => void
}

/** Seconds until the next background retry after `failures` consecutive failures. */
export function retryDelaySeconds(failures: number): number {
  return failures <= 1 ? 3 : failures === 2 ? 8 : 30
}

export function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error)
}

export class GuardedSection<T> {
  private state: GuardedState<T> = {
    data: null,
    loading: false,
    reading: false,
    failed: false,
    failures: 0,
    hasSnapshot: false,
    mutating: false,
  }
  private requested = 0
  private applied = 0
  private timer: unknown = undefined
  private running = false
  private readonly listeners = new Set<() => void>()
  private readonly timers: TimerDeps

  constructor(private readonly options: GuardedOptions<T>) {
    this.timers = options.timers ?? browserTimers
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener)
    return () => this.listeners.delete(listener)
  }

  getSnapshot = (): GuardedState<T> => this.state

  private set(change: Partial<GuardedState<T>>): void {
    this.state = { ...this.state, ...change }
    for (const listener of this.listeners) listener()
  }

  /** Opens the section: a foreground read, then the schedule. */
  start(): void {
    if (this.running) return
    this.running = true
    void this.refresh(true)
  }

  /** Leaving the page: no more timers, late replies dropped. */
  stop(): void {
    this.running = false
    this.requested += 1
    this.clearTimer()
  }

  private clearTimer(): void {
    if (this.timer !== undefined) this.timers.clearTimer(this.timer)
    this.timer = undefined
  }

  private schedule(): void {
    this.clearTimer()
    if (!this.running) return
    const seconds = this.state.failed ? retryDelaySeconds(this.state.failures) : this.options.pollSeconds
    if (seconds === null) return
    this.timer = this.timers.setTimer(() => {
      this.timer = undefined
      // A scheduled read waits its turn behind a mutation or a foreground read.
      if (this.state.mutating || this.state.loading) this.schedule()
      else void this.refresh(false)
    }, seconds * 1000)
  }

  /** One read; true when its reply was applied. */
  async refresh(foreground: boolean): Promise<boolean> {
    if (!this.running) return false
    const number = ++this.requested
    this.set({ reading: true, loading: foreground || this.state.loading })
    let value: T
    try {
      value = await this.options.read()
    } catch (error) {
      if (number !== this.requested || !this.running) return false
      this.set({ reading: false, loading: false, failed: true, failures: this.state.failures + 1 })
      if (foreground) this.options.report(errorMessage(error))
      this.options.onFail?.(foreground)
      this.schedule()
      return false
    }
    if (number !== this.requested || number < this.applied || !this.running) return false
    this.applied = number
    this.set({ data: value, reading: false, loading: false, failed: false, failures: 0, hasSnapshot: true })
    this.options.onApply?.(value, foreground)
    this.schedule()
    return true
  }

  /**
   * Runs one mutation of the section: refused while another runs; takes a request number so
   * that reads in flight are dropped; `apply` turns the reply into the section's new data
   * (or null to keep it). Failures are reported; the result is undefined then.
   */
  async mutate<R>(run: () => Promise<R>, apply?: (reply: R) => T | null): Promise<{ ok: true; value: R } | { ok: false }> {
    if (this.state.mutating || !this.running) return { ok: false }
    const number = ++this.requested
    this.set({ mutating: true, reading: false, loading: false })
    try {
      const value = await run()
      if (this.running && apply) {
        const data = apply(value)
        if (data !== null && number === this.requested) {
          this.applied = number
          this.set({ data, failed: false, failures: 0, hasSnapshot: true })
          this.options.onApply?.(data, true)
        }
      }
      return { ok: true, value }
    } catch (error) {
      if (this.running) this.options.report(errorMessage(error))
      return { ok: false }
    } finally {
      this.set({ mutating: false })
      this.schedule()
    }
  }

  /** Holds the mutation flag around work that is not one call (a confirmation, then the call). */
  async hold<R>(work: () => Promise<R>): Promise<R | undefined> {
    if (this.state.mutating || !this.running) return undefined
    ++this.requested
    this.set({ mutating: true, reading: false, loading: false })
    try {
      return await work()
    } finally {
      this.set({ mutating: false })
      this.schedule()
    }
  }

  /** Stores a reply obtained inside `hold` as the section's data. */
  applyValue(value: T): void {
    if (!this.running) return
    this.applied = ++this.requested
    this.set({ data: value, failed: false, failures: 0, hasSnapshot: true })
    this.options.onApply?.(value, true)
  }

  /** Drops the reads in flight (what they would bring is about to be outdated); the schedule stays. */
  invalidate(): void {
    if (!this.running) return
    ++this.requested
    this.set({ reading: false, loading: false })
  }

  /** Marks the section failed (a mutation whose outcome is unknown), then retries in the background. */
  markFailed(): void {
    if (!this.running) return
    this.set({ failed: true, failures: this.state.failures + 1 })
    this.schedule()
  }
}
