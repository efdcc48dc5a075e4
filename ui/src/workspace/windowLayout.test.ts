import { describe, expect, it } from 'vitest'
import { checkLayoutPreview, LAYOUT_PREVIEW_INVALID, type LayoutRequest } from './windowLayout'

const NOW = Date.parse('2026-03-01T08:00:00Z')
const REQUEST_ID = '1b4e28ba-2fa1-4d2b-883f-0016d3cca427'
const request: LayoutRequest = { requestedIds: ['a', 'b'], layoutMode: 'grid', gap: 8, monitorId: null }
const monitor = (n: number, primary: boolean) => ({
  id: `display-${String(n).repeat(16)}`, label: `屏幕 ${n}`, primary, x: (n - 1) * 1920, y: 0, width: 1920, height: 1040,
})
const preview = (extra: Record<string, unknown> = {}) => ({
  formatVersion: 1, appVersion: '11.0.28', generatedAt: '2026-03-01T08:00:00Z', requestId: REQUEST_ID,
  previewToken: 'A'.repeat(64), profileStateSha256: 'B'.repeat(64), requestedIds: ['a', 'b'], layoutMode: 'grid', gap: 8,
  requested: 2, arrangeable: 1, blocked: 1, workAreaX: 0, workAreaY: 0, workAreaWidth: 1920, workAreaHeight: 1040,
  monitorId: 'display-1111111111111111', monitorLabel: '屏幕 1', monitors: [monitor(1, true), monitor(2, false)],
  rows: [
    { id: 'a', name: '甲', ready: true, blocker: null, x: 8, y: 8, width: 952, height: 1024 },
    { id: 'b', name: '乙', ready: false, blocker: '未找到受控窗口', x: null, y: null, width: null, height: null },
  ],
  runtimeStateVerified: true, ...extra,
})

describe('window layout preview', () => {
  it('accepts a preview with one ready and one blocked row', () => {
    expect(checkLayoutPreview(preview(), REQUEST_ID, request, NOW).arrangeable).toBe(1)
  })
  const ready = (extra: Record<string, unknown>) => [
    { id: 'a', name: '甲', ready: true, blocker: null, x: 8, y: 8, width: 952, height: 1024, ...extra },
    { id: 'b', name: '乙', ready: false, blocker: '未找到受控窗口', x: null, y: null, width: null, height: null },
  ]
  it.each([
    ['two primary monitors', { monitors: [monitor(1, true), monitor(2, true)] }],
    ['a ready row 259 px wide', { rows: ready({ width: 259 }) }],
    ['a ready row outside the work area', { rows: ready({ x: 1000 }) }],
    ['rows in another order', { rows: [...ready({})].reverse() }],
    ['another request id', { requestId: '2b4e28ba-2fa1-4d2b-883f-0016d3cca427' }],
    ['a work area that is not the chosen monitor', { workAreaHeight: 1080 }],
    ['counts that do not add up', { blocked: 0 }],
  ])('refuses %s', (_name, extra) => {
    expect(() => checkLayoutPreview(preview(extra), REQUEST_ID, request, NOW)).toThrow(LAYOUT_PREVIEW_INVALID)
  })
})
