// "Dovevid Chromium 内核": the installed kernels, offline package import, activation, roll
// back, staging clean-up, the publisher policy and its fork, and the source-build check.
// Every change answers with the kernel status, which is checked before it is shown.
import { useCallback, useEffect, useRef, useState } from 'react'
import { useConfirm } from '../frame/ConfirmDialog'
import { useErrorReporter } from '../frame/notices'
import {
  activateChromiumKernel,
  BLOCKER_LABELS,
  checkImportInput,
  checkPolicyInput,
  cleanupChromiumKernelStaging,
  getChromiumKernelStatus,
  hasPolicy,
  importChromiumKernelPackage,
  inspectBuildReadiness,
  isHex64,
  isKernelVersion,
  isSelfBuiltPolicy,
  previewPolicyRecovery,
  recoverPublisherPolicy,
  rollbackChromiumKernel,
  updatePublisherPolicy,
  type BuildReadiness,
  type ForkPolicy,
  type ForkPreview,
  type ImportInput,
  type KernelStatus,
  type PolicyInput,
} from './chromiumKernelApi'

const RETRY_SECONDS = [3, 8, 30]
const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error))

export function formatSize(bytes: number | null): string {
  if (bytes === null) return '—'
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`
  return `${(bytes / 1024 ** 3).toFixed(2)} GB`
}

export function kernelBadge(status: KernelStatus | null, loading: boolean, failures: number): string {
  if (failures > 0) return status ? '状态待复核' : '状态不可用'
  if (!status) return loading ? '读取中' : '状态不可用'
  return status.available ? `活动 ${status.activeVersion}` : '未就绪'
}

export function identityBanner(status: KernelStatus): string {
  const selfBuilt = isSelfBuiltPolicy(status)
  if (status.publisherIdentityVerified) {
    if (selfBuilt) {
      return '活动自产内核已通过 ECDSA P-256 包签名、固定签名公钥与完整文件树复核；每次启动都会重验，不依赖 Authenticode。'
    }
    return (
      '活动内核已通过文件树、Windows Authenticode 与受信证书策略复核；' +
      (status.activePackageSignatureVerified
        ? '内核包 ECDSA 来源签名也已验证，每次启动都会重验。'
        : '这是迁移保留的旧内核，尚无包来源签名；可继续使用，但建议用已签名包重新导入。')
    )
  }
  if (hasPolicy(status)) {
    return selfBuilt
      ? '自产内核必须通过 ECDSA P-256 包签名、公钥 pin 和完整文件树；签名或文件漂移会阻止启动。'
      : '活动内核必须通过文件树、Windows Authenticode 和受信策略；新导入还必须通过 ECDSA P-256 包签名。'
  }
  return '尚未配置受信来源策略。自产源码包可将证书项留空，但必须固定 ECDSA P-256 包签名公钥。'
}

const policyFields = (status: KernelStatus | null): PolicyInput => ({
  publisherCertificateSha256: status?.publisherCertificateSha256 ?? '',
  nextPublisherCertificateSha256: status?.nextPublisherCertificateSha256 ?? '',
  signingPublicKeySpkiSha256: status?.signingPublicKeySpkiSha256 ?? '',
  nextSigningPublicKeySpkiSha256: status?.nextSigningPublicKeySpkiSha256 ?? '',
})

const EMPTY_IMPORT: ImportInput = {
  archivePath: '',
  expectedArchiveSha256: '',
  expectedPackageVersion: '',
  signaturePath: '',
  expectedSignatureSha256: '',
  expectedSigningPublicKeySpkiSha256: '',
}

/** The form's own checks, in order; the first broken one's text, or null. */
export function importFormProblem(form: ImportInput): string | null {
  if (!form.archivePath.trim()) return '请填写离线内核 ZIP 的绝对路径'
  if (!isHex64(form.expectedArchiveSha256.trim().toUpperCase())) return '请填写发布方提供的 64 位 ZIP SHA-256'
  if (!isKernelVersion(form.expectedPackageVersion.trim())) return '请填写四段式 Chromium 内核版本'
  if (!form.signaturePath.trim()) return '请填写发布方 .sig.json 签名文档的绝对路径'
  if (!isHex64(form.expectedSignatureSha256.trim().toUpperCase())) return '请填写签名文档的 64 位 SHA-256'
  if (!isHex64(form.expectedSigningPublicKeySpkiSha256.trim().toUpperCase())) return '请填写签名公钥 SPKI 的 64 位 SHA-256'
  return null
}

/** The policy form's own checks, in order. */
export function policyFormProblem(form: PolicyInput): string | null {
  const cert = form.publisherCertificateSha256.trim().toUpperCase()
  const nextCert = form.nextPublisherCertificateSha256.trim().toUpperCase()
  const key = form.signingPublicKeySpkiSha256.trim().toUpperCase()
  const nextKey = form.nextSigningPublicKeySpkiSha256.trim().toUpperCase()
  if (cert !== '' && !isHex64(cert)) return '主发布者证书必须留空或填写 64 位 SHA-256'
  if (cert === '' && nextCert !== '') return '自产包签名模式不能配置下一张 Authenticode 证书'
  if (nextCert !== '' && (!isHex64(nextCert) || nextCert === cert)) return '下一张证书必须留空或填写不同的 64 位 SHA-256'
  if (!isHex64(key)) return '请填写发布方内核包签名公钥 SPKI 的 64 位 SHA-256'
  if (nextKey !== '' && (!isHex64(nextKey) || nextKey === key)) return '下一把签名公钥必须留空或填写不同的 64 位 SHA-256'
  return null
}

function ForkChoice({
  label,
  policy,
  chosen,
  onChoose,
}: {
  label: string
  policy: ForkPolicy
  chosen: boolean
  onChoose: () => void
}) {
  const compatibility =
    policy.activeKernelCompatible === null
      ? '无活动内核，无兼容性约束'
      : policy.activeKernelCompatible
        ? '✓ 与活动内核来源身份兼容'
        : '✕ 与活动内核身份不兼容，禁止选择'
  return (
    <label className="vodu-kernel-fork-choice">
      <input type="radio" checked={chosen} disabled={policy.activeKernelCompatible === false} onChange={onChoose} />
      <span>{`${label} · schema ${policy.schemaVersion} · 修订 #${policy.revision}`}</span>
      <small>{`证书 ${policy.publisherCertificateSha256 || '自产包模式（无 Authenticode）'}`}</small>
      <small>{`包签名 ${policy.signingPublicKeySpkiSha256 ?? '旧策略未配置'}`}</small>
      <small>{`策略 ${policy.policySha256.slice(0, 16)}… · ${policy.updatedAt}`}</small>
      <small>{compatibility}</small>
    </label>
  )
}

