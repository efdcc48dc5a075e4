// "批量修改": chosen settings on the frozen selection. Each field is switched on by its own box;
// the native preview judges every target, and the commit previews again so that what the user
// confirmed is what is written. Any edit drops the preview, its binding and the safety tick.
import { useRef, useState } from 'react'
import { LoaderCircle, X } from 'lucide-react'
import type { LoadedViewProps } from '../frame/moduleLoader'
import { isCapacityFull, isExpired, type ProxyRecord } from '../proxies/records'
import {
  previewBulkProfileEditRuntime,
  UNCHANGED_DRAFT,
  type BulkEditDraft,
  type BulkEditPreview,
  type BulkEditResult,
  type ProxyAction,
  type TagsMode,
} from './bulkEditRuntimeApi'
import { DEFAULT_START_PAGE, PROFILE_COLORS } from './editorDraft'
import type { ProfileRow } from './profiles'

export const BULK_EDIT_DRIFT = '环境、代理或运行状态在确认前发生变化，已更新预检，请重新确认'
export const BULK_EDIT_RESULT_MISMATCH = '批量修改结果的环境身份或计数不一致'
export const BULK_BLOCKED_WARNING = '环境、代理或权限快照暂不可信，重新同步完成前禁止预检和提交。'

export interface BulkEditModalProps extends LoadedViewProps {
  ids: string[]
  proxies: ProxyRecord[]
  /** Profile and proxy writes are blocked. */
  blocked: boolean
  /** The listed profiles, for the preview computed on the page outside the desktop shell. */
  profiles: ProfileRow[]
  close: () => void
  commitEdit: (ids: string[], draft: BulkEditDraft, preview: BulkEditPreview, confirmed: boolean) => Promise<BulkEditResult>
  reportError: (message: string) => void
}

type Field = 'group' | 'tags' | 'proxy' | 'requireProxy' | 'launchPaused' | 'color' | 'locale' | 'startUrl' | 'notes'

const LOCALES: ReadonlyArray<[string, string]> = [
  ['zh-CN', '简体中文'],
  ['en-US', 'English (US)'],
  ['en-GB', 'English (UK)'],
  ['ja-JP', '日本語'],
  ['de-DE', 'Deutsch'],
]

export function bulkProxyState(proxy: ProxyRecord, now: Date = new Date()): { label: string; selectable: boolean } {
  if (!proxy.enabled) return { label: '已停用', selectable: false }
  if (isExpired(proxy, now)) return { label: '已到期', selectable: false }
  if (isCapacityFull(proxy)) return { label: '容量已满', selectable: false }
  if (proxy.status === 'online') return { label: '在线', selectable: true }
  if (proxy.status === 'stale') return { label: '检测已过期', selectable: true }
  return { label: '未验证', selectable: true }
}

export const splitTags = (text: string) =>
  text
    .split(/[,，]/)
    .map((tag) => tag.trim())
    .filter((tag) => tag !== '')

interface Values {
  group: string
  tagsMode: Exclude<TagsMode, 'keep'>
  tags: string
  proxyAction: ProxyAction
  proxyId: string
  requireProxy: boolean
  launchPaused: boolean
  color: string
  locale: string
  startUrl: string
  notes: string
}

export function buildBulkEditDraft(on: ReadonlySet<Field>, v: Values): BulkEditDraft {
  const draft: BulkEditDraft = { ...UNCHANGED_DRAFT, tags: [] }
  if (on.has('group')) draft.group = v.group
  if (on.has('tags')) {
    draft.tagsMode = v.tagsMode
    draft.tags = splitTags(v.tags)
  }
  if (on.has('proxy') && v.proxyAction !== 'keep') {
    draft.proxyAction = v.proxyAction
    draft.proxyId = v.proxyAction === 'bind' ? v.proxyId : null
  }
  if (on.has('requireProxy')) draft.requireProxy = v.requireProxy
  if (on.has('launchPaused')) draft.launchPaused = v.launchPaused
  if (on.has('color')) draft.color = v.color
  if (on.has('locale')) draft.locale = v.locale
  if (on.has('startUrl')) draft.startUrl = v.startUrl
  if (on.has('notes')) draft.notes = v.notes
  return draft
}

interface Bound {
  preview: BulkEditPreview
  draft: BulkEditDraft
}

