// The native side of the desktop shell: a message handler that answers each call with
// one JSON reply, and a global function through which native code delivers events.

interface NativeHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>
}

interface NativeWindow {
  webkit?: { messageHandlers?: { dovevid?: NativeHandler } }
  __dovevidEmit?: (event: string, payload: unknown) => void
}

/** The message for a reply that is neither a value nor a message. */
export const INVALID_REPLY_MESSAGE = '本地命令返回格式无效'

function nativeHandler(): NativeHandler | undefined {
  return (window as unknown as NativeWindow).webkit?.messageHandlers?.dovevid
}

/** True inside the desktop shell; false when the pages are opened in an ordinary browser. */
export function isDesktop(): boolean {
  return typeof window !== 'undefined' && typeof nativeHandler()?.postMessage === 'function'
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message
  return typeof error === 'string' ? error : String(error)
}

/** Calls one native command; resolves with its value or rejects with its message. */
export async function invokeNative(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  const handler = nativeHandler()
  if (!handler) throw new Error(INVALID_REPLY_MESSAGE)
  let reply: unknown
  try {
    reply = await handler.postMessage({ cmd, args })
  } catch (error) {
    throw new Error(errorText(error))
  }
  if (typeof reply === 'string') {
    try {
      reply = JSON.parse(reply)
    } catch {
      throw new Error(INVALID_REPLY_MESSAGE)
    }
  }
  if (typeof reply !== 'object' || reply === null || Array.isArray(reply)) throw new Error(INVALID_REPLY_MESSAGE)
  const { ok, value, error } = reply as { ok?: unknown; value?: unknown; error?: unknown }
  if (ok === true && 'value' in reply) return value
  if (ok === false && typeof error === 'string') throw new Error(error)
  throw new Error(INVALID_REPLY_MESSAGE)
}

type Handler = (payload: unknown) => void
// One entry per subscription, so that the same handler subscribed twice is two subscriptions.
interface Subscription {
  handler: Handler
}
const handlers = new Map<string, Set<Subscription>>()

function emit(event: string, payload: unknown): void {
  for (const { handler } of [...(handlers.get(event) ?? [])]) {
    try {
      handler(payload)
    } catch {
      // One failing listener must not keep the event from the others.
    }
  }
}

/**
 * Subscribes to a native event and returns the function that ends the subscription.
 * Outside the desktop shell nothing ever arrives, so nothing is subscribed.
 */
export function listenNative(event: string, handler: Handler): () => void {
  if (!isDesktop()) return () => {}
  const target = window as unknown as NativeWindow
  if (target.__dovevidEmit !== emit) target.__dovevidEmit = emit
  const set = handlers.get(event) ?? new Set<Subscription>()
  handlers.set(event, set)
  const subscription: Subscription = { handler }
  set.add(subscription)
  // Ends this subscription only: a second call, or one made after the event's set was
  // replaced by a newer one, must not end anybody else's.
  return () => {
    if (!set.delete(subscription)) return
    if (set.size === 0 && handlers.get(event) === set) handlers.delete(event)
  }
}
