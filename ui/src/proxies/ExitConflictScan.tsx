// The environment list's proxy assignment: the header's "扫描出口冲突" and the selection's
// "分配在线代理", "替换异常代理" and "修复出口冲突" all open the one assignment dialog. The scan
// prepares a repair batch, which becomes the selection; the confirm previews again and commits
// only a plan whose token equals the one shown. A selection or filter change closes the dialog
// (it is a preview of the list, like the bulk dialogs).
import { useState, type ReactNode } from 'react'
import { useErrorReporter } from '../frame/notices'
import { useWorkspaceState } from '../workspace/context'
import {
  commitProxyAssignmentsRuntime,
  prepareProxyExitConflictRepairRuntime,
  previewProxyAssignmentsRuntime,
  type AssignmentMode,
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

/** The selection's three actions, in the order the bar shows them, with their policies. */
export const SELECTION_ASSIGNMENTS: readonly { mode: AssignmentMode; policy: AssignmentPolicy; label: string }[] = [
  { mode: 'fill-unassigned', policy: 'capacity-balanced', label: '分配在线代理' },
  { mode: 'replace-unavailable', policy: 'capacity-balanced', label: '替换异常代理' },
  { mode: 'resolve-exit-conflicts', policy: 'unique-confirmed-exit', label: '修复出口冲突' },
]

export interface ProxyAssignmentFlow {
  busy: boolean
  /** The header's exit-conflict scan. */
  scan: () => void
  /** A preview of the selected ids in one mode (the bar has refused hidden selections already). */
  start: (ids: string[], mode: AssignmentMode, policy: AssignmentPolicy) => void
  dialog: ReactNode
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error))

export function useProxyAssignment(): ProxyAssignmentFlow {
  const [state, store] = useWorkspaceState()
  const { report } = useErrorReporter()
  const [open, setOpen] = useState<Open | null>(null)
  const [busy, setBusy] = useState(false)

  const show = (next: Open) => {
    setOpen(next)
    store.openPreview()
  }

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
    void run(async () => {
      setOpen(null)
      const outcome = await store.runMutation('proxy-exit-conflict-audit', () => prepareProxyExitConflictRepairRuntime(), {
        withProxies: true,
      })
      if (outcome.kind !== 'repair-ready') {
        report(outcome.message)
        return
      }
      store.setSelection(outcome.ids)
      show({ ids: outcome.ids, preview: outcome.preview, audit: outcome.audit })
    })

  const start = (ids: string[], mode: AssignmentMode, policy: AssignmentPolicy) =>
    void run(async () => {
      setOpen(null)
      const preview = await store.runMutation(
        `proxy-assignment-preview-${mode}`,
        () => previewProxyAssignmentsRuntime(ids, mode, policy),
        { withProxies: true },
      )
      show({ ids, preview, audit: null })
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
      show({ ...held, preview })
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
        show({ ids: held.ids, preview: outcome.changed, audit: null })
        report('环境或代理状态在确认前发生变化，已更新预检，请重新确认')
        return
      }
      setOpen(null)
      store.setSelection([])
      if (outcome.result.assigned > 0) return
      report(held.preview.unchangedProfiles > 0 ? '所选环境出口已经独立，无需修复' : '没有可分配的环境')
    })
  }

  const dialog =
    open && (state.previewsOpen || busy) ? (
      <ProxyAssignmentModal
        preview={open.preview}
        audit={open.audit}
        busy={busy}
        close={() => {
          if (busy) return
          setOpen(null)
          store.closePreviews()
        }}
        changePolicy={changePolicy}
        confirm={confirm}
      />
    ) : null

  return { busy, scan, start, dialog }
}
