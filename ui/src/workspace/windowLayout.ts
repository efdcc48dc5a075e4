// The window layout's preview and receipt checks: a preview that fails any rule is never shown
// as arrangeable, and a receipt that fails is reported instead of a success.
import { callCommand } from '../api/call'
import { isDesktop } from '../api/bridge'
import { codePointLength, hasExactKeys, hasVersion, isNearClock, isProfileId, newRequestId, type JsonRecord } from '../api/rules'

export const LAYOUT_PREVIEW_INVALID = '窗口编排权威预览无效，请刷新环境列表并运行系统诊断'
export const LAYOUT_RECEIPT_INVALID = '窗口编排运行态回执无效，请刷新环境列表并运行系统诊断'
export const LAYOUT_ID_FAILED = '无法生成窗口编排请求身份'
export const LAYOUT_ARGUMENTS_INVALID = '窗口编排请求参数无效'
export const LAYOUT_AUTHORIZATION_INVALID = '窗口编排授权或预览令牌无效'
export const LAYOUT_PREVIEW_DESKTOP_ONLY = '桌面应用中才可识别真实 Edge 窗口'
export const LAYOUT_COMMIT_DESKTOP_ONLY = '桌面应用中才可排列真实 Edge 窗口'

export type LayoutMode = 'grid' | 'horizontal' | 'vertical'
export const LAYOUT_MODES: ReadonlyArray<[LayoutMode, string]> = [
  ['grid', '网格布局'],
  ['horizontal', '横向平铺'],
  ['vertical', '纵向平铺'],
]
export const LAYOUT_GAPS = [0, 8, 16, 24, 32]

export interface LayoutRequest {
  requestedIds: string[]
  layoutMode: LayoutMode
  gap: number
  monitorId: string | null
}

export interface LayoutMonitor {
  id: string
  label: string
  primary: boolean
  x: number
  y: number
  width: number
  height: number
}

export interface LayoutRow {
  id: string
  name: string
  ready: boolean
  blocker: string | null
  x: number | null
  y: number | null
  width: number | null
  height: number | null
}

export interface LayoutPreview extends LayoutRequest {
  requestId: string
  previewToken: string
  profileStateSha256: string
  requested: number
  arrangeable: number
  blocked: number
  monitorId: string
  monitorLabel: string
  monitors: LayoutMonitor[]
  rows: LayoutRow[]
}

const PREVIEW_KEYS = [
  'formatVersion', 'appVersion', 'generatedAt', 'requestId', 'previewToken', 'profileStateSha256', 'requestedIds',
  'layoutMode', 'gap', 'requested', 'arrangeable', 'blocked', 'workAreaX', 'workAreaY', 'workAreaWidth',
  'workAreaHeight', 'monitorId', 'monitorLabel', 'monitors', 'rows', 'runtimeStateVerified',
]
const MONITOR_KEYS = ['id', 'label', 'primary', 'x', 'y', 'width', 'height']
const ROW_KEYS = ['id', 'name', 'ready', 'blocker', 'x', 'y', 'width', 'height']
const DIGEST = /^[0-9A-F]{64}$/
const MONITOR_ID = /^display-[0-9A-F]{16}$/

const isInt = (v: unknown, min: number, max: number): v is number => Number.isInteger(v) && (v as number) >= min && (v as number) <= max
const isText = (v: unknown, min: number, max: number): v is string =>
  typeof v === 'string' && codePointLength(v) >= min && codePointLength(v) <= max && !/[\u0000-\u001f\u007f]/.test(v)
const sameIds = (a: unknown, b: readonly string[]) => Array.isArray(a) && a.length === b.length && a.every((x, i) => x === b[i])

/** The page's copy of the ids: 1 to 10 distinct profile ids. */
export function checkLayoutIds(ids: readonly string[]): string[] {
  if (ids.length < 1 || ids.length > 10 || !ids.every(isProfileId) || new Set(ids).size !== ids.length) {
    throw new Error(LAYOUT_ARGUMENTS_INVALID)
  }
  return [...ids]
}

