// The account strip over the workspace and the browser-kernel notice under it. There is no
// cloud account in this build: the strip always shows the local workspace and calls no
// cloud command. The tools menu offers only the tools whose screens exist.
import { useEffect, useRef, useState } from 'react'
import { Cloud, Ellipsis } from 'lucide-react'
import { callCommand } from '../api/call'
import { isPlainObject } from '../api/rules'
import { useStartup } from './startup'
import type { PageId, PageViews } from './pages'

export const KERNEL_CHANGED = 'vodu-kernel-changed'
export const OPEN_WORKSPACE_TOOL = 'vodu-open-workspace-tool'

export type KernelState = 'preparing' | 'available' | 'missing' | 'unknown'

/** Reads the kernel status; a reply whose `available` is not a bool counts as a failure. */
export async function readKernelAvailable(): Promise<boolean> {
  const value = await callCommand('get_chromium_kernel_status')
  if (!isPlainObject(value) || typeof value.available !== 'boolean') throw new Error('kernel status')
  return value.available
}

/** The kernel notice's state: asked once start-up is ready and again on every kernel change. */
export function useKernelState(ready: boolean, read: () => Promise<boolean> = readKernelAvailable): KernelState {
  const [state, setState] = useState<KernelState>('preparing')
  useEffect(() => {
    if (!ready) return undefined
    let latest = 0
    let alive = true
    const ask = () => {
      const number = ++latest
      read().then(
        (available) => {
          if (alive && number === latest) setState(available ? 'available' : 'missing')
        },
        () => {
          if (alive && number === latest) setState('unknown')
        },
      )
    }
    ask()
    window.addEventListener(KERNEL_CHANGED, ask)
    return () => {
      alive = false
      window.removeEventListener(KERNEL_CHANGED, ask)
    }
  }, [ready, read])
  return ready ? state : 'preparing'
}

interface KernelNoticeProps {
  state: KernelState
  /** Opens the kernel manager; without one the notice offers no button. */
  openKernelCenter?: () => void
}

export function KernelNotice({ state, openKernelCenter }: KernelNoticeProps) {
  if (state === 'available') return null
  const [title, text, button] =
    state === 'preparing'
      ? ['正在准备浏览器内核', '登录页已就绪，首次安装正在后台校验和展开内核。完成后即可登录使用。', null]
      : state === 'missing'
        ? ['浏览器内核尚未就绪', '打开环境前，请先完成受控浏览器内核的下载和安装。', '下载 / 安装内核']
        : ['暂时无法确认浏览器内核状态', '请打开内核管理查看状态或重试。', '查看浏览器内核']
  return (
    <div className="vodu-kernel-notice vodu-warning" role="status">
      <div>
        <strong>{title}</strong>
        <span>{text}</span>
      </div>
      {button && openKernelCenter && (
        <button type="button" className="vodu-button" onClick={openKernelCenter}>
          {button}
        </button>
      )}
    </div>
  )
}

interface ToolItem {
  page: PageId
  label: string
}

const TOOL_ITEMS: readonly ToolItem[] = [
  { page: 'transfer', label: '迁移中心' },
  { page: 'tasks', label: '任务中心' },
]

function ToolsMenu({ views, openKernelCenter }: { views: PageViews; openKernelCenter?: () => void }) {
  const [open, setOpen] = useState(false)
  const trigger = useRef<HTMLButtonElement>(null)
  const menu = useRef<HTMLDivElement>(null)
  const items = TOOL_ITEMS.filter((item) => views[item.page])

  useEffect(() => {
    if (!open) return undefined
    const press = (event: PointerEvent) => {
      const target = event.target as Node
      if (!menu.current?.contains(target) && !trigger.current?.contains(target)) setOpen(false)
    }
    document.addEventListener('pointerdown', press)
    return () => document.removeEventListener('pointerdown', press)
  }, [open])

  if (items.length === 0 && !openKernelCenter) return null
  const close = (refocus: boolean) => {
    setOpen(false)
    if (refocus) trigger.current?.focus()
  }
  return (
    <div
      className="vodu-tools"
      onKeyDown={(event) => {
        if (event.key === 'Escape' && open) close(true)
      }}
      onBlur={(event) => {
        const next = event.relatedTarget as Node | null
        if (open && next && !event.currentTarget.contains(next)) setOpen(false)
      }}
    >
      <button
        ref={trigger}
        type="button"
        className="vodu-button"
        aria-label="软件与内核"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((value) => !value)}
      >
        <Ellipsis aria-hidden="true" />
        <span>更多</span>
      </button>
      {open && (
        <div ref={menu} className="vodu-menu" role="menu">
          {openKernelCenter && (
            <button
              type="button"
              role="menuitem"
              className="vodu-menu-item"
              onClick={() => {
                close(true)
                openKernelCenter()
              }}
            >
              浏览器内核
            </button>
          )}
          {items.map((item) => (
            <button
              key={item.page}
              type="button"
              role="menuitem"
              className="vodu-menu-item"
              onClick={() => {
                close(true)
                window.dispatchEvent(new CustomEvent(OPEN_WORKSPACE_TOOL, { detail: item.page }))
              }}
            >
              {item.label}
            </button>
          ))}
        </div>
      )}
    </div>
  )
}

interface AccountStripProps {
  views: PageViews
  openKernelCenter?: () => void
  readKernel?: () => Promise<boolean>
}

export function AccountStrip({ views, openKernelCenter, readKernel }: AccountStripProps) {
  const { ready } = useStartup()
  const kernel = useKernelState(ready, readKernel)
  return (
    <>
      <div className="vodu-account-strip">
        <Cloud aria-hidden="true" />
        <strong>本机工作区</strong>
        <span role="status">当前环境仅保存在本机</span>
        <ToolsMenu views={views} openKernelCenter={openKernelCenter} />
      </div>
      <KernelNotice state={kernel} openKernelCenter={openKernelCenter} />
    </>
  )
}
