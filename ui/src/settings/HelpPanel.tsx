// The page "使用说明": a static handbook. Topic paragraphs are shown as lists of their sentences.
import type { MouseEvent } from 'react'
import { APP_VERSION, MAKER_WEB_ADDRESS } from '../config'
import './settings.css'

const STEPS: readonly [string, string][] = [
  ['创建环境', '新环境默认开启“禁止直连”；请先配置代理，只有明确需要本机网络时才主动关闭。模板不会复制登录状态。'],
  ['配置代理', '先在代理中心导入并检测，再绑定到环境；密码只进入系统凭据库。'],
  ['启动前预检', '确认启动就绪度、代理时效和并发容量，再启动独立的Dovevid Chromium 环境。'],
  ['定期保护', '对重要环境创建快照，跨机迁移时使用默认密码保护的 .qvprofile 归档。'],
]

export const TOPICS: readonly { title: string; description: string; text: string }[] = [
  {
    title: '批量保护降级',
    description: '了解关闭禁止直连、解除暂停等操作时的复核要求。',
    text: '关闭禁止直连、解除启动暂停等会削弱保护的批量操作，必须在对话框中勾选明确的同意项。提交前会重新核对受影响环境的数量，数量与预览不一致时操作会被拒绝。请重新预览后再确认。',
  },
  {
    title: '环境隔离',
    description: '了解独立浏览数据、批量操作和环境回收站。',
    text: '每个环境使用独立的数据目录，Cookie、缓存和站点存储互不混用。批量操作基于冻结的预览执行，筛选隐藏的已选环境会锁定批量操作。可以暂停环境的启动，暂停期间不会被误启动。删除的环境先进入回收站，永久删除需要单独确认。',
  },
  {
    title: '代理流程',
    description: '了解代理检测、出口变化和禁止直连规则。',
    text: '出口 IP 检测只经过代理本身：首次等待 5 秒，允许一次重连，总时长不超过 15 秒。失败后用 3 秒做不含凭据的诊断，绝不回退到直连。检测结果 24 小时内有效，过期后需要重新检测。出口 IP 发生变化时会提示复核。开启禁止直连的环境在代理不可用时不会启动。',
  },
  {
    title: '快照与迁移',
    description: '区分本机回滚与跨电脑迁移，了解恢复校验。',
    text: '快照用于本机回滚，归档用于跨电脑迁移。快照列表每 60 秒刷新，归档列表每 30 秒刷新。同一时间只有一个写入者修改环境数据。恢复快照和导入归档前都会校验内容。批量任务的进度每 900 毫秒轮询一次。',
  },
  {
    title: '诊断与恢复',
    description: '了解同步失败后的恢复方式和系统诊断范围。',
    text: '后台读取按编号排序，过期的回复不会覆盖较新的状态。同步失败时保留上一份完整快照，并锁定相关写操作。列表按 3、8、30 秒有界退避重试。系统诊断检查数据目录、进程租约、任务恢复和配置健康。审计链只能证明记录未被篡改，不能证明记录之外发生过什么。',
  },
  {
    title: '模板与保存视图',
    description: '复用环境配置，保存常用的搜索、筛选和排序。',
    text: '模板只保存环境配置，不包含代理密码、登录状态或其他秘密。保存视图记住常用的搜索、筛选和排序。视图随环境列表一起刷新，数量和长度都有上限。',
  },
  {
    title: '受控窗口编排',
    description: '将已运行的浏览器窗口按网格、横向或纵向排列。',
    text: '窗口编排只移动已运行的受控浏览器窗口，可按网格、横向或纵向排列。系统诊断中的双窗口测试会检查排列功能是否可用。',
  },
  {
    title: '统一任务中心',
    description: '查看后台进度，取消运行中的任务或重试失败项。',
    text: '任务中心在有运行中的任务时每秒轮询，空闲时每 8 秒轮询。读取失败时有界退避，并保留上一份快照。每份快照都会校验结构。可以取消运行中的任务，或重试失败的项目。',
  },
  {
    title: '安全退出',
    description: '退出前检查环境窗口和仍在运行的后台任务。',
    text: '退出前会检查仍打开的环境窗口和仍在运行的后台任务。选择强制退出会停止这些环境和任务，未完成的任务会标记为中断。',
  },
]

export function sentences(text: string): string[] {
  return text
    .split(/(?<=。)/)
    .map((s) => s.trim())
    .filter((s) => s !== '')
}

// Same-page jumps scroll without touching the address, so the shell never sees a navigation.
function jump(event: MouseEvent<HTMLAnchorElement>) {
  event.preventDefault()
  const id = event.currentTarget.getAttribute('href')?.slice(1)
  if (id) document.getElementById(id)?.scrollIntoView?.({ behavior: 'smooth', block: 'start' })
}

export default function HelpPanel() {
  return (
    <div className="vodu-page vodu-settings vodu-help" id="vodu-help-top">
      <header className="vodu-page-header">
        <div>
          <p className="vodu-eyebrow">{`${MAKER_WEB_ADDRESS.toUpperCase()} · HANDBOOK`}</p>
          <h1>使用说明</h1>
          <p>从创建第一个浏览器环境，到代理配置、备份迁移与故障恢复。</p>
        </div>
        <span className="vodu-badge">{`v${APP_VERSION}`}</span>
      </header>
      <nav className="vodu-tabs" aria-label="使用说明目录">
        <a className="vodu-tab" onClick={jump} href="#vodu-help-start">
          快速开始
        </a>
        <a className="vodu-tab" onClick={jump} href="#vodu-help-guide">
          功能指南
        </a>
        <a className="vodu-tab" onClick={jump} href="#vodu-help-security">
          数据与安全
        </a>
      </nav>
      <section className="vodu-settings-section" id="vodu-help-start" aria-labelledby="vodu-help-start-title">
        <h2 id="vodu-help-start-title">快速开始</h2>
        <p>按这四步创建并保护你的第一个环境。</p>
        <ol className="vodu-settings-list">
          {STEPS.map(([title, text]) => (
            <li key={title}>
              <strong>{title}</strong>
              <small>{text}</small>
            </li>
          ))}
        </ol>
      </section>
      <section className="vodu-settings-section" id="vodu-help-guide" aria-labelledby="vodu-help-guide-title">
        <h2 id="vodu-help-guide-title">功能指南</h2>
        <p>选择主题，展开查看操作规则和注意事项。</p>
        {TOPICS.map((topic) => (
          <details key={topic.title} className="vodu-help-topic">
            <summary>
              <strong>{topic.title}</strong>
              <small>{topic.description}</small>
            </summary>
            <ul>
              {sentences(topic.text).map((sentence) => (
                <li key={sentence}>{sentence}</li>
              ))}
            </ul>
          </details>
        ))}
      </section>
      <section className="vodu-settings-section" id="vodu-help-security" aria-labelledby="vodu-help-security-title">
        <h2 id="vodu-help-security-title">数据与安全</h2>
        <p>了解环境数据的保存方式和使用边界。</p>
        <dl className="vodu-settings-statements">
          <div>
            <dt>本机浏览数据</dt>
            <dd>每个环境使用独立的浏览器数据目录。代理密码和本地 API 令牌保存在系统凭据库。需要跨电脑迁移时，请使用归档导入导出。</dd>
          </div>
          <div>
            <dt>使用边界</dt>
            <dd>Dovevid用于隔离浏览数据和管理多账号环境。平台识别、验证码与风控仍由各网站自行决定。</dd>
          </div>
        </dl>
      </section>
      <p>
        <a onClick={jump} href="#vodu-help-top">返回顶部</a>
      </p>
    </div>
  )
}
