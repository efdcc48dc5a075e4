// The settings page's kernel manager slot: the manager's code loads on first view through the
// frame's module loader, with its own placeholder meanwhile.
import { LoaderCircle } from 'lucide-react'
import { moduleLoader } from '../frame/moduleLoader'

const KernelManager = moduleLoader<object>((query) => import(`./ChromiumKernelPanel.tsx${query}`), 'Chromium 内核管理器', {
  placeholder: (
    <div className="vodu-module-loading" role="status">
      <LoaderCircle className="vodu-spin" aria-hidden="true" />
      <span>正在载入 Chromium 内核管理器…</span>
    </div>
  ),
})

export function KernelManagerSlot() {
  return <KernelManager />
}
