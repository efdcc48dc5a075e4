// The one workspace store of the frame, for the pages and dialogs that read or write.
import { createContext, useContext, useSyncExternalStore } from 'react'
import type { WorkspaceSnapshot, WorkspaceStore } from './store'

export const WorkspaceStoreContext = createContext<WorkspaceStore | null>(null)

export function useWorkspaceStore(): WorkspaceStore {
  const store = useContext(WorkspaceStoreContext)
  if (!store) throw new Error('workspace store missing')
  return store
}

export function useWorkspaceState(): [WorkspaceSnapshot, WorkspaceStore] {
  const store = useWorkspaceStore()
  return [useSyncExternalStore(store.subscribe, store.getSnapshot), store]
}
