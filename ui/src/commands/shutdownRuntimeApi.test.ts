import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  commitUnsafeShutdownRuntime,
  exitApplicationIfSafe,
  previewShutdownRuntime,
  validShutdownCommitResult,
  shutdownLabelsReadable,
  unreadableShutdownReadiness,
  validShutdownReadinessPreview,
  type ShutdownReadiness,
} from './shutdownRuntimeApi'

const NOW = Date.UTC(2026, 2, 1, 12)
const REQUEST = '0f8fad5b-d9cb-469f-a165-70867728950e'
const iso = (offsetSeconds: number) => new Date(NOW + offsetSeconds * 1000).toISOString()

function readiness(changes: Record<string, unknown> = {}): ShutdownReadiness {
  return {
    formatVersion: 1,
    appVersion: '11.0.28',
    generatedAt: iso(0),
    requestId: REQUEST,
    previewToken: 'A1'.repeat(32),
    expiresAt: iso(90),
    safe: false,
    activeTasks: 3,
    runningProfiles: 1,
    activeTaskLabels: ['环境操作（2）', '代理批量检测'],
    runtimeStateVerified: true,
    ...changes,
  } as ShutdownReadiness
}

const SAFE = { safe: true, activeTasks: 0, runningProfiles: 0, activeTaskLabels: [], previewToken: null, expiresAt: null }

describe('shutdown readiness', () => {
  it.each<[string, Record<string, unknown>, boolean]>([
    ['two operations and the proxy check, in order', {}, true],
    ['the proxy check before the operations', { activeTaskLabels: ['代理批量检测', '环境操作（2）'] }, false],
    ['counts that do not add up', { activeTasks: 2 }, false],
    ['a label twice', { activeTasks: 2, activeTaskLabels: ['代理批量检测', '代理批量检测'] }, false],
    ['a leading zero', { activeTaskLabels: ['环境操作（02）', '代理批量检测'] }, false],
    ['an unknown label', { activeTasks: 1, activeTaskLabels: ['别的任务'] }, false],
    ['all eight labels', { activeTasks: 8000 + 999 + 32 + 5, activeTaskLabels: ['环境操作（8000）', '代理批量检测', '批量环境归档', '代理来源联网任务（999）', '自动化动作编排', '受信更新准备', '独占维护', '本地 API 请求（32）'] }, true],
    ['an unreadable operation history', { activeTasks: 2, activeTaskLabels: ['环境操作历史无法确认', '代理批量检测'] }, true],
    ['the bulk export by another name', { activeTasks: 1, activeTaskLabels: ['批量加密归档'] }, false],
    ['more than 10000 tasks', { activeTasks: 10_000 + 1, activeTaskLabels: ['环境操作（9999）', '代理批量检测', '批量环境归档'] }, false],
    ['33 local API requests', { activeTasks: 33, activeTaskLabels: ['本地 API 请求（33）'] }, false],
    ['no task but a running profile', { activeTasks: 0, activeTaskLabels: [] }, true],
    ['expiry 120 s after generation', { expiresAt: iso(120) }, true],
    ['expiry 121 s after generation', { expiresAt: iso(121) }, false],
    ['expiry 59 s after generation', { expiresAt: iso(59) }, false],
    ['expiry already passed', { generatedAt: iso(-100), expiresAt: iso(-10) }, false],
    ['safe, generated 300 s before the page clock', { ...SAFE, generatedAt: iso(-300) }, true],
    ['safe, generated 301 s before the page clock', { ...SAFE, generatedAt: iso(-301) }, false],
    ['safe, generated 300 s after the page clock', { ...SAFE, generatedAt: iso(300) }, true],
    ['safe, generated 301 s after the page clock', { ...SAFE, generatedAt: iso(301) }, false],
    ['a lower-case token', { previewToken: 'a1'.repeat(32) }, false],
    ['no token while unsafe', { previewToken: null }, false],
    ['nothing runs', SAFE, true],
    ['nothing runs but a token', { ...SAFE, previewToken: 'A'.repeat(64) }, false],
    ['safe while a task runs', { safe: true }, false],
    ['unsafe while nothing runs', { ...SAFE, safe: false }, false],
    ['an extra key', { extra: 1 }, false],
    ['formatVersion 2', { formatVersion: 2 }, false],
    ['another app version', { appVersion: '11.0.27' }, false],
    ['another request', { requestId: '1f8fad5b-d9cb-469f-a165-70867728950e' }, false],
    ['an unverified runtime state', { runtimeStateVerified: false }, false],
    ['30 February', { generatedAt: '2026-02-30T12:00:00Z' }, false],
    ['more than 10000 profiles', { runningProfiles: 10_001 }, false],
  ])('%s', (_name, changes, ok) => {
    expect(validShutdownReadinessPreview(readiness(changes), REQUEST, NOW)).toBe(ok)
  })
})

