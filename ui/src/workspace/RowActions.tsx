// The action area of one environment row: the main button (launch or stop), and the row
// menu with pause, edit, duplicate and the move to the recycle bin. Every action runs
// through the workspace's row action runner, one write at a time.
import { useEffect, useRef, useState } from 'react'
import { Ellipsis, LoaderCircle, Play, Square } from 'lucide-react'
import type { WorkspaceStore } from './store'
import type { ProfileRow } from './profiles'
import { duplicateProfile, launchProfile, setProfileLaunchPaused, stopProfile } from './receipts'
import { moveProfileToTrash } from './profileTrashMutationApi'
import type { ProxyRecord } from '../proxies/records'
import { checkProxyRecord } from '../proxies/proxyPersistedMutationApi'
import { describeProxyCheckFailure } from '../proxies/proxyCheckFailure'
import { useConfirm, type Confirm } from '../frame/ConfirmDialog'
import { needsLegacyReview, restartRequired as needsRestart, restartRow, reviewLegacyRow, safeStopRow } from './recoveredProxyActions'

export const LEGACY_LEASE_STOP_REFUSED =
  '该环境使用旧版租约，无法证明历史代理路由；已拒绝自动停止，请先在诊断中心人工复核运行状态'
export const EDIT_WHILE_RUNNING = '请先停止环境再修改代理、指纹或启动配置'

// Launch first runs the sync before launch, which does nothing without a cloud account.
export const syncBeforeLaunch = async (): Promise<void> => {}

export function launchRow(store: WorkspaceStore, row: ProfileRow) {
  return store.runRowAction(
    row.id,
    async () => {
      await syncBeforeLaunch()
      return launchProfile(row.id)
    },
    { needsReadiness: true },
  )
}

export function stopRow(store: WorkspaceStore, row: ProfileRow, report: (message: string) => void, confirm: Confirm) {
  if (row.runtimeRecoveryState === 'recovered-unverifiable') {
    report(LEGACY_LEASE_STOP_REFUSED)
    return Promise.resolve(undefined)
  }
  // A browser behind an authenticated route that died with the earlier run: only the safe stop.
  if (needsRestart(row)) return safeStopRow(store, row, confirm)
  return store.runRowAction(row.id, () => stopProfile(row.id), { needsReadiness: true })
}

export const BOUND_PROXY_CHANGED = '绑定的代理已变化，请刷新后重试'
/** Opens the kernel manager (the settings page's, until the update centre exists). */
export const OPEN_KERNEL_CENTER = 'vodu-open-kernel-center'

/** What the row offers in place of launch for a stopped row held back by its stored proxy. */
export function proxyRowAction(row: ProfileRow): 'check' | 'exit' | null {
  if (row.running || row.launchReady || row.proxyId === null || row.launchBlocker === null) return null
  if (row.launchBlocker.startsWith('代理需重新检测') || row.launchBlocker.startsWith('绑定代理缺少已确认出口')) return 'check'
  if (row.launchBlocker.startsWith('代理出口 IP 已变化')) return 'exit'
  return null
}

/** A stopped Chromium row whose blocker is about the kernel offers "安装内核". */
export function needsKernel(row: ProfileRow): boolean {
  return (
    !row.running &&
    !row.launchReady &&
    row.browserEngine === 'chromium' &&
    row.launchBlocker !== null &&
    /内核|chromium/i.test(row.launchBlocker)
  )
}

/**
 * "检测代理": the stored check of the row's proxy through the proxy runner; a failed check is
 * explained as the proxy centre explains it.
 */
export async function checkRowProxy(store: WorkspaceStore, row: ProfileRow, report: (message: string | null) => void): Promise<void> {
  const proxies = store.getSnapshot().proxies as ProxyRecord[]
  const proxy = proxies.find((entry) => entry.id === row.proxyId)
  if (!proxy) {
    report(BOUND_PROXY_CHANGED)
    return
  }
  report(null)
  try {
    const after = await store.runProxyMutation(proxy.id, () => checkProxyRecord(proxy, proxies.length))
    if (after.status === 'failed') {
      const failure = describeProxyCheckFailure(after.errorMessage ?? '', after.proxyMode)
      report(`${failure.title}。 ${failure.detail}`)
    }
  } catch (error) {
    report(error instanceof Error ? error.message : String(error))
  }
}

