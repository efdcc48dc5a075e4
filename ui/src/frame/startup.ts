import { createContext, useContext, useEffect, useState } from 'react'
import { appStartupRendered, appStartupStatus, type FrameStage, type StartupStatus } from '../api'

export const POLL_INTERVAL_MS = 180

export interface StartupFlags {
  ready: boolean
  failed: boolean
}

/**
 * Asks for the start-up status until it reports ready or failed, each call 180 ms after
 * the previous one finished. A failed call ends the polling as not ready and failed.
 * Returns the function that stops it.
 */
export function pollStartupStatus(
  onChange: (flags: StartupFlags) => void,
  fetchStatus: () => Promise<StartupStatus> = appStartupStatus,
  intervalMs: number = POLL_INTERVAL_MS,
): () => void {
  let stopped = false
  let timer: ReturnType<typeof setTimeout> | undefined
  const run = async () => {
    let flags: StartupFlags
    try {
      const status = await fetchStatus()
      flags = { ready: status.ready, failed: status.failed }
    } catch {
      flags = { ready: false, failed: true }
    }
    if (stopped) return
    onChange(flags)
    if (!flags.ready && !flags.failed) timer = setTimeout(run, intervalMs)
  }
  void run()
  return () => {
    stopped = true
    clearTimeout(timer)
  }
}

export function useStartupStatus(): StartupFlags {
  const [flags, setFlags] = useState<StartupFlags>({ ready: false, failed: false })
  useEffect(
    () =>
      pollStartupStatus((next) =>
        setFlags((previous) => (previous.ready === next.ready && previous.failed === next.failed ? previous : next)),
      ),
    [],
  )
  return flags
}

export const StartupContext = createContext<StartupFlags>({ ready: false, failed: false })

export function useStartup(): StartupFlags {
  return useContext(StartupContext)
}

// The reports go out one at a time: the native side handles calls side by side, so a later stage
// sent while an earlier one is still in flight could be recorded before it.
let reportsInFlight: Promise<void> = Promise.resolve()

/**
 * Reports a rendered stage once two animation frames have passed, so that it stands for
 * a real paint, and only after every earlier report has been answered. Returns the function
 * that cancels a report not yet sent; a failed report is ignored.
 */
export function reportRenderedStage(
  stage: FrameStage,
  report: (stage: FrameStage) => Promise<void> = appStartupRendered,
): () => void {
  let frame = requestAnimationFrame(() => {
    frame = requestAnimationFrame(() => {
      reportsInFlight = reportsInFlight.then(() => report(stage)).catch(() => {})
    })
  })
  return () => cancelAnimationFrame(frame)
}

/** Reports `stage` after the view that calls it has painted, while `active` holds. */
export function useRenderedStage(stage: FrameStage, active = true): void {
  useEffect(() => (active ? reportRenderedStage(stage) : undefined), [stage, active])
}
