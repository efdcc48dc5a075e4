// "Chrome 内核版本" of a new Chromium profile: the machine's default kernel or one of the valid
// installed versions. Downloadable releases join once a release can be installed for a profile.
import { useEffect, useState } from 'react'
import { getChromiumKernelStatus, type KernelStatus } from '../kernels/chromiumKernelApi'

export interface ProfileKernelPickerProps {
  /** The installed version chosen, or null for the default kernel. */
  value: string | null
  onChange: (slot: string | null) => void
  disabled: boolean
}

export function ProfileKernelPicker({ value, onChange, disabled }: ProfileKernelPickerProps) {
  const [status, setStatus] = useState<KernelStatus | null>(null)
  const [failed, setFailed] = useState(false)

  useEffect(() => {
    let current = true
    getChromiumKernelStatus().then(
      (read) => current && setStatus(read),
      () => current && setFailed(true),
    )
    return () => {
      current = false
    }
  }, [])

  const installed = (status?.installedVersions ?? []).filter((entry) => entry.valid).map((entry) => entry.version)
  const defaultLabel =
    status?.available && status.activeVersion ? `使用本机默认版本（${status.activeVersion}）` : '使用本机默认版本'
  const lost = value !== null && !installed.includes(value)
  return (
    <label className="vodu-field">
      <span>Chrome 内核版本</span>
      <select
        aria-label="Chrome 内核版本"
        value={value ?? ''}
        disabled={disabled}
        onChange={(event) => onChange(event.target.value === '' ? null : event.target.value)}
      >
        <option value="">{defaultLabel}</option>
        {installed.length > 0 && (
          <optgroup label="已安装">
            {installed.map((version) => (
              <option key={version} value={version}>
                {version}
              </option>
            ))}
          </optgroup>
        )}
        {lost && (
          <option value={value} disabled>
            {`${value} · 请重新选择或刷新`}
          </option>
        )}
      </select>
      {failed ? (
        <small className="vodu-inline-error">暂时无法读取本机内核，请查看官方版本重试。</small>
      ) : status && !status.available ? (
        <small>本机尚无可用默认内核。请查看官方版本并选择下载，或先创建、稍后安装。</small>
      ) : null}
    </label>
  )
}
