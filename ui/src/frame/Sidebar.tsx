import { APP_VERSION, MAKER_WEB_ADDRESS, PRODUCT_NAME } from '../config'
import markUrl from '../assets/vodu-mark.png'
import { isCurrent, PRIMARY_NAV, SECONDARY_NAV, type NavItem, type PageId, type PageViews } from './pages'

interface NavListProps {
  label: string
  items: readonly NavItem[]
  page: PageId
  views: PageViews
  onNavigate: (page: PageId) => void
}

function NavList({ label, items, page, views, onNavigate }: NavListProps) {
  const shown = items.filter((item) => views[item.page])
  if (shown.length === 0) return null
  return (
    <nav className="vodu-nav" aria-label={label}>
      {shown.map((item) => (
        <button
          key={item.page}
          type="button"
          className="vodu-nav-item"
          aria-current={isCurrent(item, page) ? 'page' : undefined}
          onClick={() => onNavigate(item.page)}
        >
          {item.label}
        </button>
      ))}
    </nav>
  )
}

interface SidebarProps {
  page: PageId
  views: PageViews
  onNavigate: (page: PageId) => void
}

export function Sidebar({ page, views, onNavigate }: SidebarProps) {
  return (
    <aside className="vodu-sidebar">
      <div className="vodu-brand">
        <img src={markUrl} alt="" width={36} height={36} />
        <div>
          <strong>{PRODUCT_NAME}</strong>
          <small>{MAKER_WEB_ADDRESS.toUpperCase()}</small>
        </div>
      </div>
      <NavList label="主导航" items={PRIMARY_NAV} page={page} views={views} onNavigate={onNavigate} />
      <NavList label="更多功能" items={SECONDARY_NAV} page={page} views={views} onNavigate={onNavigate} />
      <p className="vodu-sidebar-version">Linux · v{APP_VERSION}</p>
    </aside>
  )
}
