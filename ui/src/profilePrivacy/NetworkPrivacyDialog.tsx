// The row menu's "网络隐私自检": the dialog opens with no result; a run acts only while writes
// are not blocked, on a profile still in the list unchanged. The dialog's consent block and its
// "确认并开始检测" are the user's agreement to the network request: no second question follows.
// The dialog cannot close while the check runs.
import { useState } from 'react'
import { useErrorReporter } from '../frame/notices'
import { useWorkspaceState } from '../workspace/context'
import type { ProfileRow } from '../workspace/profiles'
import { checkProfileNetworkPrivacy, type NetworkPrivacyResult } from './networkPrivacyApi'
import { NetworkPrivacyModal } from './NetworkPrivacyModal'

export function NetworkPrivacyDialog({ row, close }: { row: ProfileRow; close: () => void }) {
  const [state, store] = useWorkspaceState()
  const { report } = useErrorReporter()
  const [result, setResult] = useState<NetworkPrivacyResult | null>(null)
  const [busy, setBusy] = useState(false)

  const run = async () => {
    if (busy || store.writesBlocked()) return
    const current = state.profiles.find((profile) => profile.id === row.id)
    if (!current || current.updatedAt !== row.updatedAt) {
      close()
      report('环境状态已变化，请从最新列表重新打开网络隐私自检')
      return
    }
    setBusy(true)
    try {
      setResult(await checkProfileNetworkPrivacy(current.id))
    } catch (error) {
      report(error instanceof Error ? error.message : String(error))
    } finally {
      setBusy(false)
    }
  }

  return (
    <NetworkPrivacyModal
      profile={row}
      result={result}
      busy={busy}
      run={() => void run()}
      close={() => {
        if (!busy) close()
      }}
    />
  )
}
