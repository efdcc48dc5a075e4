import { invokeNative, isDesktop } from './bridge'
import { callDemo } from './demo'

/**
 * Calls a native command by its exact name with its named arguments. Resolves with the
 * command's value or rejects with its message. Outside the desktop shell the
 * demonstration store answers instead.
 */
export function callCommand(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return isDesktop() ? invokeNative(name, args) : callDemo(name, args)
}
