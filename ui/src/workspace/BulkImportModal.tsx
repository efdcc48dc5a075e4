// "批量导入环境": CSV, TSV or JSON text, previewed natively row by row; the commit previews the
// same text again and goes ahead only when nothing drifted since the user looked.
import { useState } from 'react'
import { LoaderCircle, X } from 'lucide-react'
import type { LoadedViewProps } from '../frame/moduleLoader'
import {
  previewBulkProfileImportRuntime,
  type BulkImportPreview,
  type BulkImportResult,
  type ImportFormat,
} from './bulkImportRuntimeApi'
import { BULK_BLOCKED_WARNING } from './BulkEditModal'

export const BULK_IMPORT_DRIFT = '环境或代理状态在确认前发生变化，已更新预检，请重新确认'
export const BULK_IMPORT_RESULT_MISMATCH = '批量导入结果的环境身份或计数不一致'
const SHOWN_ROWS = 100

const SAMPLE = {
  name: '美国内容运营',
  group: '内容业务',
  tags: ['美国', '内容'],
  locale: 'en-US',
  startUrl: 'https://example.com/',
  notes: '示例备注',
}
const COLUMNS = 'name,group,tags,proxyId,locale,startUrl,notes'
const sampleCells = [SAMPLE.name, SAMPLE.group, SAMPLE.tags.join(';'), '', SAMPLE.locale, SAMPLE.startUrl, SAMPLE.notes]

export const IMPORT_TEMPLATES: Record<ImportFormat, string> = {
  csv: `${COLUMNS}\n${sampleCells.join(',')}`,
  tsv: `${COLUMNS.split(',').join('\t')}\n${sampleCells.join('\t')}`,
  json: JSON.stringify([SAMPLE], null, 2),
}

export interface BulkImportModalProps extends LoadedViewProps {
  /** Profile and proxy writes are blocked. */
  blocked: boolean
  close: () => void
  commitImport: (content: string, format: ImportFormat, preview: BulkImportPreview) => Promise<BulkImportResult>
  reportError: (message: string) => void
}

interface Bound {
  preview: BulkImportPreview
  content: string
  format: ImportFormat
}

