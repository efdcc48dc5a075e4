// A row of page buttons (sidebar navigation, workspace tabs): only pages whose screen exists are offered, and
// nothing is drawn when none does.
import { isCurrent, type NavItem, type PageId, type PageViews } from './pages'

interface PageNavProps {
  label: string
  items: readonly NavItem[]
  className: string
  itemClassName: string
  page: PageId
  views: PageViews
  onNavigate: (page: PageId) => void
  /** A number shown after an item's label, e.g. the environment count. */
  counts?: Partial<Record<PageId, number>>
}

export function PageNav({ label, items, className, itemClassName, page, views, onNavigate, counts }: PageNavProps) {
  const shown = items.filter((item) => views[item.page])
  if (shown.length === 0) return null
  return (
    <nav className={className} aria-label={label}>
      {shown.map((item) => (
        <button
          key={item.page}
          type="button"
          className={itemClassName}
          aria-current={isCurrent(item, page) ? 'page' : undefined}
          onClick={() => onNavigate(item.page)}
        >
          {item.label}
          {counts?.[item.page] !== undefined && <span className="vodu-nav-count">{counts[item.page]}</span>}
        </button>
      ))}
    </nav>
  )
}
