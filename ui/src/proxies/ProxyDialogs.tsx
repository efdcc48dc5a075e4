// The proxy centre's dialogs: paste import, the import preflight confirmation and the
// governance edit. The pasted text lives only in the paste dialog's own state and in the
// pending import; both are dropped when their dialog closes or commits.
import { useMemo, useState } from 'react'
import type { ProxyMode, ProxyRecord } from './records'
import type { ProxyMetadataInput } from './proxyPersistedMutationApi'
import {
  isProviderLabel,
  MAX_CONTENT_BYTES,
  MAX_LINE_BYTES,
  MAX_PASTE_LINES,
  MAX_PROVIDER_BYTES,
  pasteAllowed,
  pasteCounters,
  type ImportPreview,
  type RefusedImportRow,
} from './proxyImport'
import { utf8Length } from '../api/rules'

export interface PendingImport {
  fileName: string
  content: string
  provider: string
  mode: ProxyMode
  preview: ImportPreview
  /** The rows the import will count as invalid, by line, with the rule each breaks. */
  refused: RefusedImportRow[]
}

/** At most this many refused rows are listed; the rest are summed up in one line. */
export const MAX_LISTED_REFUSED_ROWS = 50

const grouped = (value: number) => value.toLocaleString('zh-CN')

export function PasteDialog({
  busy,
  locked,
  onCancel,
  onPreview,
}: {
  busy: boolean
  locked: boolean
  onCancel: () => void
  onPreview: (content: string, provider: string) => void
}) {
  const [provider, setProvider] = useState('手工导入')
  const [text, setText] = useState('')
  const counters = useMemo(() => pasteCounters(text), [text])
  const allowed = pasteAllowed(counters, provider)
  const providerBytes = utf8Length(provider.trim())
  return (
    <div className="vodu-backdrop">
      <div className="vodu-dialog-card vodu-proxy-dialog" role="dialog" aria-modal="true" aria-labelledby="vodu-paste-title">
        <p className="vodu-eyebrow">PASTE PROXY IMPORT</p>
        <h2 id="vodu-paste-title">粘贴导入代理</h2>
        <p>每行一条，支持 host:port 或 host:port:username:password；IPv6 地址请放在方括号内。</p>
        <label className="vodu-field">
          <span>{`供应商标记 · ${providerBytes} / ${MAX_PROVIDER_BYTES} 字节`}</span>
          <input
            value={provider}
            aria-invalid={!isProviderLabel(provider)}
            onChange={(event) => setProvider(event.target.value)}
          />
        </label>
        <label className="vodu-field">
          <span>代理文本</span>
          <textarea
            rows={10}
            value={text}
            spellCheck={false}
            autoComplete="off"
            onChange={(event) => setText(event.target.value)}
          />
        </label>
        <p className="vodu-proxy-limits">
          <span className={counters.lines > MAX_PASTE_LINES ? 'vodu-warning-text' : undefined}>
            {`${grouped(counters.lines)} / ${grouped(MAX_PASTE_LINES)} 条非空记录`}
          </span>
          <span className={counters.longestLine > MAX_LINE_BYTES ? 'vodu-warning-text' : undefined}>
            {`单行上限 ${grouped(MAX_LINE_BYTES)} 字节`}
          </span>
          <span className={counters.bytes > MAX_CONTENT_BYTES ? 'vodu-warning-text' : undefined}>
            {`${grouped(counters.bytes)} / ${grouped(MAX_CONTENT_BYTES)} 字节`}
          </span>
        </p>
        <div className="vodu-actions">
          <button type="button" className="vodu-button" onClick={onCancel}>
            取消
          </button>
          <button
            type="button"
            className="vodu-button vodu-button-primary"
            disabled={!allowed || busy || locked}
            onClick={() => onPreview(text, provider)}
          >
            安全预检
          </button>
        </div>
      </div>
    </div>
  )
}

export function ImportConfirmDialog({
  pending,
  busy,
  locked,
  onCancel,
  onCommit,
}: {
  pending: PendingImport
  busy: boolean
  locked: boolean
  onCancel: () => void
  onCommit: () => void
}) {
  const { preview } = pending
  const count = preview.imported + preview.updated
  return (
    <div className="vodu-backdrop">
      <div className="vodu-dialog-card vodu-proxy-dialog" role="dialog" aria-modal="true" aria-labelledby="vodu-import-title">
        <p className="vodu-eyebrow">CREDENTIAL IMPORT PREFLIGHT</p>
        <h2 id="vodu-import-title">确认导入代理</h2>
        <p>{pending.fileName}</p>
        <p>{`${preview.provider} · ${preview.proxyMode.toUpperCase()} · 内容校验 ${preview.contentSha256.slice(0, 12)}…`}</p>
        <dl className="vodu-proxy-counts">
          <div>
            <dt>新增</dt>
            <dd>{preview.imported}</dd>
          </div>
          <div>
            <dt>更新凭据</dt>
            <dd>{preview.updated}</dd>
          </div>
          <div>
            <dt>重复跳过</dt>
            <dd>{preview.skipped}</dd>
          </div>
          <div>
            <dt>无效</dt>
            <dd>{preview.invalid}</dd>
          </div>
        </dl>
        {preview.invalid > 0 && (
          <p className="vodu-warning-text">
            {`${preview.invalid} 行无法解析，不会导入；文件内容、端点、用户名和密码不会出现在预览或审计日志中。`}
          </p>
        )}
        {preview.invalid > 0 && pending.refused.length > 0 && (
          <ul className="vodu-import-refused" aria-label="无法导入的行">
            {pending.refused.slice(0, MAX_LISTED_REFUSED_ROWS).map((row) => (
              <li key={row.line}>{`第 ${row.line} 行：${row.rule}`}</li>
            ))}
            {pending.refused.length > MAX_LISTED_REFUSED_ROWS && (
              <li>{`另有 ${pending.refused.length - MAX_LISTED_REFUSED_ROWS} 行无法导入`}</li>
            )}
          </ul>
        )}
        {preview.invalid > pending.refused.length && (
          <p className="vodu-note">
            {`其中 ${preview.invalid - pending.refused.length} 行的认证信息不符合代理库中同一端点已有代理的类型或标识规则。`}
          </p>
        )}
        <p className="vodu-note">
          提交时会重新计算完整文件 SHA-256 和当前代理库的新增/更新影响。任何变化都会整体拒绝。元数据提交失败时会回滚本次系统凭据变更；回滚异常会明确报错。
        </p>
        <div className="vodu-actions">
          <button type="button" className="vodu-button" onClick={onCancel}>
            取消
          </button>
          <button
            type="button"
            className="vodu-button vodu-button-primary"
            disabled={count === 0 || busy || locked}
            onClick={onCommit}
          >
            {`确认处理 ${count} 条`}
          </button>
        </div>
      </div>
    </div>
  )
}