export default function BulkImportModal({ blocked, close, commitImport, reportError }: BulkImportModalProps) {
  const [format, setFormat] = useState<ImportFormat>('csv')
  const [content, setContent] = useState(IMPORT_TEMPLATES.csv)
  const [bound, setBound] = useState<Bound | null>(null)
  const [success, setSuccess] = useState<string | null>(null)
  const [busy, setBusy] = useState<'preview' | 'commit' | null>(null)
  const locked = busy !== null

  const drop = () => {
    setBound(null)
    setSuccess(null)
  }
  const fail = (error: unknown) => {
    drop()
    reportError(error instanceof Error ? error.message : String(error))
  }
  const choose = (next: ImportFormat) => {
    setFormat(next)
    setContent(IMPORT_TEMPLATES[next])
    drop()
  }
  const preview = async () => {
    if (blocked || busy) return
    setBusy('preview')
    drop()
    try {
      setBound({ preview: await previewBulkProfileImportRuntime(content, format), content, format })
    } catch (error) {
      fail(error)
    } finally {
      setBusy(null)
    }
  }
  const shown = bound?.preview
  const canCommit = !!shown && !busy && !blocked && shown.invalid === 0 && shown.valid > 0
  const commit = async () => {
    if (!bound || !canCommit) return
    setBusy('commit')
    try {
      const fresh = await previewBulkProfileImportRuntime(bound.content, bound.format)
      if (fresh.previewToken !== bound.preview.previewToken) {
        setBound({ ...bound, preview: fresh })
        reportError(BULK_IMPORT_DRIFT)
        return
      }
      const result = await commitImport(bound.content, bound.format, fresh)
      if (result.created !== fresh.valid || result.ids.length === 0 || new Set(result.ids).size !== result.ids.length) {
        throw new Error(BULK_IMPORT_RESULT_MISMATCH)
      }
      setBound(null)
      setSuccess(`已创建 ${result.created} 个环境`)
    } catch (error) {
      fail(error)
    } finally {
      setBusy(null)
    }
  }

  return (
    <div
      className="vodu-backdrop"
      onPointerDown={(event) => {
        if (event.target === event.currentTarget && !busy) close()
      }}
    >
      <div className="vodu-dialog-card vodu-editor" role="dialog" aria-modal="true" aria-labelledby="vodu-bulk-import-title">
        <header className="vodu-dialog-head">
          <div>
            <p className="vodu-eyebrow">BULK WORKSPACE</p>
            <h2 id="vodu-bulk-import-title">批量导入环境</h2>
          </div>
          <button type="button" className="vodu-icon-button" aria-label="关闭" disabled={locked} onClick={close}>
            <X aria-hidden="true" />
          </button>
        </header>
        {blocked && (
          <p className="vodu-warning" role="status">
            {BULK_BLOCKED_WARNING}
          </p>
        )}
        <div className="vodu-field">
          <span>CSV / TSV / JSON</span>
          <div className="vodu-segmented" role="group" aria-label="导入格式">
            {(['csv', 'tsv', 'json'] as const).map((value) => (
              <button
                key={value}
                type="button"
                className="vodu-button"
                aria-pressed={format === value}
                disabled={locked}
                onClick={() => choose(value)}
              >
                {value.toUpperCase()}
              </button>
            ))}
          </div>
          <small>最多 500 行；代理只能引用代理中心已有 ID，不导入用户名和密码。</small>
        </div>
        <label className="vodu-field vodu-field-wide">
          <span>导入内容</span>
          <textarea
            rows={8}
            value={content}
            disabled={locked}
            onChange={(event) => {
              setContent(event.target.value)
              drop()
            }}
          />
        </label>
        {success && (
          <p className="vodu-notice" role="status">
            {success}
          </p>
        )}
        {shown && (
          <section aria-label="批量导入预检">
            <div className="vodu-status-strip">
              <span>{`${shown.total} 行`}</span>
              <span>{`${shown.valid} 有效`}</span>
              <span>{`${shown.invalid} 错误`}</span>
              {shown.duplicateNames > 0 && <span>{`${shown.duplicateNames} 个重复名`}</span>}
            </div>
            <table className="vodu-table">
              <thead>
                <tr>
                  <th>行</th>
                  <th>环境名称</th>
                  <th>分组</th>
                  <th>校验</th>
                </tr>
              </thead>
              <tbody>
                {shown.rows.slice(0, SHOWN_ROWS).map((row) => (
                  <tr key={row.row}>
                    <td>{row.row}</td>
                    <td>{row.name === '' ? '（空）' : row.name}</td>
                    <td>{row.group}</td>
                    <td>{row.valid ? '通过' : row.error}</td>
                  </tr>
                ))}
              </tbody>
            </table>
            {shown.rows.length > SHOWN_ROWS && <p>{`只显示前 100 行，提交仍会处理全部 ${shown.total} 行。`}</p>}
          </section>
        )}
        <div className="vodu-actions">
          <small>整批事务：确认前重新预检，任何漂移都会要求再次确认</small>
          <button type="button" className="vodu-button" disabled={locked} onClick={close}>
            关闭
          </button>
          <button type="button" className="vodu-button" disabled={blocked || locked} onClick={() => void preview()}>
            {busy === 'preview' && <LoaderCircle className="vodu-spin" aria-hidden="true" />}
            预览校验
          </button>
          {shown && (
            <button type="button" className="vodu-button vodu-button-primary" disabled={!canCommit} onClick={() => void commit()}>
              {busy === 'commit' && <LoaderCircle className="vodu-spin" aria-hidden="true" />}
              {`提交 ${shown.valid} 个环境`}
            </button>
          )}
        </div>
      </div>
    </div>
  )
}
