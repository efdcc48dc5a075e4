// The profile templates dialog: the list (read when opened, every 60 s, and after 3, 8 and 30 s while reads
// fail; a failed first read is never shown as an empty list), the editor, deletion after an in-page
// confirmation, and "使用", which opens the new-profile editor on the template's draft.
import { useCallback, useEffect, useRef, useState } from 'react'
import { X } from 'lucide-react'
import { useConfirm } from '../frame/ConfirmDialog'
import type { ProxyRecord } from '../proxies/records'
import { DEFAULT_START_PAGE, type ProfileDraft } from './editorDraft'
import {
  deleteProfileTemplatePersisted,
  listProfileTemplates,
  upsertProfileTemplatePersisted,
  type ProfileTemplate,
  type ProfileTemplateInput,
} from './presetMutationApi'
import { draftFromTemplate, poolCandidates } from './presetTemplateUse'

const COLORS = ['#216e5c', '#2c61a3', '#7552a8', '#b25a36', '#9c3f55', '#6d7040']
const LOCALES: [string, string][] = [
  ['zh-CN', '简体中文'], ['en-US', 'English (US)'], ['en-GB', 'English (UK)'], ['ja-JP', '日本語'], ['de-DE', 'Deutsch'],
]

export interface ProfileTemplatesModalProps {
  proxies: ProxyRecord[]
  close: () => void
  reportError: (message: string) => void
  useTemplate: (draft: ProfileDraft) => void
}

/** Seconds until the next read, by consecutive failures. */
export function templateReadDelay(failures: number): number {
  return [60, 3, 8, 30][Math.min(failures, 3)]
}

interface Editing {
  id: string | null
  input: ProfileTemplateInput
  tagText: string
}

function blankInput(): ProfileTemplateInput {
  return { name: '', group: '默认分组', tags: [], color: '#216e5c', locale: 'zh-CN', startUrl: DEFAULT_START_PAGE, notes: '', proxyPolicy: 'direct' }
}

function splitTags(text: string): string[] {
  return text.split(/[,，]/).map((tag) => tag.trim()).filter(Boolean)
}

const message = (error: unknown) => (error instanceof Error ? error.message : String(error))