export default function BulkEditModal({ ids: openedWith, proxies, blocked, profiles, close, commitEdit, reportError }: BulkEditModalProps) {
  // The targets are frozen when the dialog opens.
  const ids = useRef([...openedWith]).current
  const [on, setOn] = useState<ReadonlySet<Field>>(new Set())
  const [values, setValues] = useState<Values>({
    group: '',
    tagsMode: 'replace',
    tags: '',
    proxyAction: 'keep',
    proxyId: '',
    requireProxy: true,
    launchPaused: true,
    color: PROFILE_COLORS[0][0],
    locale: 'en-US',
    startUrl: DEFAULT_START_PAGE,
    notes: '',
  })
  const [bound, setBound] = useState<Bound | null>(null)
  const [tick, setTick] = useState(false)
  const [success, setSuccess] = useState<string | null>(null)
  const [busy, setBusy] = useState<'preview' | 'commit' | null>(null)
  const now = new Date()

  const dropPreview = () => {
    setBound(null)
    setTick(false)
    setSuccess(null)
  }
  const change = (patch: Partial<Values>) => {
    setValues((previous) => ({ ...previous, ...patch }))
    dropPreview()
  }
  const toggle = (field: Field, checked: boolean) => {
    setOn((previous) => {
      const next = new Set(previous)
      if (checked) next.add(field)
      else next.delete(field)
      return next
    })
    dropPreview()
  }
  const fail = (error: unknown) => {
    dropPreview()
    reportError(error instanceof Error ? error.message : String(error))
  }

  const preview = async () => {
    if (blocked || busy) return
    const draft = buildBulkEditDraft(on, values)
    setBusy('preview')
    dropPreview()
    try {
      setBound({ preview: await previewBulkProfileEditRuntime(ids, draft, undefined, profiles), draft })
    } catch (error) {
      fail(error)
    } finally {
      setBusy(null)
    }
  }

  const shown = bound?.preview
  const confirmationRequired = shown?.safetyImpact.confirmationRequired ?? false
  const canCommit = !!shown && !busy && !blocked && shown.blocked === 0 && shown.editable > 0 && (!confirmationRequired || tick)

  const commit = async () => {
    if (!bound || !canCommit) return
    setBusy('commit')
    try {
      const fresh = await previewBulkProfileEditRuntime(ids, bound.draft, undefined, profiles)
      if (fresh.previewToken !== bound.preview.previewToken) {
        setBound({ preview: fresh, draft: bound.draft })
        setTick(false)
        reportError(BULK_EDIT_DRIFT)
        return
      }
      const result = await commitEdit(ids, bound.draft, fresh, tick)
      const validIds = fresh.rows.filter((row) => row.valid).map((row) => row.id)
      const returned = new Set(result.ids)
      if (
        result.updated !== validIds.length ||
        returned.size !== result.ids.length ||
        returned.size !== validIds.length ||
        !validIds.every((id) => returned.has(id))
      ) {
        throw new Error(BULK_EDIT_RESULT_MISMATCH)
      }
      setBound(null)
      setTick(false)
      setSuccess(`已修改 ${result.updated} 个环境`)
    } catch (error) {
      fail(error)
    } finally {
      setBusy(null)
    }
  }

  const locked = busy !== null
  const box = (field: Field, label: string) => (
    <label className="vodu-check">
      <input type="checkbox" checked={on.has(field)} disabled={locked} onChange={(event) => toggle(field, event.target.checked)} />
      <span>{label}</span>
    </label>
  )
  const impact = shown?.safetyImpact

  return (
    <div
      className="vodu-backdrop"
      onPointerDown={(event) => {
        if (event.target === event.currentTarget && !busy) close()
      }}
    >
      <div className="vodu-dialog-card vodu-editor" role="dialog" aria-modal="true" aria-labelledby="vodu-bulk-edit-title">
        <header className="vodu-dialog-head">
          <div>
            <p className="vodu-eyebrow">BULK EDIT</p>
            <h2 id="vodu-bulk-edit-title">{`批量修改 ${ids.length} 个环境`}</h2>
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
        <p>勾选需要改动的字段。未勾选的配置保持原样；任何环境运行中或不存在都会阻止整批提交。</p>
        <section>
          <div className="vodu-field">
            {box('group', '分组')}
            <input
              aria-label="分组"
              value={values.group}
              placeholder="留空恢复默认分组"
              disabled={locked || !on.has('group')}
              onChange={(e) => change({ group: e.target.value })}
            />
          </div>
          <div className="vodu-field">
            {box('tags', '标签')}
            <select
              aria-label="标签方式"
              value={values.tagsMode}
              disabled={locked || !on.has('tags')}
              onChange={(e) => change({ tagsMode: e.target.value as Values['tagsMode'] })}
            >
              <option value="replace">替换</option>
              <option value="add">追加</option>
              <option value="remove">移除</option>
            </select>
            <input
              aria-label="标签"
              value={values.tags}
              placeholder="逗号分隔，最多 10 个"
              disabled={locked || !on.has('tags')}
              onChange={(e) => change({ tags: e.target.value })}
            />
          </div>
          <div className="vodu-field">
            {box('proxy', '代理')}
            <select
              aria-label="代理操作"
              value={values.proxyAction}
              disabled={locked || !on.has('proxy')}
              onChange={(e) => change({ proxyAction: e.target.value as ProxyAction })}
            >
              <option value="keep">保持</option>
              <option value="bind">绑定代理</option>
              <option value="unbind">解除代理</option>
            </select>
            {on.has('proxy') && values.proxyAction === 'bind' && (
              <select aria-label="选择代理" value={values.proxyId} disabled={locked} onChange={(e) => change({ proxyId: e.target.value })}>
                <option value="">选择代理</option>
                {proxies.map((proxy) => {
                  const state = bulkProxyState(proxy, now)
                  return (
                    <option key={proxy.id} value={proxy.id} disabled={!state.selectable}>
                      {`${proxy.name} · ${state.label}`}
                    </option>
                  )
                })}
              </select>
            )}
          </div>
          <div className="vodu-field">
            {box('requireProxy', '禁止直连')}
            <select
              aria-label="禁止直连"
              value={values.requireProxy ? 'on' : 'off'}
              disabled={locked || !on.has('requireProxy')}
              onChange={(e) => change({ requireProxy: e.target.value === 'on' })}
            >
              <option value="on">开启（未配置代理时阻止启动）</option>
              <option value="off">关闭（允许本机直连）</option>
            </select>
          </div>
          <div className="vodu-field">
            {box('launchPaused', '运行状态')}
            <select
              aria-label="运行状态"
              value={values.launchPaused ? 'paused' : 'resumed'}
              disabled={locked || !on.has('launchPaused')}
              onChange={(e) => change({ launchPaused: e.target.value === 'paused' })}
            >
              <option value="paused">暂停（阻止所有启动入口）</option>
              <option value="resumed">恢复（允许通过预检后启动）</option>
            </select>
          </div>
          <div className="vodu-field">
            {box('color', '标识色')}
            <div className="vodu-swatches">
              {PROFILE_COLORS.map(([color, name]) => (
                <button
                  key={color}
                  type="button"
                  className="vodu-swatch"
                  style={{ background: color }}
                  aria-label={`标识色 ${name}`}
                  aria-pressed={values.color === color}
                  disabled={locked || !on.has('color')}
                  onClick={() => change({ color })}
                />
              ))}
            </div>
          </div>
          <div className="vodu-field">
            {box('locale', '语言')}
            <select aria-label="语言" value={values.locale} disabled={locked || !on.has('locale')} onChange={(e) => change({ locale: e.target.value })}>
              {LOCALES.map(([value, label]) => (
                <option key={value} value={value}>
                  {`${value} ${label}`}
                </option>
              ))}
            </select>
          </div>
          <div className="vodu-field vodu-field-wide">
            {box('startUrl', '启动页')}
            <textarea
              aria-label="启动页"
              rows={3}
              value={values.startUrl}
              placeholder="最多 5 个，每行一个"
              disabled={locked || !on.has('startUrl')}
              onChange={(e) => change({ startUrl: e.target.value })}
            />
          </div>
          <div className="vodu-field vodu-field-wide">
            {box('notes', '备注')}
            <textarea
              aria-label="备注"
              value={values.notes}
              placeholder="留空可清除备注"
              disabled={locked || !on.has('notes')}
              onChange={(e) => change({ notes: e.target.value })}
            />
          </div>
        </section>
        {success && (
          <p className="vodu-notice" role="status">
            {success}
          </p>
        )}
        {shown && impact && (
          <section aria-label="批量修改预检">
            <div className="vodu-status-strip">
              <span>{`${shown.total} 个环境`}</span>
              <span>{`${shown.editable} 可修改`}</span>
              <span>{`${shown.blocked} 阻止`}</span>
              <span>{`字段：${shown.changes.join('、')}`}</span>
            </div>
            <table className="vodu-table">
              <thead>
                <tr>
                  <th>环境</th>
                  <th>校验</th>
                </tr>
              </thead>
              <tbody>
                {shown.rows.map((row) => (
                  <tr key={row.id}>
                    <td>{row.name}</td>
                    <td>{row.valid ? '通过' : row.error}</td>
                  </tr>
                ))}
              </tbody>
            </table>
            {impact.confirmationRequired && (
              <div className="vodu-warning">
                <strong>{`${impact.affectedCount} 个环境将解除启动或直连保护`}</strong>
                <p>{`关闭禁止直连 ${impact.directGuardRemovedCount} 个；解除暂停 ${impact.launchPauseLiftedCount} 个；解绑后允许直连 ${impact.unproxiedDirectAccessCount} 个。分类可以重叠；本次只修改配置，不会启动环境。`}</p>
                <label className="vodu-check">
                  <input type="checkbox" checked={tick} disabled={locked} onChange={(e) => setTick(e.target.checked)} />
                  <span>我已复核影响，明确同意解除这些保护</span>
                </label>
              </div>
            )}
          </section>
        )}
        <div className="vodu-actions">
          <small>目标和草稿冻结；确认前复核，漂移后必须重新确认</small>
          <button type="button" className="vodu-button" disabled={locked} onClick={close}>
            关闭
          </button>
          <button type="button" className="vodu-button" disabled={blocked || locked} onClick={() => void preview()}>
            {busy === 'preview' && <LoaderCircle className="vodu-spin" aria-hidden="true" />}
            预览校验
          </button>
          <button type="button" className="vodu-button vodu-button-primary" disabled={!canCommit} onClick={() => void commit()}>
            {busy === 'commit' && <LoaderCircle className="vodu-spin" aria-hidden="true" />}
            确认修改
          </button>
        </div>
      </div>
    </div>
  )
}
