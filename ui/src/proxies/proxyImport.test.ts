import { afterEach, describe, expect, it, vi } from 'vitest'
import nativePreview from './fixtures/preview-proxy-import.json'
import nativeCommit from './fixtures/commit-proxy-import.json'
import nativeReport from './fixtures/governance-report.json'
import * as bridge from '../api/bridge'
import {
  commitProxyImport,
  governanceReportFile,
  IMPORT_PREVIEW_INVALID,
  IMPORT_RESULT_INVALID,
  isGovernanceReport,
  isImportPreview,
  pasteAllowed,
  pasteCounters,
  previewProxyImport,
  type ImportPreview,
} from './proxyImport'
import { sha256OfText } from './sha256'

afterEach(() => vi.restoreAllMocks())

const { content, provider } = nativePreview
const preview = nativePreview.reply as ImportPreview

describe('import preview and commit', () => {
  it('computes the digest the native side computes', () => {
    expect(sha256OfText(content)).toBe(preview.contentSha256)
    expect(sha256OfText('')).toBe('E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855')
    expect(isImportPreview(preview, provider, 'socks5', sha256OfText(content))).toBe(true)
  })

  it('refuses a preview whose digest differs from the text the page holds', async () => {
    vi.spyOn(bridge, 'isDesktop').mockReturnValue(true)
    vi.spyOn(bridge, 'invokeNative').mockResolvedValue(preview)
    await expect(previewProxyImport(content, provider, 'socks5')).resolves.toEqual(preview)
    await expect(previewProxyImport(content + ' ', provider, 'socks5')).rejects.toThrow(IMPORT_PREVIEW_INVALID)
    await expect(previewProxyImport(content, provider, 'http')).rejects.toThrow(IMPORT_PREVIEW_INVALID)
  })

  it('accepts the native commit result only with the confirmed counts', async () => {
    vi.spyOn(bridge, 'isDesktop').mockReturnValue(true)
    const invoke = vi.spyOn(bridge, 'invokeNative').mockResolvedValue(nativeCommit)
    await expect(commitProxyImport(content, provider, 'socks5', preview)).resolves.toEqual(nativeCommit)
    expect(invoke.mock.calls[0][1]).toEqual({ content, provider, proxyMode: 'socks5', expected: preview })
    invoke.mockResolvedValue({ ...nativeCommit, imported: 0, skipped: 1 })
    await expect(commitProxyImport(content, provider, 'socks5', preview)).rejects.toThrow(IMPORT_RESULT_INVALID)
    // A changed text is refused before anything is sent.
    invoke.mockClear()
    await expect(commitProxyImport(content + '\n', provider, 'socks5', preview)).rejects.toThrow('代理导入授权结构或输入身份无效，请重新预览')
    expect(invoke).not.toHaveBeenCalled()
  })
})

describe('paste limits', () => {
  const lines = (n: number) => Array.from({ length: n }, (_, i) => `10.0.${i >> 8}.${i & 255}:8080`).join('\n')
  const cases: [string, string, string, boolean][] = [
    ['1,000 non-blank lines', lines(1000) + '\n\n  \n', '手工导入', true],
    ['1,001 non-blank lines', lines(1001), '手工导入', false],
    ['a 4,096-byte line', 'h:1:' + 'a'.repeat(4092) + '\r\n', '手工导入', true],
    ['a 4,097-byte line', 'h:1:' + 'a'.repeat(4093), '手工导入', false],
    ['a 4,096-byte line of three-byte characters and one more', 'h:1:' + '码'.repeat(1364) + 'a', '手工导入', false],
    ['a 64-byte provider', 'h:1', '码'.repeat(21) + 'a', true],
    ['a 65-byte provider', 'h:1', '码'.repeat(21) + 'ab', false],
    ['a blank provider', 'h:1', '  ', false],
    ['a NUL', 'h:1\u0000', '手工导入', false],
    ['only blank lines', '\ufeff\n \n', '手工导入', false],
  ]
  it.each(cases)('%s', (_name, text, label, allowed) => {
    expect(pasteAllowed(pasteCounters(text), label)).toBe(allowed)
  })

  it('counts bytes as UTF-8 does', () => {
    const text = '\ufeffa码😀\r\nb'
    expect(pasteCounters(text)).toEqual({
      lines: 2,
      longestLine: 1 + 3 + 4,
      bytes: new TextEncoder().encode(text).length,
      hasNul: false,
    })
  })
})

describe('governance report', () => {
  it('accepts the native report and names its file by the report day', () => {
    expect(isGovernanceReport(nativeReport)).toBe(true)
    const file = governanceReportFile(nativeReport as never)
    expect(file.name).toBe(`proxy-governance-${nativeReport.generatedAt.slice(0, 10)}.json`)
    expect(JSON.parse(file.text)).toEqual(nativeReport)
    expect(file.text.split('\n')[1]).toBe('  "formatVersion": 1,')
  })
  it.each([
    ['sums that do not hold', { online: 1 }],
    ['too many assigned profiles', { assignedProfiles: 51 }],
    ['an extra field', { hosts: [] }],
  ])('refuses %s', (_name, over) => {
    expect(isGovernanceReport({ ...nativeReport, ...over })).toBe(false)
  })
})
