import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { callDemo } from '../api/demo'
import { defaultDraft } from './editorDraft'
import nativeProxies from '../proxies/fixtures/list-proxies.json'
import kernelStatus from '../kernels/fixtures/status-four.json'
import type { ProxyRecord } from '../proxies/records'
import { storedCheckNotice, storedProxySelectable, storedProxyState } from './storedProxy'
import type { ProfileProxyCheck } from './profileProxyCheckApi'
import ProfileEditor from './ProfileEditor'
import { defaultDeps, WorkspaceStore } from './store'

// The demonstration store behind a desktop bridge that records every call; `check_proxy` answers
// when the test releases it.
let calls: { cmd: string; args: Record<string, unknown> }[] = []
let releaseCheck: ((region: string) => void) | null = null
// Native replies a test puts in front of the demonstration store, by command.
let native: Record<string, unknown> = {}
function checkReply(args: Record<string, unknown>, region: string) {
  return {
    formatVersion: 2, appVersion: '11.0.28', generatedAt: new Date().toISOString(), requestId: args.requestId,
    requestedProfileId: null, requestedProxyId: null, proxySource: 'manual', route: 'socks5', requireProxy: true,
    ip: '203.0.113.7', country: 'Canada', region, city: '', timezone: 'America/Toronto', latencyMs: 88,
  }
}
function installBridge() {
  calls = []
  Object.assign(window, {
    webkit: {
      messageHandlers: {
        dovevid: {
          postMessage: async (message: { cmd: string; args: Record<string, unknown> }) => {
            calls.push(message)
            if (message.cmd in native) return { ok: true, value: native[message.cmd] }
            if (message.cmd === 'check_proxy') {
              const region = await new Promise<string>((resolve) => {
                releaseCheck = resolve
              })
              return { ok: true, value: checkReply(message.args, region) }
            }
            try {
              return { ok: true, value: await callDemo(message.cmd, message.args) }
            } catch (error) {
              return { ok: false, error: (error as Error).message }
            }
          },
        },
      },
    },
  })
}

afterEach(() => {
  cleanup()
  native = {}
  vi.useRealTimers()
  delete (window as { webkit?: unknown }).webkit
})

async function open() {
  installBridge()
  const store = new WorkspaceStore({ ...defaultDeps(() => {}), setTimer: () => 0, clearTimer: () => {} })
  store.start()
  await act(async () => {})
  calls = []
  const close = vi.fn()
  render(<ProfileEditor store={store} row={null} draft={defaultDraft()} close={close} />)
  return { store, close }
}

const WORKSPACE_READS = [
  'list_profiles', 'list_proxies', 'get_access_control_status', 'get_profile_operation_action_readiness', 'get_chromium_kernel_status',
]
const sent = () => calls.map((c) => c.cmd).filter((name) => !WORKSPACE_READS.includes(name))