describe('a readiness the page cannot read', () => {
  // Still an unsafe exit on offer as long as the authorization itself is sound.
  it.each<[string, Record<string, unknown>, boolean]>([
    ['a label the page does not know', { activeTasks: 1, activeTaskLabels: ['别的任务'] }, true],
    ['counts that do not add up', { activeTasks: 2 }, true],
    ['labels in another order', { activeTaskLabels: ['代理批量检测', '环境操作（2）'] }, true],
    ['a readable one', {}, false],
    ['labels that are not texts', { activeTaskLabels: [1, 2] }, false],
    ['no token', { activeTaskLabels: ['别的任务'], previewToken: null }, false],
    ['an expired token', { activeTaskLabels: ['别的任务'], generatedAt: iso(-100), expiresAt: iso(-10) }, false],
    ['another request', { activeTaskLabels: ['别的任务'], requestId: '1f8fad5b-d9cb-469f-a165-70867728950e' }, false],
    ['an extra key', { activeTaskLabels: ['别的任务'], extra: 1 }, false],
    ['safe', { ...SAFE, activeTaskLabels: ['别的任务'] }, false],
  ])('%s', (_name, changes, ok) => {
    expect(unreadableShutdownReadiness(readiness(changes), REQUEST, NOW)).toBe(ok)
  })
})

describe('shutdown confirmation result', () => {
  const base = readiness()
  const result = (changes: Record<string, unknown> = {}) => ({
    formatVersion: 1,
    appVersion: '11.0.28',
    generatedAt: iso(1),
    requestId: base.requestId,
    previewToken: base.previewToken,
    activeTasks: 3,
    runningProfiles: 1,
    activeTaskLabels: ['环境操作（2）', '代理批量检测'],
    runtimeStateVerified: true,
    authorizationConsumed: true,
    shutdownRequested: true,
    ...changes,
  })

  it.each<[string, Record<string, unknown>, boolean]>([
    ['the confirmation of the readiness', {}, true],
    ['labels in another order', { activeTaskLabels: ['代理批量检测', '环境操作（2）'] }, false],
    ['another token', { previewToken: 'B'.repeat(64) }, false],
    ['another task count', { activeTasks: 2 }, false],
    ['an authorisation not consumed', { authorizationConsumed: false }, false],
    ['no shutdown requested', { shutdownRequested: false }, false],
    ['an extra key', { expiresAt: iso(90) }, false],
    ['generated 301 s late', { generatedAt: iso(301) }, false],
  ])('%s', (_name, changes, ok) => {
    expect(validShutdownCommitResult(result(changes), base, NOW)).toBe(ok)
  })
})

