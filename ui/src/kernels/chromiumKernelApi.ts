// The page side of the kernel commands: the strict check of the kernel status every
// command answers with, the fork preview and the source-build readiness report, the input
// checks made before anything is sent, and one wrapper per command.
import { isDesktop } from '../api/bridge'
import { callCommand } from '../api/call'
import { APP_VERSION } from '../api/version'
import { hasExactKeys, isCount, isNearClock, parseTime, seconds } from '../api/rules'

export const KERNEL_STATUS_INVALID = 'Chromium 内核状态完整性校验失败，请重新同步状态'
export const FORK_PREVIEW_INVALID = 'Chromium 内核发布者策略恢复预览无效，请重试'
export const READINESS_INVALID = 'Chromium 构建就绪度报告完整性校验失败，请重试'
export const WORKSPACE_PATH_INVALID = 'Chromium 构建工作目录必须是无空格的本地盘绝对路径'
export const STANDBY_BLOCKER = '仅桌面安装版支持受控 Chromium 内核'
export const RECOVERY_UNAUTHORIZED = 'Chromium 内核发布者策略恢复授权无效，请重新预览'
export const RECOVERY_INCOMPATIBLE = '所选发布者策略与活动 Chromium 内核不兼容，已阻止恢复'

export const NEEDS_DESKTOP = {
  activate: '桌面应用中才可激活真实 Chromium 内核',
  rollback: '桌面应用中才可回滚真实 Chromium 内核',
  import: '桌面应用中才可导入真实 Chromium 内核包',
  cleanup: '桌面应用中才可清理真实 Chromium 内核暂存',
  policy: '桌面应用中才可更新真实 Chromium 内核发布者策略',
  forkPreview: '桌面应用中才可检查真实 Chromium 内核发布者策略分叉',
  recover: '桌面应用中才可恢复真实 Chromium 内核发布者策略',
  readiness: '桌面应用中才可检查真实 Chromium 源码构建条件',
} as const

export const VERSION_BLOCKERS: readonly string[] = [
  '版本文件未通过完整性校验',
  '版本发布者未通过 Authenticode 与受信证书策略校验',
  '版本内核包签名来源证明损坏',
  '版本缺少自产内核 ECDSA 包签名来源证明',
  '版本内核包签名公钥不在受信策略内',
]

export interface InstalledKernel {
  version: string
  active: boolean
  previous: boolean
  valid: boolean
  fileCount: number | null
  totalBytes: number | null
  packageSignatureVerified: boolean
  packageSignatureSha256: string | null
  signingPublicKeySpkiSha256: string | null
  blocker: string | null
}

export interface KernelStatus {
  formatVersion: 4
  appVersion: string
  generatedAt: string
  available: boolean
  activeVersion: string | null
  previousVersion: string | null
  blocker: string | null
  installedVersions: InstalledKernel[]
  installedVersionCount: number
  validVersionCount: number
  invalidVersionCount: number
  invalidEntries: number
  stagingEntries: number
  packageFormat: 'dovevid-chromium-kernel-v1'
  publisherPolicySha256: string | null
  publisherPolicyRevision: number | null
  publisherCertificateSha256: string | null
  nextPublisherCertificateSha256: string | null
  signingPublicKeySpkiSha256: string | null
  nextSigningPublicKeySpkiSha256: string | null
  publisherIdentityVerified: boolean
  activePackageSignatureVerified: boolean
  packageSignatureRequired: true
  packageSignatureAlgorithm: 'ECDSA-P256-SHA256'
}

const STATUS_FIELDS = [
  'formatVersion',
  'appVersion',
  'generatedAt',
  'available',
  'activeVersion',
  'previousVersion',
  'blocker',
  'installedVersions',
  'installedVersionCount',
  'validVersionCount',
  'invalidVersionCount',
  'invalidEntries',
  'stagingEntries',
  'packageFormat',
  'publisherPolicySha256',
  'publisherPolicyRevision',
  'publisherCertificateSha256',
  'nextPublisherCertificateSha256',
  'signingPublicKeySpkiSha256',
  'nextSigningPublicKeySpkiSha256',
  'publisherIdentityVerified',
  'activePackageSignatureVerified',
  'packageSignatureRequired',
  'packageSignatureAlgorithm',
]
const VERSION_FIELDS = [
  'version',
  'active',
  'previous',
  'valid',
  'fileCount',
  'totalBytes',
  'packageSignatureVerified',
  'packageSignatureSha256',
  'signingPublicKeySpkiSha256',
  'blocker',
]
const FOUR_GIB = 4 * 1024 ** 3
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/
const VERSION_PATTERN = /^(\d+)\.(\d+)\.(\d+)\.(\d+)(\+[0-9a-f]{16})?$/

