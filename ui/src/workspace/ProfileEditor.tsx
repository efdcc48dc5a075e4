// The profile editor: a new profile from the default draft, or a change of one that is
// stopped. The draft lives only here; the proxy password typed or pasted goes with it when
// the dialog closes or saves, and is never shown again or reported.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react'
import { LoaderCircle, X } from 'lucide-react'
import { isDesktop } from '../api/bridge'
import type { LoadedViewProps } from '../frame/moduleLoader'
import type { ProfileRow } from './profiles'
import { SUPPORTED_TIME_ZONES } from './profiles'
import { parseProxyPaste, PROXY_KIND_LABELS, type PasteType } from './quickPaste'
import { createProfile, updateProfile } from './receipts'
import { EDGE_ROLE_NAME } from './engineNames'
import { LOCAL_WORKSPACE_CHANGED, type WorkspaceStore } from './store'
import {
  BROWSER_LANGUAGES,
  NAME_REQUIRED,
  normaliseDraft,
  PROFILE_COLORS,
  TIME_ZONE_LABELS,
  type ProfileDraft,
} from './editorDraft'
import { getFingerprintSummary, type FingerprintSummary } from './fingerprint'
import { checkProfileProxyValidated, type ProfileProxyCheck } from './profileProxyCheckApi'
import { describeProxyCheckFailure, type CheckFailure } from './proxyCheckFailure'
import { localeForCountry } from './quickPaste'
import { newRequestId } from '../api/rules'
import type { ProxyRecord } from '../proxies/records'
import {
  STORED_PROXY_PLACEHOLDER,
  storedCheckNotice,
  storedProxySelectable,
  storedProxyState,
  WAIT_FOR_SYNC,
} from './storedProxy'
import { ProfileKernelPicker } from './ProfileKernelPicker'

/** The geolocation service the exit check asks (the native check's default). */
export const EXIT_LOOKUP_HOST = 'ipcheck.dovevid.com'
const PROXY_FIELDS = ['proxyId', 'proxyMode', 'proxyHost', 'proxyPort', 'proxyUsername', 'proxyPassword', 'requireProxy'] as const
const RESULT_LIFETIME_MS = 10 * 60 * 1000
const ROUTE_LABELS: Record<string, string> = { none: '直连', http: 'HTTP', https: 'HTTPS', socks5: 'SOCKS5' }

export function describeCheckResult(result: ProfileProxyCheck): string {
  const place = [result.country, result.region, result.city].filter((part) => part !== '').join(' · ') || '未知地区'
  return `${ROUTE_LABELS[result.route]} · ${result.ip} · ${place} · ${result.latencyMs} ms`
}

export interface ProfileEditorProps extends LoadedViewProps {
  store: WorkspaceStore
  /** The profile being edited, or null for a new one. */
  row: ProfileRow | null
  draft: ProfileDraft
  close: () => void
}

const PASTE_TYPES: ReadonlyArray<[PasteType, string]> = [
  ['auto', '自动识别（仅限带协议）'],
  ['http', '强制 HTTP'],
  ['https', '强制 HTTPS'],
  ['socks5', '强制 SOCKS5'],
]

type FingerprintState = { kind: 'none' } | { kind: 'loading' } | { kind: 'failed' } | { kind: 'ready'; summary: FingerprintSummary }

