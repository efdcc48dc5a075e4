import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ConfirmProvider } from '../frame/ConfirmDialog'
import native from './native-replies.json'

// The native side as dovevid-devcmd answers it; each test may replace commands.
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

const { SettingsPanel } = await import('./SettingsPanel')

const CLIENT_KEY = 'qvc_' + 'a'.repeat(64)
const ROTATED_KEY = 'qvc_' + 'b'.repeat(64)
const BEARER = 'qv_' + 'c'.repeat(64)

function nativeAnswers(): Record<string, Answer> {
  const audit = () => ({ ...clone(native['list_audit_events:12']), generatedAt: new Date().toISOString() })
  return {
    get_local_api_status: () => clone(native.get_local_api_status),
    get_data_policy: () => clone(native.get_data_policy),
    update_data_policy: ({ policy }) => policy,
    get_audit_health: () => ({ integrity: 'verified', currentRecords: 6, rotatedRecords: 0, legacyRecords: 0, lastSequence: 6, detail: null }),
    list_audit_events: audit,
    get_access_control_status: () => clone(native.get_access_control_status),
    preview_access_policy: () => clone(native.preview_access_policy),
    get_app_lifecycle_status: () => clone(native.get_app_lifecycle_status),
    get_api_access_status: () => clone(native.get_api_access_status),
    list_profiles: () => clone(native.list_profiles),
    list_api_sessions: () => ({ ...clone(native.list_api_sessions), generatedAt: new Date().toISOString() }),
    get_api_client_status: () => clone(native.get_api_client_status),
    create_api_client: () => ({ ...clone(native.create_api_client), token: CLIENT_KEY }),
    rotate_api_client_token: () => ({ ...clone(native.create_api_client), token: ROTATED_KEY }),
    reveal_local_api_token: () => BEARER,
  }
}

const reports: string[] = []
const consoleSeen: string[] = []
const flush = () => act(() => vi.advanceTimersByTimeAsync(0))
const count = (name: string) => calls.filter((c) => c.name === name).length

async function open() {
  render(
    <ConfirmProvider>
      <SettingsPanel reportError={(m) => reports.push(m)} onAccessStatusChange={() => {}} />
    </ConfirmProvider>,
  )
  for (let i = 0; i < 5; i += 1) await flush()
}

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: false })
  calls.length = 0
  reports.length = 0
  consoleSeen.length = 0
  answers = nativeAnswers()
  for (const method of ['log', 'info', 'warn', 'error', 'debug'] as const)
    vi.spyOn(console, method).mockImplementation((...args: unknown[]) => {
      consoleSeen.push(args.map(String).join(' '))
    })
  Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: vi.fn(async () => {}) } })
})
afterEach(() => {
  cleanup()
  vi.restoreAllMocks()
  vi.useRealTimers()
})

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement

describe('settings page summary', () => {
  it('after a failed first read shows no zeros, no stopped state and locks the page writes', async () => {
    answers.get_local_api_status = () => {
      throw new Error('本地 API 状态读取失败')
    }
    await open()
    expect(screen.getByText('状态不可用')).toBeTruthy()
    expect(screen.getByText('状态暂不可用')).toBeTruthy()
    expect(screen.getByText('请求统计暂不可用')).toBeTruthy()
    expect(screen.getByText('数据保留策略暂不可用，保存操作已锁定。')).toBeTruthy()
    expect(screen.queryByText('未启动')).toBeNull()
    expect(screen.getByText('暂时无法读取应用设置')).toBeTruthy()
    expect(button('保存数据策略').disabled).toBe(true)
    expect(button('轮换令牌').disabled).toBe(true)
    expect(reports).toContain('本地 API 状态读取失败')
    // The audit pair stands on its own.
    expect(screen.getByText('完整性已验证')).toBeTruthy()
  })

  it('a refused audit page marks only the recent operations failed', async () => {
    answers.list_audit_events = () => ({ ...clone(native['list_audit_events:12']), total: 1 })
    await open()
    expect(reports).toContain('审计记录目录快照结构无效，请运行系统诊断')
    expect(screen.getByText('审计历史暂不可用')).toBeTruthy()
    expect(button('保存数据策略').disabled).toBe(false)
    expect(calls.find((c) => c.name === 'list_audit_events')?.args).toEqual({ limit: 12 })
  })

  it('sends the whole data policy record and hides the revealed token after 60 s', async () => {
    await open()
    fireEvent.change(screen.getByLabelText('回收站保留期'), { target: { value: '14' } })
    fireEvent.click(button('保存数据策略'))
    await flush()
    expect(calls.find((c) => c.name === 'update_data_policy')?.args).toEqual({
      policy: { ...native.get_data_policy, trashRetentionDays: 14 },
    })
    expect(screen.getByText('数据策略已保存')).toBeTruthy()
    for (let i = 0; i < 3; i += 1) await flush()
    fireEvent.click(button('显示 API 令牌'))
    await flush()
    expect(screen.getByText(BEARER)).toBeTruthy()
    await act(() => vi.advanceTimersByTimeAsync(60_000))
    expect(screen.queryByText(BEARER)).toBeNull()
    expect(reports.join(' ') + consoleSeen.join(' ')).not.toContain(BEARER)
  })
})

