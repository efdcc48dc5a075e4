// "网络隐私自检": the dialog of one profile's live exit check. It runs only on the user's
// explicit request; the run itself (the profile still unchanged, the consent, the call)
// is the caller's, which hands the result back.
import type { ProfileRow } from '../workspace/profiles'
import { EXIT_LOOKUP_HOST } from '../proxies/texts'
import { engineName } from '../workspace/engineNames'
import type { CheckLevel, NetworkPrivacyResult } from './networkPrivacyApi'

const LEVEL_WORDS: Record<CheckLevel, string> = {
  verified: '已验证',
  configured: '已配置',
  not_applicable: '不适用',
  blocked: '未通过',
}

export interface NetworkPrivacyModalProps {
  profile: ProfileRow
  result: NetworkPrivacyResult | null
  busy: boolean
  run: () => void
  close: () => void
}

export function NetworkPrivacyModal({ profile, result, busy, run, close }: NetworkPrivacyModalProps) {
  const route = profile.proxyMode === 'none' ? '本机直连' : `${profile.proxyMode.toUpperCase()} 代理`
  const location = result ? [result.country, result.region, result.city].filter(Boolean).join(' · ') : ''
  return (
    <div className="vodu-backdrop">
      <div
        className="vodu-dialog-card vodu-privacy-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="vodu-privacy-title"
        onKeyDown={(event) => {
          if (event.key === 'Escape' && !busy) close()
        }}
      >
        <p className="vodu-eyebrow">NETWORK PRIVACY PREFLIGHT</p>
        <h2 id="vodu-privacy-title">网络隐私自检</h2>
        <p>{`${profile.name} · ${route}`}</p>
        <section className="vodu-privacy-consent">
          <strong>仅在你点击后联网</strong>
          <p>
            {'执行时会按该环境已保存的配置访问固定 HTTPS 服务 '}
            {EXIT_LOOKUP_HOST}
            {'，用于读取出口 IP 与位置；首次 5 秒无响应会在同一路由重建连接一次，请求总时限 15 秒。失败后最多再用 3 秒做不携带凭据的代理节点 DNS/TCP 可达性诊断；不会改用直连，也不会上传环境名称、代理端点或代理凭据。'}
          </p>
        </section>
        {result === null ? (
          <section>
            <strong>启动前先核对真实出口</strong>
            <p>检测会重新读取当前环境和凭据；如果检测期间配置发生更新，旧结果会被丢弃。</p>
          </section>
        ) : (
          <section aria-label="检测结果">
            <strong>{result.ready ? '出口连接可用' : '出口连接未通过'}</strong>
            <p>
              {result.ready
                ? `${result.exitIp ?? '未返回 IP'} · ${location || '未返回位置'}`
                : '请先处理下方未通过项，再启动该环境。'}
            </p>
            <dl className="vodu-privacy-facts">
              <div>
                <dt>出口 IP</dt>
                <dd>{result.exitIp ?? '—'}</dd>
              </div>
              <div>
                <dt>链路</dt>
                <dd>{result.route === 'none' ? '直连' : result.route.toUpperCase()}</dd>
              </div>
              <div>
                <dt>延迟</dt>
                <dd>{result.latencyMs === null ? '—' : `${result.latencyMs} ms`}</dd>
              </div>
              <div>
                <dt>浏览器</dt>
                <dd>
                  {engineName(result.browserEngine, result.browserVersion)}
                </dd>
              </div>
            </dl>
            <ul className="vodu-privacy-checks">
              {result.checks.map((check) => (
                <li key={check.key} className={`vodu-privacy-${check.level}`}>
                  <strong>{check.label}</strong> <span>{LEVEL_WORDS[check.level]}</span> <small>{check.detail}</small>
                </li>
              ))}
            </ul>
          </section>
        )}
        <p className="vodu-note">
          <strong>可信边界：</strong>
          出口 IP 是本次实时验证结果；DNS 远程解析、WebRTC 非代理 UDP 阻断和 QUIC 禁用只表示启动策略已配置，DNS 泄漏仍未验证，也不代表通过第三方指纹或泄漏检测。
        </p>
        <div className="vodu-actions">
          <small>结果不包含代理地址、用户名或密码</small>
          <button type="button" className="vodu-button" disabled={busy} onClick={close}>
            关闭
          </button>
          <button type="button" className="vodu-button vodu-button-primary" disabled={busy} onClick={run}>
            {busy ? '正在检测' : result ? '重新检测' : '确认并开始检测'}
          </button>
        </div>
      </div>
    </div>
  )
}