export function checkLayoutPreview(value: unknown, requestId: string, request: LayoutRequest, nowMs: number): LayoutPreview {
  const fail = () => new Error(LAYOUT_PREVIEW_INVALID)
  if (
    !hasExactKeys(value, PREVIEW_KEYS) ||
    !hasVersion(value, 1) ||
    value.appVersion === undefined ||
    !isNearClock(value.generatedAt, nowMs, 300, 300) ||
    value.requestId !== requestId ||
    typeof value.previewToken !== 'string' ||
    !DIGEST.test(value.previewToken) ||
    typeof value.profileStateSha256 !== 'string' ||
    !DIGEST.test(value.profileStateSha256) ||
    !sameIds(value.requestedIds, request.requestedIds) ||
    value.layoutMode !== request.layoutMode ||
    value.gap !== request.gap ||
    value.requested !== request.requestedIds.length ||
    !isInt(value.arrangeable, 0, 10) ||
    !isInt(value.blocked, 0, 10) ||
    value.arrangeable + value.blocked !== value.requested ||
    !isInt(value.workAreaX, -1_000_000, 1_000_000) ||
    !isInt(value.workAreaY, -1_000_000, 1_000_000) ||
    !isInt(value.workAreaWidth, 1, 1_000_000) ||
    !isInt(value.workAreaHeight, 1, 1_000_000) ||
    typeof value.monitorId !== 'string' ||
    !MONITOR_ID.test(value.monitorId) ||
    (request.monitorId !== null && value.monitorId !== request.monitorId) ||
    !isText(value.monitorLabel, 1, 120) ||
    !Array.isArray(value.monitors) ||
    !Array.isArray(value.rows) ||
    value.runtimeStateVerified !== true
  ) {
    throw fail()
  }
  const monitors = value.monitors as unknown[]
  if (monitors.length < 1 || monitors.length > 16) throw fail()
  const validMonitor = (m: unknown): m is LayoutMonitor =>
    hasExactKeys(m, MONITOR_KEYS) &&
    typeof m.id === 'string' &&
    MONITOR_ID.test(m.id) &&
    isText(m.label, 1, 120) &&
    typeof m.primary === 'boolean' &&
    isInt(m.x, -1_000_000, 1_000_000) &&
    isInt(m.y, -1_000_000, 1_000_000) &&
    isInt(m.width, 1, 1_000_000) &&
    isInt(m.height, 1, 1_000_000)
  if (!monitors.every(validMonitor)) throw fail()
  const list = monitors as LayoutMonitor[]
  if (new Set(list.map((m) => m.id)).size !== list.length || list.filter((m) => m.primary).length !== 1) throw fail()
  const chosen = list.find((m) => m.id === value.monitorId)
  const area = { x: value.workAreaX as number, y: value.workAreaY as number, w: value.workAreaWidth as number, h: value.workAreaHeight as number }
  if (!chosen || chosen.label !== value.monitorLabel || chosen.x !== area.x || chosen.y !== area.y || chosen.width !== area.w || chosen.height !== area.h) {
    throw fail()
  }
  const rows = value.rows as unknown[]
  if (rows.length !== request.requestedIds.length) throw fail()
  const validRow = (r: unknown, index: number): r is LayoutRow => {
    if (!hasExactKeys(r, ROW_KEYS) || r.id !== request.requestedIds[index] || !isText(r.name, 1, 60) || typeof r.ready !== 'boolean') return false
    if (!r.ready) return isText(r.blocker, 1, 500) && [r.x, r.y, r.width, r.height].every((v) => v === null)
    return (
      r.blocker === null &&
      isInt(r.x, -1_000_000, 1_000_000) &&
      isInt(r.y, -1_000_000, 1_000_000) &&
      isInt(r.width, 260, 1_000_000) &&
      isInt(r.height, 180, 1_000_000) &&
      r.x >= area.x &&
      r.y >= area.y &&
      r.x + r.width <= area.x + area.w &&
      r.y + r.height <= area.y + area.h
    )
  }
  if (!rows.every(validRow)) throw fail()
  if ((rows as LayoutRow[]).filter((r) => r.ready).length !== value.arrangeable) throw fail()
  return value as unknown as LayoutPreview
}

