// The profile list's "扫描出口冲突" and the assignment dialog it opens: the scan prepares a
// repair batch, which becomes the selection; the confirm previews again and commits only a
// plan whose token equals the one shown.
import { useState } from 'react'
import { useErrorReporter } from '../frame/notices'
import { useWorkspaceState } from '../workspace/context'
import {
  commitProxyAssignmentsRuntime,
  prepareProxyExitConflictRepairRuntime,
  previewProxyAssignmentsRuntime,
  type AssignmentPolicy,
  type AssignmentPreview,
  type AssignmentResult,
  type ExitConflictAudit,
} from './proxyAssignmentRuntimeApi'
import { ProxyAssignmentModal } from './ProxyAssignmentModal'

interface Open {
  ids: string[]
  preview: AssignmentPreview
  audit: ExitConflictAudit | null
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error))

export function ExitConflictScan() {
  const [state, store] = useWorkspaceState()
  const { report } = useErrorReporter()
  const [open, setOpen] = useState<Open | null>(null)
  const [busy, setBusy] = useState(false)

  const run = async (work: () => Promise<void>) => {
    if (busy) return
    setBusy(true)
    try {
      await work()
    } catch (error) {
      report(messageOf(error))
    } finally {
      setBusy(false)
    }
  }

  const scan = () =>
    run(async () => {
      const outcome = await store.runMutation('proxy-exit-conflict-audit', () => prepareProxyExitConflictRepairRuntime(), {
        withProxies: true,
      })
      if (outcome.kind !== 'repair-ready') {
        report(outcome.message)
        return
      }
      store.setSelection(outcome.ids)
      setOpen({ ids: outcome.ids, preview: outcome.preview, audit: outcome.audit })
    })

  const changePolicy = (policy: AssignmentPolicy) => {
    const held = open
    if (!held || held.preview.mode === 'resolve-exit-conflicts' || held.preview.policy === policy) return
    void run(async () => {
      const preview = await store.runMutation(
        'proxy-assignment-policy-preview',
        () => previewProxyAssignmentsRuntime(held.ids, held.preview.mode, policy),
        { withProxies: true },
      )
      setOpen({ ...held, preview })
    })
  }

  const confirm = () => {
    const held = open
    if (!held) return
    void run(async () => {
      type Outcome = { changed: AssignmentPreview } | { result: AssignmentResult }
      const outcome = await store.runMutation<Outcome>(
        'proxy-assignment-commit',
        async () => {
          const fresh = await previewProxyAssignmentsRuntime(held.ids, held.preview.mode, held.preview.policy)
          if (fresh.previewToken !== held.preview.previewToken) return { changed: fresh }
          return { result: await commitProxyAssignmentsRuntime(held.ids, fresh) }
        },
        { withProxies: true },
      )
      if ('changed' in outcome) {
        setOpen({ ids: held.ids, preview: outcome.changed, audit: null })
        report('环境或代理状态在确认前发生变化，已更新预检，请重新确认')
        return
      }
      setOpen(null)
      store.setSelection([])
      if (outcome.result.assigned > 0) return
      report(held.preview.unchangedProfiles > 0 ? '所选环境出口已经独立，无需修复' : '没有可分配的环境')
    })
  }

  return (
    <>
      <button
        type="button"
        className="vodu-button"
        disabled={busy || store.profileAndProxyWritesBlocked() || state.profiles.length === 0}
        onClick={() => void scan()}
      >
        扫描出口冲突
      </button>
      {open && (
        <ProxyAssignmentModal
          preview={open.preview}
          audit={open.audit}
          busy={busy}
          close={() => {
            if (!busy) setOpen(null)
          }}
          changePolicy={changePolicy}
          confirm={confirm}
        />
      )}
    </>
  )
}
