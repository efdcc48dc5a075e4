import { describe, expect, it } from 'vitest'
import {
  createEnvironmentsQuestion,
  FROM_PROXY_NEEDS_DESKTOP,
  previewProfilesFromProxiesRuntime,
  validProfileFromProxyPreview,
  validProfileFromProxyResult,
  type FromProxyPreview,
} from './profileFromProxyRuntimeApi'

const NOW = '2026-12-19T14:00:00Z'
const nowMs = Date.parse(NOW)
const hex = (c: string) => c.repeat(64)
const preview = (over: Partial<FromProxyPreview> = {}): FromProxyPreview => ({
  formatVersion: 1,
  appVersion: '11.0.28',
  generatedAt: NOW,
  requestId: 'r1',
  previewToken: hex('A'),
  profileStateSha256: hex('B'),
  proxyStateSha256: hex('C'),
  existingProfileTotal: 10,
  proxyTotal: 3,
  creatable: 2,
  skipped: 1,
  rows: [
    { proxyId: 'x1', proxyName: '美国 01', profileName: '美国 01 环境', creatable: true, reason: null },
    { proxyId: 'x2', proxyName: '美国 02', profileName: '美国 02 环境', creatable: true, reason: null },
    { proxyId: 'x3', proxyName: '美国 03', profileName: null, creatable: false, reason: '代理已停用' },
  ],
  profileStateVerified: true,
  proxyStateVerified: true,
  ...over,
})

describe('profiles from proxies', () => {
  it('accepts a sound preview and asks with the skipped examples', () => {
    expect(validProfileFromProxyPreview(preview(), 'r1', 3, nowMs)).toBe(true)
    expect(createEnvironmentsQuestion(preview())).toBe(
      '将按当前代理池创建 2 个独立环境，安全跳过 1 个。\n\n跳过示例：\n美国 03：代理已停用\n\n确认继续？',
    )
  })
  it.each([
    ['4,999 existing profiles and 2 creatable', preview({ existingProfileTotal: 4999 })],
    ['a creatable count the rows do not hold', preview({ creatable: 1, skipped: 2 })],
    ['a skipped row without its reason', preview({ rows: [...preview().rows.slice(0, 2), { proxyId: 'x3', proxyName: '美国 03', profileName: null, creatable: false, reason: null }] })],
    ['another proxy count than the page shows', preview({ proxyTotal: 4 })],
  ])('refuses %s', (_name, p) => {
    expect(validProfileFromProxyPreview(p, 'r1', 3, nowMs)).toBe(false)
  })
  it('accepts a result only with fresh ids and the total grown by them', () => {
    const result = {
      formatVersion: 1,
      appVersion: '11.0.28',
      generatedAt: NOW,
      requestId: 'r2',
      previewToken: hex('A'),
      created: 2,
      skipped: 1,
      ids: ['0b4d6c1e-2f3a-4b5c-8d6e-7f8091a2b3c4', '1b4d6c1e-2f3a-4b5c-8d6e-7f8091a2b3c4'],
      totalProfiles: 12,
      persistedStateVerified: true,
      profileDirectoriesVerified: true,
      proxyStateVerified: true,
    }
    expect(validProfileFromProxyResult(result, preview(), 'r2', nowMs)).toBe(true)
    expect(validProfileFromProxyResult({ ...result, totalProfiles: 11 }, preview(), 'r2', nowMs)).toBe(false)
    expect(validProfileFromProxyResult({ ...result, ids: [result.ids[0], result.ids[0]] }, preview(), 'r2', nowMs)).toBe(false)
  })
  it('refuses outside the desktop', async () => {
    await expect(previewProfilesFromProxiesRuntime(3)).rejects.toThrow(FROM_PROXY_NEEDS_DESKTOP)
  })
})
