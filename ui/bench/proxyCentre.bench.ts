// The proxy centre's two hot paths, each against its baseline in the same run
// (`npm run bench:proxies`): the page check of a 1,000-record `list_proxies` snapshot (re-read
// every 750 ms while a check task runs) against `JSON.parse` of the same text, and the paste
// dialog's live counters on a 1 MiB text against `TextEncoder.encode` of it.
import { bench, describe } from 'vitest'
import onlineCheck from '../src/proxies/fixtures/check-proxy-record-online.json'
import { checkProxySnapshot } from '../src/proxies/records'
import { pasteCounters } from '../src/proxies/proxyImport'

// Real records as the native check writes them, made distinct and sorted by name.
const model = onlineCheck.reply.proxy
const proxies = Array.from({ length: 1000 }, (_, index) => ({
  ...model,
  id: `proxy-${String(index).padStart(4, '0')}`,
  name: `美国住宅 ${String(index).padStart(4, '0')}`,
  port: 10_000 + index,
  tags: ['美区', '住宅'],
  notes: '续费工单 A-17',
}))
const text = JSON.stringify({ formatVersion: 1, generatedAt: onlineCheck.reply.generatedAt, total: 1000, proxies })
const parsed = JSON.parse(text)

const line = 'proxy-gateway.example.net:31280:customer-user-0001:secret-password-0001\n'
const paste = line.repeat(Math.floor(1_048_576 / line.length))
const encoder = new TextEncoder()

describe('1,000-record proxy snapshot', () => {
  bench('JSON.parse', () => {
    JSON.parse(text)
  })
  bench('page check', () => {
    checkProxySnapshot(parsed)
  })
})

describe('1 MiB paste text', () => {
  bench('TextEncoder.encode', () => {
    encoder.encode(paste)
  })
  bench('live counters', () => {
    pasteCounters(paste)
  })
})
