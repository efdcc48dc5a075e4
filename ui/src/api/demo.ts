// The demonstration store that answers the command layer when the pages run in an
// ordinary browser. It holds fixed replies only; nothing here reaches real data, and
// anything that only makes sense against real data is refused.

import type { ProfileRow } from '../workspace/profiles'
import { APP_VERSION } from './version'
import { settingsDemoCommands } from '../settings/demo'
import { demoProxyCommands } from '../proxies/demoProxies'
import { presetDemoCommands } from '../workspace/presetDemo'

export const DESKTOP_ONLY_MESSAGE = '仅桌面可用'

const FRAME_STAGES: readonly string[] = ['shell-frame', 'login-frame', 'workspace-frame']

type DemoCommand = (args: Record<string, unknown>) => unknown

// One sample profile, stopped and direct, as the native list would show it.
const SAMPLE_TIME = '2026-01-01T08:00:00Z'
const SAMPLE_PROFILE: ProfileRow = {
  id: 'demo-profile-1',
  name: '示例环境',
  group: '默认分组',
  tags: [],
  color: '#216e5c',
  favorite: false,
  launchPaused: false,
  browserEngine: 'chromium',
  proxyId: null,
  proxyMode: 'none',
  requireProxy: false,
  proxyHost: '',
  proxyPort: null,
  proxyUsername: '',
  hasProxyPassword: false,
  fingerprintTimezone: 'Asia/Shanghai',
  locale: 'zh-CN',
  startUrl: 'https://www.dovevid.com/',
  notes: '',
  importSourceSha256: null,
  createdAt: SAMPLE_TIME,
  updatedAt: SAMPLE_TIME,
  lastOpenedAt: null,
  running: false,
  launchReady: true,
  launchBlocker: null,
  runtimeRecoveryState: 'stopped',
  proxyRuntimeState: 'inactive',
}
const demoProfiles: ProfileRow[] = [structuredClone(SAMPLE_PROFILE)]

const now = () => new Date().toISOString()

type DemoProfile = ProfileRow
interface DemoTrashRecord {
  id: string
  profileId: string
  profileName: string
  group: string
  tags: string[]
  deletedAt: string
  sizeBytes: number
}
const demoTrash: { record: DemoTrashRecord; profile: DemoProfile }[] = []

// Texts of the commands that only make sense against real data.
export const FINGERPRINT_PREVIEW_MESSAGE = '浏览器预览模式没有实际指纹文件'

function findProfile(id: unknown): DemoProfile {
  const profile = demoProfiles.find((entry) => entry.id === id)
  if (!profile) throw new Error('环境不存在')
  return profile
}

function writeReceipt(action: string, requestedProfileId: unknown, profile: DemoProfile) {
  return {
    formatVersion: 3,
    appVersion: APP_VERSION,
    generatedAt: now(),
    action,
    requestedProfileId,
    profile,
    totalProfiles: demoProfiles.length,
    persistedStateVerified: true,
  }
}

function runtimeReceipt(action: 'launch' | 'stop', profileId: string) {
  return {
    formatVersion: 1,
    appVersion: APP_VERSION,
    generatedAt: now(),
    action,
    profileId,
  running: action === 'launch',
    runningProfileCount: demoProfiles.filter((entry) => entry.running).length,
    maxRunningProfiles: 10,
    runtimeStateVerified: true,
  }
}

// The blocker a stopped row shows, as the native list derives the simple cases.
function refreshBlocker(profile: DemoProfile): void {
  let blocker: string | null = null
  if (!profile.running) {
    if (profile.launchPaused) blocker = '环境已暂停，请先恢复后再启动'
    else if (profile.requireProxy && profile.proxyMode === 'none') blocker = '已启用禁止直连保护，请先配置代理后再启动'
  }
  profile.launchReady = blocker === null
  profile.launchBlocker = blocker
}

function tagsOf(text: unknown): string[] {
  const seen = new Set<string>()
  const tags: string[] = []
  for (const part of String(text ?? '').split(/[,，]/)) {
    const tag = part.trim()
    if (tag && !seen.has(tag.toLowerCase()) && tags.length < 10) {
      seen.add(tag.toLowerCase())
      tags.push(tag)
    }
  }
  return tags
}

// Simulated bulk runs: a preview names what would start or stop and issues a single-use
// authorization for five minutes; the commit checks it and changes the rows' state only.
const bulkAuthorizations = new Map<string, { ids: string[]; expiresAt: number; used: boolean }>()