export const isHex64 = (value: unknown): value is string => typeof value === 'string' && /^[0-9A-F]{64}$/.test(value)
const isOptionalHex = (value: unknown) => value === null || isHex64(value)

// ---- Versions ----------------------------------------------------------------------------

/** Four dot-separated numbers (at most 64 characters), optionally "+" and 16 lower-case hex digits. */
export function isKernelVersion(value: unknown): value is string {
  if (typeof value !== 'string' || value.length > 129) return false
  const match = VERSION_PATTERN.exec(value)
  if (!match) return false
  const numeric = match[5] ? value.slice(0, -17) : value
  return numeric.length <= 64
}

// A group compared as a digit string: leading zeros dropped, the longer is larger. As a
// JavaScript number a group past 2^53 would round, and a correct list would be refused.
function compareGroup(a: string, b: string): number {
  const x = a.replace(/^0+(?=\d)/, '')
  const y = b.replace(/^0+(?=\d)/, '')
  if (x.length !== y.length) return x.length - y.length
  return x < y ? -1 : x > y ? 1 : 0
}

/** Numeric order of the four groups, then the whole text; negative when `a` is older. */
export function compareKernelVersions(a: string, b: string): number {
  const ga = VERSION_PATTERN.exec(a)
  const gb = VERSION_PATTERN.exec(b)
  if (ga && gb) {
    for (let index = 1; index <= 4; index++) {
      const order = compareGroup(ga[index], gb[index])
      if (order !== 0) return order
    }
  }
  return a < b ? -1 : a > b ? 1 : 0
}

function isInstalledKernel(value: unknown): value is InstalledKernel {
  if (!hasExactKeys(value, VERSION_FIELDS)) return false
  const v = value as unknown as InstalledKernel
  if (!isKernelVersion(v.version)) return false
  for (const flag of [v.active, v.previous, v.valid, v.packageSignatureVerified]) if (typeof flag !== 'boolean') return false
  if (v.valid) {
    if (!isCount(v.fileCount, 20_000) || v.fileCount < 1) return false
    if (!isCount(v.totalBytes, FOUR_GIB) || v.totalBytes < 1) return false
    if (v.blocker !== null) return false
  } else {
    if (v.fileCount !== null || v.totalBytes !== null) return false
    if (!VERSION_BLOCKERS.includes(v.blocker as string)) return false
  }
  const bothDigests = isHex64(v.packageSignatureSha256) && isHex64(v.signingPublicKeySpkiSha256)
  const noDigests = v.packageSignatureSha256 === null && v.signingPublicKeySpkiSha256 === null
  if (!bothDigests && !noDigests) return false
  return !v.packageSignatureVerified || bothDigests
}

// Active first, then previous, then the others highest first: the store lists them so, so
// that past 32 versions the active and previous rows are never the ones left out.
function rank(row: InstalledKernel): number {
  return row.active ? 0 : row.previous ? 1 : 2
}

