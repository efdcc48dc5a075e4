// Progress and outcome of a long action, shared by the screens.
import { LoaderCircle } from 'lucide-react'

export type FeedbackTone = 'working' | 'success' | 'error'

export interface ActionFeedbackProps {
  tone: FeedbackTone
  label: string
  detail?: string
  /** 0 to 100 while working; absent or null when the share done is unknown. */
  percent?: number | null
}

export function ActionFeedback({ tone, label, detail, percent }: ActionFeedbackProps) {
  const known = typeof percent === 'number' && Number.isFinite(percent)
  const shown = known ? Math.round(Math.min(100, Math.max(0, percent))) : 0
  return (
    <div className={`vodu-feedback vodu-feedback-${tone}`}>
      <span className="vodu-feedback-mark" aria-hidden="true">
        {tone === 'working' ? <LoaderCircle className="vodu-spin" /> : tone === 'success' ? '✓' : '!'}
      </span>
      <div className="vodu-feedback-body">
        <span role={tone === 'error' ? 'alert' : 'status'}>{label}</span>
        {detail && <small>{detail}</small>}
        {tone === 'working' &&
          (known ? (
            <div className="vodu-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={shown}>
              <div className="vodu-progress-fill" style={{ width: `${shown}%` }} />
              <span>{shown}%</span>
            </div>
          ) : (
            <div className="vodu-progress vodu-progress-indeterminate" aria-hidden="true">
              <div className="vodu-progress-fill" />
            </div>
          ))}
      </div>
    </div>
  )
}
