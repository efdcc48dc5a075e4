import { afterEach, describe, expect, it, vi } from 'vitest'
import * as bridge from '../api/bridge'
import {
  ASSIGNMENT_INPUT_INVALID,
  ASSIGNMENT_NEEDS_DESKTOP,
  checkAssignmentRequest,
  commitProxyAssignmentsRuntime,
  prepareProxyExitConflictRepairRuntime,
  previewProxyAssignmentsRuntime,
  REPAIR_NEEDS_UNIQUE_EXIT,
  validProxyAssignmentPreviewRuntime,
  validProxyAssignmentResultRuntime,
  validProxyExitConflictAuditRuntime,
  type AssignmentPreview,
  type AssignmentRequest,
} from './proxyAssignmentRuntimeApi'

afterEach(() => vi.restoreAllMocks())

const NOW = '2026-12-19T14:00:00Z'
const nowMs = Date.parse(NOW)
const REQUEST = '0b4d6c1e-2f3a-4b5c-8d6e-7f8091a2b3c4'
const TOKEN = 'A'.repeat(64)
const pair = (profileId: string, proxyId: string, replacesExisting = false) => ({
  profileId,
  profileName: `环境 ${profileId}`,
  proxyId,
  proxyName: `代理 ${proxyId}`,
  latencyMs: 120,
  country: 'Example',
  replacesExisting,
})
const preview = (over: Partial<AssignmentPreview> = {}): AssignmentPreview => ({
  formatVersion: 4,
  appVersion: '11.0.28',
  generatedAt: NOW,
  requestId: REQUEST,
  mode: 'fill-unassigned',
  policy: 'capacity-balanced',
  requestedIds: ['p1', 'p2'],
  previewToken: TOKEN,
  requested: 2,
  assignable: 2,
  blocked: 0,
  availableProxies: 1,
  availableProxySlots: 3,
  unassignedProfiles: 0,
  replacedProfiles: 0,
  unchangedProfiles: 0,
  pairs: [pair('p1', 'x1'), pair('p2', 'x1')],
  blockers: [],
  profileStateVerified: true,
  proxyStateVerified: true,
  ...over,
})
const request = (p: AssignmentPreview): AssignmentRequest => ({ ids: p.requestedIds, mode: p.mode, policy: p.policy, requestId: REQUEST })
const repair = (over: Partial<AssignmentPreview> = {}) =>
  preview({
    mode: 'resolve-exit-conflicts',
    policy: 'unique-confirmed-exit',
    availableProxies: 2,
    availableProxySlots: 2,
    replacedProfiles: 2,
    pairs: [pair('p1', 'x1', true), pair('p2', 'x2', true)],
    ...over,
  })

describe('assignment preview', () => {
  it('accepts a capacity-balanced fill that reuses one proxy and a unique-exit repair', () => {
    expect(validProxyAssignmentPreviewRuntime(preview(), request(preview()), nowMs)).toBe(true)
    expect(validProxyAssignmentPreviewRuntime(repair(), request(repair()), nowMs)).toBe(true)
  })
  const cases: [string, AssignmentPreview][] = [
    ['one proxy twice under "unique-confirmed-exit"', repair({ pairs: [pair('p1', 'x1', true), pair('p2', 'x1', true)] })],
    ['a repair under "capacity-balanced"', repair({ policy: 'capacity-balanced', availableProxySlots: 3 })],
    ['a blocker beside a complete plan', preview({ blocked: 1, blockers: ['不能分配'] })],
    ['a fill that replaces', preview({ pairs: [pair('p1', 'x1', true), pair('p2', 'x1', true)] })],
    ['a pair for a profile not asked for', preview({ pairs: [pair('p1', 'x1'), pair('p3', 'x1')] })],
    ['more slots than the unique policy allows', repair({ availableProxySlots: 3 })],
    ['a blocker with a line separator', preview({ assignable: 1, pairs: [pair('p1', 'x1')], unassignedProfiles: 1, blocked: 1, blockers: ['a\u2028b'] })],
  ]
  it.each(cases)('refuses %s', (_name, p) => {
    expect(validProxyAssignmentPreviewRuntime(p, request(p), nowMs)).toBe(false)
  })

  it('refuses bad targets and a repair under capacity before any command', async () => {
    const invoke = vi.spyOn(bridge, 'invokeNative')
    const many = Array.from({ length: 51 }, (_, i) => `p${i}`)
    expect(() => checkAssignmentRequest(many, 'fill-unassigned', 'capacity-balanced')).toThrow(ASSIGNMENT_INPUT_INVALID)
    expect(() => checkAssignmentRequest(['a1', 'A1'], 'fill-unassigned', 'capacity-balanced')).toThrow(ASSIGNMENT_INPUT_INVALID)
    await expect(previewProxyAssignmentsRuntime(['p1'], 'resolve-exit-conflicts', 'capacity-balanced', true)).rejects.toThrow(
      REPAIR_NEEDS_UNIQUE_EXIT,
    )
    expect(invoke).not.toHaveBeenCalled()
  })

  it('builds its own blocked preview outside the desktop, and refuses the commit', async () => {
    const own = await previewProxyAssignmentsRuntime(['p1', 'p2'])
    expect(own.blockers).toEqual(['预览模式无真实代理池'])
    expect(validProxyAssignmentPreviewRuntime(own, { ids: ['p1', 'p2'], mode: own.mode, policy: own.policy, requestId: own.requestId })).toBe(true)
    await expect(commitProxyAssignmentsRuntime(['p1', 'p2'], own)).rejects.toThrow(ASSIGNMENT_NEEDS_DESKTOP)
  })

  it('accepts a result only with the preview pairs in order', () => {
    const p = repair()
    const result = {
      formatVersion: 4,
      appVersion: '11.0.28',
      generatedAt: NOW,
      requestId: 'r2',
      mode: p.mode,
      policy: p.policy,
      requestedIds: p.requestedIds,
      previewToken: TOKEN,
      assigned: 2,
      replaced: 2,
      unchanged: 0,
      assignments: p.pairs.map(({ profileId, proxyId }) => ({ profileId, proxyId })),
      persistedStateVerified: true,
      proxyStateVerified: true,
      uniqueExitStateVerified: true,
    }
    expect(validProxyAssignmentResultRuntime(result, p, 'r2', nowMs)).toBe(true)
    expect(validProxyAssignmentResultRuntime({ ...result, assignments: [...result.assignments].reverse() }, p, 'r2', nowMs)).toBe(false)
    expect(validProxyAssignmentResultRuntime({ ...result, uniqueExitStateVerified: false }, p, 'r2', nowMs)).toBe(false)
  })
})

