// Using a profile template: the new-profile draft it fills, and for "online-pool" the proxy it binds (the
// candidate with the lowest measured latency among the online, enabled, unexpired ones with free capacity).
import type { ProxyRecord } from '../proxies/records'
import { defaultDraft, type ProfileDraft } from './editorDraft'
import type { ProfileTemplate } from './presetMutationApi'

export const NO_POOL_CANDIDATE = '该模板要求自动选择在线未分配代理，但当前代理池没有可用项'

function localDate(now: Date): string {
  const pad = (n: number) => String(n).padStart(2, '0')
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`
}

export function poolCandidates(proxies: readonly ProxyRecord[], now: Date): ProxyRecord[] {
  const today = localDate(now)
  const kept = proxies.filter(
    (p) => p.status === 'online' && p.enabled && (!p.expiresOn || p.expiresOn >= today) && p.assignedProfiles < p.assignmentLimit,
  )
  const latency = (p: ProxyRecord) => (p.latencyMs === null ? Number.POSITIVE_INFINITY : p.latencyMs)
  return kept.map((p, index) => ({ p, index })).sort((a, b) => latency(a.p) - latency(b.p) || a.index - b.index).map((x) => x.p)
}

/** The draft of a new profile from the template, or the message when its policy finds no proxy. */
export function draftFromTemplate(template: ProfileTemplate, proxies: readonly ProxyRecord[], now = new Date()): ProfileDraft | string {
  const draft: ProfileDraft = {
    ...defaultDraft(),
    group: template.group,
    tags: template.tags.join(', '),
    color: template.color,
    locale: template.locale,
    startUrl: template.startUrl,
    notes: template.notes,
  }
  if (template.proxyPolicy === 'direct') return { ...draft, requireProxy: false }
  const chosen = poolCandidates(proxies, now)[0]
  if (!chosen) return NO_POOL_CANDIDATE
  return { ...draft, proxyId: chosen.id, proxyMode: chosen.proxyMode, proxyHost: chosen.host, proxyPort: String(chosen.port), requireProxy: true }
}
