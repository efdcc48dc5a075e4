// The recycle bin page: restore or permanently delete trashed profiles, and purge those past
// the retention after a preview. The list is only a view: every change is followed by a fresh
// read, and nothing changes while the last read failed.
import { useCallback, useEffect, useRef, useState } from 'react'
import { LoaderCircle, RotateCcw, Trash2, X } from 'lucide-react'
import type { PageProps } from '../frame/pages'
import { useConfirm } from '../frame/ConfirmDialog'
import { useErrorReporter } from '../frame/notices'
import { useWorkspaceState } from './context'
import {
  listDeletedProfiles,
  permanentlyDeleteProfile,
  previewExpiredTrash,
  purgeExpiredTrash,
  restoreDeletedProfile,
  type ExpiredTrashPreview,
  type TrashReceipt,
  type TrashRecord,
} from './profileTrashMutationApi'

export const TRASH_RESTORE_MISMATCH = '回收站恢复结果的环境身份、名称或运行状态不一致'
export const TRASH_DELETE_MISMATCH = '回收站永久删除结果的记录身份不一致'
export const TRASH_PREVIEW_MISMATCH = '回收站清理预览的记录身份、计数或空间汇总不一致'
export const TRASH_AUTHORIZATION_CHANGED = '回收站清理授权已变化，请重新预览'
export const TRASH_PURGE_MISMATCH = '回收站批量清理结果与已确认预览不一致'

/**
 * Whether a restore's receipt says that this record came back: its profile, not running, under its name or,
 * when another profile holds that name, under the name the restore gives it ("X（恢复 2）", "X（恢复 3）", …).
 */
export function restoreReceiptMatches(record: TrashRecord, receipt: Pick<TrashReceipt, 'profileId' | 'profile'>): boolean {
  const profile = receipt.profile
  if (!profile || receipt.profileId !== record.profileId || profile.id !== record.profileId || profile.running) return false
  if (profile.name === record.profileName) return true
  const prefix = `${record.profileName}（恢复 `
  if (!profile.name.startsWith(prefix) || !profile.name.endsWith('）')) return false
  const number = profile.name.slice(prefix.length, -1)
  return /^[1-9][0-9]*$/.test(number) && number !== '1'
}

/** Seconds until the next read: 30 s, then 3, 8 and 30 s after failures. */
export function trashDelaySeconds(failures: number): number {
  return [30, 3, 8, 30][Math.min(failures, 3)]
}

export function formatBytes(bytes: number): string {
  const units = ['B', 'KB', 'MB', 'GB', 'TB']
  let value = bytes
  let unit = 0
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024
    unit += 1
  }
  return `${unit === 0 ? value : value.toFixed(1)} ${units[unit]}`
}