describe('profile editor', () => {
  it('refuses a blank name and a three-part paste before any command', async () => {
    await open()
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '创建环境' })))
    expect(screen.getByRole('alert').textContent).toBe('请填写环境名称')
    fireEvent.change(screen.getByLabelText('快捷粘贴代理类型'), { target: { value: 'socks5' } })
    fireEvent.change(screen.getByLabelText('粘贴代理信息'), { target: { value: 'h.example:1080:alice' } })
    expect(screen.getByRole('button', { name: '请先解析代理' })).toHaveProperty('disabled', true)
    fireEvent.click(screen.getByRole('button', { name: '解析填入' }))
    expect(screen.getByText('支持 host:port、host:port:username:password 或带协议的代理地址')).toBeTruthy()
    expect(sent()).toEqual([])
  })

  it('fills the proxy from a paste, and creates the profile through the gate, then closes', async () => {
    const { close } = await open()
    fireEvent.change(screen.getByPlaceholderText('例如：美国内容运营'), { target: { value: '美国运营' } })
    fireEvent.change(screen.getByLabelText('粘贴代理信息'), { target: { value: 'socks5://10.0.0.7:1080' } })
    fireEvent.click(screen.getByRole('button', { name: '解析填入' }))
    expect(screen.getByText('已明确按 SOCKS5 解析并填入；请检测出口 IP 后再保存。')).toBeTruthy()
    expect((screen.getByPlaceholderText('127.0.0.1') as HTMLInputElement).value).toBe('10.0.0.7')
    expect((screen.getByPlaceholderText('7890') as HTMLInputElement).value).toBe('1080')
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '创建环境' })))
    expect(sent()).toEqual(['create_profile'])
    const create = calls.find((c) => c.cmd === 'create_profile')
    expect(create?.args).toMatchObject({
      draft: { name: '美国运营', proxyMode: 'socks5', proxyHost: '10.0.0.7', proxyPort: 1080, requireProxy: true },
    })
    expect(Object.keys(create?.args.draft as object)[0]).toBe('fingerprintTimezone')
    expect(close).toHaveBeenCalled()
  })

  it('suggests fr-CA from a Québec exit, and ignores a late result after the port changed', async () => {
    await open()
    fireEvent.change(screen.getByLabelText('粘贴代理信息'), { target: { value: 'socks5://10.0.0.7:1080' } })
    fireEvent.click(screen.getByRole('button', { name: '解析填入' }))
    const locale = () => (screen.getByLabelText('浏览器语言') as HTMLSelectElement).value
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '检测出口 IP' })))
    expect(screen.getByRole('button', { name: '正在检测代理' })).toHaveProperty('disabled', true)
    await act(async () => releaseCheck?.('Québec'))
    expect(screen.getByText('SOCKS5 · 203.0.113.7 · Canada · Québec · 88 ms')).toBeTruthy()
    expect(locale()).toBe('fr-CA')
    expect((screen.getByLabelText('环境时区（独立保存）') as HTMLSelectElement).value).toBe('America/Toronto')

    fireEvent.change(screen.getByLabelText('浏览器语言'), { target: { value: 'zh-CN' } })
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '检测出口 IP' })))
    fireEvent.change(screen.getByPlaceholderText('7890'), { target: { value: '1081' } })
    await act(async () => releaseCheck?.('Ontario'))
    expect(screen.queryByText(/203\.0\.113\.7/)).toBeNull()
    expect(locale()).toBe('zh-CN')
  })

  it('binds a stored proxy without credentials and creates the profile on a chosen installed kernel', async () => {
    // The page clock at the time the program listed these proxies and kernels.
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(Date.parse(kernelStatus.generatedAt))
    native = { list_proxies: nativeProxies, get_chromium_kernel_status: kernelStatus }
    const { close } = await open()
    await act(async () => {})
    const [first] = nativeProxies.proxies
    const kernel = screen.getByLabelText('Chrome 内核版本') as HTMLSelectElement
    expect([...kernel.options].map((option) => option.textContent)).toEqual([
      '使用本机默认版本（1.2.3.2）', '1.2.3.2', '1.2.3.9', '1.2.3.10', '1.2.3.4',
    ])
    fireEvent.change(kernel, { target: { value: '1.2.3.9' } })
    fireEvent.change(screen.getByPlaceholderText('例如：美国内容运营'), { target: { value: '代理池环境' } })
    fireEvent.change(screen.getByLabelText('粘贴代理信息'), { target: { value: 'socks5://alice:pw@10.0.0.7:1080' } })
    fireEvent.click(screen.getByRole('button', { name: '解析填入' }))
    const source = screen.getByRole('combobox', { name: '代理来源' }) as HTMLSelectElement
    expect([...source.options].map((option) => option.textContent)).toEqual([
      '手动配置代理', ...nativeProxies.proxies.map((proxy) => `${proxy.name} · 未验证`),
    ])
    fireEvent.change(source, { target: { value: first.id } })
    const host = screen.getByRole('textbox', { name: '代理主机' }) as HTMLInputElement
    expect([host.value, host.disabled, host.placeholder]).toEqual([first.host, true, '由代理中心安全管理'])
    expect(screen.queryByLabelText('粘贴代理信息')).toBeNull()
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '创建环境' })))
    const create = calls.find((c) => c.cmd === 'create_profile')
    expect(create?.args).toMatchObject({
      kernelSlot: '1.2.3.9',
      draft: { proxyId: first.id, proxyMode: first.proxyMode, proxyUsername: '', proxyPassword: '' },
    })
    expect(close).toHaveBeenCalled()
  })
})

describe('stored proxy choice', () => {
  const base = nativeProxies.proxies[0] as unknown as ProxyRecord
  const today = new Date(2026, 11, 19, 12)
  const cases: [string, Partial<ProxyRecord>, string, boolean][] = [
    ['disabled', { enabled: false }, '已停用', false],
    ['expired yesterday', { expiresOn: '2026-12-18' }, '已到期', false],
    ['expiring today', { expiresOn: '2026-12-19' }, '未验证', true],
    ['full', { assignedProfiles: 2, assignmentLimit: 2 }, '容量已满 2/2', false],
    ['online', { status: 'online', country: '美国', latencyMs: 88 }, '美国 / 88ms', true],
    ['online without a country', { status: 'online', country: '', latencyMs: 88 }, '已检测 / 88ms', true],
    ['stale without a transport', { status: 'stale', lastCheckTransport: null }, '检测路径待复核', true],
    ['stale', { status: 'stale', lastCheckTransport: 'upstream-direct-v1' }, '检测已过期', true],
  ]
  it.each(cases)('%s', (_, over, label, selectable) => {
    const proxy = { ...base, ...over }
    expect(storedProxyState(proxy, today)).toBe(label)
    expect(storedProxySelectable(proxy, null, today)).toBe(selectable)
    // The proxy a profile is bound to stays choosable.
    expect(storedProxySelectable(proxy, proxy.id, today)).toBe(true)
  })
})

describe('stored check notice', () => {
  const base = nativeProxies.proxies[0] as unknown as ProxyRecord
  const result = { ip: '203.0.113.7' } as ProfileProxyCheck
  const online = { ...base, status: 'online' as const, exitIp: '203.0.113.7', confirmedExitIp: '203.0.113.7' }
  const cases: [string, ProxyRecord | undefined, string][] = [
    ['saved and usable', online, '检测已保存，可用于启动校验（24 小时有效）。'],
    ['exit changed', { ...online, confirmedExitIp: '203.0.113.8' }, '检测已保存，出口 IP 发生变化。请到代理中心核对并确认后再启动。'],
    ['list holds another exit', { ...online, exitIp: '203.0.113.9' }, '代理记录已变化，请重新检测。'],
    ['no confirmed exit', { ...online, confirmedExitIp: null }, '代理记录已变化，请重新检测。'],
    ['not online', { ...online, status: 'failed' }, '代理记录已变化，请重新检测。'],
    ['gone from the list', undefined, '代理记录已变化，请重新检测。'],
  ]
  it.each(cases)('%s', (_, proxy, notice) => expect(storedCheckNotice(result, proxy)).toBe(notice))
})