const READINESS_ROWS = (r: BuildReadiness): [string, string, boolean][] => [
  [
    '工作卷',
    `${r.workspaceFileSystem ?? '无法读取文件系统'} · 可用 ${formatSize(r.workspaceFreeBytes)} / 至少 ${formatSize(r.requiredFreeBytes)}` +
      (r.workspaceExists ? ' · 目录已存在' : ' · 目录尚未创建'),
    !r.blockers.some((code) => code.startsWith('workspace_')),
  ],
  [
    'Visual Studio',
    `${r.visualStudioVersion ?? '未检测'} · 要求 18.0+、Desktop C++ 与 MFC/ATL`,
    !r.blockers.some((code) => ['visual_studio_2026_missing', 'native_desktop_workload_missing', 'atlmfc_component_missing'].includes(code)),
  ],
  [
    'Windows SDK',
    `SDK ${r.windowsSdkVersion ?? '未检测'} · 调试工具 ${r.debuggingToolsVersion ?? '未检测'}`,
    !r.blockers.includes('windows_sdk_missing_or_old') && !r.blockers.includes('debugging_tools_missing_or_old'),
  ],
  [
    '源码工具',
    `depot_tools ${r.depotToolsReady ? '已发现' : '未发现'} · Git ${r.gitVersion ?? '未发现'} · 本机工具链模式 ${r.depotToolsWinToolchainDisabled ? '已固定' : '未固定'}`,
    r.depotToolsReady && r.depotToolsPathOrderReady && r.depotToolsWinToolchainDisabled && r.gitReady,
  ],
]

