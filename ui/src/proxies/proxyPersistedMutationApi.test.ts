import { describe, expect, it } from 'vitest'
import nativeList from './fixtures/list-proxies.json'
import updated from './fixtures/update-proxy-metadata.json'
import deleted from './fixtures/delete-proxy-record.json'
import failedCheck from './fixtures/check-proxy-record-failed.json'
import onlineCheck from './fixtures/check-proxy-record-online.json'
import exitChange from './fixtures/check-proxy-record-exit-change.json'
import confirmed from './fixtures/confirm-proxy-exit-ip-change.json'
import {
  validProxyPersistedMutationResult,
  type ProxyMetadataInput,
  type ProxyMutationRequest,
} from './proxyPersistedMutationApi'
import type { ProxyRecord } from './records'

type Row = Record<string, unknown>
const at = (receipt: { generatedAt: string }) => Date.parse(receipt.generatedAt)
const [first, second] = nativeList.proxies as unknown as ProxyRecord[]
const editForm: ProxyMetadataInput = {
  name: ' 主力 ',
  group: '美国',
  tags: ['a', ' b ', 'A', ''],
  notes: 'x\r\ny',
  expiresOn: '2027-01-01',
  favorite: true,
  enabled: true,
  assignmentLimit: 3,
  expectedUpdatedAt: first.updatedAt,
}
const checkBefore = updated.proxy as unknown as ProxyRecord

const valid = (receipt: Row, request: ProxyMutationRequest) =>
  validProxyPersistedMutationResult(receipt, request, at(receipt as { generatedAt: string }))

describe('single-proxy write receipts', () => {
  it('accepts the receipts the native commands wrote', () => {
    expect(valid(updated, { action: 'update-proxy-metadata', before: first, proxyTotal: 2, input: editForm })).toBe(true)
    expect(valid(deleted, { action: 'delete-proxy-record', before: second, proxyTotal: 2 })).toBe(true)
    expect(valid(failedCheck, { action: 'check-proxy-record', before: checkBefore, proxyTotal: 1 })).toBe(true)
    for (const fixture of [onlineCheck, exitChange]) {
      const before = fixture.before as unknown as ProxyRecord
      expect(valid(fixture.reply, { action: 'check-proxy-record', before, proxyTotal: 1 })).toBe(true)
    }
    const before = confirmed.before as unknown as ProxyRecord
    expect(valid(confirmed.reply, { action: 'confirm-proxy-exit-ip-change', before, proxyTotal: 1 })).toBe(true)
  })

  const check = (reply: Row, proxy: Row): Row => ({ ...reply, proxy: { ...(reply.proxy as Row), ...proxy } })
  const second2 = exitChange.reply.proxy as Row
  const cases: [string, Row, ProxyMutationRequest][] = [
    [
      'recentChecks grown by two',
      check(exitChange.reply, { recentChecks: [...(second2.recentChecks as Row[]).slice(0, 1), ...(second2.recentChecks as Row[])] }),
      { action: 'check-proxy-record', before: exitChange.before as unknown as ProxyRecord, proxyTotal: 1 },
    ],
    [
      'a failed result keeping its exit IP',
      check(failedCheck, { exitIp: '11.22.33.44' }),
      { action: 'check-proxy-record', before: checkBefore, proxyTotal: 1 },
    ],
    [
      'a check that moved the confirmed exit',
      check(exitChange.reply, { confirmedExitIp: '11.22.33.45' }),
      { action: 'check-proxy-record', before: exitChange.before as unknown as ProxyRecord, proxyTotal: 1 },
    ],
    [
      'a confirm that changed a third field',
      check(confirmed.reply, { notes: '改了' }),
      { action: 'confirm-proxy-exit-ip-change', before: confirmed.before as unknown as ProxyRecord, proxyTotal: 1 },
    ],
    [
      'an edit whose tags were not normalised',
      check(updated, { tags: ['a', 'b', 'A'] }),
      { action: 'update-proxy-metadata', before: first, proxyTotal: 2, input: editForm },
    ],
    [
      'a delete that left the total',
      { ...deleted, proxyTotal: 2 },
      { action: 'delete-proxy-record', before: second, proxyTotal: 2 },
    ],
    [
      'a receipt for another proxy total',
      deleted,
      { action: 'delete-proxy-record', before: second, proxyTotal: 3 },
    ],
    [
      'an unverified write',
      { ...updated, persistedStateVerified: false },
      { action: 'update-proxy-metadata', before: first, proxyTotal: 2, input: editForm },
    ],
  ]
  it.each(cases)('refuses %s', (_name, receipt, request) => {
    expect(valid(receipt, request)).toBe(false)
  })

  it('refuses a receipt far from the page clock', () => {
    const request: ProxyMutationRequest = { action: 'delete-proxy-record', before: second, proxyTotal: 2 }
    expect(validProxyPersistedMutationResult(deleted, request, at(deleted) + 11 * 60_000)).toBe(false)
  })
})