/** Splits the tag text at commas (either width) and line breaks. */
export function splitTags(text: string): string[] {
  return text.split(/[,，\r\n]+/)
}

export function EditDialog({
  record,
  busy,
  onCancel,
  onSave,
}: {
  record: ProxyRecord
  busy: boolean
  onCancel: () => void
  onSave: (input: ProxyMetadataInput) => void
}) {
  const [name, setName] = useState(record.name)
  const [group, setGroup] = useState(record.group)
  const [tags, setTags] = useState(record.tags.join(', '))
  const [notes, setNotes] = useState(record.notes)
  const [expiresOn, setExpiresOn] = useState(record.expiresOn ?? '')
  const [limit, setLimit] = useState(String(record.assignmentLimit))
  const [favorite, setFavorite] = useState(record.favorite)
  const [enabled, setEnabled] = useState(record.enabled)
  const limitValue = Number(limit)
  const limitValid = Number.isInteger(limitValue) && limitValue >= 1 && limitValue <= 50
  const save = () =>
    onSave({
      name,
      group,
      tags: splitTags(tags),
      notes,
      expiresOn: expiresOn.trim() ? expiresOn.trim() : null,
      favorite,
      enabled,
      assignmentLimit: limitValue,
      expectedUpdatedAt: record.updatedAt,
    })
  return (
    <div className="vodu-backdrop">
      <div className="vodu-dialog-card vodu-proxy-dialog" role="dialog" aria-modal="true" aria-labelledby="vodu-edit-title">
        <p className="vodu-eyebrow">PROXY GOVERNANCE</p>
        <h2 id="vodu-edit-title">代理治理设置</h2>
        <p className="vodu-note">
          这里只修改本地治理信息，不修改代理地址或系统凭据。停用、到期和容量设置会影响后续环境绑定与启动。
        </p>
        <label className="vodu-field">
          <span>显示名称</span>
          <input value={name} maxLength={120} onChange={(event) => setName(event.target.value)} />
        </label>
        <label className="vodu-field">
          <span>业务分组</span>
          <input
            value={group}
            maxLength={64}
            placeholder="例如：美国站 / 店铺 A"
            onChange={(event) => setGroup(event.target.value)}
          />
        </label>
        <label className="vodu-field">
          <span>标签</span>
          <input
            value={tags}
            maxLength={260}
            placeholder="用逗号分隔，最多 10 个"
            onChange={(event) => setTags(event.target.value)}
          />
        </label>
        <label className="vodu-field">
          <span>备注</span>
          <textarea
            value={notes}
            maxLength={1000}
            rows={3}
            placeholder="记录用途、供应商工单或续费说明；不要填写密码"
            onChange={(event) => setNotes(event.target.value)}
          />
        </label>
        <label className="vodu-field">
          <span>到期日期</span>
          <input
            type="date"
            min="2000-01-01"
            max="2100-12-31"
            value={expiresOn}
            onChange={(event) => setExpiresOn(event.target.value)}
          />
        </label>
        <label className="vodu-field">
          <span>最多绑定环境</span>
          <input type="number" min={1} max={50} value={limit} onChange={(event) => setLimit(event.target.value)} />
        </label>
        <label className="vodu-check">
          <input type="checkbox" checked={favorite} onChange={(event) => setFavorite(event.target.checked)} />
          <span>收藏代理</span>
          <small>在代理中心优先展示</small>
        </label>
        <label className="vodu-check">
          <input type="checkbox" checked={enabled} onChange={(event) => setEnabled(event.target.checked)} />
          <span>{enabled ? '允许使用' : '已停用'}</span>
          <small>停用后阻止新分配和环境启动</small>
        </label>
        <div className="vodu-actions">
          <button type="button" className="vodu-button" onClick={onCancel}>
            取消
          </button>
          <button
            type="button"
            className="vodu-button vodu-button-primary"
            disabled={!name.trim() || !limitValid || busy}
            onClick={save}
          >
            保存治理设置
          </button>
        </div>
      </div>
    </div>
  )
}