describe('one-time client keys', () => {
  const shown = () => screen.queryByText(CLIENT_KEY) !== null

  it('live 60 s at most, lock the section meanwhile, and never reach the reporter or the console', async () => {
    await open()
    fireEvent.click(button('创建客户端'))
    await flush()
    expect(shown()).toBe(true)
    expect(button('编辑').disabled).toBe(true)
    expect(button('创建客户端').disabled).toBe(true)
    await act(() => vi.advanceTimersByTimeAsync(59_999))
    expect(shown()).toBe(true)
    await act(() => vi.advanceTimersByTimeAsync(1))
    expect(shown()).toBe(false)
    expect(button('编辑').disabled).toBe(false)
    expect(reports.join(' ') + consoleSeen.join(' ')).not.toContain(CLIENT_KEY)
  })

  it('go on closing, on a second key, and on a foreground read', async () => {
    await open()
    fireEvent.click(button('创建客户端'))
    await flush()
    fireEvent.click(button('复制密钥'))
    await flush()
    expect(navigator.clipboard.writeText).toHaveBeenCalledWith(CLIENT_KEY)
    fireEvent.click(button('关闭持久密钥显示'))
    expect(shown()).toBe(false)

    fireEvent.click(button('轮换'))
    await flush()
    fireEvent.click(screen.getByRole('button', { name: '确定' }))
    await flush()
    expect(screen.getByText(ROTATED_KEY)).toBeTruthy()
    fireEvent.click(screen.getAllByRole('button', { name: '刷新' })[1])
    for (let i = 0; i < 3; i += 1) await flush()
    expect(screen.queryByText(ROTATED_KEY)).toBeNull()
  })

  it('go at once when a lock takes governance away', async () => {
    const locked = { ...clone(native.get_access_control_status), enabled: true, elevated: false, role: 'operator', permissions: ['profile-run'], credentialReady: true }
    const elevated = { ...clone(native.get_access_control_status), enabled: true, elevated: true, credentialReady: true, sessionExpiresAt: new Date(Date.now() + 600_000).toISOString() }
    answers.get_access_control_status = () => clone(elevated)
    answers.lock_access_control = () => null
    await open()
    fireEvent.click(button('创建客户端'))
    await flush()
    expect(shown()).toBe(true)
    answers.get_access_control_status = () => clone(locked)
    fireEvent.click(button('立即锁定'))
    for (let i = 0; i < 4; i += 1) await flush()
    expect(shown()).toBe(false)
    expect(screen.getByText('管理员会话已立即锁定')).toBeTruthy()
    expect(screen.getByText('需要管理员解锁后查看持久 API 客户端')).toBeTruthy()
    expect(screen.getByText('需要管理员解锁后查看活跃临时会话')).toBeTruthy()
  })
})

describe('audit list', () => {
  it('reads again, once per burst, when the native side says a write was audited', async () => {
    // The real bridge subscribes only inside the shell; the calls themselves stay on the mock above.
    Object.assign(window, { webkit: { messageHandlers: { dovevid: { postMessage: async () => null } } } })
    await open()
    const before = count('list_audit_events')
    const emit = (window as unknown as { __dovevidEmit: (name: string, payload: unknown) => void }).__dovevidEmit
    const later = { ...clone(native['list_audit_events:12']) }
    const newest = { ...later.events[later.events.length - 1], id: '0f0e0d0c-0b0a-4908-8706-050403020100', message: '刚刚审计的写入' }
    answers.list_audit_events = () => ({ ...later, events: [...later.events.slice(1), newest], generatedAt: new Date().toISOString() })
    for (let i = 0; i < 5; i += 1) emit('vodu-audit-appended', null)
    await act(() => vi.advanceTimersByTimeAsync(400))
    for (let i = 0; i < 3; i += 1) await flush()
    expect(count('list_audit_events')).toBe(before + 1)
    expect(screen.getByText('startup · 刚刚审计的写入')).toBeTruthy()
    delete (window as { webkit?: unknown }).webkit
  })
})

