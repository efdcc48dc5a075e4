// @vitest-environment jsdom
// Re-applying an unchanged 5000-row snapshot against the first render of it, in one run
// (`npx vitest bench --run bench/profileRender.bench.tsx`). A re-read parses a fresh reply,
// so every row is a new object with the same content.
import { act, cleanup, render } from '@testing-library/react'
import { bench, describe } from 'vitest'
import { WorkspaceStoreContext } from '../src/workspace/context'
import ProfileList from '../src/workspace/ProfileList'
import { checkProfileSnapshot, type ProfileSnapshot } from '../src/workspace/profiles'
import { WorkspaceStore } from '../src/workspace/store'
import { snapshotText } from './rows'

;(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true

let next: ProfileSnapshot = checkProfileSnapshot(JSON.parse(snapshotText))
const fresh = () => {
  next = checkProfileSnapshot(JSON.parse(snapshotText))
}

function mount(): WorkspaceStore {
  const store = new WorkspaceStore({
    listProfiles: async () => next,
    listProxies: async () => [],
    accessStatus: async () => ({}),
    readiness: async () => ({ status: 'ready', actionReady: true, historyStatus: 'healthy', remediation: 'none' }),
    setTimer: () => 0,
    clearTimer: () => {},
    report: () => {},
  })
  render(
    <WorkspaceStoreContext.Provider value={store}>
      <ProfileList onNavigate={() => {}} />
    </WorkspaceStoreContext.Provider>,
  )
  return store
}

// The store's own read of one source, as its loop runs it.
const read = (store: WorkspaceStore) =>
  (store as unknown as { refresh: (source: string, report: boolean) => Promise<boolean> }).refresh('profiles', false)

const median = (values: number[]) => [...values].sort((x, y) => x - y)[Math.floor(values.length / 2)]

// One measured run of five rounds: each mounts the page, times the first apply of the snapshot,
// then times five re-reads of an equal one, and prints both medians and their ratio.
describe('5000-row environment list', () => {
  bench(
    'first render against re-apply of an unchanged snapshot',
    async () => {
      const first: number[] = []
      const again: number[] = []
      try {
        for (let round = 0; round < 5; round++) {
          fresh()
          const store = mount()
          let started = performance.now()
          await act(async () => {
            store.start()
          })
          first.push(performance.now() - started)
          for (let k = 0; k < 5; k++) {
            fresh()
            started = performance.now()
            await act(async () => {
              await read(store)
            })
            again.push(performance.now() - started)
          }
          store.stop()
          cleanup()
        }
      } catch (error) {
        console.error(error)
        throw error
      }
      const a = median(first)
      const b = median(again)
      console.log(`first render ${a.toFixed(1)} ms, re-apply unchanged ${b.toFixed(1)} ms: ${(b / a).toFixed(2)}x`)
    },
    { iterations: 1, time: 0, warmupIterations: 0, warmupTime: 0 },
  )
})
