import { describe, expect, it } from 'vitest'
import native from './native-replies.json'
import {
  APPROVAL_INVALID,
  AUDIT_LIMIT_INVALID,
  AUDIT_PAGE_INVALID,
  auditLimit,
  checkApproval,
  checkAuditPage,
  checkClientStatus,
  checkIssuedClient,
  checkIssuedSession,
  checkSessionList,
  clampSessionLength,
  CLIENT_STATUS_INVALID,
  isLoopbackEndpoint,
  isPairingCode,
  normalisePairingCode,
  profileGroups,
  SESSION_LIST_INVALID,
  sessionLengthOptions,
  stripLongPathPrefix,
  toggleGroup,
  withStored,
} from './checks'
import { readConnection } from './McpConnectPanel'

// The replies below come from the native commands (dovevid-devcmd), secrets blanked to their form.
const clone = <T>(value: T): T => structuredClone(value)
const nativeAudit = native['list_audit_events:12']
const nativeSession = native.create_api_session.session
const at = (iso: string, seconds: number) => new Date(Date.parse(iso) + seconds * 1000).toISOString()

describe('audit page check', () => {
  const base = () => {
    const page = clone(nativeAudit) as ReturnType<typeof clone<typeof nativeAudit>>
    return page as unknown as { generatedAt: string; total: number; limit: number; events: Record<string, unknown>[] }
  }
  it('accepts the native page', () => {
    expect(checkAuditPage(clone(nativeAudit)).events).toHaveLength(nativeAudit.total)
    expect(checkAuditPage(clone(native['list_audit_events:0'])).limit).toBe(1)
  })
  const cases: [string, (page: ReturnType<typeof base>) => void, boolean][] = [
    ['duplicate id', (p) => (p.events[1].id = String(p.events[0].id).toUpperCase()), false],
    ['total off by one', (p) => (p.total -= 1), false],
    ['total above limit', (p) => (p.limit = p.events.length - 1), false],
    ['event 300 s ahead', (p) => (p.events[0].timestamp = at(p.generatedAt, 300)), true],
    ['event 301 s ahead', (p) => (p.events[0].timestamp = at(p.generatedAt, 301)), false],
    ['extra key', (p) => (p.events[0].extra = 1), false],
    ['control character in message', (p) => (p.events[0].message = 'a\u0007b'), false],
    ['actor of 33 characters', (p) => (p.events[0].actor = 'a'.repeat(33)), false],
    ['actor of 32 astral characters', (p) => (p.events[0].actor = '😀'.repeat(32)), true],
    ['empty target', (p) => (p.events[0].targetId = ''), false],
  ]
  it.each(cases)('%s', (_name, change, accepted) => {
    const page = base()
    change(page)
    if (accepted) expect(() => checkAuditPage(page)).not.toThrow()
    else expect(() => checkAuditPage(page)).toThrow(AUDIT_PAGE_INVALID)
  })
  it.each([
    [12, 12],
    [0, 1],
    [500, 200],
  ])('limit %d is sent as %d', (asked, sent) => expect(auditLimit(asked)).toBe(sent))
  it.each([-1, 1.5, Number.NaN])('limit %d is refused before any call', (limit) =>
    expect(() => auditLimit(limit)).toThrow(AUDIT_LIMIT_INVALID),
  )
})

describe('temporary session list check', () => {
  const list = (...sessions: Record<string, unknown>[]) => ({
    ...clone(native.list_api_sessions),
    formatVersion: 1,
    appVersion: '11.0.28',
    generatedAt: at(nativeSession.createdAt, 60),
    total: sessions.length,
    sessions,
  })
  const session = (change: Record<string, unknown> = {}) => ({ ...clone(nativeSession), ...change })
  it('accepts the native session in a list and as the issued reply', () => {
    expect(checkSessionList(list(session())).total).toBe(1)
    expect(checkIssuedSession(clone(native.create_api_session), Date.parse(nativeSession.createdAt)).session.id).toBe(nativeSession.id)
    expect(checkApproval(session(), Date.parse(nativeSession.createdAt)).id).toBe(nativeSession.id)
  })
  const refused: [string, Record<string, unknown>][] = [
    ['id not a UUID', { id: 'x' }],
    ['label with outer blanks', { label: ' 工具' }],
    ['label of 65 characters', { label: 'a'.repeat(65) }],
    ['no scope', { scopes: [] }],
    ['unsorted scopes', { scopes: ['read', 'profile-manage'] }],
    ['unknown scope', { scopes: ['write'] }],
    ['expiry not after creation', { expiresAt: nativeSession.createdAt }],
    ['lifetime over two hours', { expiresAt: at(nativeSession.createdAt, 7201) }],
    ['last use before creation', { lastUsedAt: at(nativeSession.createdAt, -1) }],
    ['last use over 5 minutes after the list', { lastUsedAt: at(nativeSession.createdAt, 60 + 301) }],
    ['request count at the limit', { requestCount: 1000 }],
    ['limit above 10,000', { requestLimit: 10_001 }],
    ['groups with all groups', { profileGroups: ['A'] }],
    ['unsorted groups', { allProfileGroups: false, profileGroups: ['b', 'a'] }],
    ['extra key', { token: 'x' }],
  ]
  it.each(refused)('refuses %s', (_name, change) => {
    expect(() => checkSessionList(list(session(change)))).toThrow(SESSION_LIST_INVALID)
  })
  it('orders by the createdAt text newest first, equal texts by id ascending', () => {
    const older = session({ id: '00000000-0000-4000-8000-000000000002', createdAt: at(nativeSession.createdAt, -5) })
    const a = session({ id: '00000000-0000-4000-8000-000000000001' })
    const b = session({ id: '00000000-0000-4000-8000-000000000003' })
    expect(() => checkSessionList(list(a, b, older))).not.toThrow()
    expect(() => checkSessionList(list(b, a, older))).toThrow(SESSION_LIST_INVALID)
    expect(() => checkSessionList(list(older, a, b))).toThrow(SESSION_LIST_INVALID)
    expect(() => checkSessionList({ ...list(a), total: 2 })).toThrow(SESSION_LIST_INVALID)
  })
  it('refuses an approval that is no session', () => {
    expect(() => checkApproval({ ...session(), extra: true }, Date.now())).toThrow(APPROVAL_INVALID)
  })
})