function isPolicyShape(s: KernelStatus): boolean {
  const fields = [
    s.publisherPolicySha256,
    s.publisherPolicyRevision,
    s.publisherCertificateSha256,
    s.nextPublisherCertificateSha256,
    s.signingPublicKeySpkiSha256,
    s.nextSigningPublicKeySpkiSha256,
  ]
  if (fields.every((field) => field === null)) return true
  if (!isHex64(s.publisherPolicySha256) || !isCount(s.publisherPolicyRevision)) return false
  if (![s.publisherCertificateSha256, s.nextPublisherCertificateSha256, s.signingPublicKeySpkiSha256, s.nextSigningPublicKeySpkiSha256].every(isOptionalHex)) {
    return false
  }
  // A next certificate only beside a different main one; self-built mode has neither.
  if (s.nextPublisherCertificateSha256 !== null) {
    if (s.publisherCertificateSha256 === null || s.nextPublisherCertificateSha256 === s.publisherCertificateSha256) return false
  }
  // Self-built mode is pinned by its signing key alone; a next key differs from the main one.
  if (s.publisherCertificateSha256 === null && s.signingPublicKeySpkiSha256 === null) return false
  if (s.nextSigningPublicKeySpkiSha256 !== null) {
    if (s.signingPublicKeySpkiSha256 === null || s.nextSigningPublicKeySpkiSha256 === s.signingPublicKeySpkiSha256) {
      return false
    }
  }
  return true
}

export function hasPolicy(status: KernelStatus): boolean {
  return status.publisherPolicySha256 !== null
}

export function isSelfBuiltPolicy(status: KernelStatus): boolean {
  return hasPolicy(status) && status.publisherCertificateSha256 === null
}

/** True when `value` is a sound kernel status, checked against the page clock. */
export function isKernelStatus(value: unknown, nowMs: number = Date.now()): value is KernelStatus {
  if (!hasExactKeys(value, STATUS_FIELDS)) return false
  const s = value as unknown as KernelStatus
  if (s.formatVersion !== 4 || s.appVersion !== APP_VERSION || !isNearClock(s.generatedAt, nowMs, 600, 300)) return false
  if (typeof s.available !== 'boolean' || s.publisherIdentityVerified !== s.available) return false
  if (typeof s.activePackageSignatureVerified !== 'boolean') return false
  if (s.packageSignatureRequired !== true || s.packageSignatureAlgorithm !== 'ECDSA-P256-SHA256') return false
  if (s.packageFormat !== 'dovevid-chromium-kernel-v1') return false
  if (s.activeVersion !== null && !isKernelVersion(s.activeVersion)) return false
  if (s.previousVersion !== null && !isKernelVersion(s.previousVersion)) return false
  if (!isCount(s.invalidEntries, 128) || !isCount(s.stagingEntries, 128)) return false
  const rows = s.installedVersions
  if (!Array.isArray(rows) || rows.length > 32 || s.installedVersionCount !== rows.length) return false
  if (!rows.every(isInstalledKernel)) return false
  const valid = rows.filter((row) => row.valid).length
  if (s.validVersionCount !== valid || s.invalidVersionCount !== rows.length - valid) return false
  const seen = new Set<string>()
  for (let index = 0; index < rows.length; index++) {
    const row = rows[index]
    if (seen.has(row.version)) return false
    seen.add(row.version)
    if (row.active !== (row.version === s.activeVersion) || row.previous !== (row.version === s.previousVersion)) {
      return false
    }
    if (index > 0) {
      const before = rows[index - 1]
      const order = rank(before) - rank(row) || compareKernelVersions(row.version, before.version)
      if (order >= 0) return false
    }
  }
  if (!isPolicyShape(s)) return false
  if (s.available) {
    const active = rows.filter((row) => row.active)
    if (!hasPolicy(s) || s.signingPublicKeySpkiSha256 === null || s.blocker !== null) return false
    if (active.length !== 1 || !active[0].valid) return false
    return s.activePackageSignatureVerified === active[0].packageSignatureVerified
  }
  const blocker = s.blocker
  return typeof blocker === 'string' && blocker.length >= 1 && [...blocker].length <= 500 && blocker.trim() === blocker && !CONTROL.test(blocker)
}

function checkStatus(value: unknown): KernelStatus {
  if (!isKernelStatus(value)) throw new Error(KERNEL_STATUS_INVALID)
  return value
}

