// Pieces the settings sections share: the section hook over the guarded refresh, the warning
// strip with "立即重试", the one-time secret holder, clipboard copy and the display formats.
import { useEffect, useRef, useState, useSyncExternalStore, useCallback } from 'react'
import { Check, Copy, LoaderCircle, TriangleAlert } from 'lucide-react'
import { GuardedSection, type GuardedOptions, type GuardedState } from './guarded'

export const CLIPBOARD_REFUSED = '无法写入剪贴板，请检查系统权限'
export const SECRET_SECONDS = 60

/** A guarded section that lives while the component is shown. */
export function useGuarded<T>(options: () => GuardedOptions<T>): [GuardedState<T>, GuardedSection<T>] {
  const [section] = useState(() => new GuardedSection<T>(options()))
  useEffect(() => {
    section.start()
    return () => section.stop()
  }, [section])
  return [useSyncExternalStore(section.subscribe, section.getSnapshot), section]
}

export interface WarningTexts {
  kept: [string, string]
  none: [string, string]
}

export function SyncWarning({
  state,
  texts,
  onRetry,
}: {
  state: Pick<GuardedState<unknown>, 'failed' | 'hasSnapshot' | 'loading'>
  texts: WarningTexts
  onRetry: () => void
}) {
  if (!state.failed) return null
  const [title, detail] = state.hasSnapshot ? texts.kept : texts.none
  return (
    <div className="vodu-warning vodu-settings-warning" role="alert">
      <TriangleAlert aria-hidden="true" />
      <span>
        <strong>{title}</strong>
        <small>{detail}</small>
      </span>
      <button type="button" className="vodu-button" disabled={state.loading} onClick={onRetry}>
        立即重试
      </button>
    </div>
  )
}

export function Spinner() {
  return <LoaderCircle className="vodu-spin" aria-hidden="true" />
}

/** A one-time secret: shown until closed, replaced, or 60 s after it arrived. */
export interface Secret<M> {
  text: string
  meta: M
}

export function useSecret<M>(): {
  secret: Secret<M> | null
  show: (text: string, meta: M) => void
  clear: () => void
} {
  const [secret, setSecret] = useState<Secret<M> | null>(null)
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined)
  const clear = useCallback(() => {
    if (timer.current !== undefined) clearTimeout(timer.current)
    timer.current = undefined
    setSecret(null)
  }, [])
  const show = useCallback((text: string, meta: M) => {
    if (timer.current !== undefined) clearTimeout(timer.current)
    setSecret({ text, meta })
    timer.current = setTimeout(() => {
      timer.current = undefined
      setSecret(null)
    }, SECRET_SECONDS * 1000)
  }, [])
  useEffect(() => () => {
    if (timer.current !== undefined) clearTimeout(timer.current)
  }, [])
  return { secret, show, clear }
}

/**
 * Writes to the clipboard inside the click. Resolves true on success; a refusal is reported
 * with the fixed message only, never with the text.
 */
export async function copyText(text: string, report: (message: string) => void): Promise<boolean> {
  try {
    if (!navigator.clipboard?.writeText) throw new Error('no clipboard')
    await navigator.clipboard.writeText(text)
    return true
  } catch {
    report(CLIPBOARD_REFUSED)
    return false
  }
}

/** A copy button that shows a check mark (or "已复制") for 1.8 s after a successful copy. */
export function CopyButton({
  text,
  label,
  report,
  disabled,
  caption,
}: {
  text: () => string | null
  label: string
  report: (message: string) => void
  disabled?: boolean
  caption?: string
}) {
  const [done, setDone] = useState(false)
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined)
  useEffect(() => () => clearTimeout(timer.current), [])
  return (
    <button
      type="button"
      className={caption ? 'vodu-button' : 'vodu-icon-button'}
      aria-label={caption ? undefined : label}
      title={label}
      disabled={disabled}
      onClick={() => {
        const value = text()
        if (value === null) return
        void copyText(value, report).then((ok) => {
          if (!ok) return
          setDone(true)
          clearTimeout(timer.current)
          timer.current = setTimeout(() => setDone(false), 1800)
        })
      }}
    >
      {done ? <Check aria-hidden="true" /> : <Copy aria-hidden="true" />}
      {caption && (done ? '已复制' : caption)}
    </button>
  )
}

export function formatTime(value: string | null | undefined): string {
  if (!value) return '—'
  const date = new Date(value)
  return Number.isNaN(date.getTime()) ? '—' : date.toLocaleString('zh-CN')
}

export function formatDate(value: string | null | undefined): string {
  if (!value) return '—'
  const date = new Date(value)
  return Number.isNaN(date.getTime()) ? '—' : date.toLocaleDateString('zh-CN')
}

export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`
  return `${(bytes / 1024 ** 3).toFixed(2)} GB`
}

export const ROLE_LABELS: Record<string, string> = { administrator: '管理员', operator: '操作员' }
export function roleLabel(role: unknown): string {
  return typeof role === 'string' && ROLE_LABELS[role] ? ROLE_LABELS[role] : '审计员'
}

export function minutesLabel(minutes: number): string {
  return minutes < 60 ? `${minutes} 分钟` : `${minutes / 60} 小时`
}
