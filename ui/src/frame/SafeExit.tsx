// Answers the tray's exit request while work still runs: check readiness, exit at once
// when nothing runs, else ask with a short-lived confirmation bound to what runs now.
import { useEffect, useRef, useState } from 'react'
import { LoaderCircle } from 'lucide-react'
import { isDesktop, listenNative } from '../api'
import type { ShutdownReadiness } from '../commands/shutdownRuntimeApi'
import { useErrorReporter } from './notices'
import type { PageId } from './pages'

export const CHECK_TIMEOUT_MS = 5000

const loadShutdownApi = () => import('../commands/shutdownRuntimeApi')

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error)
}

function withTimeout<T>(work: Promise<T>, ms: number, message: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(message)), ms)
    work.then(
      (value) => {
        clearTimeout(timer)
        resolve(value)
      },
      (error) => {
        clearTimeout(timer)
        reject(error)
      },
    )
  })
}

interface SafeExitProps {
  onNavigate: (page: PageId) => void
}

export function SafeExit({ onNavigate }: SafeExitProps) {
  const reporter = useErrorReporter()
  const [readiness, setReadiness] = useState<ShutdownReadiness | null>(null)
  const [labelsReadable, setLabelsReadable] = useState(true)
  const [confirming, setConfirming] = useState(false)
  // One check or dialog at a time; further requests are ignored meanwhile.
  const busy = useRef(false)

  useEffect(() => {
    if (!isDesktop()) return
    let alive = true
    const onRequest = async () => {
      if (busy.current) return
      busy.current = true
      let keepBusy = false
      try {
        const api = await withTimeout(
          loadShutdownApi().then((module) => module.previewShutdownRuntime().then((found) => ({ module, found }))),
          CHECK_TIMEOUT_MS,
          '退出安全检查超时，请稍后从系统托盘重新选择退出',
        )
        if (!alive) return
        if (api.found.safe) {
          await api.module.exitApplicationIfSafe()
        } else {
          keepBusy = true
          const readable = api.module.shutdownLabelsReadable(api.found)
          // A reply this page cannot fully read is reported as a failed check, but the typed unsafe exit
          // stays on offer: without it only killing the process would end the application.
          if (!readable) reporter.report(`退出安全检查失败，应用已保持打开：${api.module.READINESS_UNREADABLE_MESSAGE}`)
          setLabelsReadable(readable)
          setReadiness(api.found)
        }
      } catch (error) {
        if (alive) reporter.report(`退出安全检查失败，应用已保持打开：${errorText(error)}`)
      } finally {
        if (!keepBusy) busy.current = false
      }
    }
    const stop = listenNative('tray-exit-requested', () => void onRequest())
    return () => {
      alive = false
      stop()
    }
  }, [reporter])

  if (!readiness) return null

  const close = () => {
    setReadiness(null)
    busy.current = false
  }
  const goBack = () => {
    close()
    onNavigate(readiness.activeTasks > 0 ? 'tasks' : 'profiles')
  }
  const exitAnyway = async () => {
    setConfirming(true)
    try {
      const { commitUnsafeShutdownRuntime } = await loadShutdownApi()
      await commitUnsafeShutdownRuntime(readiness)
    } catch (error) {
      close()
      reporter.report(`应用未退出：${errorText(error)}。后台状态可能已变化，请从系统托盘重新选择退出。`)
    } finally {
      setConfirming(false)
    }
  }

  return (
    <div className="vodu-backdrop">
      <div className="vodu-dialog-card vodu-safe-exit" role="alertdialog" aria-modal="true" aria-labelledby="vodu-safe-exit-title">
        <p className="vodu-eyebrow">SAFE EXIT</p>
        <h2 id="vodu-safe-exit-title">当前不建议直接退出</h2>
        <p>Dovevid检测到仍有本地工作正在进行。返回应用可等待任务完成或先停止环境；右上角关闭只会隐藏窗口。</p>
        <ul className="vodu-safe-exit-risks">
          {readiness.activeTasks > 0 && (
            <li>
              <strong>{readiness.activeTasks} 个后台任务未结束</strong>
              <span>
                {readiness.activeTaskLabels.join('、')}；退出后会在下次启动时归类为中断。
              </span>
            </li>
          )}
          {!labelsReadable && (
            <li>
              <strong>部分后台状态无法识别</strong>
              <span>退出安全检查返回了本页无法识别的任务标签；确认后仍可退出，由应用核对当前状态。</span>
            </li>
          )}
          {readiness.runningProfiles > 0 && (
            <li>
              <strong>{readiness.runningProfiles} 个浏览环境仍在运行</strong>
              <span>退出应用会停止这些受控浏览器进程。</span>
            </li>
          )}
        </ul>
        <p className="vodu-note">本次确认仅在短时间内有效，并绑定当前任务和浏览进程；状态变化会拒绝退出。已完成的结果不会回滚。</p>
        <div className="vodu-actions">
          <button type="button" className="vodu-button" autoFocus disabled={confirming} onClick={goBack}>
            返回处理
          </button>
          <button type="button" className="vodu-button vodu-button-danger" disabled={confirming} onClick={() => void exitAnyway()}>
            {confirming && <LoaderCircle className="vodu-spin" aria-hidden="true" />}
            仍然退出
          </button>
        </div>
      </div>
    </div>
  )
}