/** What the page shows outside the desktop: a stand-by status that refuses every change. */
export function standbyKernelStatus(now: Date = new Date()): KernelStatus {
  return {
    formatVersion: 4,
    appVersion: APP_VERSION,
    generatedAt: now.toISOString(),
    available: false,
    activeVersion: null,
    previousVersion: null,
    blocker: STANDBY_BLOCKER,
    installedVersions: [],
    installedVersionCount: 0,
    validVersionCount: 0,
    invalidVersionCount: 0,
    invalidEntries: 0,
    stagingEntries: 0,
    packageFormat: 'dovevid-chromium-kernel-v1',
    publisherPolicySha256: null,
    publisherPolicyRevision: null,
    publisherCertificateSha256: null,
    nextPublisherCertificateSha256: null,
    signingPublicKeySpkiSha256: null,
    nextSigningPublicKeySpkiSha256: null,
    publisherIdentityVerified: false,
    activePackageSignatureVerified: false,
    packageSignatureRequired: true,
    packageSignatureAlgorithm: 'ECDSA-P256-SHA256',
  }
}

// ---- Commands ----------------------------------------------------------------------------

export async function getChromiumKernelStatus(): Promise<KernelStatus> {
  if (!isDesktop()) return standbyKernelStatus()
  return checkStatus(await callCommand('get_chromium_kernel_status'))
}

async function change(needs: string, command: string, args: Record<string, unknown> = {}): Promise<KernelStatus> {
  if (!isDesktop()) throw new Error(needs)
  return checkStatus(await callCommand(command, args))
}

export async function activateChromiumKernel(version: string): Promise<KernelStatus> {
  if (!isKernelVersion(version)) throw new Error('Chromium 内核版本无效，请重新同步状态')
  return change(NEEDS_DESKTOP.activate, 'activate_chromium_kernel', { version })
}

export const rollbackChromiumKernel = () => change(NEEDS_DESKTOP.rollback, 'rollback_chromium_kernel')
export const cleanupChromiumKernelStaging = () => change(NEEDS_DESKTOP.cleanup, 'cleanup_chromium_kernel_staging')

export interface PolicyInput {
  publisherCertificateSha256: string
  nextPublisherCertificateSha256: string
  signingPublicKeySpkiSha256: string
  nextSigningPublicKeySpkiSha256: string
}

const isHexOrEmpty = (value: string) => value === '' || isHex64(value)

/** Trimmed and upper-cased, then checked; the first broken rule's text is thrown. */
export function checkPolicyInput(input: PolicyInput): PolicyInput {
  const clean: PolicyInput = {
    publisherCertificateSha256: input.publisherCertificateSha256.trim().toUpperCase(),
    nextPublisherCertificateSha256: input.nextPublisherCertificateSha256.trim().toUpperCase(),
    signingPublicKeySpkiSha256: input.signingPublicKeySpkiSha256.trim().toUpperCase(),
    nextSigningPublicKeySpkiSha256: input.nextSigningPublicKeySpkiSha256.trim().toUpperCase(),
  }
  const { publisherCertificateSha256: cert, nextPublisherCertificateSha256: nextCert } = clean
  const { signingPublicKeySpkiSha256: key, nextSigningPublicKeySpkiSha256: nextKey } = clean
  if (!isHexOrEmpty(cert)) throw new Error('主发布者证书 SHA-256 必须留空或为 64 位哈希')
  if (cert === '' && nextCert !== '') throw new Error('自产包签名模式不能配置下一张 Authenticode 证书')
  if (!isHexOrEmpty(nextCert) || (nextCert !== '' && nextCert === cert)) {
    throw new Error('下一张发布者证书 SHA-256 无效或与主证书相同')
  }
  if (!isHex64(key)) throw new Error('主内核包签名公钥 SPKI SHA-256 无效')
  if (!isHexOrEmpty(nextKey) || nextKey === key) throw new Error('下一把内核包签名公钥 SPKI SHA-256 无效或与主公钥相同')
  return clean
}

export async function updatePublisherPolicy(input: PolicyInput, expectedPolicySha256: string | null): Promise<KernelStatus> {
  const clean = checkPolicyInput(input)
  if (expectedPolicySha256 !== null && !isHex64(expectedPolicySha256)) {
    throw new Error('发布者策略版本摘要无效，请重新同步状态')
  }
  return change(NEEDS_DESKTOP.policy, 'update_chromium_kernel_publisher_policy', { input: clean, expectedPolicySha256 })
}