describe('persistent client status check', () => {
  it('accepts the native status and the issued key', () => {
    expect(checkClientStatus(clone(native.get_api_client_status)).clients).toHaveLength(1)
    expect(checkIssuedClient(clone(native.create_api_client)).client.label).toBe('持久集成工具')
  })
  it.each([
    ['missing maxClients', (s: Record<string, unknown>) => delete s.maxClients],
    ['client with an extra key', (s: Record<string, unknown>) => ((s.clients as Record<string, unknown>[])[0].token = 'x')],
    ['more clients than allowed', (s: Record<string, unknown>) => (s.maxClients = 0)],
  ])('refuses %s', (_name, change) => {
    const status = clone(native.get_api_client_status) as unknown as Record<string, unknown>
    change(status)
    expect(() => checkClientStatus(status)).toThrow(CLIENT_STATUS_INVALID)
  })
  it('refuses an issued key of another form', () => {
    expect(() => checkIssuedClient({ ...clone(native.create_api_client), token: 'qvs_' + '1'.repeat(64) })).toThrow(
      CLIENT_STATUS_INVALID,
    )
  })
})

describe('option lists', () => {
  it.each([
    [10, [5, 10]],
    [60, [5, 15, 30, 60]],
    [120, [5, 15, 30, 60, 120]],
  ])('session lengths under a maximum of %d minutes', (max, offered) => {
    expect(sessionLengthOptions(max)).toEqual(offered)
    // The clamp always lands on an offered value.
    for (const chosen of [5, 15, 30, 60, 120]) expect(offered).toContain(clampSessionLength(chosen, max))
  })
  it('shows a stored value missing from the list as one more option', () => {
    expect(withStored([1, 5, 10, 15, 20], 3)).toEqual([1, 3, 5, 10, 15, 20])
    expect(withStored([5, 15, 30], 15)).toEqual([5, 15, 30])
  })
  it('refuses a 51st group and changes nothing', () => {
    const fifty = Array.from({ length: 50 }, (_, i) => `组${i}`)
    expect(toggleGroup(fifty, '组50')).toBeNull()
    expect(fifty).toHaveLength(50)
    expect(toggleGroup(fifty, '组0')).toHaveLength(49)
  })
  it('offers the distinct trimmed groups of the profile list', () => {
    const profiles = { profiles: [{ group: ' 乙 ' }, { group: '甲' }, { group: '' }, { group: '乙' }] }
    expect(profileGroups(profiles)).toEqual(['甲', '乙'].sort(new Intl.Collator('zh-CN').compare))
    expect(profileGroups(clone(native.list_profiles))).toEqual([])
  })
})

describe('AI pairing code and endpoint', () => {
  it.each([
    ['abcdef12', 'ABCDEF12', true],
    [' 0a1b2c3d ', '0A1B2C3D', true],
    ['ABCDEF1', 'ABCDEF1', false],
    ['ABCDEFG1', 'ABCDEFG1', false],
    ['ABCDEF123', 'ABCDEF12', true],
  ])('typed %j reads %j (valid %s)', (typed, code, valid) => {
    expect(normalisePairingCode(typed)).toBe(code)
    expect(isPairingCode(normalisePairingCode(typed))).toBe(valid)
  })
  it.each([
    ['http://127.0.0.1:17653', true],
    [native.get_local_api_status.endpoint, true],
    ['http://127.0.0.1', false],
    ['https://127.0.0.1:17653', false],
    ['http://localhost:17653', false],
    ['http://127.0.0.1:17653/', false],
    ['http://127.0.0.1:17653/v2', false],
    ['http://user@127.0.0.1:17653', false],
    ['', false],
  ])('endpoint %j is loopback: %s', (endpoint, ok) => expect(isLoopbackEndpoint(endpoint)).toBe(ok))
  it('reads the connection from the three native sources', () => {
    const read = readConnection(native.get_local_api_status, native.get_api_access_status, native.list_profiles)
    expect(read.problem).toBeNull()
    expect(read.connection?.policyEnabled).toBe(true)
    expect(readConnection({ ...native.get_local_api_status, endpoint: 'http://0.0.0.0:1' }, {}, {}).problem).toBe(
      '本机连接地址校验失败。',
    )
    expect(readConnection({ ...native.get_local_api_status, enabled: false }, {}, {}).problem).toBe('本机连接服务暂未就绪，请刷新。')
  })
  it('drops a long-path prefix before a drive letter only', () => {
    expect(stripLongPathPrefix('\\\\?\\C:\\kit\\mcp-server.mjs')).toBe('C:\\kit\\mcp-server.mjs')
    expect(stripLongPathPrefix('/opt/kit/mcp-server.mjs')).toBe('/opt/kit/mcp-server.mjs')
  })
})
