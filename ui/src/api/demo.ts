// The demonstration store that answers the command layer when the pages run in an
// ordinary browser. It holds fixed replies only; nothing here reaches real data, and
// anything that only makes sense against real data is refused.

import { APP_VERSION } from './version'

export const DESKTOP_ONLY_MESSAGE = '仅桌面可用'

const FRAME_STAGES: readonly string[] = ['shell-frame', 'login-frame', 'workspace-frame']

type DemoCommand = (args: Record<string, unknown>) => unknown

// One sample profile, stopped and direct, as the native list would show it.
const SAMPLE_TIME = '2026-01-01T08:00:00Z'
const demoProfiles = [
  {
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
  },
]

const now = () => new Date().toISOString()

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
  list_proxies: () => ({ formatVersion: 1, generatedAt: now(), total: 0, proxies: [] }),
  get_access_control_status: () => ({ localOnly: true }),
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
}

export async function callDemo(name: string, args: Record<string, unknown>): Promise<unknown> {
  const command = Object.hasOwn(demoCommands, name) ? demoCommands[name] : undefined
  if (!command) throw new Error(DESKTOP_ONLY_MESSAGE)
  // A copy, so that a screen can never change the store through a reply it holds.
  return structuredClone(command(structuredClone(args)))
}