export interface ImportInput {
  archivePath: string
  expectedArchiveSha256: string
  expectedPackageVersion: string
  signaturePath: string
  expectedSignatureSha256: string
  expectedSigningPublicKeySpkiSha256: string
}

// On Linux an absolute path begins with "/"; drive and "\\" forms are not paths here.
function isPackagePath(path: string): boolean {
  return path.length >= 1 && path.length <= 1024 && path.startsWith('/') && !CONTROL.test(path)
}

export function checkImportInput(input: ImportInput): ImportInput {
  const clean: ImportInput = {
    archivePath: input.archivePath.trim(),
    expectedArchiveSha256: input.expectedArchiveSha256.trim().toUpperCase(),
    expectedPackageVersion: input.expectedPackageVersion.trim(),
    signaturePath: input.signaturePath.trim(),
    expectedSignatureSha256: input.expectedSignatureSha256.trim().toUpperCase(),
    expectedSigningPublicKeySpkiSha256: input.expectedSigningPublicKeySpkiSha256.trim().toUpperCase(),
  }
  if (!isPackagePath(clean.archivePath) || !isPackagePath(clean.signaturePath)) throw new Error('Chromium 内核包路径无效')
  if (!isHex64(clean.expectedArchiveSha256)) throw new Error('Chromium 内核包 SHA-256 无效')
  if (!isKernelVersion(clean.expectedPackageVersion) || clean.expectedPackageVersion.includes('+')) {
    throw new Error('Chromium 内核包版本无效')
  }
  if (!clean.signaturePath.toLowerCase().endsWith('.sig.json')) throw new Error('Chromium 内核包签名路径无效')
  if (!isHex64(clean.expectedSignatureSha256)) throw new Error('Chromium 内核包签名文档 SHA-256 无效')
  if (!isHex64(clean.expectedSigningPublicKeySpkiSha256)) throw new Error('Chromium 内核包签名公钥 SPKI SHA-256 无效')
  return clean
}

export async function importChromiumKernelPackage(input: ImportInput): Promise<KernelStatus> {
  const clean = checkImportInput(input)
  return change(NEEDS_DESKTOP.import, 'import_chromium_kernel_package', { input: clean })
}

// ---- Policy fork -------------------------------------------------------------------------

export interface ForkPolicy {
  schemaVersion: number
  revision: number
  policySha256: string
  publisherCertificateSha256: string
  nextPublisherCertificateSha256: string | null
  signingPublicKeySpkiSha256: string | null
  nextSigningPublicKeySpkiSha256: string | null
  updatedAt: string
  activeKernelCompatible: boolean | null
}

export interface ForkPreview {
  formatVersion: 3
  appVersion: string
  generatedAt: string
  recoveryRequired: boolean
  mainPolicy: ForkPolicy | null
  backupPolicy: ForkPolicy | null
  activeKernelVersion: string | null
  activeManifestSha256: string | null
  authorizationToken: string | null
  authorizationExpiresAt: string | null
}

const FORK_FIELDS = [
  'formatVersion',
  'appVersion',
  'generatedAt',
  'recoveryRequired',
  'mainPolicy',
  'backupPolicy',
  'activeKernelVersion',
  'activeManifestSha256',
  'authorizationToken',
  'authorizationExpiresAt',
]
const FORK_POLICY_FIELDS = [
  'schemaVersion',
  'revision',
  'policySha256',
  'publisherCertificateSha256',
  'nextPublisherCertificateSha256',
  'signingPublicKeySpkiSha256',
  'nextSigningPublicKeySpkiSha256',
  'updatedAt',
  'activeKernelCompatible',
]

