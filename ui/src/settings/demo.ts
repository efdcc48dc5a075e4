// The settings pages' part of the demonstration store: sample replies in the native shapes.
// Nothing here is a real secret; commands that need the desktop are refused by the pages.
import { APP_VERSION } from '../api/version'

type DemoCommand = (args: Record<string, unknown>) => unknown

const now = () => new Date().toISOString()
const minutesAgo = (minutes: number) => new Date(Date.now() - minutes * 60_000).toISOString()

const policy = {
  automaticBackupEnabled: false,
  automaticBackupIntervalHours: 24,
  backupKeepPerProfile: 5,
  trashRetentionDays: 30,
  archiveRetentionDays: 90,
}

const POLICY_CHOICES: Record<string, readonly number[]> = {
  automaticBackupIntervalHours: [6, 12, 24, 72, 168],
  backupKeepPerProfile: [1, 3, 5, 7, 10],
  trashRetentionDays: [7, 14, 30, 60, 90, 180, 365],
  archiveRetentionDays: [7, 14, 30, 60, 90, 180, 365, 730],
}

const startedAt = now()

const auditEvents = [
  { action: 'initialize-audit-chain', message: '版本化审计完整性链已初始化', minutes: 30 },
  { action: 'create-profile', message: '已创建示例环境', minutes: 20 },
  { action: 'update-data-policy', message: '数据保留策略已更新', minutes: 10 },
].map((event, index) => ({
  id: `00000000-0000-4000-8000-00000000000${index + 1}`,
  timestamp: minutesAgo(event.minutes),
  actor: index === 0 ? 'startup' : 'desktop',
  action: event.action,
  targetId: null,
  success: true,
  message: event.message,
}))

const sampleClient = {
  id: '00000000-0000-4000-8000-0000000000c1',
  label: '示例集成工具',
  enabled: true,
  scopes: ['read'],
  allProfileGroups: true,
  profileGroups: [],
  requestsPerMinute: 60,
  maxConcurrentRequests: 4,
  requestsLastMinute: 0,
  activeRequests: 0,
  acceptedRequests: 0,
  rejectedRequests: 0,
  lastUsedAt: null,
  createdAt: '2026-01-01T08:00:00Z',
  updatedAt: '2026-01-01T08:00:00Z',
}

export const settingsDemoCommands: Record<string, DemoCommand> = {
  get_access_control_status: () => ({
    enabled: false,
    role: 'administrator',
    defaultRole: 'operator',
    elevated: false,
    sessionExpiresAt: null,
    sessionTimeoutMinutes: 30,
    permissions: [
      'profile-manage',
      'profile-run',
      'proxy-check',
      'backup-create',
      'window-layout',
      'destructive',
      'secrets',
      'governance',
      'repair',
      'transfer',
    ],
    credentialReady: false,
  }),
  get_data_policy: () => ({ ...policy }),
  update_data_policy: ({ policy: next }) => {
    const record = next as Record<string, unknown> | null
    if (typeof record !== 'object' || record === null || typeof record.automaticBackupEnabled !== 'boolean')
      throw new Error('数据策略无效')
    for (const [key, choices] of Object.entries(POLICY_CHOICES))
      if (!choices.includes(record[key] as number)) throw new Error('数据策略无效')
    Object.assign(policy, {
      automaticBackupEnabled: record.automaticBackupEnabled,
      automaticBackupIntervalHours: record.automaticBackupIntervalHours,
      backupKeepPerProfile: record.backupKeepPerProfile,
      trashRetentionDays: record.trashRetentionDays,
      archiveRetentionDays: record.archiveRetentionDays,
    })
    return { ...policy }
  },
  get_app_lifecycle_status: () => ({
    currentState: 'running',
    currentStartedAt: startedAt,
    incidentCount: 0,
    unacknowledgedCount: 0,
    lastIncidentAt: null,
    recoveryPending: false,
    preservedEvidence: 0,
    retentionLimit: 50,
    recentIncidents: [],
  }),
  get_audit_health: () => ({
    integrity: 'verified',
    currentRecords: 3,
    rotatedRecords: 0,
    legacyRecords: 0,
    lastSequence: 3,
    detail: null,
  }),
  list_audit_events: ({ limit }) => {
    const shown = auditEvents.slice(-Math.min(200, Math.max(1, Number(limit) || 1)))
    return { formatVersion: 1, generatedAt: now(), limit: Math.min(200, Math.max(1, Number(limit) || 1)), total: shown.length, events: shown }
  },
  get_local_api_status: () => ({
    enabled: true,
    endpoint: 'http://127.0.0.1:17653',
    tokenPreview: '••••••示例',
    lastError: null,
    requestLimitPerMinute: 120,
    requestsLastMinute: 0,
    maxConcurrentConnections: 32,
    maxOverloadResponders: 32,
    apiVersion: '2.14',
  }),
  get_api_access_status: () => ({
    policy: { formatVersion: 1, enabled: true, allowLegacyToken: true, maxActiveSessions: 10, maxSessionMinutes: 60, updatedAt: null },
    activeSessions: 0,
    recoveryPending: false,
    supportedScopes: ['read', 'profile-manage', 'profile-run'],
  }),
  list_api_sessions: () => ({ formatVersion: 1, appVersion: APP_VERSION, generatedAt: now(), total: 0, sessions: [] }),
  get_api_client_status: () => ({ clients: [{ ...sampleClient }], recoveryPending: false, maxClients: 20 }),
}