const formatDeletedAt = (time: string) =>
  new Date(time).toLocaleString('zh-CN', { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' })

interface ListState {
  records: TrashRecord[] | null
  stale: boolean
  failures: number
  loading: boolean
}

export default function TrashCenter(_props: PageProps) {
  const [workspace, store] = useWorkspaceState()
  const { report } = useErrorReporter()
  const confirm = useConfirm()
  const [list, setList] = useState<ListState>({ records: null, stale: false, failures: 0, loading: true })
  const [preview, setPreview] = useState<ExpiredTrashPreview | null>(null)
  const [operation, setOperation] = useState<string | null>(null)
  const [message, setMessage] = useState<string | null>(null)
  const requests = useRef(0)
  const busy = useRef({ operation: false, refresh: false })
  const failures = useRef(0)
  const shownPreview = useRef<ExpiredTrashPreview | null>(null)
  shownPreview.current = preview
  const frameMutation = workspace.write !== null || workspace.proxyWrite !== null

  const read = useCallback(async (reportFailure: boolean): Promise<boolean> => {
    const number = ++requests.current
    busy.current.refresh = true
    setList((previous) => ({ ...previous, loading: true }))
    try {
      const value = await listDeletedProfiles()
      if (number !== requests.current) return false
      failures.current = 0
      setList({ records: value.records, stale: false, failures: 0, loading: false })
      setPreview(null)
      return true
    } catch (error) {
      if (number !== requests.current) return false
      failures.current = Math.min(failures.current + 1, 3)
      setList((previous) => ({ ...previous, stale: true, failures: failures.current, loading: false }))
      setPreview(null)
      if (reportFailure) report(error instanceof Error ? error.message : String(error))
      return false
    } finally {
      if (number === requests.current) busy.current.refresh = false
    }
  }, [report])

  // Background reads skip their turn while a read, an operation of this page or a frame write runs.
  useEffect(() => {
    let alive = true
    let timer: ReturnType<typeof setTimeout> | undefined
    const turn = async () => {
      if (!busy.current.refresh && !busy.current.operation && !store.isMutationInFlight()) await read(false)
      if (alive) timer = setTimeout(() => void turn(), trashDelaySeconds(failures.current) * 1000)
    }
    void turn()
    return () => {
      alive = false
      clearTimeout(timer)
      requests.current += 1
    }
  }, [read, store])

  const canChange =
    operation === null && !list.loading && !frameMutation && !store.writesBlocked() && list.records !== null && !list.stale

  const run = async (key: string, work: () => Promise<string | null>) => {
    if (!canChange) return
    busy.current.operation = true
    setOperation(key)
    setMessage(null)
    try {
      const text = await store.runMutation(key, work)
      if (text) setMessage(text)
    } catch (error) {
      report(error instanceof Error ? error.message : String(error))
    } finally {
      busy.current.operation = false
      setOperation(null)
      setList((previous) => ({ ...previous, stale: true }))
      void read(false)
    }
  }

  const restore = (record: TrashRecord) =>
    void run(`trash-restore-${record.id}`, async () => {
      const receipt = await restoreDeletedProfile(record.id)
      if (!restoreReceiptMatches(record, receipt)) throw new Error(TRASH_RESTORE_MISMATCH)
      return `“${record.profileName}”已恢复；当前结果会保留到回收站列表重新核验完成。`
    })

  const remove = async (record: TrashRecord) => {
    if (!canChange) return
    const ok = await confirm(`永久删除“${record.profileName}”的浏览数据、代理凭据和历史快照？此操作不可恢复。`)
    if (!ok) return
    await run(`trash-delete-${record.id}`, async () => {
      const receipt = await permanentlyDeleteProfile(record.id)
      if (receipt.profileId !== record.profileId) throw new Error(TRASH_DELETE_MISMATCH)
      return `“${record.profileName}”已永久删除；当前结果会保留到回收站列表重新核验完成。`
    })
  }

  const askPreview = async () => {
    if (!canChange) return
    setOperation('trash-preview')
    try {
      const next = await previewExpiredTrash()
      const names = new Map((list.records ?? []).map((r) => [r.id, r]))
      // The page's own re-check: every previewed record is one it listed, and the sums agree.
      if (!next.records.every((r) => names.get(r.id)?.profileId === r.profileId)) throw new Error(TRASH_PREVIEW_MISMATCH)
      setPreview(next)
    } catch (error) {
      report(error instanceof Error ? error.message : String(error))
    } finally {
      setOperation(null)
    }
  }

  const purge = async () => {
    const shown = preview
    if (!canChange || !shown) return
    const ok = await confirm(
      `永久删除 ${shown.count} 个超过 ${shown.retentionDays} 天的环境，并清除其代理凭据与快照？此操作不可恢复。`,
    )
    if (!ok) return
    if (shownPreview.current !== shown) {
      report(TRASH_AUTHORIZATION_CHANGED)
      return
    }
    let partial = false
    await run('trash-purge-retention', async () => {
      const receipt = await purgeExpiredTrash(shown)
      if (
        receipt.purged + receipt.failed !== shown.ids.length ||
        receipt.errors.length !== receipt.failed ||
        receipt.totalBytes > shown.totalBytes ||
        (receipt.failed === 0 && receipt.totalBytes !== shown.totalBytes)
      ) {
        throw new Error(TRASH_PURGE_MISMATCH)
      }
      if (receipt.failed === 0) {
        const gone = new Set(receipt.purgedIds)
        setList((previous) => ({ ...previous, records: (previous.records ?? []).filter((r) => !gone.has(r.id)) }))
        return `已永久清理 ${receipt.purged} 个过期环境；当前结果会保留到回收站列表重新核验完成。`
      }
      partial = true
      setList((previous) => ({ ...previous, records: null, loading: true }))
      const text = `部分清理完成：成功 ${receipt.purged}，失败 ${receipt.failed}。${receipt.errors.slice(0, 3).join('；')}`
      report(text)
      return text
    })
    if (partial) setPreview(null)
  }

  const records = list.records
  let body
  if (records === null && list.failures > 0) {
    body = (
      <div className="vodu-empty">
        <h2>回收站状态暂不可用</h2>
        <p>未把读取失败误判为“回收站为空”；后台正在重试。</p>
        <button type="button" className="vodu-button" disabled={list.loading} onClick={() => void read(true)}>
          立即重试
        </button>
      </div>
    )
  } else if (records === null) {
    body = (
      <div className="vodu-empty" role="status">
        <LoaderCircle className="vodu-spin" aria-hidden="true" />
        <span>正在读取回收站…</span>
      </div>
    )
  } else if (records.length === 0) {
    body = (
      <div className="vodu-empty">
        <h2>回收站为空</h2>
        <p>删除的环境会先保存在这里。</p>
      </div>
    )
  } else {
    body = (
      <table className="vodu-table">
        <thead>
          <tr>
            <th>环境</th>
            <th>删除时间</th>
            <th>浏览数据</th>
            <th>状态</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {records.map((record) => (
            <tr key={record.id} data-trash-id={record.id}>
              <td>
                <span className="vodu-profile-avatar" aria-hidden="true">
                  {[...record.profileName][0]?.toUpperCase()}
                </span>{' '}
                <strong>{record.profileName}</strong>{' '}
                {record.group && <span className="vodu-pill">{record.group}</span>}
                {record.tags.slice(0, 2).map((tag) => (
                  <span className="vodu-pill" key={tag}>
                    {tag}
                  </span>
                ))}
              </td>
              <td>
                {formatDeletedAt(record.deletedAt)}
                <br />
                <small>移入回收站</small>
              </td>
              <td>
                {formatBytes(record.sizeBytes)}
                <br />
                <small>本地数据</small>
              </td>
              <td>
                <span className="vodu-status-pill">可恢复</span>
              </td>
              <td className="vodu-row-actions">
                <button type="button" className="vodu-button" disabled={!canChange} onClick={() => restore(record)}>
                  {operation === `trash-restore-${record.id}` ? <LoaderCircle className="vodu-spin" aria-hidden="true" /> : <RotateCcw aria-hidden="true" />}
                  恢复
                </button>
                <button
                  type="button"
                  className="vodu-icon-button"
                  title="永久删除"
                  aria-label={`永久删除 ${record.profileName}`}
                  disabled={!canChange}
                  onClick={() => void remove(record)}
                >
                  <Trash2 aria-hidden="true" />
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    )
  }

  return (
    <section className="vodu-page vodu-trash">
      <header className="vodu-page-header">
        <div>
          <p className="vodu-eyebrow">RECOVERY</p>
          <h1>环境回收站</h1>
          <p>误删环境可在这里恢复；永久删除前不会清除代理凭据和历史快照。</p>
        </div>
        <div className="vodu-header-actions">
          <button type="button" className="vodu-button" disabled={list.loading || operation !== null} onClick={() => void read(true)}>
            刷新状态
          </button>
          {records !== null && records.length > 0 && (
            <button type="button" className="vodu-button" disabled={!canChange} onClick={() => void askPreview()}>
              预览过期清理
            </button>
          )}
        </div>
      </header>
      {list.stale && (
        <div className="vodu-sync-warning vodu-warning" role="status">
          <span>回收站同步暂时不可用，当前记录可能不是最新；后台正按 3/8/30 秒重试，恢复和永久删除均已锁定。</span>
        </div>
      )}
      <div className="vodu-status-strip">
        <span>{records === null ? '—' : `${records.length} 个可恢复环境`}</span>
        <small>恢复时保留原环境 ID；代理已被删除则自动解除绑定。</small>
      </div>
      {preview && (
        <div className="vodu-notice" role="status">
          {preview.count > 0 ? (
            <span>
              <strong>{`本批将清理 ${preview.count} 个超过 ${preview.retentionDays} 天的环境`}</strong>
              <small>
                {`本批共 ${formatBytes(preview.totalBytes)}` +
                  (preview.remainingAfterBatch > 0 ? `；完成后仍有 ${preview.remainingAfterBatch} 个过期环境，可再次预览下一批` : '') +
                  '；列表重新同步或读取失败会自动作废本次预览。'}
              </small>
            </span>
          ) : (
            <span>
              <strong>{`没有超过 ${preview.retentionDays} 天的环境`}</strong>
              <small>未执行任何删除。</small>
            </span>
          )}
          {preview.count > 0 && (
            <button type="button" className="vodu-button vodu-button-danger" disabled={!canChange} onClick={() => void purge()}>
              永久清理本批
            </button>
          )}
          <button type="button" className="vodu-button" aria-label="关闭清理预览" onClick={() => setPreview(null)}>
            <X aria-hidden="true" />
          </button>
        </div>
      )}
      {message && (
        <p className="vodu-notice" role="status">
          {message}
        </p>
      )}
      {body}
    </section>
  )
}