function isForkPolicy(value: unknown, generated: bigint, hasActive: boolean): value is ForkPolicy {
  if (!hasExactKeys(value, FORK_POLICY_FIELDS)) return false
  const p = value as unknown as ForkPolicy
  if (!isCount(p.schemaVersion, 4) || p.schemaVersion < 1 || !isCount(p.revision)) return false
  if ((p.schemaVersion === 1) !== (p.revision === 0)) return false
  if (!isHex64(p.policySha256)) return false
  const selfBuilt = p.publisherCertificateSha256 === ''
  if (selfBuilt ? p.schemaVersion !== 4 || p.nextPublisherCertificateSha256 !== null : !isHex64(p.publisherCertificateSha256)) {
    return false
  }
  if (!isOptionalHex(p.nextPublisherCertificateSha256) || p.nextPublisherCertificateSha256 === p.publisherCertificateSha256) {
    return false
  }
  if (p.schemaVersion < 3) {
    if (p.signingPublicKeySpkiSha256 !== null || p.nextSigningPublicKeySpkiSha256 !== null) return false
  } else {
    if (!isHex64(p.signingPublicKeySpkiSha256) || !isOptionalHex(p.nextSigningPublicKeySpkiSha256)) return false
    if (p.nextSigningPublicKeySpkiSha256 === p.signingPublicKeySpkiSha256) return false
  }
  const updated = parseTime(p.updatedAt)
  if (updated === null || updated > generated + seconds(300)) return false
  return hasActive ? typeof p.activeKernelCompatible === 'boolean' : p.activeKernelCompatible === null
}

export function isForkPreview(value: unknown, nowMs: number = Date.now()): value is ForkPreview {
  if (!hasExactKeys(value, FORK_FIELDS) || value.formatVersion !== 3 || value.appVersion !== APP_VERSION) return false
  if (!isNearClock(value.generatedAt, nowMs, 600, 300) || typeof value.recoveryRequired !== 'boolean') return false
  const f = value as unknown as ForkPreview
  if (!f.recoveryRequired) {
    return [f.mainPolicy, f.backupPolicy, f.activeKernelVersion, f.activeManifestSha256, f.authorizationToken, f.authorizationExpiresAt].every(
      (field) => field === null,
    )
  }
  const generated = parseTime(f.generatedAt) as bigint
  const hasActive = f.activeKernelVersion !== null
  if (hasActive ? !isKernelVersion(f.activeKernelVersion) || !isHex64(f.activeManifestSha256) : f.activeManifestSha256 !== null) {
    return false
  }
  if (!isForkPolicy(f.mainPolicy, generated, hasActive) || !isForkPolicy(f.backupPolicy, generated, hasActive)) return false
  if (f.mainPolicy.policySha256 === f.backupPolicy.policySha256 || !isHex64(f.authorizationToken)) return false
  const expires = parseTime(f.authorizationExpiresAt)
  return expires !== null && expires > generated && expires <= generated + seconds(300)
}

export async function previewPolicyRecovery(): Promise<ForkPreview> {
  if (!isDesktop()) throw new Error(NEEDS_DESKTOP.forkPreview)
  const value = await callCommand('preview_chromium_kernel_publisher_policy_recovery')
  if (!isForkPreview(value)) throw new Error(FORK_PREVIEW_INVALID)
  return value
}

export async function recoverPublisherPolicy(preview: ForkPreview, selectedCopy: 'main' | 'backup'): Promise<KernelStatus> {
  if (!isDesktop()) throw new Error(NEEDS_DESKTOP.recover)
  if (!isForkPreview(preview) || !preview.recoveryRequired || (selectedCopy !== 'main' && selectedCopy !== 'backup')) {
    throw new Error(RECOVERY_UNAUTHORIZED)
  }
  const chosen = selectedCopy === 'main' ? preview.mainPolicy : preview.backupPolicy
  if (chosen?.activeKernelCompatible === false) throw new Error(RECOVERY_INCOMPATIBLE)
  return change(NEEDS_DESKTOP.recover, 'recover_chromium_kernel_publisher_policy', {
    input: {
      authorizationToken: preview.authorizationToken,
      selectedCopy,
      expectedMainPolicySha256: preview.mainPolicy?.policySha256,
      expectedBackupPolicySha256: preview.backupPolicy?.policySha256,
      expectedActiveManifestSha256: preview.activeManifestSha256,
    },
  })
}

// ---- Source-build readiness --------------------------------------------------------------

