// The environment list ("浏览环境"): what the workspace store holds, never a guess. Until
// a trusted snapshot arrives the page says so; stale data stays visible under a warning.
import { LoaderCircle, Star } from 'lucide-react'
import type { PageProps } from '../frame/pages'
import { useErrorReporter } from '../frame/notices'
import { useWorkspaceState } from './context'
import { setProfileFavorite } from './receipts'
import { profileStatusLabel, type ProfileRow } from './profiles'

const two = (value: number) => String(value).padStart(2, '0')

function lastOpened(value: string | null): string {
  if (!value) return '尚未启动'
  const date = new Date(value)
  if (Number.isNaN(date.getTime())) return '尚未启动'
  return `${two(date.getMonth() + 1)}/${two(date.getDate())} ${two(date.getHours())}:${two(date.getMinutes())}`
}

function networkLabel(row: ProfileRow): string {
  const base = row.proxyMode === 'none' && row.proxyId === null ? '本机网络' : `${row.proxyMode.toUpperCase()} 代理`
  return row.requireProxy && base !== '本机网络' ? `${base} · 禁止直连` : base
}

interface RowProps {
  row: ProfileRow
  writesBlocked: boolean
  onFavorite: (row: ProfileRow) => void
}

function ProfileListRow({ row, writesBlocked, onFavorite }: RowProps) {
  const address = row.proxyHost && row.proxyPort !== null ? `${row.proxyHost}:${row.proxyPort}` : '未配置代理'
  return (
    <li className={`vodu-profile-row${row.launchPaused ? ' vodu-profile-paused' : ''}`} data-profile-id={row.id}>
      <button
        type="button"
        className="vodu-icon-button vodu-profile-favorite"
        title={row.favorite ? '取消收藏' : '加入收藏'}
        aria-label={`${row.favorite ? '取消收藏 ' : '收藏 '}${row.name}`}
        aria-pressed={row.favorite}
        disabled={writesBlocked}
        onClick={() => onFavorite(row)}
      >
        <Star aria-hidden="true" fill={row.favorite ? 'currentColor' : 'none'} />
      </button>
      <span className="vodu-profile-avatar" style={{ background: row.color }} aria-hidden="true">
        {[...row.name][0]?.toUpperCase()}
      </span>
      <div className="vodu-profile-main">
        <strong>{row.name}</strong>
        <small>
          {row.group && <span className="vodu-pill">{row.group}</span>}
          {row.tags.slice(0, 2).map((tag) => (
            <span className="vodu-pill" key={tag}>
              {tag}
            </span>
          ))}
          <span>{row.notes || '无备注'}</span>
        </small>
      </div>
      <div className="vodu-profile-network">
        <span>{networkLabel(row)}</span>
        {row.launchBlocker ? (
          <small className="vodu-warning-text">{row.launchBlocker}</small>
        ) : (
          <small>{`${address} · ${row.locale}`}</small>
        )}
      </div>
      <div className="vodu-profile-opened">
        <span>{lastOpened(row.lastOpenedAt)}</span>
        <small>{row.browserEngine === 'edge' ? 'Microsoft Edge' : 'Dovevid Chromium'}</small>
      </div>
      <span className="vodu-status-pill">{profileStatusLabel(row)}</span>
    </li>
  )
}

export default function ProfileList({ onNavigate }: PageProps) {
  const [state, store] = useWorkspaceState()
  const { report: reportError } = useErrorReporter()
  const source = state.sources.profiles
  const warning = store.staleWarning()
  const retrying = Object.values(state.sources).some((s) => s.manual)
  const rows = state.profiles
  const running = rows.filter((row) => row.running).length
  const favorites = rows.filter((row) => row.favorite).length
  const paused = rows.filter((row) => row.launchPaused).length
  const blocked = rows.filter((row) => !row.launchReady).length

  // Failures go to the error banner; a refused write changes nothing on screen.
  const favorite = (row: ProfileRow) => {
    store
      .runMutation(`favorite:${row.id}`, () => setProfileFavorite(row.id, !row.favorite))
      .catch((error: unknown) => reportError(error instanceof Error ? error.message : String(error)))
  }

  let body
  if (!source.loaded && (source.inFlight || source.failures === 0)) {
    body = (
      <div className="vodu-empty" role="status">
        <LoaderCircle className="vodu-spin" aria-hidden="true" />
        <span>正在读取本地环境…</span>
      </div>
    )
  } else if (!source.loaded) {
    body = (
      <div className="vodu-empty">
        <h2>环境列表暂不可用</h2>
        <p>未知状态不会显示为空列表；后台正在有界恢复，取得可信快照前所有环境写操作保持锁定。</p>
      </div>
    )
  } else if (rows.length === 0) {
    body = (
      <div className="vodu-empty">
        <h2>创建第一个隔离环境</h2>
        <p>每个环境都会使用独立的浏览器数据目录。</p>
      </div>
    )
  } else {
    body = (
      <ul className="vodu-profile-list" aria-label="环境">
        {rows.map((row) => (
          <ProfileListRow row={row} key={row.id} writesBlocked={store.writesBlocked()} onFavorite={favorite} />
        ))}
      </ul>
    )
  }

  return (
    <section className="vodu-page vodu-profiles">
      <header className="vodu-page-header">
        <p className="vodu-eyebrow">WORKSPACES</p>
        <h1>浏览环境</h1>
        <p>一套环境，一份独立的登录状态与浏览数据。</p>
      </header>
      {warning && !store.isMutationInFlight() && (
        <div className="vodu-sync-warning vodu-warning" role="status">
          <span>{warning}</span>
          <button type="button" className="vodu-button" disabled={retrying} onClick={() => void store.retryStale()}>
            {retrying ? '重试中…' : '立即重试'}
          </button>
        </div>
      )}
      {store.operationActionsBlocked() && (
        <div className="vodu-sync-warning vodu-warning" role="status">
          <span>{store.operationLockText()}</span>
          <button
            type="button"
            className="vodu-button"
            disabled={state.readinessInFlight}
            onClick={() => void store.askReadiness(true)}
          >
            重新检查
          </button>
          <button type="button" className="vodu-button" onClick={() => onNavigate('diagnostics')}>
            系统诊断
          </button>
        </div>
      )}
      <div className="vodu-status-strip">
        <span>{`${running} 个环境运行中`}</span>
        <span>{`${rows.length} 个环境`}</span>
        {favorites > 0 && <span>{`${favorites} 个已收藏`}</span>}
        {paused > 0 && <span>{`${paused} 个已暂停`}</span>}
        {blocked > 0 && <span>{`${blocked} 个环境需先处理`}</span>}
        <small>隔离范围：Cookie、缓存、本地存储、扩展与代理</small>
      </div>
      {state.notice && (
        <div className="vodu-notice" role="status">
          <span>{state.notice}</span>
          <button type="button" className="vodu-button" aria-label="关闭选择恢复提示" onClick={() => store.setNotice(null)}>
            ×
          </button>
        </div>
      )}
      {body}
    </section>
  )
}