export interface RowGate {
  writesBlocked: boolean
  /** Profile and proxy writes are blocked (the proxy list is stale or unread, or writes are). */
  profileAndProxyBlocked: boolean
  /** The proxy the proxy runner is writing. */
  proxyWrite: string | null
  readinessMissing: boolean
  lockText: string
  /** The operation key of the write that runs. */
  write: string | null
}

interface RowActionsProps {
  row: ProfileRow
  gate: RowGate
  store: WorkspaceStore
  menuOpen: boolean
  onMenu: (open: boolean) => void
  onEdit?: (row: ProfileRow) => void
  onTrash: (row: ProfileRow) => void
  /** Opens the network privacy check of the row. */
  onPrivacy?: (row: ProfileRow) => void
  /** Opens the proxy page ("核对出口"). */
  onOpenProxies?: () => void
  report: (message: string | null) => void
}

export function RowActions({ row, gate, store, menuOpen, onMenu, onEdit, onTrash, onPrivacy, onOpenProxies, report }: RowActionsProps) {
  const blocked = gate.writesBlocked
  const readinessMissing = gate.readinessMissing
  const busy = gate.write === row.id
  const confirm = useConfirm()
  const restartRequired = needsRestart(row)
  const legacyReview = needsLegacyReview(row)
  const fail = (message: string) => report(message)
  const proxyAction = proxyRowAction(row)
  const checking = row.proxyId !== null && gate.proxyWrite === row.proxyId
  const stoppedNotReady = !row.running && !row.launchReady
  const title = readinessMissing
    ? gate.lockText
    : stoppedNotReady
      ? (row.launchBlocker ?? '当前环境无法启动')
      : undefined
  const menu = useRef<HTMLDivElement>(null)

  useEffect(() => {
    if (!menuOpen) return undefined
    const press = (event: PointerEvent) => {
      if (!menu.current?.contains(event.target as Node)) onMenu(false)
    }
    document.addEventListener('pointerdown', press)
    return () => document.removeEventListener('pointerdown', press)
  }, [menuOpen, onMenu])

  const pick = (run: () => void) => () => {
    onMenu(false)
    run()
  }

  return (
    <div className="vodu-row-actions">
      {needsKernel(row) && (
        <button
          type="button"
          className="vodu-button"
          title="打开浏览器内核下载与安装"
          onClick={() => globalThis.dispatchEvent(new Event(OPEN_KERNEL_CENTER))}
        >
          安装内核
        </button>
      )}
      {proxyAction === 'check' && (
        <button
          type="button"
          className="vodu-button vodu-button-primary"
          disabled={gate.profileAndProxyBlocked}
          aria-label={`检测代理 ${row.name}`}
          onClick={() => void checkRowProxy(store, row, report)}
        >
          {checking && <LoaderCircle className="vodu-spin" aria-hidden="true" />}
          <span>{checking ? '检测中' : '检测代理'}</span>
        </button>
      )}
      {proxyAction === 'exit' && onOpenProxies && (
        <button type="button" className="vodu-button vodu-button-primary" onClick={onOpenProxies}>
          核对出口
        </button>
      )}
      {legacyReview && (
        <button
          type="button"
          className="vodu-button vodu-button-primary"
          disabled={blocked}
          aria-label={`人工复核 ${row.name}`}
          onClick={() => void reviewLegacyRow(store, row, confirm, fail)}
        >
          {busy && <LoaderCircle className="vodu-spin" aria-hidden="true" />}
          <span>人工复核</span>
        </button>
      )}
      {restartRequired && !legacyReview && (
        <button
          type="button"
          className="vodu-button vodu-button-primary"
          disabled={gate.profileAndProxyBlocked || readinessMissing}
          title={readinessMissing ? gate.lockText : undefined}
          aria-label={`重启代理 ${row.name}`}
          onClick={() => void restartRow(store, row, confirm, fail)}
        >
          {busy ? <LoaderCircle className="vodu-spin" aria-hidden="true" /> : <Play aria-hidden="true" />}
          <span>重启代理</span>
        </button>
      )}
      {!restartRequired && !legacyReview && proxyAction === null && (
        <button
          type="button"
          className={`vodu-button${row.running ? '' : ' vodu-button-primary'}`}
          disabled={blocked || readinessMissing || (stoppedNotReady && !row.running)}
          title={title}
          aria-label={`${row.running ? '停止' : '启动'} ${row.name}`}
          onClick={() => void (row.running ? stopRow(store, row, report, confirm) : launchRow(store, row))}
        >
          {busy ? (
            <LoaderCircle className="vodu-spin" aria-hidden="true" />
          ) : row.running ? (
            <Square aria-hidden="true" />
          ) : (
            <Play aria-hidden="true" />
          )}
          <span>{row.running ? '停止' : '启动'}</span>
        </button>
      )}
      <div className="vodu-row-menu" ref={menu}>
        <button
          type="button"
          className="vodu-icon-button"
          aria-label={`${row.name} 更多操作`}
          aria-haspopup="menu"
          aria-expanded={menuOpen}
          disabled={blocked}
          onClick={() => onMenu(!menuOpen)}
        >
          <Ellipsis aria-hidden="true" />
        </button>
        {menuOpen && (
          <div className="vodu-menu" role="menu">
            {restartRequired && (
              <button
                type="button"
                role="menuitem"
                className="vodu-menu-item"
                disabled={gate.profileAndProxyBlocked || readinessMissing}
                title={readinessMissing ? gate.lockText : undefined}
                onClick={pick(() => void safeStopRow(store, row, confirm))}
              >
                仅安全停止
              </button>
            )}
            <button
              type="button"
              role="menuitem"
              className="vodu-menu-item"
              disabled={blocked || row.running}
              onClick={pick(
                () =>
                  void store.runRowAction(`pause:${row.id}`, () => setProfileLaunchPaused(row.id, !row.launchPaused)),
              )}
            >
              {row.launchPaused ? '恢复环境' : '暂停环境'}
            </button>
            {onEdit && (
              <button
                type="button"
                role="menuitem"
                className="vodu-menu-item"
                disabled={row.running}
                title={row.running ? EDIT_WHILE_RUNNING : undefined}
                onClick={pick(() => onEdit(row))}
              >
                编辑
              </button>
            )}
            <button
              type="button"
              role="menuitem"
              className="vodu-menu-item"
              disabled={blocked}
              onClick={pick(() => void store.runRowAction(row.id, () => duplicateProfile(row.id)))}
            >
              复制环境
            </button>
            {onPrivacy && (
              <button type="button" role="menuitem" className="vodu-menu-item" onClick={pick(() => onPrivacy(row))}>
                网络隐私自检
              </button>
            )}
            <button
              type="button"
              role="menuitem"
              className="vodu-menu-item vodu-danger"
              disabled={row.running}
              onClick={pick(() => onTrash(row))}
            >
              移入回收站
            </button>
          </div>
        )}
      </div>
    </div>
  )
}

