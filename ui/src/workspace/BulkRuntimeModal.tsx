// The two review dialogs of a bulk launch or stop: what the native preview found per target,
// and the one button that commits its authorization.
import { LoaderCircle, X } from 'lucide-react'
import type { LoadedViewProps } from '../frame/moduleLoader'
import type { BulkPreview } from './bulkProfileRuntimeApi'

export interface BulkRuntimeModalProps extends LoadedViewProps {
  preview: BulkPreview
  busy: boolean
  close: () => void
  confirm: () => void
}

export default function BulkRuntimeModal({ preview, busy, close, confirm }: BulkRuntimeModalProps) {
  const launch = preview.action === 'launch'
  const proof = (row: BulkPreview['rows'][number]) =>
    launch
      ? row.flag
        ? '启动前创建快照'
        : '无额外快照'
      : !row.ok
        ? '不进入本次停止'
        : row.flag
          ? '恢复运行身份已绑定'
          : '当前进程身份已绑定'
  return (
    <div
      className="vodu-backdrop"
      onPointerDown={(event) => {
        if (event.target === event.currentTarget && !busy) close()
      }}
    >
      <div className="vodu-dialog-card vodu-editor" role="dialog" aria-modal="true" aria-labelledby="vodu-bulk-title">
        <header className="vodu-dialog-head">
          <div>
            <p className="vodu-eyebrow">{launch ? 'LAUNCH REVIEW' : 'STOP REVIEW'}</p>
            <h2 id="vodu-bulk-title">{launch ? '批量启动前检查' : '批量停止前检查'}</h2>
          </div>
          <button type="button" className="vodu-icon-button" aria-label="关闭" disabled={busy} onClick={close}>
            <X aria-hidden="true" />
          </button>
        </header>
        <div className="vodu-status-strip">
          {launch ? (
            <>
              <span>{`${preview.ok} 可启动`}</span>
              <span>{`${preview.blocked} 阻止`}</span>
              <span>{`${preview.already} 已运行`}</span>
              <span>{`${preview.automaticBackups} 需自动快照`}</span>
            </>
          ) : (
            <>
              <span>{`${preview.ok} 可停止`}</span>
              <span>{`${preview.blocked} 阻止`}</span>
              <span>{`${preview.already} 已停止`}</span>
              <span>{`${preview.runningProfileCount} 正在运行`}</span>
            </>
          )}
        </div>
        <p>
          {launch
            ? `当前可用运行名额 ${preview.capacityAvailable} 个。预检授权 5 分钟内有效；确认时后端会在同一运行态写锁内复核容量、代理和数据保护状态，随后在创建任务和启动前立即消费。发生漂移、重复提交或执行失败后再次尝试，都必须重新预览。`
            : '预检授权 5 分钟内有效，已绑定每个目标的精确浏览器进程身份。确认时后端会在同一运行态写锁内复核全部目标，随后在创建任务和停止前立即消费；进程身份漂移、重复提交或执行失败后再次尝试，都必须重新预览。'}
        </p>
        <table className="vodu-table">
          <thead>
            <tr>
              <th>环境</th>
              <th>结果</th>
              <th>{launch ? '数据保护' : '运行证明'}</th>
            </tr>
          </thead>
          <tbody>
            {preview.rows.map((row) => (
              <tr key={row.id}>
                <td>{row.name}</td>
                <td>{row.ok ? (launch ? '可启动' : '可停止') : row.reason}</td>
                <td>{proof(row)}</td>
              </tr>
            ))}
          </tbody>
        </table>
        <div className="vodu-actions">
          <small>{launch ? '最多同时运行 10 个环境' : '发生运行态漂移时不会停止任何环境'}</small>
          <button type="button" className="vodu-button" disabled={busy} onClick={close}>
            取消
          </button>
          <button
            type="button"
            className="vodu-button vodu-button-primary"
            disabled={busy || preview.ok === 0}
            onClick={confirm}
          >
            {busy && <LoaderCircle className="vodu-spin" aria-hidden="true" />}
            {launch ? `启动 ${preview.ok} 个环境` : `停止 ${preview.ok} 个环境`}
          </button>
        </div>
      </div>
    </div>
  )
}
