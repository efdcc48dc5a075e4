// The shared error reporter: one failure message at a time in the bottom-right notice
// area, shown as its own text. A new message replaces the old one.
import { createContext, useContext, useMemo, useState, type ReactNode } from 'react'
import { X } from 'lucide-react'

export interface ErrorReporter {
  report: (message: string) => void
  clear: () => void
}

const ErrorReporterContext = createContext<ErrorReporter>({ report: () => {}, clear: () => {} })

export function useErrorReporter(): ErrorReporter {
  return useContext(ErrorReporterContext)
}

export function useErrorState(): { message: string | null; reporter: ErrorReporter } {
  const [message, setMessage] = useState<string | null>(null)
  const reporter = useMemo<ErrorReporter>(() => ({ report: setMessage, clear: () => setMessage(null) }), [])
  return { message, reporter }
}

export function ErrorReporterProvider({ reporter, children }: { reporter: ErrorReporter; children: ReactNode }) {
  return <ErrorReporterContext.Provider value={reporter}>{children}</ErrorReporterContext.Provider>
}

export function ErrorBanner({ message, onClose }: { message: string; onClose: () => void }) {
  return (
    <div className="vodu-error-banner" role="alert">
      <span>{message}</span>
      <button type="button" className="vodu-icon-button" aria-label="关闭错误提示" onClick={onClose}>
        <X aria-hidden="true" />
      </button>
    </div>
  )
}