describe('access editor', () => {
  it('makes no call without a passphrase where one is needed', async () => {
    await open()
    fireEvent.click(screen.getByLabelText(/启用本地访问控制/))
    fireEvent.click(button('预检策略'))
    await flush()
    expect(screen.getByText(/策略预检完成/)).toBeTruthy()
    fireEvent.click(button('提交策略'))
    await flush()
    expect(reports).toContain('首次启用访问控制必须设置管理员口令')
    expect(count('commit_access_policy')).toBe(0)
    expect(screen.queryByRole('alertdialog')).toBeNull()
  })

  it('holds a new passphrase to the commit\'s own rule before the preflight and before the question', async () => {
    await open()
    fireEvent.click(screen.getByLabelText(/启用本地访问控制/))
    const box = screen.getByPlaceholderText('输入新口令（可选）') as HTMLInputElement
    for (const refused of ['short-9ch', ' ten-chars-but-padded', 'ten-chars\u0007bell']) {
      fireEvent.change(box, { target: { value: refused } })
      fireEvent.click(button('预检策略'))
      await flush()
      expect(reports.at(-1)).toBe('管理员口令必须为 10—128 个字符，且不能包含首尾空白或控制字符')
    }
    expect(count('preview_access_policy')).toBe(0)
    fireEvent.change(box, { target: { value: '十个字的管理员口令呀' } })
    fireEvent.click(button('预检策略'))
    await flush()
    expect(screen.getByText(/策略预检完成/)).toBeTruthy()
    // Changed after the preflight: the commit checks again and asks nothing.
    fireEvent.change(box, { target: { value: 'trailing-space ' } })
    fireEvent.click(button('提交策略'))
    await flush()
    expect(reports.at(-1)).toBe('管理员口令必须为 10—128 个字符，且不能包含首尾空白或控制字符')
    expect(screen.queryByRole('alertdialog')).toBeNull()
    expect(count('commit_access_policy')).toBe(0)
  })

  it('refuses an unlock with an empty box', async () => {
    answers.get_access_control_status = () => ({ ...clone(native.get_access_control_status), enabled: true, credentialReady: true, role: 'operator', permissions: [] })
    await open()
    fireEvent.click(button('解锁管理员'))
    await flush()
    expect(reports).toContain('请输入管理员口令')
    expect(count('unlock_administrator')).toBe(0)
  })

  it('erases the passphrase 60 s after the last keystroke and after each attempt, and accepts 128 astral characters', async () => {
    answers.get_access_control_status = () => ({ ...clone(native.get_access_control_status), enabled: true, credentialReady: true, role: 'operator', permissions: [] })
    answers.unlock_administrator = () => {
      throw new Error('管理员口令错误')
    }
    await open()
    const box = screen.getByPlaceholderText('输入口令以解锁') as HTMLInputElement
    fireEvent.change(box, { target: { value: 'first' } })
    await act(() => vi.advanceTimersByTimeAsync(40_000))
    fireEvent.change(box, { target: { value: 'second' } })
    await act(() => vi.advanceTimersByTimeAsync(40_000))
    expect(box.value).toBe('second')
    await act(() => vi.advanceTimersByTimeAsync(20_000))
    expect(box.value).toBe('')
    const astral = '😀'.repeat(128)
    fireEvent.change(box, { target: { value: astral } })
    expect(box.value).toBe(astral)
    fireEvent.change(box, { target: { value: astral + 'x' } })
    expect(box.value).toBe(astral)
    fireEvent.click(button('解锁管理员'))
    await flush()
    expect(calls.find((c) => c.name === 'unlock_administrator')?.args).toEqual({ passphrase: astral })
    expect(reports).toContain('管理员口令错误')
    expect(box.value).toBe('')
    expect(reports.join(' ') + consoleSeen.join(' ')).not.toContain('😀')
  })

  it('keeps a changed editor over a background read, but drops the preview', async () => {
    await open()
    fireEvent.click(screen.getByLabelText(/启用本地访问控制/))
    fireEvent.click(button('预检策略'))
    await flush()
    expect(screen.getByText(/策略预检完成/)).toBeTruthy()
    await act(() => vi.advanceTimersByTimeAsync(30_000))
    await flush()
    expect(screen.queryByText(/策略预检完成/)).toBeNull()
    expect((screen.getByLabelText(/启用本地访问控制/) as HTMLInputElement).checked).toBe(true)
  })
})