const audit = (stopped: number, over: Record<string, unknown> = {}) => {
  const batch = Array.from({ length: Math.min(stopped, 50) }, (_, i) => `p${String(i).padStart(3, '0')}`)
  return {
    formatVersion: 1,
    appVersion: '11.0.28',
    generatedAt: NOW,
    requestId: REQUEST,
    status: 'verified',
    profilesScanned: 200,
    proxyPoolProfiles: 150,
    confirmedExitProfiles: 140,
    unconfirmedExitProfiles: 10,
    conflictGroups: 1,
    conflictProfiles: stopped + 2,
    stoppedConflictProfiles: stopped,
    runningConflictProfiles: 2,
    batchProfileIds: batch,
    remainingStoppedConflictProfiles: stopped - batch.length,
    repairBatchLimit: 50,
    repairBatchReady: batch.length > 0,
    hasMore: stopped > 50,
    profileStateVerified: true,
    proxyStateVerified: true,
    readOnly: true,
    privateInputsOmitted: true,
    ...over,
  }
}

describe('exit-conflict audit', () => {
  it('holds 12 stopped conflicts in one batch, and 60 as 50 with 10 left', () => {
    expect(validProxyExitConflictAuditRuntime(audit(12), REQUEST, nowMs)).toBe(true)
    expect(audit(12).hasMore).toBe(false)
    const sixty = audit(60)
    expect(validProxyExitConflictAuditRuntime(sixty, REQUEST, nowMs)).toBe(true)
    expect([sixty.batchProfileIds.length, sixty.remainingStoppedConflictProfiles]).toEqual([50, 10])
    expect(validProxyExitConflictAuditRuntime({ ...sixty, hasMore: false }, REQUEST, nowMs)).toBe(false)
  })
  it('accepts the audit every refusal below starts from', () => {
    expect(validProxyExitConflictAuditRuntime(audit(3), REQUEST, nowMs)).toBe(true)
  })
  it.each([
    ['batch ids not ascending', { batchProfileIds: ['p002', 'p001', 'p003'] }],
    ['batch ids equal ignoring case', { batchProfileIds: ['p001', 'P001', 'p003'] }],
    ['groups without conflict profiles', { conflictProfiles: 0, stoppedConflictProfiles: 0, runningConflictProfiles: 0, batchProfileIds: [], remainingStoppedConflictProfiles: 0, repairBatchReady: false }],
    ['a desktop-only audit with counts', { status: 'desktop-only', profileStateVerified: false, proxyStateVerified: false }],
  ])('refuses %s', (_name, over) => {
    expect(validProxyExitConflictAuditRuntime(audit(3, over), REQUEST, nowMs)).toBe(false)
  })

  it('prepares a repair preview of the batch under the unique-exit policy', async () => {
    vi.spyOn(bridge, 'isDesktop').mockReturnValue(true)
    const sent: [string, Record<string, unknown>][] = []
    vi.spyOn(bridge, 'invokeNative').mockImplementation(async (name, args) => {
      sent.push([name, args])
      const now = new Date().toISOString()
      if (name === 'audit_proxy_exit_conflicts') return { ...audit(2), requestId: args.requestId, generatedAt: now }
      return { ...repair({ requestedIds: ['p000', 'p001'], pairs: [pair('p000', 'x1', true), pair('p001', 'x2', true)] }), requestId: args.requestId, generatedAt: now }
    })
    const outcome = await prepareProxyExitConflictRepairRuntime()
    expect(outcome.kind).toBe('repair-ready')
    expect(sent[1][1]).toMatchObject({ ids: ['p000', 'p001'], expectedTargetCount: 2, strategy: { mode: 'resolve-exit-conflicts', policy: 'unique-confirmed-exit' } })
  })

  it('says the scan needs the desktop in the preview', async () => {
    expect(await prepareProxyExitConflictRepairRuntime()).toMatchObject({ kind: 'desktop-only', message: '代理出口冲突扫描仅在桌面应用中可用' })
  })
})
