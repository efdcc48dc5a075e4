import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  BULK_PREVIEW_INVALID,
  BULK_PREVIEW_STALE,
  BULK_RESULT_INVALID,
  BULK_TARGETS_INVALID,
  bulkRuntimeCommit,
  checkBulkPreview,
  checkBulkResult,
  checkBulkTargets,
} from './bulkProfileRuntimeApi'

const NOW = Date.parse('2026-03-01T08:00:00Z')
const REQUEST = '1b4e28ba-2fa1-4d2b-883f-0016d3cca427'
const ids = ['a', 'b', 'c']
const launchPreview = (extra: Record<string, unknown> = {}) => ({
  formatVersion: 3, appVersion: '11.0.28', generatedAt: '2026-03-01T07:59:00Z', expiresAt: '2026-03-01T08:04:00Z',
  requestId: REQUEST, requestedIds: ids, previewToken: 'A'.repeat(64), total: 3, launchable: 1, blocked: 1,
  alreadyRunning: 1, capacityAvailable: 7, automaticBackups: 1, launchableIds: ['a'],
  rows: [
    { id: 'a', name: '甲', launchable: true, reason: null, automaticBackup: true },
    { id: 'b', name: '乙', launchable: false, reason: '已在运行', automaticBackup: false },
    { id: 'c', name: '丙', launchable: false, reason: '环境已暂停，请先恢复后再启动', automaticBackup: false },
  ],
  runningProfileCount: 3, maxRunningProfiles: 10, proxyExitIsolationVerified: true, runtimeStateVerified: true, ...extra,
})

afterEach(() => {
  delete (window as { webkit?: unknown }).webkit
})

describe('bulk launch preview', () => {
  it('accepts a preview whose counts follow its rows', () => {
    expect(checkBulkPreview(launchPreview(), 'launch', REQUEST, ids, NOW).targetIds).toEqual(['a'])
  })
  it.each([
    ['a window of 299,999 ms', { expiresAt: '2026-03-01T08:03:59.999Z' }],
    ['one launchable with 10 running', { runningProfileCount: 10, capacityAvailable: 0 }],
    ['a blocked row that needs a snapshot', { automaticBackups: 2, rows: launchPreview().rows.map((r) => ({ ...r, automaticBackup: true })) }],
    ['an already-running count that does not follow the rows', { alreadyRunning: 0, blocked: 2 }],
    ['an expired window', { generatedAt: '2026-03-01T07:54:00Z', expiresAt: '2026-03-01T07:59:00Z' }],
  ])('refuses %s', (_name, extra) => {
    expect(() => checkBulkPreview(launchPreview(extra), 'launch', REQUEST, ids, NOW)).toThrow(BULK_PREVIEW_INVALID.launch)
  })
  it('refuses 51 targets and two ids equal but for case before any command', () => {
    const many = Array.from({ length: 51 }, (_, i) => `p${i}`)
    expect(() => checkBulkTargets(many, 'launch')).toThrow(BULK_TARGETS_INVALID.launch)
    expect(() => checkBulkTargets(['Ab', 'aB'], 'stop')).toThrow(BULK_TARGETS_INVALID.stop)
  })
})

describe('bulk result', () => {
  const result = (extra: Record<string, unknown> = {}) => ({
    formatVersion: 2, appVersion: '11.0.28', generatedAt: '2026-03-01T08:00:01Z', requestId: REQUEST, action: 'stop',
    requestedIds: ['a', 'b', 'c'], succeeded: 1, failed: 2, succeededIds: ['b'], failedIds: ['a', 'c'],
    errors: ['环境当前没有运行', 'Edge 未能稳定完成操作'], runningProfileCount: 0, maxRunningProfiles: 10,
    authorizationConsumed: true, runtimeStateVerified: true, ...extra,
  })
  it('accepts failures in request order with fixed texts', () => {
    expect(checkBulkResult(result(), 'stop', REQUEST, ['a', 'b', 'c'], NOW).failed).toBe(2)
  })
  it.each([
    ['failed ids out of order', { failedIds: ['c', 'a'] }],
    ['an error text of its own', { errors: ['环境当前没有运行', '奇怪的错误'] }],
    ['counts that do not add up', { succeeded: 2 }],
  ])('refuses %s', (_name, extra) => {
    expect(() => checkBulkResult(result(extra), 'stop', REQUEST, ['a', 'b', 'c'], NOW)).toThrow(BULK_RESULT_INVALID.stop)
  })
})

describe('bulk commit', () => {
  it('fails with the stale message after the preview expired and sends nothing', async () => {
    const postMessage = vi.fn(async () => ({ ok: true, value: null }))
    Object.assign(window, { webkit: { messageHandlers: { dovevid: { postMessage } } } })
    const preview = checkBulkPreview(launchPreview(), 'launch', REQUEST, ids, NOW)
    await expect(bulkRuntimeCommit(preview, () => NOW + 5 * 60 * 1000)).rejects.toThrow(BULK_PREVIEW_STALE.launch)
    expect(postMessage).not.toHaveBeenCalled()
  })
})
