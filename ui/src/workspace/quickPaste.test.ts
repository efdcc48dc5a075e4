import { describe, expect, it } from 'vitest'
import {
  localeForCountry,
  parseProxyPaste,
  PASTE_BAD_CREDENTIALS,
  PASTE_BAD_PORT,
  PASTE_BAD_SCHEME,
  PASTE_HALF_CREDENTIALS,
  PASTE_HAS_PATH,
  PASTE_NO_SCHEME,
  PASTE_THREE_PARTS,
  PASTE_UNSAFE,
  zoneForLocale,
  type PasteType,
} from './quickPaste'

describe('quick paste', () => {
  const accepted: [string, PasteType, object][] = [
    ['h.example:1080:alice:pa:ss', 'socks5', { mode: 'socks5', host: 'h.example', port: '1080', username: 'alice', password: 'pa:ss' }],
    ['socket5://u:p@10.0.0.1:1080', 'auto', { mode: 'socks5', host: '10.0.0.1', port: '1080', username: 'u', password: 'p' }],
    ['SOCKS5H://10.0.0.1:9', 'auto', { mode: 'socks5', host: '10.0.0.1', port: '9' }],
    ['http://us%40r:p%2Fw@proxy.test:8080/', 'auto', { mode: 'http', username: 'us@r', password: 'p/w' }],
    ['u:p@proxy.test:3128', 'https', { mode: 'https', host: 'proxy.test', port: '3128', username: 'u' }],
    ['[2001:db8::1]:1080:u:p', 'socks5', { host: '2001:db8::1', port: '1080', username: 'u', password: 'p' }],
    ['1.2.3.4:7890', 'http', { mode: 'http', host: '1.2.3.4', port: '7890', username: '', password: '' }],
    [`h:1:u:${'p'.repeat(2048)}`, 'http', { mode: 'http' }],
  ]
  it.each(accepted)('reads %s under %s', (line, type, expected) => {
    expect(parseProxyPaste(line, type)).toMatchObject(expected)
  })

  const refused: [string, PasteType, string][] = [
    ['h:1080:alice', 'socks5', PASTE_THREE_PARTS],
    ['h:1080:alice', 'http', PASTE_THREE_PARTS],
    ['1.2.3.4:1080', 'auto', PASTE_NO_SCHEME],
    ['ftp://h:21', 'auto', PASTE_BAD_SCHEME],
    ['http://h:80/path', 'auto', PASTE_HAS_PATH],
    ['http://h:80/?q', 'auto', PASTE_HAS_PATH],
    ['h:0', 'http', PASTE_BAD_PORT],
    ['h:1:u:', 'http', PASTE_HALF_CREDENTIALS],
    [`h:1:u:${'p'.repeat(256)}`, 'socks5', PASTE_BAD_CREDENTIALS],
    [`h:1:u:${'p'.repeat(2049)}`, 'http', PASTE_BAD_CREDENTIALS],
    ['  ', 'http', PASTE_UNSAFE],
    ['h:1\u0007', 'http', PASTE_UNSAFE],
  ]
  it.each(refused)('refuses %s under %s', (line, type, message) => {
    expect(() => parseProxyPaste(line, type)).toThrow(message)
  })
})

describe('exit suggestions', () => {
  it.each([
    ['Canada', 'Québec', 'fr-CA'],
    ['CA', 'QUEBEC', 'fr-CA'],
    ['Canada', 'Ontario (Toronto)', 'en-CA'],
    ['United States', 'California', 'en-US'],
    ['Republic of Korea', null, 'ko-KR'],
    ['Atlantis', null, null],
  ])('maps %s / %s to %s', (country, region, locale) => {
    expect(localeForCountry(country, region)).toBe(locale)
  })

  it.each([
    ['zh-TW', 'Asia/Taipei'],
    ['zh-CN', 'Asia/Shanghai'],
    ['EN-ca', 'America/Toronto'],
    ['en-AU', 'Etc/UTC'],
    ['pt-PT', 'Etc/UTC'],
  ])('derives the zone of %s', (locale, zone) => {
    expect(zoneForLocale(locale)).toBe(zone)
  })
})
