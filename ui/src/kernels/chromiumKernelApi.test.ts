import { afterEach, describe, expect, it, vi } from 'vitest'
import * as bridge from '../api/bridge'
import noPolicy from './fixtures/status-no-policy.json'
import withPolicy from './fixtures/status-policy.json'
import twoVersions from './fixtures/status-import-second.json'
import fourVersions from './fixtures/status-four.json'
import forkNone from './fixtures/fork-preview-none.json'
import readinessExt4 from './fixtures/readiness-ext4.json'
import readinessMissing from './fixtures/readiness-missing.json'
import {
  activateChromiumKernel,
  checkImportInput,
  checkPolicyInput,
  compareKernelVersions,
  getChromiumKernelStatus,
  importChromiumKernelPackage,
  inspectBuildReadiness,
  isBuildReadiness,
  isForkPreview,
  isKernelStatus,
  KERNEL_STATUS_INVALID,
  NEEDS_DESKTOP,
  STANDBY_BLOCKER,
  updatePublisherPolicy,
  WORKSPACE_PATH_INVALID,
  type ImportInput,
} from './chromiumKernelApi'

afterEach(() => vi.restoreAllMocks())

type Row = Record<string, unknown>
const at = (value: { generatedAt: string }) => Date.parse(value.generatedAt)
const rows = (status: Row) => status.installedVersions as Row[]
const withRows = (list: Row[], over: Row = {}): Row => ({
  ...fourVersions,
  installedVersions: list,
  installedVersionCount: list.length,
  validVersionCount: list.filter((r) => r.valid).length,
  invalidVersionCount: list.filter((r) => !r.valid).length,
  ...over,
})

describe('kernel status', () => {
  it.each([
    ['no policy', noPolicy],
    ['a policy without kernels', withPolicy],
    ['two versions', twoVersions],
    ['four versions: active, previous, then the others highest first', fourVersions],
  ])('accepts the native status with %s', (_name, status) => {
    expect(isKernelStatus(status, at(status))).toBe(true)
  })

  const [active, previous, third, fourth] = rows(fourVersions)
  const cases: [string, Row][] = [
    ['two active versions', withRows([active, { ...previous, active: true, previous: false }, third, fourth])],
    ['versions out of order', withRows([active, previous, fourth, third])],
    ['a repeated version', withRows([active, previous, third, third])],
    ['a count that does not match', { ...fourVersions, installedVersionCount: 3 }],
    ['an available status with a blocker', { ...fourVersions, blocker: '未就绪' }],
    ['a status not available without a blocker', { ...fourVersions, available: false, publisherIdentityVerified: false }],
    ['a next certificate without a main one', { ...withPolicy, nextPublisherCertificateSha256: 'A'.repeat(64) }],
    ['an invalid row keeping its size', withRows([active, previous, third, { ...fourth, valid: false, blocker: '版本文件未通过完整性校验' }])],
  ]
  it.each(cases)('refuses %s', (_name, status) => {
    expect(isKernelStatus(status, at(fourVersions))).toBe(false)
  })

  it('orders long groups as digit strings, as the store does', () => {
    const big = '1.2.3.0100000000000000000000000000000'
    const smaller = '1.2.3.99999999999999999999999999999'
    expect(compareKernelVersions(big, smaller)).toBeGreaterThan(0)
    const others = [
      { ...third, version: big, packageSignatureSha256: third.packageSignatureSha256 },
      { ...fourth, version: smaller },
    ]
    expect(isKernelStatus(withRows([active, previous, ...others]), at(fourVersions))).toBe(true)
    expect(isKernelStatus(withRows([active, previous, ...others.reverse()]), at(fourVersions))).toBe(false)
  })

  it('reads as stand-by outside the desktop, and every change refuses', async () => {
    const status = await getChromiumKernelStatus()
    expect(isKernelStatus(status)).toBe(true)
    expect([status.available, status.blocker]).toEqual([false, STANDBY_BLOCKER])
    await expect(activateChromiumKernel('1.2.3.4')).rejects.toThrow(NEEDS_DESKTOP.activate)
    const policy = { publisherCertificateSha256: '', nextPublisherCertificateSha256: '', signingPublicKeySpkiSha256: 'A'.repeat(64), nextSigningPublicKeySpkiSha256: '' }
    await expect(updatePublisherPolicy(policy, null)).rejects.toThrow(NEEDS_DESKTOP.policy)
  })

  it('turns a broken reply into the status failure text', async () => {
    vi.spyOn(bridge, 'isDesktop').mockReturnValue(true)
    vi.spyOn(bridge, 'invokeNative').mockResolvedValue({ ...fourVersions, generatedAt: new Date().toISOString(), packageSignatureRequired: false })
    await expect(getChromiumKernelStatus()).rejects.toThrow(KERNEL_STATUS_INVALID)
  })
})

