import { StartupContext, useRenderedStage, useStartupStatus } from './startup'
import { Workspace } from './Workspace'

function StartupFailure() {
  return (
    <div className="vodu-startup-failure">
      <section className="vodu-card">
        <h1>启动准备未完成</h1>
        <p role="alert">请从托盘退出软件后重新打开。</p>
      </section>
    </div>
  )
}

export function App() {
  const startup = useStartupStatus()
  useRenderedStage('shell-frame')
  return (
    <StartupContext.Provider value={startup}>{startup.failed ? <StartupFailure /> : <Workspace />}</StartupContext.Provider>
  )
}