export default function ProfileTemplatesModal({ proxies, close, reportError, useTemplate }: ProfileTemplatesModalProps) {
  const confirm = useConfirm()
  const [templates, setTemplates] = useState<ProfileTemplate[] | null>(null)
  const [failures, setFailures] = useState(0)
  const [editing, setEditing] = useState<Editing | null>(null)
  const [busy, setBusy] = useState(false)
  const readNumber = useRef(0)
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null)

  const read = useCallback(async (report: boolean) => {
    const number = ++readNumber.current
    if (timer.current) clearTimeout(timer.current)
    try {
      const list = await listProfileTemplates()
      if (number !== readNumber.current) return
      setTemplates(list.items)
      setFailures(0)
      timer.current = setTimeout(() => void read(false), templateReadDelay(0) * 1000)
    } catch (error) {
      if (number !== readNumber.current) return
      setFailures((count) => {
        timer.current = setTimeout(() => void read(false), templateReadDelay(count + 1) * 1000)
        return count + 1
      })
      if (report) reportError(message(error))
    }
  }, [reportError])

  useEffect(() => {
    void read(false)
    return () => {
      readNumber.current++
      if (timer.current) clearTimeout(timer.current)
    }
  }, [read])

  const save = async () => {
    if (!editing || templates === null) return
    if (!editing.input.name.trim()) return reportError('请填写模板名称')
    setBusy(true)
    try {
      const input = { ...editing.input, tags: splitTags(editing.tagText) }
      const { template } = await upsertProfileTemplatePersisted(editing.id, input, templates)
      readNumber.current++
      setTemplates([template, ...templates.filter((t) => t.id !== template.id)])
      setEditing(null)
      void read(false)
    } catch (error) {
      void read(false)
      reportError(message(error))
    } finally {
      setBusy(false)
    }
  }

  const remove = async (template: ProfileTemplate) => {
    if (templates === null || !(await confirm(`删除环境模板“${template.name}”？`))) return
    setBusy(true)
    try {
      await deleteProfileTemplatePersisted(template.id, templates)
      readNumber.current++
      setTemplates(templates.filter((t) => t.id !== template.id))
      if (editing?.id === template.id) setEditing(null)
      void read(false)
    } catch (error) {
      void read(false)
      reportError(message(error))
    } finally {
      setBusy(false)
    }
  }

  const use = (template: ProfileTemplate) => {
    const draft = draftFromTemplate(template, proxies)
    if (typeof draft === 'string') return reportError(draft)
    useTemplate(draft)
  }

  const set = (change: Partial<ProfileTemplateInput>) => setEditing((e) => (e ? { ...e, input: { ...e.input, ...change } } : e))
  const candidates = poolCandidates(proxies, new Date()).length

  return (
    <div className="vodu-backdrop" onPointerDown={(event) => event.target === event.currentTarget && !busy && close()}>
      <div className="vodu-dialog-card vodu-editor" role="dialog" aria-modal="true" aria-labelledby="vodu-templates-title">
        <header className="vodu-dialog-head">
          <div>
            <p className="vodu-eyebrow">PROFILE TEMPLATES</p>
            <h2 id="vodu-templates-title">环境模板</h2>
            <p>只复用业务配置，不复制 Cookie、历史、扩展或登录状态。</p>
          </div>
          <button type="button" className="vodu-icon-button" aria-label="关闭" disabled={busy} onClick={close}>
            <X aria-hidden="true" />
          </button>
        </header>
        <section>
          <h3>已有模板</h3>
          <button type="button" className="vodu-button" onClick={() => void read(true)}>刷新</button>
          <button type="button" className="vodu-button" disabled={templates === null} onClick={() => setEditing({ id: null, input: blankInput(), tagText: '' })}>
            新建
          </button>
          {templates === null ? (
            failures === 0 ? (
              <p>正在读取模板<br />只读取本机模板配置。</p>
            ) : (
              <p>
                模板状态暂不可用<br />未把读取失败误判为“还没有模板”；后台正在重试。
                <button type="button" className="vodu-button" onClick={() => void read(true)}>立即重试</button>
              </p>
            )
          ) : (
            <>
              {failures > 0 && <p role="status">模板同步暂时不可用，当前列表可能不是最新；后台正按 3/8/30 秒重试。</p>}
              {templates.length === 0 ? (
                <p>还没有模板<br />创建后可快速复用分组、标签、语言和启动页。</p>
              ) : (
                <ul className="vodu-card-list">
                  {templates.map((t) => (
                    <li key={t.id}>
                      <span className="vodu-color-mark" style={{ background: t.color }} aria-hidden="true" />
                      <strong>{t.name}</strong>
                      <small>{`${t.group} · ${t.locale} · ${t.proxyPolicy === 'online-pool' ? '自动选在线代理' : '本机网络'}`}</small>
                      <small>{t.tags.length > 0 ? t.tags.join(' · ') : '无标签'}</small>
                      <button type="button" className="vodu-button" onClick={() => use(t)}>使用</button>
                      <button type="button" className="vodu-button" onClick={() => setEditing({ id: t.id, input: { ...t }, tagText: t.tags.join(', ') })}>
                        编辑
                      </button>
                      <button type="button" className="vodu-button vodu-button-danger" disabled={busy} onClick={() => void remove(t)}>删除</button>
                    </li>
                  ))}
                </ul>
              )}
            </>
          )}
        </section>
        <section>
          {editing === null ? (
            <p>选择模板进行编辑<br />模板文件严格校验并原子保存，最多 50 个。</p>
          ) : (
            <>
              <h3>{editing.id ? '编辑模板' : '新建模板'}</h3>
              <label>模板名称 *<input value={editing.input.name} placeholder="例如：美国内容运营" onChange={(e) => set({ name: e.target.value })} /></label>
              <label>默认分组<input value={editing.input.group} onChange={(e) => set({ group: e.target.value })} /></label>
              <label>
                界面语言
                <select value={editing.input.locale} onChange={(e) => set({ locale: e.target.value })}>
                  {LOCALES.map(([value, label]) => <option key={value} value={value}>{label}</option>)}
                </select>
              </label>
              <label>
                默认标签
                <input value={editing.tagText} placeholder="最多 10 个，逗号分隔" onChange={(e) => setEditing({ ...editing, tagText: e.target.value })} />
              </label>
              <fieldset>
                <legend>标识色</legend>
                {COLORS.map((color) => (
                  <button key={color} type="button" aria-label={color} aria-pressed={editing.input.color === color} style={{ background: color }} onClick={() => set({ color })} />
                ))}
              </fieldset>
              <label>
                代理策略
                <select value={editing.input.proxyPolicy} onChange={(e) => set({ proxyPolicy: e.target.value as ProfileTemplateInput['proxyPolicy'] })}>
                  <option value="direct">使用本机网络</option>
                  <option value="online-pool">自动选择最低延迟的在线未分配代理</option>
                </select>
              </label>
              {editing.input.proxyPolicy === 'online-pool' && <small>{`当前有 ${candidates} 条在线未分配代理；实际使用模板时重新选择。`}</small>}
              <label>启动页（最多 5 个，每行一个）<textarea value={editing.input.startUrl} onChange={(e) => set({ startUrl: e.target.value })} /></label>
              <label>默认备注<textarea value={editing.input.notes} placeholder="请勿填写密码或 Cookie" onChange={(e) => set({ notes: e.target.value })} /></label>
              <button type="button" className="vodu-button" disabled={busy} onClick={() => setEditing(null)}>取消</button>
              <button type="button" className="vodu-button vodu-button-primary" disabled={busy} onClick={() => void save()}>
                {editing.id ? '保存模板' : '创建模板'}
              </button>
            </>
          )}
        </section>
      </div>
    </div>
  )
}