function bulkPreview(action: 'launch' | 'stop', ids: string[], requestId: string) {
  const launch = action === 'launch'
  const generated = Date.now()
  let capacity = 10 - demoProfiles.filter((p) => p.running).length
  const rows = ids.map((id) => {
    const profile = demoProfiles.find((p) => p.id === id)
    let reason: string | null = null
    if (!profile) reason = '环境不存在或已被移除'
    else if (launch && profile.running) reason = '已在运行'
    else if (launch && !profile.launchReady) reason = profile.launchBlocker ?? '当前环境无法启动'
    else if (launch && capacity <= 0) reason = '已达到同时运行环境上限'
    else if (!launch && !profile.running) reason = '已停止'
    if (launch && reason === null) capacity -= 1
    const base = { id, name: profile?.name ?? id, reason }
    return launch ? { ...base, launchable: reason === null, automaticBackup: false } : { ...base, stoppable: reason === null, recovered: false }
  })
  const okIds = rows.filter((r) => r.reason === null).map((r) => r.id)
  const token = Array.from(crypto.getRandomValues(new Uint8Array(32)), (b) => b.toString(16).padStart(2, '0')).join('').toUpperCase()
  bulkAuthorizations.set(token, { ids: okIds, expiresAt: generated + 300_000, used: false })
  const already = rows.filter((r) => r.reason === (launch ? '已在运行' : '已停止')).length
  const running = demoProfiles.filter((p) => p.running).length
  const common = {
    appVersion: APP_VERSION,
    generatedAt: new Date(generated).toISOString(),
    expiresAt: new Date(generated + 300_000).toISOString(),
    requestId,
    requestedIds: ids,
    previewToken: token,
    total: ids.length,
    blocked: ids.length - okIds.length - already,
  }
  return launch
    ? { formatVersion: 3, ...common, launchable: okIds.length, alreadyRunning: already, capacityAvailable: 10 - running,
        automaticBackups: 0, launchableIds: okIds, rows, runningProfileCount: running, maxRunningProfiles: 10,
        proxyExitIsolationVerified: true, runtimeStateVerified: true }
    : { formatVersion: 1, ...common, stoppable: okIds.length, alreadyStopped: already, stoppableIds: okIds, rows,
        runningProfileCount: running, maxRunningProfiles: 10, processIdentityBound: true, runtimeStateVerified: true }
}

function bulkCommit(action: 'launch' | 'stop', authorization: Record<string, unknown>, requestId: string) {
  const launch = action === 'launch'
  const grant = bulkAuthorizations.get(String(authorization?.previewToken))
  if (!grant || grant.used) throw new Error(launch ? '批量启动授权已经提交或消费，请重新预览并确认' : '批量停止授权已经提交或消费，请重新预览并确认')
  if (grant.expiresAt <= Date.now()) {
    throw new Error(launch ? '批量启动预检已过期或运行状态发生变化，请重新预览并确认' : '批量停止预检已过期或运行状态发生变化，请重新预览并确认')
  }
  grant.used = true
  const succeededIds: string[] = []
  const failedIds: string[] = []
  const errors: string[] = []
  for (const id of grant.ids) {
    const profile = demoProfiles.find((p) => p.id === id)
    if (!profile) {
      failedIds.push(id)
      errors.push('环境不存在或已被移除')
    } else if (launch === profile.running) {
      failedIds.push(id)
      errors.push(launch ? '环境已经在运行' : '环境当前没有运行')
    } else {
      if (launch) Object.assign(profile, { running: true, lastOpenedAt: now(), runtimeRecoveryState: 'live', proxyRuntimeState: 'not-managed' })
      else Object.assign(profile, { running: false, runtimeRecoveryState: 'stopped', proxyRuntimeState: 'inactive' })
      refreshBlocker(profile)
      succeededIds.push(id)
    }
  }
  return {
    formatVersion: 2, appVersion: APP_VERSION, generatedAt: now(), requestId, action, requestedIds: grant.ids,
    succeeded: succeededIds.length, failed: failedIds.length, succeededIds, failedIds, errors,
    runningProfileCount: demoProfiles.filter((p) => p.running).length, maxRunningProfiles: 10,
    authorizationConsumed: true, runtimeStateVerified: true,
  }
}

