// Screens live in their own modules and load on first use. A load that fails turns into
// an error view instead of breaking the application, and a retry imports the module
// under a fresh query so that it never receives the cached failure.
import {
  lazy,
  Suspense,
  useSyncExternalStore,
  type ComponentType,
  type LazyExoticComponent,
  type ReactNode,
} from 'react'
import { LoaderCircle, TriangleAlert } from 'lucide-react'

export type ModuleImport<P> = (query: string) => Promise<{ default: ComponentType<P> }>

/** Properties every loaded view accepts besides its own: how a dialog is closed. */
export interface LoadedViewProps {
  onClose?: () => void
}

export function moduleLoadQuery(): string {
  return `?module-load=${crypto.randomUUID()}`
}

export function PageLoading() {
  return (
    <div className="vodu-module-loading" role="status">
      <LoaderCircle className="vodu-spin" aria-hidden="true" />
      <span>正在加载本地功能模块…</span>
    </div>
  )
}

export function DialogLoading() {
  return (
    <div className="vodu-backdrop">
      <div className="vodu-module-loading vodu-dialog-loading" role="status">
        <LoaderCircle className="vodu-spin" aria-hidden="true" />
        <span>正在加载操作界面…</span>
      </div>
    </div>
  )
}

interface ModuleLoadErrorProps {
  label: string
  dialog: boolean
  onRetry: () => void
  onClose?: () => void
}

export function ModuleLoadError({ label, dialog, onRetry, onClose }: ModuleLoadErrorProps) {
  const view = (
    <section className="vodu-module-error" role="alert">
      <TriangleAlert className="vodu-module-error-icon" aria-hidden="true" />
      <h2>{label}暂时无法加载</h2>
      <p>可以重试加载此功能。若仍然失败，请检查安装文件是否完整。</p>
      <div className="vodu-actions">
        <button type="button" className="vodu-button vodu-button-primary" autoFocus={dialog} onClick={onRetry}>
          重试加载
        </button>
        {dialog && onClose && (
          <button type="button" className="vodu-button" onClick={onClose}>
            返回工作台
          </button>
        )}
      </div>
    </section>
  )
  if (!dialog) return view
  return (
    <div className="vodu-backdrop" role="dialog" aria-modal="true" aria-label={`${label}加载失败`}>
      <div className="vodu-dialog-card">{view}</div>
    </div>
  )
}

export interface ModuleLoaderOptions {
  /** The module is shown over a backdrop as a dialog. */
  dialog?: boolean
  /** What shows while the module loads; by default the page or dialog placeholder. */
  placeholder?: ReactNode
}

/**
 * Makes the view of a screen module from its import function and its Chinese label.
 * All views made from one loader share the loaded module; only a failure loads again.
 */
export function moduleLoader<P extends object>(
  importModule: ModuleImport<P>,
  label: string,
  options: ModuleLoaderOptions = {},
): ComponentType<P & LoadedViewProps> {
  const dialog = options.dialog ?? false
  const placeholder = options.placeholder ?? (dialog ? <DialogLoading /> : <PageLoading />)
  const listeners = new Set<() => void>()

  const load = (): LazyExoticComponent<ComponentType<P & LoadedViewProps>> =>
    lazy(async () => {
      try {
        const view = (await importModule(moduleLoadQuery()))?.default
        if (!view || (typeof view !== 'function' && typeof view !== 'object')) throw new Error(label)
        return { default: view as ComponentType<P & LoadedViewProps> }
      } catch {
        return {
          default: ({ onClose }: LoadedViewProps) => (
            <ModuleLoadError label={label} dialog={dialog} onRetry={retry} onClose={onClose} />
          ),
        }
      }
    })

  let current = load()
  const retry = () => {
    current = load()
    for (const listener of listeners) listener()
  }
  const subscribe = (listener: () => void) => {
    listeners.add(listener)
    return () => listeners.delete(listener)
  }
  const snapshot = () => current

  function ModuleView(props: P & LoadedViewProps) {
    const View = useSyncExternalStore(subscribe, snapshot)
    return (
      <Suspense fallback={placeholder}>
        <View {...props} />
      </Suspense>
    )
  }
  ModuleView.displayName = `ModuleView(${label})`
  return ModuleView
}