export interface BuildReadiness {
  formatVersion: 1
  appVersion: string
  generatedAt: string
  requirementsRevision: string
  supported: boolean
  workspacePathValid: boolean
  workspaceExists: boolean
  workspaceFileSystem: string | null
  workspaceFreeBytes: number | null
  requiredFreeBytes: number
  visualStudioVersion: string | null
  requiredVisualStudioMajor: number
  nativeDesktopWorkloadReady: boolean
  atlmfcComponentReady: boolean
  windowsSdkVersion: string | null
  requiredWindowsSdkVersion: string
  debuggingToolsVersion: string | null
  requiredDebuggingToolsVersion: string
  depotToolsReady: boolean
  depotToolsPathOrderReady: boolean
  depotToolsWinToolchainDisabled: boolean
  gitVersion: string | null
  gitReady: boolean
  ready: boolean
  blockers: string[]
  privateInputsOmitted: true
}

const READINESS_FIELDS = [
  'formatVersion',
  'appVersion',
  'generatedAt',
  'requirementsRevision',
  'supported',
  'workspacePathValid',
  'workspaceExists',
  'workspaceFileSystem',
  'workspaceFreeBytes',
  'requiredFreeBytes',
  'visualStudioVersion',
  'requiredVisualStudioMajor',
  'nativeDesktopWorkloadReady',
  'atlmfcComponentReady',
  'windowsSdkVersion',
  'requiredWindowsSdkVersion',
  'debuggingToolsVersion',
  'requiredDebuggingToolsVersion',
  'depotToolsReady',
  'depotToolsPathOrderReady',
  'depotToolsWinToolchainDisabled',
  'gitVersion',
  'gitReady',
  'ready',
  'blockers',
  'privateInputsOmitted',
]

export const BLOCKER_LABELS: Record<string, string> = {
  platform_unsupported: '当前平台不是已验证的 Windows 构建机',
  workspace_path_invalid: '工作目录必须是无空格、无重解析点的本地盘绝对路径',
  workspace_not_ntfs: '工作目录所在卷不是 NTFS',
  workspace_space_insufficient: '工作目录所在卷不足 100GB 可用空间',
  visual_studio_2026_missing: '缺少 Visual Studio 2026（18.0+）',
  native_desktop_workload_missing: '缺少 Desktop development with C++ 工作负载',
  atlmfc_component_missing: '缺少 MFC/ATL 支持组件',
  windows_sdk_missing_or_old: 'Windows 11 SDK 低于 10.0.28000.2270',
  debugging_tools_missing_or_old: 'SDK Debugging Tools 低于 10.0.26100.3323',
  depot_tools_missing: 'PATH 中未发现完整 depot_tools',
  depot_tools_path_order_invalid: 'depot_tools 未排在其他 Python 之前',
  depot_tools_win_toolchain_not_disabled: 'DEPOT_TOOLS_WIN_TOOLCHAIN 尚未明确设为 0',
  git_missing: '未发现可用的 Git for Windows',
}

// The file systems a build workspace may sit on. The native check reads them from its
// setting; this is that setting's default, the one rule the page cannot see in the report.
const BUILD_FILE_SYSTEMS = ['ext4', 'xfs', 'btrfs']

function versionAtLeast(value: string | null, required: string): boolean {
  if (value === null || !/^\d+(\.\d+)*$/.test(value)) return false
  const a = value.split('.')
  const b = required.split('.')
  for (let index = 0; index < Math.max(a.length, b.length); index++) {
    const order = compareGroup(a[index] ?? '0', b[index] ?? '0')
    if (order !== 0) return order > 0
  }
  return true
}