// A draft as the editor sends it, applied to a profile; the page checked it before sending.
function applyDraft(profile: DemoProfile, draft: Record<string, unknown>): void {
  const text = (key: string) => (typeof draft[key] === 'string' ? (draft[key] as string) : '')
  if (!text('name').trim()) throw new Error('请填写环境名称')
  if (typeof draft.proxyPassword === 'string' && draft.proxyPassword !== '') {
    throw new Error('浏览器预览模式不保存代理密码')
  }
  Object.assign(profile, {
  name: text('name').trim(),
  group: text('group').trim() || '默认分组',
  tags: tagsOf(draft.tags),
  color: /^#[0-9a-fA-F]{6}$/.test(text('color')) ? text('color') : '#216e5c',
  browserEngine: draft.browserEngine === 'edge' ? 'edge' : 'chromium',
  proxyId: null,
  proxyMode: ['http', 'https', 'socks5'].includes(text('proxyMode')) ? text('proxyMode') : 'none',
  requireProxy: draft.requireProxy === true,
  proxyHost: text('proxyMode') === 'none' ? '' : text('proxyHost').trim(),
  proxyPort: text('proxyMode') === 'none' ? null : (draft.proxyPort as number | null),
  proxyUsername: text('proxyMode') === 'none' ? '' : text('proxyUsername'),
  fingerprintTimezone: (draft.fingerprintTimezone as string | null) ?? null,
  locale: text('locale') || 'zh-CN',
  startUrl: text('startUrl').trim() || 'https://www.dovevid.com/',
  notes: text('notes').trim(),
  updatedAt: now(),
  })
  refreshBlocker(profile)
}

// The store's order: favourites first, newest change first, then id (ISO times of one
// form order as text).
function sortedProfiles() {
  return [...demoProfiles].sort(
    (a, b) =>
      Number(b.favorite) - Number(a.favorite) ||
      (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0) ||
      (a.id < b.id ? -1 : a.id > b.id ? 1 : 0),
  )
}

