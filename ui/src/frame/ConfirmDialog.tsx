// The one in-page confirmation: the question as its own text with "取消" / "确定".
// Script dialogs of the web frame would block the page, so every screen asks here.
import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from 'react'

export type Confirm = (text: string) => Promise<boolean>

const ConfirmContext = createContext<Confirm>(async () => false)

export function useConfirm(): Confirm {
  return useContext(ConfirmContext)
}

export function ConfirmProvider({ children }: { children: ReactNode }) {
  const [text, setText] = useState<string | null>(null)
  const pending = useRef<((answer: boolean) => void) | null>(null)

  const answer = useCallback((value: boolean) => {
    const resolve = pending.current
    pending.current = null
    setText(null)
    resolve?.(value)
  }, [])

  const confirm = useCallback<Confirm>((question) => {
    // A second question while one is open declines the first: only one dialog at a time.
    pending.current?.(false)
    setText(question)
    return new Promise<boolean>((resolve) => {
      pending.current = resolve
    })
  }, [])

  const value = useMemo(() => confirm, [confirm])
  return (
    <ConfirmContext.Provider value={value}>
      {children}
      {text !== null && (
        <div className="vodu-backdrop">
          <div
            className="vodu-dialog-card vodu-confirm"
            role="alertdialog"
            aria-modal="true"
            aria-labelledby="vodu-confirm-text"
            onKeyDown={(event) => {
              if (event.key === 'Escape') answer(false)
            }}
          >
            <p id="vodu-confirm-text">{text}</p>
            <div className="vodu-actions">
              <button type="button" className="vodu-button" onClick={() => answer(false)}>
                取消
              </button>
              <button type="button" className="vodu-button vodu-button-primary" autoFocus onClick={() => answer(true)}>
                确定
              </button>
            </div>
          </div>
        </div>
      )}
    </ConfirmContext.Provider>
  )
}
