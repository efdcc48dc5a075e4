// The frame of the workspace: sidebar, the one page shown, the notice area and the
// safe-exit dialog over everything.
import { useEffect, useState } from 'react'
import { ConfirmProvider } from './ConfirmDialog'
import { useRenderedStage, useStartup } from './startup'
import { WorkspaceStoreContext } from '../workspace/context'
import { defaultDeps, WorkspaceStore } from '../workspace/store'
import { ErrorBanner, ErrorReporterProvider, useErrorState } from './notices'
import { PageNav } from './PageNav'
import { PAGE_VIEWS, PROFILE_TABS, TOOL_PAGES, type PageId, type PageViews } from './pages'
import { SafeExit } from './SafeExit'
import { Sidebar } from './Sidebar'

export function Workspace({ views = PAGE_VIEWS, store: given }: { views?: PageViews; store?: WorkspaceStore }) {
  const [page, setPage] = useState<PageId>('profiles')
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

  useEffect(() => {
    const openTool = (event: Event) => {
      const detail = (event as CustomEvent<unknown>).detail
      if (TOOL_PAGES.includes(detail as PageId)) setPage(detail as PageId)
    }
    window.addEventListener('vodu-open-workspace-tool', openTool)
    return () => window.removeEventListener('vodu-open-workspace-tool', openTool)
  }, [])

  const View = views[page]
  return (
    <ErrorReporterProvider reporter={reporter}>
      <WorkspaceStoreContext.Provider value={store}>
      <ConfirmProvider>
      <div className="vodu-shell">
        <Sidebar page={page} views={views} onNavigate={setPage} />
        <main className="vodu-main">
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