describe('the three calls', () => {
  const calls: { cmd: string; args: Record<string, unknown> }[] = []
  let reply: (cmd: string, args: Record<string, unknown>) => unknown = () => null

  function installBridge() {
    calls.length = 0
    Object.assign(window, {
      webkit: {
        messageHandlers: {
          dovevid: {
            postMessage: async ({ cmd, args }: { cmd: string; args: Record<string, unknown> }) => {
              calls.push({ cmd, args })
              return { ok: true, value: reply(cmd, args) }
            },
          },
        },
      },
    })
  }

  afterEach(() => {
    delete (window as { webkit?: unknown }).webkit
    vi.useRealTimers()
  })

  it('refuse outside the desktop shell', async () => {
    await expect(previewShutdownRuntime()).rejects.toThrow(/^桌面应用中才可执行真实退出检查$/)
    await expect(exitApplicationIfSafe()).rejects.toThrow(/^桌面应用中才可执行真实退出$/)
    await expect(commitUnsafeShutdownRuntime(readiness())).rejects.toThrow(/^桌面应用中才可执行真实退出确认$/)
  })

  it('check readiness with a fresh version-4 request id', async () => {
    installBridge()
    reply = (_cmd, args) => ({ ...readiness(), generatedAt: new Date().toISOString(), expiresAt: new Date(Date.now() + 90_000).toISOString(), requestId: args.requestId })
    const found = await previewShutdownRuntime()
    expect(calls[0].cmd).toBe('get_shutdown_readiness')
    expect(found.requestId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
    reply = () => ({ ...readiness(), extra: true })
    await expect(previewShutdownRuntime()).rejects.toThrow('退出安全检查返回结构无效，请保持应用打开并运行系统诊断')
  })

  it('pass on a readiness with labels it cannot read, and confirm it as given', async () => {
    installBridge()
    const fresh = (requestId: unknown) => ({
      ...readiness(),
      activeTasks: 1,
      activeTaskLabels: ['将来的任务'],
      generatedAt: new Date().toISOString(),
      expiresAt: new Date(Date.now() + 90_000).toISOString(),
      requestId,
    })
    reply = (_cmd, args) => fresh(args.requestId)
    const found = await previewShutdownRuntime()
    expect(shutdownLabelsReadable(found)).toBe(false)
    const answer = { ...found, generatedAt: new Date().toISOString(), authorizationConsumed: true, shutdownRequested: true } as Record<string, unknown>
    delete answer.expiresAt
    delete answer.safe
    reply = () => answer
    await expect(commitUnsafeShutdownRuntime(found)).resolves.toEqual(answer)
    expect(calls.at(-1)?.args).toMatchObject({ authorization: { expectedActiveTasks: 1, expectedActiveTaskLabels: ['将来的任务'] } })
  })

  it('refuse an expired readiness without calling', async () => {
    vi.useFakeTimers({ now: NOW + 91_000 })
    installBridge()
    await expect(commitUnsafeShutdownRuntime(readiness())).rejects.toThrow('退出授权无效或已过期，请重新关闭窗口')
    expect(calls).toEqual([])
  })

  it('confirm with the readiness it was given and check the answer', async () => {
    vi.useFakeTimers({ now: NOW + 5_000 })
    installBridge()
    const base = readiness()
    const answer = {
      formatVersion: 1,
      appVersion: '11.0.28',
      generatedAt: iso(5),
      requestId: base.requestId,
      previewToken: base.previewToken,
      activeTasks: 3,
      runningProfiles: 1,
      activeTaskLabels: base.activeTaskLabels,
      runtimeStateVerified: true,
      authorizationConsumed: true,
      shutdownRequested: true,
    }
    reply = () => answer
    await expect(commitUnsafeShutdownRuntime(base)).resolves.toEqual(answer)
    expect(calls).toEqual([
      {
        cmd: 'confirm_unsafe_shutdown',
        args: {
          authorization: {
            requestId: REQUEST,
            previewToken: base.previewToken,
            expectedActiveTasks: 3,
            expectedRunningProfiles: 1,
            expectedActiveTaskLabels: ['环境操作（2）', '代理批量检测'],
            confirmation: 'CONFIRM_UNSAFE_SHUTDOWN',
          },
        },
      },
    ])
    reply = () => ({ ...answer, shutdownRequested: false })
    await expect(commitUnsafeShutdownRuntime(base)).rejects.toThrow('退出确认结果无法验证，应用已保持打开')
  })
})
