import { APP_VERSION, MAKER_WEB_ADDRESS, PRODUCT_NAME } from '../config'
import markUrl from '../assets/vodu-mark.png'
import { PageNav } from './PageNav'
import { PRIMARY_NAV, SECONDARY_NAV, type PageId, type PageViews } from './pages'

interface SidebarProps {
  page: PageId
  views: PageViews
  onNavigate: (page: PageId) => void
  counts?: Partial<Record<PageId, number>>
}

export function Sidebar({ page, views, onNavigate, counts }: SidebarProps) {
  return (
    <aside className="vodu-sidebar">
      <div className="vodu-brand">
        <img src={markUrl} alt="" width={36} height={36} />
        <div>
          <strong>{PRODUCT_NAME}</strong>
          <small>{MAKER_WEB_ADDRESS.toUpperCase()}</small>
        </div>
      </div>
      {[
        { label: '主导航', items: PRIMARY_NAV },
        { label: '更多功能', items: SECONDARY_NAV },
      ].map(({ label, items }) => (
        <PageNav
          key={label}
          label={label}
          items={items}
          className="vodu-nav"
          itemClassName="vodu-nav-item"
          page={page}
          views={views}
          onNavigate={onNavigate}
          counts={counts}
        />
      ))}
      <p className="vodu-sidebar-version">Linux · v{APP_VERSION}</p>
    </aside>
  )
}