export async function previewWindowLayout(request: LayoutRequest, nowMs: () => number = Date.now): Promise<LayoutPreview> {
  if (!isDesktop()) throw new Error(LAYOUT_PREVIEW_DESKTOP_ONLY)
  const ids = checkLayoutIds(request.requestedIds)
  const requestId = newRequestId(LAYOUT_ID_FAILED)
  const sent = { ...request, requestedIds: ids }
  const value = await callCommand('preview_window_layout', { requestId, ...sent })
  return checkLayoutPreview(value, requestId, sent, nowMs())
}

export interface LayoutReceipt {
  arranged: number
  failed: number
  errors: string[]
}

const RECEIPT_KEYS = [
  'formatVersion', 'appVersion', 'generatedAt', 'requestId', 'previewToken', 'profileStateSha256', 'requestedIds',
  'layoutMode', 'gap', 'monitorId', 'attemptedIds', 'arrangedIds', 'failedIds', 'arranged', 'failed', 'rows',
  'runtimeStateVerified', 'placementStateVerified',
]

export function checkLayoutReceipt(value: unknown, requestId: string, preview: LayoutPreview, nowMs: number): LayoutReceipt {
  const fail = () => new Error(LAYOUT_RECEIPT_INVALID)
  const attempted = preview.rows.filter((r) => r.ready).map((r) => r.id)
  if (
    !hasExactKeys(value, RECEIPT_KEYS) ||
    !hasVersion(value, 1) ||
    value.appVersion === undefined ||
    !isNearClock(value.generatedAt, nowMs, 300, 300) ||
    value.requestId !== requestId ||
    value.previewToken !== preview.previewToken ||
    value.profileStateSha256 !== preview.profileStateSha256 ||
    !sameIds(value.requestedIds, preview.requestedIds) ||
    value.layoutMode !== preview.layoutMode ||
    value.gap !== preview.gap ||
    value.monitorId !== preview.monitorId ||
    !sameIds(value.attemptedIds, attempted) ||
    !Array.isArray(value.rows) ||
    value.runtimeStateVerified !== true ||
    value.placementStateVerified !== true
  ) {
    throw fail()
  }
  const rows = value.rows as unknown[]
  const validRow = (r: unknown, i: number): r is JsonRecord =>
    hasExactKeys(r, ['id', 'arranged', 'error']) &&
    r.id === attempted[i] &&
    typeof r.arranged === 'boolean' &&
    (r.arranged ? r.error === null : isText(r.error, 1, 500))
  if (rows.length !== attempted.length || !rows.every(validRow)) throw fail()
  const done = (rows as JsonRecord[]).filter((r) => r.arranged).map((r) => r.id as string)
  const failedRows = (rows as JsonRecord[]).filter((r) => !r.arranged)
  if (!sameIds(value.arrangedIds, done) || !sameIds(value.failedIds, failedRows.map((r) => r.id as string))) throw fail()
  if (value.arranged !== done.length || value.failed !== failedRows.length) throw fail()
  return { arranged: done.length, failed: failedRows.length, errors: failedRows.map((r) => r.error as string) }
}

export async function commitWindowLayout(preview: LayoutPreview | null, nowMs: () => number = Date.now): Promise<LayoutReceipt> {
  if (!isDesktop()) throw new Error(LAYOUT_COMMIT_DESKTOP_ONLY)
  if (!preview || preview.arrangeable < 1) throw new Error(LAYOUT_AUTHORIZATION_INVALID)
  const requestId = newRequestId(LAYOUT_ID_FAILED)
  const value = await callCommand('commit_window_layout', {
    authorization: {
      requestId,
      requestedIds: preview.requestedIds,
      layoutMode: preview.layoutMode,
      gap: preview.gap,
      monitorId: preview.monitorId,
      expectedArrangeable: preview.arrangeable,
      expectedPreviewToken: preview.previewToken,
    },
  })
  return checkLayoutReceipt(value, requestId, preview, nowMs())
}
