import { afterEach, describe, expect, it, vi } from 'vitest'
import { INVALID_REPLY_MESSAGE, invokeNative, isDesktop, listenNative } from './bridge'
import { callCommand } from './call'

function installBridge(postMessage: (message: unknown) => Promise<unknown>) {
  Object.assign(window, { webkit: { messageHandlers: { dovevid: { postMessage } } } })
}

afterEach(() => {
  delete (window as { webkit?: unknown }).webkit
})

describe('native bridge', () => {
  it.each<[string, unknown, { value?: unknown; error?: string }]>([
    ['a value', { ok: true, value: { a: 1 } }, { value: { a: 1 } }],
    ['a null value', { ok: true, value: null }, { value: null }],
    ['a message', { ok: false, error: '启动阶段无效' }, { error: '启动阶段无效' }],
    ['a reply as JSON text', '{"ok":true,"value":[1,2]}', { value: [1, 2] }],
    ['broken JSON text', '{"ok":', { error: INVALID_REPLY_MESSAGE }],
    ['ok without a value', { ok: true }, { error: INVALID_REPLY_MESSAGE }],
    ['a failure without a message', { ok: false }, { error: INVALID_REPLY_MESSAGE }],
    ['no reply', undefined, { error: INVALID_REPLY_MESSAGE }],
  ])('answers %s', async (_name, reply, expected) => {
    installBridge(async () => reply)
    const call = invokeNative('app_startup_status', {})
    if ('error' in expected) await expect(call).rejects.toThrow(expected.error)
    else await expect(call).resolves.toEqual(expected.value)
  })

  it('passes the name and the named arguments', async () => {
    const postMessage = vi.fn(async () => ({ ok: true, value: null }))
    installBridge(postMessage)
    await callCommand('app_startup_rendered', { stage: 'shell-frame' })
    expect(postMessage).toHaveBeenCalledWith({ cmd: 'app_startup_rendered', args: { stage: 'shell-frame' } })
  })

  it('turns a rejected call into its message', async () => {
    installBridge(async () => {
      throw new Error('handler gone')
    })
    await expect(invokeNative('x', {})).rejects.toThrow('handler gone')
  })

  it('delivers native events to subscribers until they unsubscribe', () => {
    installBridge(async () => null)
    const seen: unknown[] = []
    const stop = listenNative('vodu-update-progress', (payload) => seen.push(payload))
    const failing = listenNative('vodu-update-progress', () => {
      throw new Error('listener bug')
    })
    const emit = (window as unknown as { __dovevidEmit: (name: string, payload: unknown) => void }).__dovevidEmit
    emit('vodu-update-progress', { phase: 'verifying' })
    emit('tray-exit-requested', null)
    stop()
    failing()
    emit('vodu-update-progress', { phase: 'resuming' })
    expect(seen).toEqual([{ phase: 'verifying' }])
  })

  it('ends only the subscription whose function is called, however often', () => {
    installBridge(async () => null)
    const emit = (payload: string) =>
      (window as unknown as { __dovevidEmit: (name: string, payload: unknown) => void }).__dovevidEmit('vodu-cloud-window-closed', payload)
    const seen: unknown[] = []
    const handler = (payload: unknown) => seen.push(payload)
    const first = listenNative('vodu-cloud-window-closed', handler)
    const second = listenNative('vodu-cloud-window-closed', handler)
    first()
    emit('one left')
    second()
    second()
    const third = listenNative('vodu-cloud-window-closed', handler)
    first()
    second()
    emit('a later one')
    third()
    expect(seen).toEqual(['one left', 'a later one'])
  })
})

describe('browser preview mode', () => {
  it('answers from the demonstration store and refuses the rest', async () => {
    expect(isDesktop()).toBe(false)
    await expect(callCommand('app_startup_status')).resolves.toMatchObject({ ready: true, failed: false })
    await expect(callCommand('app_startup_rendered', { stage: 'shell-frame' })).resolves.toBeNull()
    await expect(callCommand('app_startup_rendered', { stage: 'other' })).rejects.toThrow('启动阶段无效')
    await expect(callCommand('get_shutdown_readiness', { requestId: 'x' })).rejects.toThrow(/^仅桌面可用$/)
    expect(listenNative('tray-exit-requested', () => {})).toBeTypeOf('function')
  })
})