const demoCommands: Record<string, DemoCommand> = {
  app_startup_status: () => ({ elapsedMs: Math.round(performance.now()), failed: false, ready: true }),
  app_startup_rendered: ({ stage }) => {
    if (typeof stage !== 'string' || !FRAME_STAGES.includes(stage)) throw new Error('启动阶段无效')
    return null
  },
  list_profiles: () => ({ formatVersion: 3, generatedAt: now(), total: demoProfiles.length, profiles: sortedProfiles() }),
  set_profile_favorite: ({ id, favorite }) => {
    const profile = demoProfiles.find((entry) => entry.id === id)
    if (!profile) throw new Error('环境不存在')
    if (typeof favorite !== 'boolean') throw new Error('收藏参数无效')
    profile.favorite = favorite
    profile.updatedAt = now()
    return {
      formatVersion: 3,
      appVersion: APP_VERSION,
      generatedAt: now(),
      action: 'favorite',
      requestedProfileId: id,
      profile,
      totalProfiles: demoProfiles.length,
      persistedStateVerified: true,
    }
  },
  create_profile: ({ draft }) => {
    const time = now()
    const profile: DemoProfile = {
      ...structuredClone(SAMPLE_PROFILE),
      id: crypto.randomUUID(),
      favorite: false,
      launchPaused: false,
      running: false,
      lastOpenedAt: null,
      createdAt: time,
      runtimeRecoveryState: 'stopped',
      proxyRuntimeState: 'inactive',
      hasProxyPassword: false,
    }
    applyDraft(profile, (draft ?? {}) as Record<string, unknown>)
    demoProfiles.push(profile)
    return writeReceipt('create', null, profile)
  },
  update_profile: ({ id, draft }) => {
    const profile = findProfile(id)
    if (profile.running) throw new Error('请先停止环境再修改代理、指纹或启动配置')
    applyDraft(profile, (draft ?? {}) as Record<string, unknown>)
    return writeReceipt('update', id, profile)
  },
  duplicate_profile: ({ id }) => {
    const source = findProfile(id)
    const time = now()
    const copy: DemoProfile = {
      ...structuredClone(source),
      id: crypto.randomUUID(),
      name: [...`${source.name} 副本`].slice(0, 60).join(''),
      favorite: false,
      running: false,
      lastOpenedAt: null,
      createdAt: time,
      updatedAt: time,
      runtimeRecoveryState: 'stopped',
      proxyRuntimeState: 'inactive',
    }
    refreshBlocker(copy)
    demoProfiles.push(copy)
    return writeReceipt('duplicate', id, copy)
  },
  set_profile_launch_paused: ({ id, launchPaused }) => {
    const profile = findProfile(id)
    if (typeof launchPaused !== 'boolean') throw new Error('暂停参数无效')
    if (profile.running) throw new Error('环境正在运行，请先停止后再暂停')
    profile.launchPaused = launchPaused
    profile.updatedAt = now()
    refreshBlocker(profile)
    return writeReceipt('launch-pause', id, profile)
  },
  // A simulated run: nothing starts, only the row's state changes.
  launch_profile: ({ id }) => {
    const profile = findProfile(id)
    if (profile.running) throw new Error('该环境已经在运行')
    if (!profile.launchReady) throw new Error(profile.launchBlocker ?? '当前环境无法启动')
    if (demoProfiles.filter((entry) => entry.running).length >= 10) throw new Error('同时运行的环境已达上限')
    Object.assign(profile, {
      running: true,
      lastOpenedAt: now(),
      runtimeRecoveryState: 'live',
      proxyRuntimeState: 'not-managed',
    })
    return runtimeReceipt('launch', profile.id)
  },
  stop_profile: ({ id }) => {
    const profile = findProfile(id)
    if (!profile.running) throw new Error('该环境没有运行')
    Object.assign(profile, { running: false, runtimeRecoveryState: 'stopped', proxyRuntimeState: 'inactive' })
    refreshBlocker(profile)
    return runtimeReceipt('stop', profile.id)
  },
  delete_profile: ({ id }) => {
    const profile = findProfile(id)
    if (profile.running) throw new Error('请先停止环境再移入回收站')
    demoProfiles.splice(demoProfiles.indexOf(profile), 1)
    const record: DemoTrashRecord = {
      id: crypto.randomUUID(),
      profileId: profile.id,
      profileName: profile.name,
      group: profile.group,
      tags: profile.tags,
      deletedAt: now(),
      sizeBytes: 0,
    }
    demoTrash.unshift({ record, profile })
    return {
      formatVersion: 3,
      appVersion: APP_VERSION,
      generatedAt: now(),
      action: 'trash',
      requestedProfileId: id,
      requestedTrashId: null,
      profileId: id,
      profile: null,
      trashRecord: record,
      activeProfileTotal: demoProfiles.length,
      deletedProfileTotal: demoTrash.length,
      persistedStateVerified: true,
    }
  },
  list_deleted_profiles: () => ({
    formatVersion: 1,
    generatedAt: now(),
    total: demoTrash.length,
    records: demoTrash.map((entry) => entry.record),
  }),
  preview_expired_trash: () => ({
    formatVersion: 1,
    appVersion: APP_VERSION,
    generatedAt: now(),
    retentionDays: 30,
    deletedProfileTotal: demoTrash.length,
    eligibleTotal: 0,
    count: 0,
    remainingAfterBatch: 0,
    totalBytes: 0,
    ids: [],
    records: [],
    authorizationDigest: '0'.repeat(64),
  }),
  preview_bulk_launch_profiles: ({ ids, requestId }) => bulkPreview('launch', ids as string[], requestId as string),
  preview_bulk_stop_profiles: ({ ids, requestId }) => bulkPreview('stop', ids as string[], requestId as string),
  bulk_launch_profiles: ({ authorization, requestId }) => bulkCommit('launch', authorization as Record<string, unknown>, requestId as string),
  bulk_stop_profiles: ({ authorization, requestId }) => bulkCommit('stop', authorization as Record<string, unknown>, requestId as string),
  get_chromium_kernel_status: () => ({ available: true }),
  get_profile_fingerprint_summary: () => {
    throw new Error(FINGERPRINT_PREVIEW_MESSAGE)
  },
  // Simulated runs leave no operation history: the task centre of the preview is empty.
  get_task_center_snapshot: () => ({
    formatVersion: 3,
    generatedAt: now(),
    active: 0,
    finished: 0,
    attention: 0,
    total: 0,
    items: [],
    warnings: [],
  }),
  ...demoProxyCommands,
  get_profile_operation_action_readiness: ({ requestId }) => ({
    formatVersion: 1,
    appVersion: APP_VERSION,
    generatedAt: now(),
    requestId,
    status: 'ready',
    historyStatus: 'empty',
    actionReady: true,
    writerStatus: 'available',
    redundancyStatus: 'verified',
    commitStatus: 'absent',
    maintenanceStatus: 'none',
    observationStable: true,
    fileIdentityVerified: true,
    remediation: 'none',
    readOnly: true,
    privateInputsOmitted: true,
  }),
  ...settingsDemoCommands,
  ...presetDemoCommands,
}

export async function callDemo(name: string, args: Record<string, unknown>): Promise<unknown> {
  const command = Object.hasOwn(demoCommands, name) ? demoCommands[name] : undefined
  if (!command) throw new Error(DESKTOP_ONLY_MESSAGE)
  // A copy, so that a screen can never change the store through a reply it holds.
  return structuredClone(command(structuredClone(args)))
}