describe('temporary sessions', () => {
  const listed = () => {
    const session = clone(native.create_api_session.session)
    const createdAt = new Date(Date.now() - 60_000).toISOString()
    return {
      ...clone(native.list_api_sessions),
      generatedAt: new Date().toISOString(),
      total: 1,
      sessions: [{ ...session, createdAt, expiresAt: new Date(Date.now() + 600_000).toISOString() }],
    }
  }

  it('keep "全部撤销" and a listed "撤销" usable after a failed read, and show the refusal text', async () => {
    answers.list_api_sessions = listed
    answers.revoke_all_api_sessions = () => 1
    await open()
    expect(screen.getByText('自动化工具')).toBeTruthy()
    // The clock stepped back: the next list fails its check, the one before stays.
    answers.list_api_sessions = () => ({ ...listed(), generatedAt: '2020-01-01T00:00:00Z', sessions: [{ ...listed().sessions[0], lastUsedAt: '2020-01-01T00:00:00Z' }] })
    fireEvent.click(screen.getAllByRole('button', { name: '刷新' })[1])
    for (let i = 0; i < 3; i += 1) await flush()
    expect(reports).toContain('临时 API 会话列表快照结构无效，请重新刷新')
    expect(screen.getByText('API 权限快照同步暂不可用')).toBeTruthy()
    expect(screen.getByText('自动化工具')).toBeTruthy()
    expect(button('创建客户端').disabled).toBe(true)
    expect(button('撤销').disabled).toBe(false)
    fireEvent.click(button('全部撤销'))
    await flush()
    expect(screen.getByRole('alertdialog').textContent).toContain('撤销当前全部 1 个临时 API 会话？')
    fireEvent.click(screen.getByRole('button', { name: '确定' }))
    await flush()
    expect(count('revoke_all_api_sessions')).toBe(1)
    expect(screen.getByText('已撤销 1 个临时会话')).toBeTruthy()
  })

  it('show the issued token once, for 60 s at most, and only through its own copy button', async () => {
    const token = native.create_api_session.token.replace(/2/g, 'd')
    answers.create_api_session = () => ({
      token,
      session: { ...clone(native.create_api_session.session), createdAt: new Date().toISOString(), expiresAt: new Date(Date.now() + 1_800_000).toISOString() },
    })
    await open()
    fireEvent.click(button('创建会话'))
    await flush()
    expect(calls.find((c) => c.name === 'create_api_session')?.args).toEqual({
      input: { label: '自动化工具', scopes: ['read'], allProfileGroups: true, profileGroups: [], durationMinutes: 30, requestLimit: 1000 },
    })
    expect(screen.getByText(token)).toBeTruthy()
    expect(button('创建会话').disabled).toBe(true)
    fireEvent.click(button('复制令牌'))
    await flush()
    expect(navigator.clipboard.writeText).toHaveBeenCalledWith(token)
    await act(() => vi.advanceTimersByTimeAsync(60_000))
    expect(screen.queryByText(token)).toBeNull()
    expect(reports.join(' ') + consoleSeen.join(' ')).not.toContain(token)
  })

  it('reports a clipboard refusal with its fixed text only', async () => {
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: { writeText: vi.fn(async () => Promise.reject(new Error('denied'))) },
    })
    await open()
    fireEvent.click(button('复制 API 地址'))
    await flush()
    expect(reports).toEqual(['无法写入剪贴板，请检查系统权限'])
  })
})

