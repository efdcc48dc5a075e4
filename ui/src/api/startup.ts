import { callCommand } from './call'
import { hasExactKeys, isCount } from './rules'

export interface StartupStatus {
  ready: boolean
  failed: boolean
  elapsedMs: number
}

/** The stages of the pages' own rendering that the native side records. */
export type FrameStage = 'shell-frame' | 'login-frame' | 'workspace-frame'

const STATUS_INVALID = '启动状态返回结构无效'

export async function appStartupStatus(): Promise<StartupStatus> {
  const value = await callCommand('app_startup_status')
  if (
    !hasExactKeys(value, ['elapsedMs', 'failed', 'ready']) ||
    typeof value.ready !== 'boolean' ||
    typeof value.failed !== 'boolean' ||
    !isCount(value.elapsedMs)
  ) {
    throw new Error(STATUS_INVALID)
  }
  return { ready: value.ready, failed: value.failed, elapsedMs: value.elapsedMs }
}

export async function appStartupRendered(stage: FrameStage): Promise<void> {
  await callCommand('app_startup_rendered', { stage })
}