describe('kernel inputs', () => {
  const pkg: ImportInput = {
    archivePath: '/srv/k/kernel.zip',
    expectedArchiveSha256: 'a'.repeat(64),
    expectedPackageVersion: '149.0.8000.1',
    signaturePath: '/srv/k/kernel.zip.SIG.json',
    expectedSignatureSha256: 'b'.repeat(64),
    expectedSigningPublicKeySpkiSha256: 'c'.repeat(64),
  }
  it('accepts a build suffix for activation and refuses it for import', async () => {
    vi.spyOn(bridge, 'isDesktop').mockReturnValue(true)
    const invoke = vi.spyOn(bridge, 'invokeNative').mockResolvedValue({ ...fourVersions, generatedAt: new Date().toISOString() })
    await activateChromiumKernel('149.0.8000.1+0123456789abcdef')
    expect(invoke).toHaveBeenCalledWith('activate_chromium_kernel', { version: '149.0.8000.1+0123456789abcdef' })
    await expect(importChromiumKernelPackage({ ...pkg, expectedPackageVersion: '149.0.8000.1+0123456789abcdef' })).rejects.toThrow(
      'Chromium 内核包版本无效',
    )
    expect(invoke).toHaveBeenCalledTimes(1)
    await expect(activateChromiumKernel('149.0.8000')).rejects.toThrow('Chromium 内核版本无效，请重新同步状态')
  })

  it.each([
    ['a drive path', { archivePath: 'C:\\k\\kernel.zip' }, 'Chromium 内核包路径无效'],
    ['a network path', { signaturePath: '\\\\host\\k\\kernel.zip.sig.json' }, 'Chromium 内核包路径无效'],
    ['a short digest', { expectedArchiveSha256: 'A'.repeat(63) }, 'Chromium 内核包 SHA-256 无效'],
    ['a signature path of another kind', { signaturePath: '/srv/k/kernel.sig' }, 'Chromium 内核包签名路径无效'],
  ])('refuses an import with %s', (_name, over, message) => {
    expect(() => checkImportInput({ ...pkg, ...over })).toThrow(message)
  })

  it('upper-cases the digests it sends', () => {
    expect(checkImportInput(pkg).expectedArchiveSha256).toBe('A'.repeat(64))
  })

  it('refuses a next certificate without a main one before any call', () => {
    const invoke = vi.spyOn(bridge, 'invokeNative')
    expect(() =>
      checkPolicyInput({
        publisherCertificateSha256: '',
        nextPublisherCertificateSha256: 'd'.repeat(64),
        signingPublicKeySpkiSha256: 'e'.repeat(64),
        nextSigningPublicKeySpkiSha256: '',
      }),
    ).toThrow('自产包签名模式不能配置下一张 Authenticode 证书')
    expect(invoke).not.toHaveBeenCalled()
  })
})

describe('policy fork preview', () => {
  const policy = (digest: string, over: Row = {}): Row => ({
    schemaVersion: 4,
    revision: 2,
    policySha256: digest,
    publisherCertificateSha256: '',
    nextPublisherCertificateSha256: null,
    signingPublicKeySpkiSha256: 'C'.repeat(64),
    nextSigningPublicKeySpkiSha256: null,
    updatedAt: forkNone.generatedAt,
    activeKernelCompatible: null,
    ...over,
  })
  const fork = (over: Row = {}): Row => ({
    ...forkNone,
    recoveryRequired: true,
    mainPolicy: policy('A'.repeat(64)),
    backupPolicy: policy('B'.repeat(64), { revision: 3 }),
    authorizationToken: 'D'.repeat(64),
    authorizationExpiresAt: new Date(at(forkNone) + 299_000).toISOString(),
    ...over,
  })
  it('accepts the native preview without a fork and a sound fork', () => {
    expect(isForkPreview(forkNone, at(forkNone))).toBe(true)
    expect(isForkPreview(fork(), at(forkNone))).toBe(true)
  })
  it.each([
    ['two copies with one digest', { backupPolicy: policy('A'.repeat(64)) }],
    ['an authorization living past five minutes', { authorizationExpiresAt: new Date(at(forkNone) + 301_000).toISOString() }],
    ['a compatibility flag without an active kernel', { mainPolicy: policy('A'.repeat(64), { activeKernelCompatible: true }) }],
  ])('refuses %s', (_name, over) => {
    expect(isForkPreview(fork(over), at(forkNone))).toBe(false)
  })
})

describe('source-build readiness', () => {
  it('accepts the native reports, whose blockers the page recomputes', () => {
    expect(isBuildReadiness(readinessExt4, at(readinessExt4))).toBe(true)
    expect(isBuildReadiness(readinessMissing, at(readinessMissing))).toBe(true)
  })
  it('refuses the right blockers in another order', () => {
    const [a, b, ...rest] = readinessExt4.blockers
    expect(isBuildReadiness({ ...readinessExt4, blockers: [b, a, ...rest] }, at(readinessExt4))).toBe(false)
  })
  it('refuses a blocker the facts do not imply', () => {
    const blockers = ['workspace_not_ntfs', ...readinessExt4.blockers]
    expect(isBuildReadiness({ ...readinessExt4, blockers }, at(readinessExt4))).toBe(false)
  })
  it('sends only an absolute path without spaces', async () => {
    const invoke = vi.spyOn(bridge, 'invokeNative')
    for (const path of ['D:\\chromium', 'relative/dir', '/srv/a b', '']) {
      await expect(inspectBuildReadiness(path)).rejects.toThrow(WORKSPACE_PATH_INVALID)
    }
    expect(invoke).not.toHaveBeenCalled()
  })
})
