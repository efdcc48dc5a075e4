// The row menu's "网络隐私自检": the dialog opens with no result; a run acts only while writes
// are not blocked, on a profile still in the list unchanged, after the user agreed to the
// network request. The dialog cannot close while the check runs.
import { useState } from 'react'
import { useConfirm } from '../frame/ConfirmDialog'
import { useErrorReporter } from '../frame/notices'
import { useWorkspaceState } from '../workspace/context'
import type { ProfileRow } from '../workspace/profiles'
import { EXIT_LOOKUP_HOST } from '../proxies/texts'
import { checkProfileNetworkPrivacy, type NetworkPrivacyResult } from './networkPrivacyApi'
import { NetworkPrivacyModal } from './NetworkPrivacyModal'

export function NetworkPrivacyDialog({ row, close }: { row: ProfileRow; close: () => void }) {
  const [state, store] = useWorkspaceState()
  const { report } = useErrorReporter()
  const confirm = useConfirm()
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
    const question = `将按该环境已保存的网络配置访问固定 HTTPS 服务 ${EXIT_LOOKUP_HOST}，确认现在执行网络隐私自检吗？`
    if (!(await confirm(question))) return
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
