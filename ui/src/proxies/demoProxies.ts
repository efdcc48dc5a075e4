// The demonstration store's proxy library for the browser preview: starts empty; import
// and delete work on it, with replies in the native shapes so the same page checks apply.
// Credentials in imported lines are only counted, never kept.
import { APP_VERSION } from '../api/version'
import { compareUtf8, isHostName } from '../api/rules'
import type { ProxyMode, ProxyRecord } from './records'
import { sha256OfText } from './sha256'

const records: ProxyRecord[] = []
const now = () => new Date().toISOString()

interface Endpoint {
  host: string
  port: number
  hasAuthentication: boolean
}

function parseLine(line: string): Endpoint | null {
  let rest = line.trim()
  let host: string
  if (rest.startsWith('[')) {
    const end = rest.indexOf(']')
    if (end < 0) return null
    host = rest.slice(0, end + 1)
    rest = rest.slice(end + 1)
    if (!rest.startsWith(':')) return null
    rest = rest.slice(1)
  } else {
    const colon = rest.indexOf(':')
    if (colon < 0) return null
    host = rest.slice(0, colon)
    rest = rest.slice(colon + 1)
  }
  const parts = rest.split(':')
  if (parts.length !== 1 && parts.length < 3) return null
  const port = /^\d{1,5}$/.test(parts[0]) ? Number(parts[0]) : 0
  if (!isHostName(host) || port < 1 || port > 65535) return null
  return { host, port, hasAuthentication: parts.length >= 3 }
}

function plan(content: string) {
  const lines = content.replace(/^\ufeff/, '').split('\n').map((line) => line.replace(/\r$/, ''))
  const fresh: Endpoint[] = []
  const updated: ProxyRecord[] = []
  let skipped = 0
  let invalid = 0
  const seen = new Set<string>()
  for (const line of lines) {
    if (!line.trim()) continue
    const endpoint = parseLine(line)
    if (!endpoint) {
      invalid++
      continue
    }
    const key = `${endpoint.host.toLowerCase()}:${endpoint.port}`
    const existing = records.find((record) => `${record.host.toLowerCase()}:${record.port}` === key)
    if (seen.has(key) || (existing && !endpoint.hasAuthentication)) skipped++
    else if (existing) updated.push(existing)
    else fresh.push(endpoint)
    seen.add(key)
  }
  return { fresh, updated, skipped, invalid, total: fresh.length + updated.length + skipped + invalid }
}

function counts(content: string) {
  const p = plan(content)
  return {
    formatVersion: 1,
    appVersion: APP_VERSION,
    imported: p.fresh.length,
    updated: p.updated.length,
    skipped: p.skipped,
    invalid: p.invalid,
    total: p.total,
  }
}

function argText(value: unknown): string {
  if (typeof value !== 'string') throw new Error('导入参数无效')
  return value
}

export const demoProxyCommands: Record<string, (args: Record<string, unknown>) => unknown> = {
  list_proxies: () => ({
    formatVersion: 1,
    generatedAt: now(),
    total: records.length,
    proxies: [...records].sort((a, b) => compareUtf8(a.name, b.name)),
  }),
  preview_proxy_import: ({ content, provider, proxyMode }) => ({
    ...counts(argText(content)),
    provider: argText(provider).trim(),
    proxyMode,
    contentSha256: sha256OfText(argText(content)),
  }),
  commit_proxy_import: ({ content, provider, proxyMode, expected }) => {
    const text = argText(content)
    const label = argText(provider).trim()
    const result = counts(text)
    const sent = expected as Record<string, unknown> | null
    if (!sent || sent.contentSha256 !== sha256OfText(text) || sent.imported !== result.imported || sent.updated !== result.updated) {
      throw new Error('代理库或导入内容已变化，请重新预览')
    }
    const time = now()
    for (const record of plan(text).updated) {
      record.hasAuthentication = true
      record.updatedAt = time
    }
    for (const endpoint of plan(text).fresh) {
      records.push({
        id: crypto.randomUUID(),
        name: `${label} ${String(records.length + 1).padStart(2, '0')}`,
        provider: label,
        group: '',
        tags: [],
        notes: '',
        expiresOn: null,
        favorite: false,
        enabled: true,
        assignmentLimit: 1,
        proxyMode: proxyMode as ProxyMode,
        host: endpoint.host,
        port: endpoint.port,
        hasAuthentication: endpoint.hasAuthentication,
        status: 'unchecked',
        exitIp: null,
        confirmedExitIp: null,
        country: '',
        region: '',
        city: '',
        latencyMs: null,
        lastCheckedAt: null,
        lastCheckTransport: null,
        errorMessage: null,
        createdAt: time,
        updatedAt: time,
        recentChecks: [],
        assignedProfiles: 0,
      })
    }
    return result
  },
  delete_proxy_record: ({ id, expectedUpdatedAt, expectedProxyTotal }) => {
    const index = records.findIndex((record) => record.id === id)
    if (index < 0 || records[index].updatedAt !== expectedUpdatedAt || expectedProxyTotal !== records.length) {
      throw new Error('代理已变化，请刷新后重试')
    }
    if (records[index].assignedProfiles > 0) throw new Error('代理正在被环境使用，不能删除')
    records.splice(index, 1)
    return {
      formatVersion: 1,
      appVersion: APP_VERSION,
      generatedAt: now(),
      action: 'delete-proxy-record',
      requestedId: id,
      requestedUpdatedAt: expectedUpdatedAt,
      requestedProxyTotal: expectedProxyTotal,
      proxy: null,
      proxyTotal: records.length,
      persistedStateVerified: true,
    }
  },
}
