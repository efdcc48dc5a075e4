import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { callDemo } from '../api/demo'
import { defaultDraft } from './editorDraft'
import ProfileEditor from './ProfileEditor'
import { defaultDeps, WorkspaceStore } from './store'

// The demonstration store behind a desktop bridge that records every call; `check_proxy` answers
// when the test releases it.
let calls: { cmd: string; args: Record<string, unknown> }[] = []
let releaseCheck: ((region: string) => void) | null = null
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

const WORKSPACE_READS = ['list_profiles', 'list_proxies', 'get_access_control_status', 'get_profile_operation_action_readiness']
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
})