/** The blockers the facts of a supported report imply, in their order. */
export function expectedBlockers(r: BuildReadiness): string[] {
  const blockers: string[] = []
  if (!r.workspacePathValid) blockers.push('workspace_path_invalid')
  if (r.workspacePathValid && !BUILD_FILE_SYSTEMS.includes((r.workspaceFileSystem ?? '').toLowerCase())) {
    blockers.push('workspace_not_ntfs')
  }
  if (r.workspacePathValid && (r.workspaceFreeBytes === null || r.workspaceFreeBytes < r.requiredFreeBytes)) {
    blockers.push('workspace_space_insufficient')
  }
  const major = r.visualStudioVersion === null ? NaN : Number(r.visualStudioVersion.split('.')[0])
  if (!(major >= 18)) blockers.push('visual_studio_2026_missing')
  if (!r.nativeDesktopWorkloadReady) blockers.push('native_desktop_workload_missing')
  if (!r.atlmfcComponentReady) blockers.push('atlmfc_component_missing')
  if (!versionAtLeast(r.windowsSdkVersion, r.requiredWindowsSdkVersion)) blockers.push('windows_sdk_missing_or_old')
  if (!versionAtLeast(r.debuggingToolsVersion, r.requiredDebuggingToolsVersion)) blockers.push('debugging_tools_missing_or_old')
  if (!r.depotToolsReady) blockers.push('depot_tools_missing')
  else if (!r.depotToolsPathOrderReady) blockers.push('depot_tools_path_order_invalid')
  if (!r.depotToolsWinToolchainDisabled) blockers.push('depot_tools_win_toolchain_not_disabled')
  if (!r.gitReady) blockers.push('git_missing')
  return blockers
}

const isOptionalText = (value: unknown) => value === null || typeof value === 'string'

export function isBuildReadiness(value: unknown, nowMs: number = Date.now()): value is BuildReadiness {
  if (!hasExactKeys(value, READINESS_FIELDS) || value.formatVersion !== 1 || value.appVersion !== APP_VERSION) return false
  const r = value as unknown as BuildReadiness
  if (!isNearClock(r.generatedAt, nowMs, 600, 300) || r.privateInputsOmitted !== true) return false
  if (r.requirementsRevision !== 'chromium-windows-build-224fe5df98bc-2026-08-28') return false
  if (r.requiredFreeBytes !== 100_000_000_000 || r.requiredVisualStudioMajor !== 18) return false
  if (r.requiredWindowsSdkVersion !== '10.0.28000.2270' || r.requiredDebuggingToolsVersion !== '10.0.26100.3323') return false
  const flags = [
    r.supported,
    r.workspacePathValid,
    r.workspaceExists,
    r.nativeDesktopWorkloadReady,
    r.atlmfcComponentReady,
    r.depotToolsReady,
    r.depotToolsPathOrderReady,
    r.depotToolsWinToolchainDisabled,
    r.gitReady,
    r.ready,
  ]
  if (!flags.every((flag) => typeof flag === 'boolean')) return false
  if (![r.visualStudioVersion, r.windowsSdkVersion, r.debuggingToolsVersion, r.gitVersion].every(isOptionalText)) return false
  if (r.workspaceFileSystem !== null && !/^[A-Za-z0-9]{1,16}$/.test(r.workspaceFileSystem)) return false
  if (r.workspaceFreeBytes !== null && !isCount(r.workspaceFreeBytes)) return false
  if (!Array.isArray(r.blockers) || !r.blockers.every((code) => typeof code === 'string')) return false
  if (r.gitReady !== (r.gitVersion !== null) || (r.depotToolsPathOrderReady && !r.depotToolsReady)) return false
  if (!r.supported) {
    return (
      r.blockers.length === 1 &&
      r.blockers[0] === 'platform_unsupported' &&
      !r.ready &&
      !r.workspacePathValid &&
      !r.workspaceExists &&
      r.workspaceFileSystem === null &&
      r.workspaceFreeBytes === null
    )
  }
  const expected = expectedBlockers(r)
  if (expected.length !== r.blockers.length || expected.some((code, index) => r.blockers[index] !== code)) return false
  return r.ready === (expected.length === 0)
}

export async function inspectBuildReadiness(workspacePath: string): Promise<BuildReadiness> {
  const path = workspacePath.trim()
  if (path.length < 1 || path.length > 512 || !path.startsWith('/') || /[\s\u0000-\u001f\u007f-\u009f]/.test(path)) {
    throw new Error(WORKSPACE_PATH_INVALID)
  }
  if (!isDesktop()) throw new Error(NEEDS_DESKTOP.readiness)
  const value = await callCommand('inspect_chromium_build_readiness', { input: { workspacePath: path } })
  if (!isBuildReadiness(value)) throw new Error(READINESS_INVALID)
  return value
}