export default function ChromiumKernelPanel() {
  const { report } = useErrorReporter()
  const confirm = useConfirm()
  const [status, setStatus] = useState<KernelStatus | null>(null)
  const [loading, setLoading] = useState(true)
  const [failures, setFailures] = useState(0)
  const [busy, setBusy] = useState<string | null>(null)
  const busyRef = useRef<string | null>(null)
  const request = useRef(0)
  const [notice, setNotice] = useState<string | null>(null)
  const [policy, setPolicy] = useState<PolicyInput>(policyFields(null))
  const editing = useRef<{ digest: string | null } | null>(null)
  const [editingPolicy, setEditingPolicy] = useState(false)
  const [fork, setFork] = useState<ForkPreview | null>(null)
  const [forkChoice, setForkChoice] = useState<'main' | 'backup' | null>(null)
  const [importForm, setImportForm] = useState<ImportInput>(EMPTY_IMPORT)
  const [workspacePath, setWorkspacePath] = useState('')
  const [readiness, setReadiness] = useState<BuildReadiness | null>(null)
  const [retryTick, setRetryTick] = useState(0)

  /** A status applies only when it answers the newest request. */
  const apply = useCallback((number: number, next: KernelStatus) => {
    if (number !== request.current) return false
    setStatus(next)
    setFork(null)
    setForkChoice(null)
    if (!editing.current) setPolicy(policyFields(next))
    return true
  }, [])

  const read = useCallback(async () => {
    const number = ++request.current
    setLoading(true)
    try {
      const next = await getChromiumKernelStatus()
      if (apply(number, next)) setFailures(0)
    } catch (error) {
      if (number === request.current) {
        setFailures((count) => count + 1)
        report(messageOf(error))
      }
    } finally {
      setLoading(false)
    }
  }, [apply, report])

  useEffect(() => {
    void read()
  }, [read])

  // After a failure the status is read again after 3, 8 and then 30 s, never during an action.
  useEffect(() => {
    if (failures === 0) return undefined
    const delay = RETRY_SECONDS[Math.min(failures - 1, RETRY_SECONDS.length - 1)] * 1000
    const timer = setTimeout(() => {
      if (busyRef.current === null) void read()
      else setRetryTick((tick) => tick + 1)
    }, delay)
    return () => clearTimeout(timer)
  }, [failures, read, retryTick])

  const act = async (key: string, work: (number: number) => Promise<string | null>) => {
    if (busyRef.current !== null) return
    busyRef.current = key
    setBusy(key)
    setNotice(null)
    const number = ++request.current
    try {
      const text = await work(number)
      if (text) setNotice(text)
    } catch (error) {
      report(messageOf(error))
    } finally {
      busyRef.current = null
      setBusy(null)
    }
  }

  const change = (key: string, question: string, run: () => Promise<KernelStatus>, done: string) =>
    void (async () => {
      if (!(await confirm(question))) return
      await act(key, async (number) => {
        apply(number, await run())
        return done
      })
    })()

  const locked = busy !== null || loading || failures > 0 || status === null
  const selfBuilt = status ? isSelfBuiltPolicy(status) : false

  const editPolicy = (field: keyof PolicyInput, value: string) => {
    if (!editing.current) editing.current = { digest: status?.publisherPolicySha256 ?? null }
    setEditingPolicy(true)
    setPolicy((form) => ({ ...form, [field]: value }))
  }

  const savePolicy = () => {
    const problem = policyFormProblem(policy)
    if (problem) {
      report(problem)
      return
    }
    const clean = checkPolicyInput(policy)
    const hasCert = clean.publisherCertificateSha256 !== ''
    const rotating = clean.nextPublisherCertificateSha256 !== '' || clean.nextSigningPublicKeySpkiSha256 !== ''
    const note = hasCert
      ? rotating
        ? '证书或签名公钥轮换 pin 会同时受信。'
        : '仅主证书与主签名公钥会受信。'
      : clean.nextSigningPublicKeySpkiSha256 !== ''
        ? '自产包签名公钥轮换 pin 会同时受信。'
        : '自产 Chromium 仅以主 ECDSA 包签名公钥和完整文件树作为来源身份，不使用 Authenticode。'
    const digest = editing.current ? editing.current.digest : (status?.publisherPolicySha256 ?? null)
    void (async () => {
      if (!(await confirm(`保存 Chromium 受信来源策略？${note} 已有活动内核不在新策略内时操作会失败并保持原策略。`))) return
      await act('policy', async (number) => {
        const next = await updatePublisherPolicy(clean, digest)
        editing.current = null
        setEditingPolicy(false)
        apply(number, next)
        return hasCert ? '发布者证书与包签名策略已保存并复核' : '自产内核 ECDSA 包签名策略已保存并复核'
      })
    })()
  }

  const discardPolicy = () => {
    editing.current = null
    setEditingPolicy(false)
    setPolicy(policyFields(status))
    void read()
  }

  const importPackage = () => {
    const problem = importFormProblem(importForm)
    if (problem) {
      report(problem)
      return
    }
    let clean: ImportInput
    try {
      clean = checkImportInput(importForm)
    } catch (error) {
      report(messageOf(error))
      return
    }
    const checks = selfBuilt
      ? 'ECDSA P-256 包签名、完整文件树和签名公钥 pin；自产源码包不要求 Authenticode'
      : 'ECDSA P-256 包签名、完整文件树及 chrome.exe 的 Windows Authenticode 发布者'
    void (async () => {
      if (!(await confirm(`导入会独立固定版本、ZIP 摘要、签名文档摘要和签名公钥，并校验${checks}。请先停止全部环境。确认继续？`))) {
        return
      }
      await act('import', async (number) => {
        apply(number, await importChromiumKernelPackage(clean))
        setImportForm(EMPTY_IMPORT)
        return selfBuilt ? '已验证自产内核包签名与完整文件树并导入激活' : '已验证内核包签名、发布者身份并导入激活'
      })
    })()
  }

  const checkFork = () =>
    void act('fork-preview', async () => {
      const preview = await previewPolicyRecovery()
      if (!preview.recoveryRequired) return '未发现需要人工选择的双合法策略分叉；请继续刷新状态或检查损坏现场'
      setFork(preview)
      setForkChoice(null)
      return null
    })

  const recoverFork = () => {
    if (!fork || !forkChoice) return
    const chosen = forkChoice === 'main' ? fork.mainPolicy : fork.backupPolicy
    if (!chosen || chosen.activeKernelCompatible === false) {
      report('该策略与当前活动 Chromium 内核不兼容，不能选择')
      return
    }
    const label = forkChoice === 'main' ? '主文件' : '恢复副本'
    const held = fork
    const copy = forkChoice
    void (async () => {
      const question = `以${label}修订 #${chosen.revision} 作为唯一发布者策略？另一份分叉文件会在提交前重新核对后被覆盖；活动内核状态与策略文件如有变化，操作会失败。`
      if (!(await confirm(question))) return
      await act('fork-recover', async (number) => {
        try {
          apply(number, await recoverPublisherPolicy(held, copy))
        } catch (error) {
          setFork(null)
          setForkChoice(null)
          throw new Error(`${messageOf(error)}；授权已失效，请重新预览`)
        }
        return '发布者策略分叉已按人工选择恢复并复核'
      })
    })()
  }

  const inspect = () =>
    void act('readiness', async () => {
      setReadiness(await inspectBuildReadiness(workspacePath))
      return null
    })

  const importReady = !locked && status !== null && hasPolicy(status) && status.signingPublicKeySpkiSha256 !== null
  const field = (name: keyof ImportInput, label: string, placeholder?: string) => (
    <label className="vodu-field" key={name}>
      <span>{label}</span>
      <input
        value={importForm[name]}
        placeholder={placeholder}
        spellCheck={false}
        onChange={(event) => setImportForm((form) => ({ ...form, [name]: event.target.value }))}
      />
    </label>
  )

  return (
    <section className="vodu-kernel-panel" aria-labelledby="vodu-kernel-title">
      <header className="vodu-kernel-header">
        <h2 id="vodu-kernel-title">Dovevid Chromium 内核</h2>
        <span className="vodu-status-pill">{kernelBadge(status, loading, failures)}</span>
      </header>
      <p>离线内核包按完整文件集导入、激活和回滚；环境浏览数据仍分别隔离。</p>

      {failures > 0 && (
        <div className="vodu-sync-warning vodu-warning" role="status">
          <strong>{status ? '内核状态同步暂不可用' : '无法读取内核状态'}</strong>
          <span>
            {status
              ? '当前保留上一份状态并停止全部内核维护操作；后台按 3、8、30 秒重试。'
              : '未把读取失败显示为未安装；导入、激活、回滚和清理均已失败关闭。'}
          </span>
          <button type="button" className="vodu-button" disabled={busy !== null} onClick={checkFork}>
            检查策略分叉
          </button>
          <button type="button" className="vodu-button" disabled={busy !== null || loading} onClick={() => void read()}>
            立即重试
          </button>
        </div>
      )}
      {notice && (
        <div className="vodu-notice" role="status">
          <span>{notice}</span>
        </div>
      )}

      {status && <p className="vodu-note">{identityBanner(status)}</p>}
      {status?.blocker && <p className="vodu-warning-text">{status.blocker}</p>}

      {fork && fork.mainPolicy && fork.backupPolicy && (
        <div className="vodu-kernel-fork" role="group" aria-label="选择要保留的发布者策略">
          <h3>选择要保留的发布者策略</h3>
          <p>
            {'两份策略各自合法但提交顺序无法证明。请对照可信发布渠道核对来源身份和包签名公钥 SHA-256；授权 5 分钟有效且只能使用一次。' +
              (fork.activeKernelVersion ? ` 已锁定并复核活动内核 ${fork.activeKernelVersion}。` : ' 当前没有活动内核。')}
          </p>
          <ForkChoice label="主文件" policy={fork.mainPolicy} chosen={forkChoice === 'main'} onChoose={() => setForkChoice('main')} />
          <ForkChoice
            label="恢复副本"
            policy={fork.backupPolicy}
            chosen={forkChoice === 'backup'}
            onChoose={() => setForkChoice('backup')}
          />
          <button type="button" className="vodu-button" disabled={busy !== null || forkChoice === null} onClick={recoverFork}>
            按选择恢复
          </button>
        </div>
      )}

      <div className="vodu-actions">
        <button type="button" className="vodu-button" disabled={busy !== null || loading} onClick={() => void read()}>
          刷新状态
        </button>
        {status?.previousVersion && (
          <button
            type="button"
            className="vodu-button"
            disabled={locked}
            onClick={() =>
              change('rollback', `回滚到 ${status.previousVersion}？请先停止全部环境。`, rollbackChromiumKernel, 'Chromium 内核已回滚')
            }
          >
            {`回滚 到 ${status.previousVersion}`}
          </button>
        )}
        {status && status.stagingEntries > 0 && (
          <button
            type="button"
            className="vodu-button"
            disabled={locked}
            onClick={() =>
              change(
                'cleanup',
                `清理 ${status.stagingEntries} 个中断导入留下的暂存目录？请先停止全部环境。`,
                cleanupChromiumKernelStaging,
                '内核暂存残留已清理',
              )
            }
          >
            {`清理 ${status.stagingEntries} 个暂存残留`}
          </button>
        )}
      </div>

      {status === null ? (
        <p>{failures > 0 ? '内核状态暂不可用，未显示空安装列表。' : '正在读取内核状态…'}</p>
      ) : status.installedVersions.length === 0 ? (
        <p>尚未安装受控 Chromium 内核；Edge 环境不受影响。</p>
      ) : (
        <ul className="vodu-kernel-versions" aria-label="已安装内核">
          {status.installedVersions.map((row) => (
            <li key={row.version} className="vodu-kernel-version">
              <strong>{row.version + (row.active ? ' · 当前活动' : row.previous ? ' · 可回滚' : '')}</strong>
              <small>
                {row.valid
                  ? `${row.fileCount} 个文件 · ${formatSize(row.totalBytes)} · ${row.packageSignatureVerified ? 'ECDSA 来源签名已验证' : '旧版无来源签名'}`
                  : row.blocker}
              </small>
              {!row.active && (
                <button
                  type="button"
                  className="vodu-button"
                  disabled={locked || !row.valid}
                  onClick={() =>
                    change(
                      `activate-${row.version}`,
                      `激活Dovevid Chromium ${row.version}？请先停止全部环境。`,
                      () => activateChromiumKernel(row.version),
                      `已激活 ${row.version}`,
                    )
                  }
                >
                  激活
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {status && status.stagingEntries > 0 && (
        <p className="vodu-note">检测到中断导入留下的受控暂存目录；软件不会静默删除，确认后可安全清理。</p>
      )}
      {status && status.invalidEntries > 0 && (
        <p className="vodu-note">{`另有 ${status.invalidEntries} 个无效版本目录未加载，应用没有删除现场。`}</p>
      )}

      <h3>受信来源策略</h3>
      <p className="vodu-note">
        {status && hasPolicy(status)
          ? `策略修订 #${status.publisherPolicyRevision} · ${status.publisherPolicySha256?.slice(0, 12)}…`
          : '未建立发布者策略'}
      </p>
      {(
        [
          ['publisherCertificateSha256', '主发布者证书 SHA-256（自产包模式留空）'],
          ['nextPublisherCertificateSha256', '下一张证书 SHA-256（轮换期可选）'],
          ['signingPublicKeySpkiSha256', '主包签名公钥 SPKI SHA-256'],
          ['nextSigningPublicKeySpkiSha256', '下一把包签名公钥 SHA-256（轮换期可选）'],
        ] as [keyof PolicyInput, string][]
      ).map(([name, label]) => (
        <label className="vodu-field" key={name}>
          <span>{label}</span>
          <input value={policy[name]} spellCheck={false} onChange={(event) => editPolicy(name, event.target.value)} />
        </label>
      ))}
      <div className="vodu-actions">
        {editingPolicy && (
          <button type="button" className="vodu-button" disabled={busy !== null} onClick={discardPolicy}>
            放弃修改并重载
          </button>
        )}
        <button type="button" className="vodu-button vodu-button-primary" disabled={locked} onClick={savePolicy}>
          验证并保存发布者策略
        </button>
      </div>

      <h3>离线内核包</h3>
      {field('archivePath', '离线内核包绝对路径', '/opt/kernels/chromium.zip')}
      {field('expectedArchiveSha256', '发布方 ZIP SHA-256', '64 位十六进制哈希')}
      {field('expectedPackageVersion', '内核版本（独立固定）', '例如：149.0.8000.1')}
      {field('signaturePath', '包签名文档绝对路径', '/opt/kernels/chromium.zip.sig.json')}
      {field('expectedSignatureSha256', '签名文档 SHA-256', '发布渠道独立提供的 64 位哈希')}
      {field('expectedSigningPublicKeySpkiSha256', '该包签名公钥 SPKI SHA-256', '必须命中主公钥或轮换公钥 pin')}
      <div className="vodu-actions">
        <button type="button" className="vodu-button vodu-button-primary" disabled={!importReady} onClick={importPackage}>
          验证签名并导入激活
        </button>
      </div>

      <h3>源码构建条件</h3>
      <label className="vodu-field">
        <span>Chromium 源码构建工作目录</span>
        <input
          value={workspacePath}
          placeholder="/srv/chromium-build"
          spellCheck={false}
          onChange={(event) => {
            setWorkspacePath(event.target.value)
            setReadiness(null)
          }}
        />
      </label>
      <p className="vodu-note">只读检查本机工具链、NTFS、磁盘空间和 PATH；不会创建目录或下载源码。</p>
      <div className="vodu-actions">
        <button type="button" className="vodu-button" disabled={busy !== null} onClick={inspect}>
          检查源码构建条件
        </button>
      </div>
      {readiness && (
        <div className="vodu-kernel-readiness" aria-label="源码构建条件">
          <p>
            {readiness.ready
              ? '当前机器满足已锁定的 Chromium Windows 源码构建前置条件；仍需单独完成源码、补丁、测试、签名和许可验收。'
              : `当前有 ${readiness.blockers.length} 项构建前置条件未满足，已阻止开始大体积源码同步。`}
          </p>
          <ul>
            {READINESS_ROWS(readiness).map(([name, text, ok]) => (
              <li key={name} className={ok ? 'vodu-kernel-ok' : 'vodu-kernel-missing'}>
                <strong>{name}</strong> <span>{text}</span>
              </li>
            ))}
          </ul>
          {readiness.blockers.length > 0 && (
            <p className="vodu-warning-text">{readiness.blockers.map((code) => BLOCKER_LABELS[code] ?? code).join('；')}</p>
          )}
          <p className="vodu-note">
            {`要求快照：${readiness.requirementsRevision}。报告不包含工作目录、VS 安装路径或 PATH 内容；Chrome for Testing 不是常规浏览内核，不会作为商用内核捷径自动下载。`}
          </p>
        </div>
      )}
    </section>
  )
}