interface TrashDialogProps {
  row: ProfileRow
  store: WorkspaceStore
  close: () => void
}

/** The move to the recycle bin: closes only once the move succeeded; a second confirm is ignored. */
export function TrashDialog({ row, store, close }: TrashDialogProps) {
  const [running, setRunning] = useState(false)
  const confirm = async () => {
    if (running) return
    setRunning(true)
    let done = false
    await store.runRowAction(
      row.id,
      async () => {
        await moveProfileToTrash(row.id)
        done = true
      },
      { withProxies: true },
    )
    setRunning(false)
    if (done) close()
  }
  return (
    <div
      className="vodu-backdrop"
      onPointerDown={(event) => {
        if (event.target === event.currentTarget && !running) close()
      }}
    >
      <div className="vodu-dialog-card" role="dialog" aria-modal="true" aria-labelledby="vodu-trash-title">
        <p className="vodu-eyebrow">MOVE TO RECYCLE BIN</p>
        <h2 id="vodu-trash-title">移入环境回收站</h2>
        <p>{`“${row.name}”的浏览数据和登录状态会保留，可稍后从环境回收站恢复。`}</p>
        <small>不会影响其他环境，也不会关闭普通浏览器窗口。</small>
        <div className="vodu-actions">
          <button type="button" className="vodu-button" disabled={running} onClick={close}>
            取消
          </button>
          <button type="button" className="vodu-button vodu-button-danger" onClick={() => void confirm()}>
            {running && <LoaderCircle className="vodu-spin" aria-hidden="true" />}
            {running ? '正在移入回收站…' : '确认移入回收站'}
          </button>
        </div>
      </div>
    </div>
  )
}
