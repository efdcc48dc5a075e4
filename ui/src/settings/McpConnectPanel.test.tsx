import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import native from './native-replies.json'

type Answer = (args: Record<string, unknown>) => unknown
const calls: { name: string; args: Record<string, unknown> }[] = []
let answers: Record<string, Answer> = {}
const clone = <T,>(value: T): T => structuredClone(value)

vi.mock('../api/call', () => ({
  callCommand: async (name: string, args: Record<string, unknown> = {}) => {
    calls.push({ name, args })
    const answer = answers[name]
    if (!answer) throw new Error(`unexpected ${name}`)
    return answer(args)
  },
}))
vi.mock('../api/bridge', async (original) => ({ ...(await original<object>()), isDesktop: () => true }))

const { default: McpConnectPanel } = await import('./McpConnectPanel')

// The approval reply is the session summary the native side writes (as in create_api_session).
const approval = () => ({
  ...clone(native.create_api_session.session),
  createdAt: '2026-03-01T06:00:00Z',
  expiresAt: '2026-03-01T06:15:00Z',
})

let navigated: string[] = []
async function open() {
  render(<McpConnectPanel onNavigate={(page) => navigated.push(page)} />)
  for (let i = 0; i < 4; i += 1) await act(async () => {})
}

beforeEach(() => {
  calls.length = 0
  navigated = []
  answers = {
    get_local_api_status: () => clone(native.get_local_api_status),
    get_api_access_status: () => clone(native.get_api_access_status),
    list_profiles: () => ({ ...clone(native.list_profiles), total: 1, profiles: [{ group: ' 电商 ' }] }),
    approve_mcp_pairing: approval,
    revoke_api_session: () => true,
  }
  vi.useFakeTimers({ now: Date.parse('2026-03-01T06:00:30Z'), toFake: ['Date'] })
})
afterEach(() => {
  cleanup()
  vi.useRealTimers()
})

const approve = () => screen.getByRole('button', { name: '确认授权' }) as HTMLButtonElement

describe('AI connection page', () => {
  it('approves a code typed in lower case for a group, shows the expiry in Beijing time, and revokes', async () => {
    await open()
    fireEvent.change(screen.getByLabelText('配对码'), { target: { value: 'abcdef12' } })
    expect(approve().disabled).toBe(true)
    fireEvent.change(screen.getByLabelText('授权环境组'), { target: { value: '电商' } })
    fireEvent.click(screen.getByLabelText('允许启动和停止环境'))
    expect(approve().disabled).toBe(false)
    fireEvent.click(approve())
    for (let i = 0; i < 3; i += 1) await act(async () => {})
    expect(calls.find((c) => c.name === 'approve_mcp_pairing')?.args).toEqual({
      input: { code: 'ABCDEF12', profileGroup: '电商', allowRun: true, allowCreate: false },
    })
    expect((screen.getByLabelText('配对码') as HTMLInputElement).value).toBe('')
    expect(screen.getByText('已授权。让 AI 再检查一次Dovevid连接即可开始使用。')).toBeTruthy()
    expect(screen.getByText('授权至 14:15:00（北京时间）')).toBeTruthy()
    fireEvent.click(screen.getByRole('button', { name: '撤销本次授权' }))
    for (let i = 0; i < 3; i += 1) await act(async () => {})
    expect(calls.find((c) => c.name === 'revoke_api_session')?.args).toEqual({ sessionId: native.create_api_session.session.id })
    expect(screen.getByText('授权已撤销')).toBeTruthy()
  })

  it('sends null for all groups and refuses an approval reply that is no session', async () => {
    answers.approve_mcp_pairing = () => ({ ...approval(), token: 'qvs_' + '0'.repeat(64) })
    await open()
    fireEvent.change(screen.getByLabelText('配对码'), { target: { value: '0123ABCD' } })
    fireEvent.change(screen.getByLabelText('授权环境组'), { target: { value: '\u0000all' } })
    fireEvent.click(approve())
    for (let i = 0; i < 3; i += 1) await act(async () => {})
    expect(calls.find((c) => c.name === 'approve_mcp_pairing')?.args.input).toMatchObject({ profileGroup: null })
    expect(screen.getByText('AI 授权回执无效，请刷新状态')).toBeTruthy()
    expect(screen.queryByRole('button', { name: '撤销本次授权' })).toBeNull()
  })

  it('with the API access policy off shows the settings note and blocks approval', async () => {
    answers.get_api_access_status = () => {
      const status = clone(native.get_api_access_status)
      status.policy.enabled = false
      return status
    }
    await open()
    expect(screen.getByText('请在「应用设置」的 API 访问策略中开启本地 API。')).toBeTruthy()
    fireEvent.change(screen.getByLabelText('配对码'), { target: { value: 'ABCDEF12' } })
    fireEvent.change(screen.getByLabelText('授权环境组'), { target: { value: '电商' } })
    expect(approve().disabled).toBe(true)
    fireEvent.click(screen.getByRole('button', { name: '前往设置' }))
    fireEvent.click(screen.getByRole('button', { name: '访问策略与会话' }))
    expect(navigated).toEqual(['settings', 'settings'])
  })

  it('blocks approval with an endpoint other than its own loopback origin', async () => {
    answers.get_local_api_status = () => ({ ...clone(native.get_local_api_status), endpoint: 'http://127.0.0.1:17653/' })
    await open()
    expect(screen.getByText('本机连接地址校验失败。')).toBeTruthy()
    fireEvent.change(screen.getByLabelText('配对码'), { target: { value: 'ABCDEF12' } })
    fireEvent.change(screen.getByLabelText('授权环境组'), { target: { value: '\u0000all' } })
    expect(approve().disabled).toBe(true)
  })
})
