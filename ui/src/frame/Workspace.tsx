// The frame of the workspace: sidebar, the one page shown, the notice area and the
// safe-exit dialog over everything.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react'
import { AccountStrip } from './AccountStrip'
import { ConfirmProvider } from './ConfirmDialog'
import { useRenderedStage, useStartup } from './startup'
import { WorkspaceStoreContext } from '../workspace/context'
import { defaultDeps, WorkspaceStore } from '../workspace/store'
import { ErrorBanner, ErrorReporterProvider, useErrorState } from './notices'
import { PageNav } from './PageNav'
import { PAGE_VIEWS, PROFILE_TABS, TOOL_PAGES, type PageId, type PageViews } from './pages'
import { SafeExit } from './SafeExit'
import { Sidebar } from './Sidebar'
import { OPEN_KERNEL_CENTER } from '../workspace/RowActions'

interface WorkspaceProps {
  views?: PageViews
  store?: WorkspaceStore
  /** The kernel manager's opener; by default the settings page, where the kernel manager lives. */
  openKernelCenter?: () => void
  readKernel?: () => Promise<boolean>
}

export function Workspace({ views = PAGE_VIEWS, store: given, openKernelCenter: givenOpener, readKernel }: WorkspaceProps) {
  const [page, setPage] = useState<PageId>('profiles')
  // Until the update centre exists the kernel entries open the settings page's kernel manager;
  // without that page no kernel entry is offered.
  const openKernelCenter = givenOpener ?? (views.settings ? () => setPage('settings') : undefined)
  const { message, reporter } = useErrorState()
  const [store] = useState(
    () => given ?? new WorkspaceStore(defaultDeps((text) => (text === null ? reporter.clear() : reporter.report(text)))),
  )
  const { ready } = useStartup()

  // The loops run only once the native side is ready to answer, and stop with the frame.
  useEffect(() => {
    if (!ready) return undefined
    store.start()
    return () => store.stop()
  }, [ready, store])
  useRenderedStage('workspace-frame', ready)
  const snapshot = useSyncExternalStore(store.subscribe, store.getSnapshot)
  const counts = {
    ...(snapshot.sources.profiles.loaded ? { profiles: snapshot.profiles.length } : {}),
    ...(snapshot.sources.proxies.loaded ? { proxies: snapshot.proxies.length } : {}),
  }

  useEffect(() => {
    const openTool = (event: Event) => {
      const detail = (event as CustomEvent<unknown>).detail
      if (TOOL_PAGES.includes(detail as PageId)) setPage(detail as PageId)
    }
    window.addEventListener('vodu-open-workspace-tool', openTool)
    return () => window.removeEventListener('vodu-open-workspace-tool', openTool)
  }, [])

  const kernelOpener = useRef(openKernelCenter)
  kernelOpener.current = openKernelCenter
  useEffect(() => {
    const open = () => kernelOpener.current?.()
    window.addEventListener(OPEN_KERNEL_CENTER, open)
    return () => window.removeEventListener(OPEN_KERNEL_CENTER, open)
  }, [])

  const View = views[page]
  return (
    <ErrorReporterProvider reporter={reporter}>
      <WorkspaceStoreContext.Provider value={store}>
      <ConfirmProvider>
      <div className="vodu-shell">
        <Sidebar page={page} views={views} onNavigate={setPage} counts={counts} />
        <main className="vodu-main">
          <AccountStrip views={views} openKernelCenter={openKernelCenter} readKernel={readKernel} />
          {(page === 'profiles' || page === 'trash') && (
            <PageNav
              label="环境管理标签页"
              items={PROFILE_TABS}
              className="vodu-tabs"
              itemClassName="vodu-tab"
              page={page}
              views={views}
              onNavigate={setPage}
            />
          )}
          {View && <View onNavigate={setPage} />}
        </main>
        <div className="vodu-notice-area">{message && <ErrorBanner message={message} onClose={reporter.clear} />}</div>
        <SafeExit onNavigate={setPage} />
      </div>
      </ConfirmProvider>
      </WorkspaceStoreContext.Provider>
    </ErrorReporterProvider>
  )
}