describe('lifecycle and API policy mutations', () => {
  it('lists incidents newest first with their labels and acknowledges them after the confirmation', async () => {
    const incidents = [
      { id: 'a', kind: 'unclean-exit', detectedAt: '2026-03-01T06:00:00Z', previousAppVersion: '11.0.27', acknowledgedAt: null },
      { id: 'b', kind: 'session-marker-invalid', detectedAt: '2026-03-02T06:00:00Z', previousAppVersion: null, acknowledgedAt: null },
    ]
    answers.get_app_lifecycle_status = () => ({ ...clone(native.get_app_lifecycle_status), incidentCount: 2, unacknowledgedCount: 2, recentIncidents: incidents })
    answers.acknowledge_app_lifecycle_incidents = () => clone(native.get_app_lifecycle_status)
    await open()
    const section = screen.getByRole('heading', { name: '异常退出与启动恢复' }).closest('section')!
    expect(section.querySelector('.vodu-badge')?.textContent).toBe('待复核')
    const rows = [...section.querySelectorAll('li')].map((li) => li.textContent)
    expect(rows[0]).toContain('会话标记损坏并已保留')
    expect(rows[1]).toContain('上次应用未正常退出')
    expect(rows[1]).toContain(' · 上一版本 v11.0.27 · 待复核')
    fireEvent.click(button('确认已复核'))
    await flush()
    fireEvent.click(screen.getByRole('button', { name: '确定' }))
    await flush()
    expect(calls.find((c) => c.name === 'acknowledge_app_lifecycle_incidents')?.args).toEqual({
      confirmation: 'APP_LIFECYCLE_INCIDENTS_REVIEWED',
    })
    expect(screen.getByText('匿名生命周期事件已标记为已复核')).toBeTruthy()
    expect(section.querySelector('.vodu-badge')?.textContent).toBe('正常')
  })

  it('saves the API policy by preview, confirmation and commit with the preview token; "取消" commits nothing', async () => {
    const committed = { ...clone(native.get_api_access_status), policy: { ...native.get_api_access_status.policy, allowLegacyToken: false } }
    answers.preview_api_access_policy = () => ({ ...clone(native.preview_api_access_policy), allowLegacyToken: false, sessionsToRevoke: 2 })
    answers.commit_api_access_policy = () => committed
    await open()
    fireEvent.click(screen.getByLabelText(/兼容长期 Bearer 令牌/))
    fireEvent.click(button('保存访问策略'))
    await flush()
    expect(screen.getByRole('alertdialog').textContent).toContain('保存策略会立即撤销 2 个临时会话。API 保持启用，长期令牌将被拒绝。确认继续？')
    fireEvent.click(screen.getByRole('button', { name: '取消' }))
    await flush()
    expect(count('commit_api_access_policy')).toBe(0)
    fireEvent.click(button('保存访问策略'))
    await flush()
    fireEvent.click(screen.getByRole('button', { name: '确定' }))
    await flush()
    expect(calls.find((c) => c.name === 'commit_api_access_policy')?.args).toEqual({
      input: { enabled: true, allowLegacyToken: false, maxActiveSessions: 10, maxSessionMinutes: 60 },
      expectedToken: native.preview_api_access_policy.token,
    })
    expect(screen.getByText('API 访问策略已保存，已撤销 2 个会话')).toBeTruthy()
  })
})

describe('a lock while the API section reads', () => {
  it('drops the read begun under the old permissions, so its refusal is never reported', async () => {
    const refusal = '当前 operator 角色没有执行此操作的权限，请管理员解锁'
    const elevated = { ...clone(native.get_access_control_status), enabled: true, elevated: true, credentialReady: true, sessionExpiresAt: new Date(Date.now() + 600_000).toISOString() }
    const locked = { ...clone(native.get_access_control_status), enabled: true, elevated: false, role: 'operator', permissions: ['profile-run'], credentialReady: true }
    answers.get_access_control_status = () => clone(elevated)
    await open()
    let refuse = () => {}
    answers.get_api_client_status = () => new Promise((_, reject) => (refuse = () => reject(new Error(refusal))))
    const before = count('get_api_client_status')
    fireEvent.click(screen.getAllByRole('button', { name: '刷新' })[1])
    for (let i = 0; i < 3; i += 1) await flush()
    expect(count('get_api_client_status')).toBe(before + 1)
    // The refusal of the old read lands before the lock's own reply, as it does over the real bridge.
    answers.lock_access_control = async () => {
      refuse()
      await new Promise((resolve) => setTimeout(resolve, 50))
      return null
    }
    answers.get_access_control_status = () => clone(locked)
    fireEvent.click(button('立即锁定'))
    for (let i = 0; i < 5; i += 1) await act(() => vi.advanceTimersByTimeAsync(20))
    expect(reports).not.toContain(refusal)
    expect(screen.getByText('需要管理员解锁后查看持久 API 客户端')).toBeTruthy()
  })
})
