import { describe, expect, it } from 'vitest'
import type { ProxyRecord } from '../proxies/records'
import type { ProfileTemplate } from './presetMutationApi'
import { draftFromTemplate, NO_POOL_CANDIDATE } from './presetTemplateUse'
import { templateReadDelay } from './ProfileTemplatesModal'

const template = (proxyPolicy: ProfileTemplate['proxyPolicy']): ProfileTemplate => ({
  id: '0b6f4a8e-7c1d-4c2a-9f5e-3d2b1a0c9e8f', name: 'T', group: '运营', tags: ['A', 'b'], color: '#2c61a3', locale: 'en-US',
  startUrl: 'https://a.test\nhttps://b.test', notes: 'n', proxyPolicy, createdAt: '2020-08-25T07:56:00+00:00', updatedAt: '2020-08-25T07:56:00+00:00',
})
const proxy = (id: string, extra: Partial<ProxyRecord>): ProxyRecord =>
  ({ id, status: 'online', enabled: true, expiresOn: null, assignedProfiles: 0, assignmentLimit: 1, latencyMs: 50,
     proxyMode: 'socks5', host: `${id}.test`, port: 1080, ...extra }) as ProxyRecord
const today = new Date(2026, 11, 27, 12)

describe('using a template', () => {
  it('fills the draft and needs no proxy for "direct"', () => {
    const draft = draftFromTemplate(template('direct'), [], today)
    expect(draft).toMatchObject({ group: '运营', tags: 'A, b', color: '#2c61a3', locale: 'en-US', notes: 'n', requireProxy: false, proxyMode: 'none' })
  })

  it.each([
    ['the lowest latency', [proxy('slow', { latencyMs: 90 }), proxy('fast', { latencyMs: 10 })], 'fast'],
    ['expiring today is still a candidate', [proxy('today', { expiresOn: '2026-12-27' })], 'today'],
    ['no measured latency only when nothing else', [proxy('unknown', { latencyMs: null }), proxy('known', { latencyMs: 500 })], 'known'],
    ['disabled, expired and full ones are skipped', [
      proxy('off', { enabled: false }), proxy('old', { expiresOn: '2026-12-26' }), proxy('full', { assignedProfiles: 1 }),
      proxy('down', { status: 'failed' }),
    ], null],
  ] as [string, ProxyRecord[], string | null][])('"online-pool": %s', (_, proxies, chosen) => {
    const draft = draftFromTemplate(template('online-pool'), proxies, today)
    if (chosen === null) expect(draft).toBe(NO_POOL_CANDIDATE)
    else expect(draft).toMatchObject({ proxyId: chosen, proxyMode: 'socks5', proxyHost: `${chosen}.test`, proxyPort: '1080', requireProxy: true })
  })

  it('reads again after 60 s, and after 3, 8 and 30 s while reads fail', () => {
    expect([0, 1, 2, 3, 7].map(templateReadDelay)).toEqual([60, 3, 8, 30, 30])
  })
})
