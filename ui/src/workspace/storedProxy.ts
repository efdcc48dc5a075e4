// The editor's stored proxies: how each reads in "代理来源", which may be chosen, and what a
// stored exit check means once the proxy list was read again.
import { isCapacityFull, isExpired, type ProxyRecord } from '../proxies/records'
import type { ProfileProxyCheck } from './profileProxyCheckApi'

export const STORED_PROXY_PLACEHOLDER = '由代理中心安全管理'
export const WAIT_FOR_SYNC = '请等待代理和环境状态同步'

export function storedProxyState(proxy: ProxyRecord, now: Date = new Date()): string {
  if (!proxy.enabled) return '已停用'
  if (isExpired(proxy, now)) return '已到期'
  if (isCapacityFull(proxy)) return `容量已满 ${proxy.assignedProfiles}/${proxy.assignmentLimit}`
  if (proxy.status === 'online') return `${proxy.country || '已检测'} / ${proxy.latencyMs}ms`
  if (proxy.status === 'stale') return proxy.lastCheckTransport === null ? '检测路径待复核' : '检测已过期'
  return '未验证'
}

/** Disabled, expired and full proxies may not be chosen, unless the profile is bound to them already. */
export function storedProxySelectable(proxy: ProxyRecord, boundId: string | null, now: Date = new Date()): boolean {
  return proxy.id === boundId || (proxy.enabled && !isExpired(proxy, now) && !isCapacityFull(proxy))
}

/** The notice after a stored check, against the proxy as the list holds it after the check. */
export function storedCheckNotice(result: ProfileProxyCheck, proxy: ProxyRecord | undefined): string {
  if (!proxy || proxy.status !== 'online' || proxy.exitIp !== result.ip || proxy.confirmedExitIp === null) {
    return '代理记录已变化，请重新检测。'
  }
  if (proxy.confirmedExitIp !== result.ip) return '检测已保存，出口 IP 发生变化。请到代理中心核对并确认后再启动。'
  return '检测已保存，可用于启动校验（24 小时有效）。'
}