export default function ProfileEditor({ store, row, draft: initial, close }: ProfileEditorProps) {
  const [draft, setDraft] = useState<ProfileDraft>(initial)
  const [saving, setSaving] = useState(false)
  const [error, setError] = useState<string | null>(null)
  const [pasteType, setPasteType] = useState<PasteType>('auto')
  const [paste, setPaste] = useState('')
  const [pasteMessage, setPasteMessage] = useState<{ ok: boolean; text: string } | null>(null)
  const [fingerprint, setFingerprint] = useState<FingerprintState>({ kind: 'none' })
  const [checking, setChecking] = useState(false)
  const [checkResult, setCheckResult] = useState<ProfileProxyCheck | null>(null)
  const [checkFailure, setCheckFailure] = useState<CheckFailure | null>(null)
  const [checkNotice, setCheckNotice] = useState<string | null>(null)
  const [kernelSlot, setKernelSlot] = useState<string | null>(null)
  const workspace = useSyncExternalStore(store.subscribe, store.getSnapshot)
  const proxies = workspace.proxies as ProxyRecord[]
  const checkNumber = useRef(0)
  const nameInput = useRef<HTMLInputElement>(null)
  const editing = row !== null
  const chromium = draft.browserEngine === 'chromium'
  const manual = draft.proxyId === ''
  const noProxy = draft.proxyMode === 'none'

  useEffect(() => nameInput.current?.focus(), [])

  // The summary is read for a stored Chromium profile while the draft is Chromium; a reply that
  // comes after the engine changed or the dialog closed is dropped.
  useEffect(() => {
    if (!row || row.browserEngine !== 'chromium' || !chromium) {
      setFingerprint({ kind: 'none' })
      return undefined
    }
    let current = true
    setFingerprint({ kind: 'loading' })
    getFingerprintSummary(row.id).then(
      (summary) => current && setFingerprint({ kind: 'ready', summary }),
      () => current && setFingerprint({ kind: 'failed' }),
    )
    return () => {
      current = false
    }
  }, [row, chromium])

  // A change of a proxy field drops the result and makes a running check's reply be ignored.
  const change = (patch: Partial<ProfileDraft>) => {
    if (PROXY_FIELDS.some((field) => field in patch)) {
      checkNumber.current += 1
      setChecking(false)
      setCheckResult(null)
      setCheckFailure(null)
      setCheckNotice(null)
    }
    // A change of engine drops the kernel choice.
    if ('browserEngine' in patch) setKernelSlot(null)
    setDraft((previous) => ({ ...previous, ...patch }))
  }

  // The result disappears 10 minutes after the check service answered.
  useEffect(() => {
    if (!checkResult) return undefined
    const left = Date.parse(checkResult.generatedAt) + RESULT_LIFETIME_MS - Date.now()
    const timer = setTimeout(() => setCheckResult(null), Math.max(0, left))
    return () => clearTimeout(timer)
  }, [checkResult])

  const checkExit = async () => {
    if (saving || checking) return
    let normalised: Record<string, unknown>
    let requestId: string
    try {
      normalised = normaliseDraft(draft)
      requestId = newRequestId('无法生成代理检测请求身份')
    } catch (failure) {
      setCheckFailure({ title: failure instanceof Error ? failure.message : String(failure), detail: '', stage: 'unknown' })
      return
    }
    const number = ++checkNumber.current
    const zoneAtStart = draft.fingerprintTimezone
    const localeAtStart = draft.locale
    setChecking(true)
    setCheckResult(null)
    setCheckFailure(null)
    setCheckNotice(null)
    const storedId = manual ? null : draft.proxyId.trim()
    try {
      const run = () => checkProfileProxyValidated(normalised, row ? row.id : null, requestId)
      // A stored proxy's check is recorded on the proxy: it runs as a proxy write under its id.
      const result = storedId ? await store.runProxyMutation(storedId, run) : await run()
      if (number !== checkNumber.current) return
      setCheckResult(result)
      if (storedId) {
        const listed = (store.getSnapshot().proxies as ProxyRecord[]).find((proxy) => proxy.id === storedId)
        setCheckNotice(storedCheckNotice(result, listed))
      }
      const fresh = Date.now() - Date.parse(result.generatedAt) <= RESULT_LIFETIME_MS
      if (result.route !== 'none' && fresh) {
        const locale = localeForCountry(result.country, result.region)
        setDraft((current) => ({
          ...current,
          fingerprintTimezone:
            result.timezone && SUPPORTED_TIME_ZONES.includes(result.timezone) && current.fingerprintTimezone === zoneAtStart
              ? result.timezone
              : current.fingerprintTimezone,
          locale: locale && current.locale === localeAtStart ? locale : current.locale,
        }))
      }
    } catch (failure) {
      if (number === checkNumber.current) setCheckFailure(describeProxyCheckFailure(failure, draft.proxyMode))
    } finally {
      if (number === checkNumber.current) setChecking(false)
    }
  }
  const checkBlockedTitle =
    !manual && store.profileAndProxyWritesBlocked()
      ? WAIT_FOR_SYNC
      : draft.requireProxy && draft.proxyMode === 'none'
      ? '禁止直连已开启，请先配置代理'
      : manual && draft.proxyMode !== 'none' && (draft.proxyHost.trim() === '' || draft.proxyPort.trim() === '')
        ? '请先填写代理主机和端口'
        : null

  // A stored proxy brings its mode, host and port and no credentials; manual keeps what was typed.
  const chooseSource = (id: string) => {
    const proxy = proxies.find((entry) => entry.id === id)
    if (!proxy) {
      change({ proxyId: '' })
      return
    }
    change({
      proxyId: proxy.id,
      proxyMode: proxy.proxyMode,
      proxyHost: proxy.host,
      proxyPort: String(proxy.port),
      proxyUsername: '',
      proxyPassword: '',
    })
  }

  const parsePaste = () => {
    try {
      const parsed = parseProxyPaste(paste, pasteType)
      change({
        proxyId: '',
        proxyMode: parsed.mode,
        proxyHost: parsed.host,
        proxyPort: parsed.port,
        proxyUsername: parsed.username,
        proxyPassword: parsed.password,
      })
      setPasteType(parsed.mode)
      setPaste('')
      setPasteMessage({ ok: true, text: `已明确按 ${PROXY_KIND_LABELS[parsed.mode]} 解析并填入；请检测出口 IP 后再保存。` })
    } catch (failure) {
      setPasteMessage({ ok: false, text: failure instanceof Error ? failure.message : String(failure) })
    }
  }

  const save = async () => {
    if (saving || checking) return
    if (!draft.name.trim()) {
      setError(NAME_REQUIRED)
      return
    }
    let normalised: Record<string, unknown>
    try {
      normalised = normaliseDraft(draft)
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : String(failure))
      return
    }
    if (!store.canStartWrite(true)) return
    setError(null)
    setSaving(true)
    let saved = false
    try {
      await store.runMutation(
        row ? row.id : 'new',
        async () => {
          const slot = !row && chromium && isDesktop() ? kernelSlot : null
          const result = row ? await updateProfile(row.id, normalised) : await createProfile(normalised, slot)
          saved = true
          window.dispatchEvent(new Event(LOCAL_WORKSPACE_CHANGED))
          close()
          return result
        },
        { withProxies: true },
      )
    } catch (failure) {
      // A failure after the save itself (its confirming re-read) goes to the banner.
      const message = failure instanceof Error ? failure.message : String(failure)
      if (saved) store.report(message)
      else setError(message)
    } finally {
      setSaving(false)
    }
  }

  const pasteHeld = paste.trim() !== ''
  const primary = pasteHeld ? '请先解析代理' : checking ? '正在检测代理' : editing ? '保存修改' : '创建环境'
  const zone = draft.fingerprintTimezone
  const locales = BROWSER_LANGUAGES.some(([value]) => value === draft.locale)
    ? BROWSER_LANGUAGES
    : [[draft.locale, draft.locale] as [string, string], ...BROWSER_LANGUAGES]
  const fingerprintWord =
    fingerprint.kind === 'loading'
      ? '读取中'
      : fingerprint.kind === 'ready'
        ? '已持久化'
        : fingerprint.kind === 'failed'
          ? '需诊断'
          : editing && row?.browserEngine === 'chromium'
            ? '待首次启动'
            : '创建时生成'

  return (
    <div
      className="vodu-backdrop"
      onPointerDown={(event) => {
        if (event.target === event.currentTarget && !saving) close()
      }}
    >
      <form
        className="vodu-dialog-card vodu-editor"
        role="dialog"
        aria-modal="true"
        aria-labelledby="vodu-editor-title"
        onSubmit={(event) => {
          event.preventDefault()
          void save()
        }}
        onKeyDown={(event) => {
          if (event.key === 'Escape' && !saving) close()
        }}
      >
        <header className="vodu-dialog-head">
          <div>
            <p className="vodu-eyebrow">BROWSER PROFILE</p>
            <h2 id="vodu-editor-title">{editing ? '编辑环境' : '新建隔离环境'}</h2>
          </div>
          <button type="button" className="vodu-icon-button" aria-label="关闭" disabled={saving} onClick={close}>
            <X aria-hidden="true" />
          </button>
        </header>

        <section>
          <label className="vodu-field">
            <span>环境名称 *</span>
            <input ref={nameInput} value={draft.name} placeholder="例如：美国内容运营" maxLength={60} onChange={(e) => change({ name: e.target.value })} />
          </label>
          <label className="vodu-field">
            <span>所属分组</span>
            <input value={draft.group} placeholder="默认分组" maxLength={60} onChange={(e) => change({ group: e.target.value })} />
          </label>
        </section>

        <section>
          <h3>浏览器与版本</h3>
          <label className="vodu-field">
            <span>浏览器内核</span>
            <select
              value={draft.browserEngine}
              disabled={saving}
              onChange={(e) => change({ browserEngine: e.target.value as ProfileDraft['browserEngine'] })}
            >
              <option value="edge">{EDGE_ROLE_NAME}（兼容模式）</option>
              <option value="chromium">Dovevid Chromium（受控内核）</option>
            </select>
          </label>
          {chromium && isDesktop() && !editing && (
            <ProfileKernelPicker value={kernelSlot} onChange={setKernelSlot} disabled={saving} />
          )}
          {chromium && isDesktop() && editing && row?.browserEngine === 'chromium' && (
            <div className="vodu-field">
              <span>Chrome 内核版本</span>
              <strong>{row.chromiumKernelVersion ? row.chromiumKernelVersion.split('+')[0] : '跟随本机默认版本'}</strong>
            </div>
          )}
          {chromium && isDesktop() && editing && row?.browserEngine === 'edge' && (
            <p>保存为Dovevid Chromium后，即可更换该环境的 Chrome 版本。</p>
          )}
          <label className="vodu-field">
            <span>标签</span>
            <input
              value={draft.tags}
              placeholder="例如：美国, 电商, 运营（逗号分隔，最多 10 个）"
              onChange={(e) => change({ tags: e.target.value })}
            />
          </label>
          <div className="vodu-field">
            <span>环境标识色</span>
            <div className="vodu-swatches">
              {PROFILE_COLORS.map(([color, name]) => (
                <button
                  key={color}
                  type="button"
                  className="vodu-swatch"
                  style={{ background: color }}
                  aria-label={`标识色 ${name}`}
                  aria-pressed={draft.color.toLowerCase() === color}
                  onClick={() => change({ color })}
                />
              ))}
            </div>
          </div>
        </section>

        <section>
          <h3>网络设置</h3>
          <p>代理只作用于当前环境</p>
          <label className="vodu-field vodu-field-wide">
            <span>代理来源</span>
            <select value={draft.proxyId} onChange={(e) => chooseSource(e.target.value)}>
              <option value="">手动配置代理</option>
              {proxies.map((proxy) => (
                <option key={proxy.id} value={proxy.id} disabled={!storedProxySelectable(proxy, row?.proxyId ?? null)}>
                  {`${proxy.name} · ${storedProxyState(proxy)}`}
                </option>
              ))}
              {!manual && !proxies.some((proxy) => proxy.id === draft.proxyId) && (
                <option value={draft.proxyId} disabled>
                  {draft.proxyId}
                </option>
              )}
            </select>
          </label>
          {manual && (
            <div className="vodu-field vodu-field-wide">
              <span>快速粘贴一条代理</span>
              <div className="vodu-toolbar">
                <select aria-label="快捷粘贴代理类型" value={pasteType} onChange={(e) => setPasteType(e.target.value as PasteType)}>
                  {PASTE_TYPES.map(([value, label]) => (
                    <option key={value} value={value}>
                      {label}
                    </option>
                  ))}
                </select>
                <input
                  type="password"
                  aria-label="粘贴代理信息"
                  placeholder="粘贴代理信息"
                  autoComplete="off"
                  spellCheck={false}
                  value={paste}
                  onChange={(e) => setPaste(e.target.value)}
                />
                <button type="button" className="vodu-button" disabled={!pasteHeld} onClick={parsePaste}>
                  解析填入
                </button>
              </div>
              <small>只有明确带协议的地址才会自动识别。IP:端口:账号:密码等无协议格式必须在这里强制选择类型，否则拒绝填入。</small>
              {pasteMessage && (
                <small className={pasteMessage.ok ? undefined : 'vodu-inline-error'} role={pasteMessage.ok ? 'status' : 'alert'}>
                  {pasteMessage.text}
                </small>
              )}
            </div>
          )}
          <label className="vodu-field">
            <span>代理类型</span>
            <select
              value={draft.proxyMode}
              disabled={!manual}
              onChange={(e) => change({ proxyMode: e.target.value as ProfileDraft['proxyMode'] })}
            >
              <option value="none">不使用代理</option>
              <option value="http">HTTP</option>
              <option value="https">HTTPS</option>
              <option value="socks5">SOCKS5</option>
            </select>
          </label>
          <label className="vodu-field">
            <span>代理主机</span>
            <input value={draft.proxyHost} placeholder={manual ? '127.0.0.1' : STORED_PROXY_PLACEHOLDER} disabled={!manual || noProxy} onChange={(e) => change({ proxyHost: e.target.value })} />
          </label>
          <label className="vodu-field">
            <span>端口</span>
            <input
              value={draft.proxyPort}
              placeholder={manual ? '7890' : STORED_PROXY_PLACEHOLDER}
              inputMode="numeric"
              disabled={!manual || noProxy}
              onChange={(e) => change({ proxyPort: e.target.value.replace(/\D/g, '') })}
            />
          </label>
          <label className="vodu-field">
            <span>代理用户名</span>
            <input
              value={draft.proxyUsername}
              placeholder={manual ? '可选' : STORED_PROXY_PLACEHOLDER}
              autoComplete="off"
              disabled={!manual || noProxy}
              onChange={(e) => change({ proxyUsername: e.target.value })}
            />
          </label>
          <label className="vodu-field">
            <span>代理密码</span>
            <input
              type="password"
              value={draft.proxyPassword}
              autoComplete="new-password"
              placeholder={
                !manual
                  ? STORED_PROXY_PLACEHOLDER
                  : editing && row?.hasProxyPassword
                    ? '凭据库中已有；留空不修改'
                    : '可选，静态保存到系统凭据库'
              }
              disabled={!manual || noProxy}
              onChange={(e) => change({ proxyPassword: e.target.value })}
            />
          </label>
          <div className="vodu-field vodu-field-wide">
            <button
              type="button"
              className="vodu-button"
              disabled={saving || checking || checkBlockedTitle !== null}
              title={checkBlockedTitle ?? undefined}
              onClick={() => void checkExit()}
            >
              {checking && <LoaderCircle className="vodu-spin" aria-hidden="true" />}
              检测出口 IP
            </button>
            {checkResult && <small role="status">{describeCheckResult(checkResult)}</small>}
            {checkResult && checkNotice && <small role="status">{checkNotice}</small>}
            {checkFailure && (
              <small className="vodu-inline-error" role="alert">
                {checkFailure.detail ? `${checkFailure.title}。 ${checkFailure.detail}` : checkFailure.title}
              </small>
            )}
          </div>
          <label className="vodu-check vodu-field-wide">
            <input type="checkbox" checked={draft.requireProxy} onChange={(e) => change({ requireProxy: e.target.checked })} />
            <span>禁止直连（推荐）</span>
            <small>开启后，未配置代理时单开、批量启动和本地接口启动都会被拒绝。</small>
          </label>
        </section>

        <section>
          <h3>启动偏好</h3>
          <p>受控 Chromium 应用持久化、相互一致的基础指纹</p>
          <label className="vodu-field">
            <span>浏览器语言</span>
            <select aria-label="浏览器语言" value={draft.locale} onChange={(e) => change({ locale: e.target.value })}>
              {locales.map(([value, label]) => (
                <option key={value} value={value}>
                  {label}
                </option>
              ))}
            </select>
          </label>
          {chromium && (
            <label className="vodu-field">
              <span>环境时区（独立保存）</span>
              <select aria-label="环境时区（独立保存）" value={zone} onChange={(e) => change({ fingerprintTimezone: e.target.value })}>
                {SUPPORTED_TIME_ZONES.map((value) => (
                  <option key={value} value={value}>
                    {`${TIME_ZONE_LABELS[value]} · ${value}`}
                  </option>
                ))}
              </select>
              <small>按代理出口所在地选择；美国有多个时区，不能只按“美国”判断。不随语言或每次启动自动变化。</small>
            </label>
          )}
          <label className="vodu-field vodu-field-wide">
            <span>启动页（最多 5 个，每行一个）</span>
            <textarea
              rows={3}
              value={draft.startUrl}
              placeholder={'https://www.example.com/\nhttps://www.example.org/'}
              onChange={(e) => change({ startUrl: e.target.value })}
            />
          </label>
        </section>

        {chromium && checkResult && (
          <section>
            <h3>出口时区参考</h3>
            {checkResult.timezone && SUPPORTED_TIME_ZONES.includes(checkResult.timezone) ? (
              <p>
                {`${TIME_ZONE_LABELS[checkResult.timezone]} · ${checkResult.timezone} `}
                {checkResult.timezone === zone ? (
                  '与当前所选时区名称一致。'
                ) : (
                  <>
                    {`与当前选择 ${zone} 不同，请核对代理所在地。`}
                    <button
                      type="button"
                      className="vodu-button"
                      disabled={saving || checking || pasteHeld}
                      onClick={() => change({ fingerprintTimezone: checkResult.timezone as string })}
                    >
                      采用参考时区
                    </button>
                  </>
                )}
              </p>
            ) : (
              <p>检测服务未提供受支持的时区参考，请手动选择；不会按语言或国家猜测。</p>
            )}
            <small>{`检测成功后会自动匹配可识别的时区和当地常用语言，可继续手动调整；检测期间手动修改的选项会保留。保存后下次启动生效，指纹种子和网站登录数据保留。来源：IP 地理库 ${EXIT_LOOKUP_HOST}。`}</small>
          </section>
        )}

        {chromium && (
          <section>
            <h3>
              环境指纹 <span className="vodu-pill">{fingerprintWord}</span>
            </h3>
            {fingerprint.kind === 'ready' ? (
              <>
                <span>{`配置标识 ${fingerprint.summary.configurationSha256.slice(0, 12)}`}</span>
                <span>{`语言 / 时区 ${fingerprint.summary.language} · ${fingerprint.summary.timezone}`}</span>
                <span>{`屏幕 / 缩放 ${fingerprint.summary.screenWidth}×${fingerprint.summary.screenHeight} · ${fingerprint.summary.deviceScaleFactor}x`}</span>
                <span>{`处理器 ${fingerprint.summary.hardwareConcurrency} 线程`}</span>
                <p>
                  {'UA / Client Hints 使用实际受控内核；Canvas / WebGL 使用原生种子化实现。语言与时区分别保存。' +
                    (zone !== fingerprint.summary.timezone ? ' 保存后将使用所选时区；Cookie、登录数据和指纹种子不变。' : '')}
                </p>
              </>
            ) : (
              <p>
                {fingerprint.kind === 'failed'
                  ? '指纹配置无法可信读取；不会静默重建或回退，请先运行系统诊断。'
                  : '保存环境时自动生成一套合理配置；同一环境重开保持不变，不会每次访问随机变化。'}
              </p>
            )}
          </section>
        )}

        <section>
          <label className="vodu-field vodu-field-wide">
            <span>备注</span>
            <textarea
              rows={3}
              value={draft.notes}
              placeholder="记录账号用途、负责人或注意事项（请勿填写密码）"
              onChange={(e) => change({ notes: e.target.value })}
            />
          </label>
          <p>
            <strong>数据与指纹说明</strong>
            <br />
            两种内核都使用独立 Cookie、缓存、本地存储、历史记录与扩展目录；受控 Chromium 额外应用每个环境持久化的基础指纹配置。内核缺失或校验失败时不会静默回退到 Edge。
          </p>
        </section>

        {error && (
          <p className="vodu-inline-error" role="alert">
            {error}
          </p>
        )}
        <div className="vodu-actions">
          <button type="button" className="vodu-button" disabled={saving} onClick={close}>
            取消
          </button>
          <button
            type="submit"
            className="vodu-button vodu-button-primary"
            disabled={saving || pasteHeld || checking}
            title={pasteHeld ? '请先解析或清空快捷粘贴框中的代理信息' : checking ? '请等待代理检测完成' : undefined}
          >
            {saving && <LoaderCircle className="vodu-spin" aria-hidden="true" />}
            {primary}
          </button>
        </div>
      </form>
    </div>
  )
}
