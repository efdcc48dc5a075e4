// The settings page while its other sections are being built: the header and the kernel
// manager slot. The full settings page takes this slot in its place.
import type { PageProps } from '../frame/pages'
import { KernelManagerSlot } from './KernelManagerSlot'

export default function KernelSettingsPage(_props: PageProps) {
  return (
    <section className="vodu-page vodu-settings">
      <header className="vodu-page-header">
        <p className="vodu-eyebrow">LOCAL CONTROL</p>
        <h1>应用设置</h1>
        <p>查看本地占用、快照与安全边界。</p>
      </header>
      <KernelManagerSlot />
    </section>
  )
}
