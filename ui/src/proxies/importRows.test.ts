import { describe, expect, it } from 'vitest'
import table from './fixtures/import-rows.json'
import { IMPORT_ROW_FORM, IMPORT_ROW_SOCKS_LENGTH, IMPORT_ROW_URL_FORM, refusedImportRows } from './proxyImport'
import { PASTE_BAD_PORT, PASTE_HALF_CREDENTIALS, parseProxyPaste, readColonRow } from '../workspace/quickPaste'

interface Case {
  row: string
  host?: string
  port?: number
  username?: string
  password?: string
  rule?: string
}

describe('the colon form, read as the native import reads it', () => {
  // The native test reads the same table (src/proxies/proxy_import_test.cpp).
  it.each((table.cases as Case[]).map((c) => [c.row, c] as const))('%j', (_row, c) => {
    const read = readColonRow(c.row)
    if (c.rule) {
      expect(read).toEqual({ rule: c.rule })
    } else {
      expect(read).toEqual({
        row: { host: c.host, port: c.port, username: c.username ?? '', password: c.password ?? '' },
      })
    }
  })

  it('gives the editor the same fields as the import', () => {
    for (const c of table.cases as Case[]) {
      if (c.rule || c.row.includes('\u0001')) continue
      const parsed = parseProxyPaste(c.row, 'socks5')
      const host = c.host!.startsWith('[') ? c.host!.slice(1, -1) : c.host
      expect(parsed).toEqual({ mode: 'socks5', host, port: String(c.port), username: c.username ?? '', password: c.password ?? '' })
    }
  })
})

describe('the paste import names every row it cannot use', () => {
  it('reports the line number and the rule, never the row', () => {
    const text = [
      '\ufeffgood.example:8080',
      '',
      'socks5://alice:secret-pw@10.0.0.1:1080',
      '   ',
      'host:80:user',
      'host:99999',
      'h.example:1:alice:',
      'alice:secret-pw@10.0.0.2:1080\r',
      `s.example:1:${'u'.repeat(256)}:p`,
      'ok.example:1:alice:pa:ss',
    ].join('\n')
    const refused = refusedImportRows(text, 'socks5')
    expect(refused).toEqual([
      { line: 3, rule: IMPORT_ROW_URL_FORM },
      { line: 5, rule: IMPORT_ROW_FORM },
      { line: 6, rule: PASTE_BAD_PORT },
      { line: 7, rule: PASTE_HALF_CREDENTIALS },
      { line: 8, rule: IMPORT_ROW_URL_FORM },
      { line: 9, rule: IMPORT_ROW_SOCKS_LENGTH },
    ])
    for (const { rule } of refused) expect(rule).not.toMatch(/alice|secret|10\.0\.0/)
    // The user-name length rule of SOCKS5 does not bind an HTTP import.
    expect(refusedImportRows(text, 'http').map((r) => r.line)).toEqual([3, 5, 6, 7, 8])
  })
})
