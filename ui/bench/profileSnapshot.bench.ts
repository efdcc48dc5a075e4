// The page check of a 5000-row `list_profiles` snapshot against `JSON.parse` of the same
// text, in one run (`npx vitest bench bench/profileSnapshot.bench.ts`).
import { bench, describe } from 'vitest'
import { checkProfileSnapshot } from '../src/workspace/profiles'

const rows = Array.from({ length: 5000 }, (_, index) => ({
  id: `profile-${String(index).padStart(5, '0')}`,
  name: `环境 ${index}`,
  group: '默认分组',
  tags: ['电商', '美区'],
  color: '#216e5c',
  favorite: false,
  launchPaused: false,
  browserEngine: 'chromium',
  proxyId: null,
  proxyMode: 'socks5',
  requireProxy: true,
  proxyHost: '127.0.0.1',
  proxyPort: 1080,
  proxyUsername: 'user',
  hasProxyPassword: true,
  fingerprintTimezone: 'America/New_York',
  locale: 'en-US',
  startUrl: 'https://example.com/',
  notes: '备注',
  importSourceSha256: null,
  createdAt: '2026-01-01T00:00:00Z',
  // Newest first, as the store orders them.
  updatedAt: new Date(Date.UTC(2026, 2, 1) - index * 1000).toISOString(),
  lastOpenedAt: null,
  running: false,
  launchReady: true,
  launchBlocker: null,
  runtimeRecoveryState: 'stopped',
  proxyRuntimeState: 'inactive',
}))
const text = JSON.stringify({ formatVersion: 3, generatedAt: '2026-03-01T00:00:00Z', total: rows.length, profiles: rows })
const parsed = JSON.parse(text)

describe('5000-row profile snapshot', () => {
  bench('JSON.parse', () => {
    JSON.parse(text)
  })
  bench('page check', () => {
    checkProfileSnapshot(parsed)
  })
})
