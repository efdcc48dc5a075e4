// The demonstration store that answers the command layer when the pages run in an
// ordinary browser. It holds fixed replies only; nothing here reaches real data, and
// anything that only makes sense against real data is refused.

export const DESKTOP_ONLY_MESSAGE = '仅桌面可用'

const FRAME_STAGES: readonly string[] = ['shell-frame', 'login-frame', 'workspace-frame']

type DemoCommand = (args: Record<string, unknown>) => unknown

const demoCommands: Record<string, DemoCommand> = {
  app_startup_status: () => ({ elapsedMs: Math.round(performance.now()), failed: false, ready: true }),
  app_startup_rendered: ({ stage }) => {
    if (typeof stage !== 'string' || !FRAME_STAGES.includes(stage)) throw new Error('启动阶段无效')
    return null
  },
}

export async function callDemo(name: string, args: Record<string, unknown>): Promise<unknown> {
  const command = Object.hasOwn(demoCommands, name) ? demoCommands[name] : undefined
  if (!command) throw new Error(DESKTOP_ONLY_MESSAGE)
  // A copy, so that a screen can never change the store through a reply it holds.
  return structuredClone(command(structuredClone(args)))
}
