import { describe, expect, it } from 'vitest'
import {
  compareUtf8,
  hasExactKeys,
  hasUniqueKeys,
  hasVersion,
  isCount,
  isHostName,
  isIpv4Literal,
  isIpv6Literal,
  isNotesText,
  isOrdered,
  isProfileId,
  isReceiptTime,
  isSingleLineText,
  isTotalOf,
  isUuid,
  isUuidV4,
  isWithinSnapshot,
  parseTime,
  codePointLength,
} from './rules'

describe('times', () => {
  const at = (text: string) => parseTime(text)

  it.each([
    ['2026-02-28T12:00:00Z', true],
    ['2026-02-30T12:00:00Z', false],
    ['2024-02-29T00:00:00Z', true],
    ['2023-02-29T00:00:00Z', false],
    ['2100-02-29T00:00:00Z', false],
    ['2000-02-29T00:00:00Z', true],
    ['2026-04-31T00:00:00Z', false],
    ['2026-13-01T00:00:00Z', false],
    ['2026-00-10T00:00:00Z', false],
    ['2026-01-01T24:00:00Z', false],
    ['2026-01-01T23:60:00Z', false],
    ['2026-01-01T23:59:60Z', false],
    ['2026-01-01T08:00:00.123456789+08:00', true],
    ['2026-01-01T08:00:00.1234567890+08:00', false],
    ['2026-01-01T08:00:00.+08:00', false],
    ['2026-01-01T08:00:00+23:59', true],
    ['2026-01-01T08:00:00+24:00', false],
    ['2026-01-01T08:00:00+08:60', false],
    ['2026-01-01T08:00:00', false],
    ['2026-01-01 08:00:00Z', false],
    ['2026-01-01t08:00:00z', false],
    ['2026-1-01T08:00:00Z', false],
  ])('%s is valid: %s', (text, valid) => {
    expect(at(text) !== null).toBe(valid)
  })

  it('refuses what is not a string', () => {
    expect(parseTime(1_700_000_000_000)).toBeNull()
    expect(parseTime(null)).toBeNull()
  })

  it.each([
    // nine fractional digits with +08:00 are the same instant as the UTC form, to the nanosecond
    ['2026-03-01T08:00:00.123456789+08:00', '2026-03-01T00:00:00.123456789Z', 0n],
    ['2026-03-01T08:00:00.123456790+08:00', '2026-03-01T00:00:00.123456789Z', 1n],
    ['2026-03-01T00:00:00.123456789Z', '2026-03-01T00:00:00.123456790Z', -1n],
    ['2026-03-01T00:00:00.5Z', '2026-03-01T00:00:00.500000000Z', 0n],
    ['2026-02-28T23:30:00-01:00', '2026-03-01T00:30:00Z', 0n],
    ['1970-01-01T00:00:00Z', '1970-01-01T00:00:00.000000001Z', -1n],
  ])('%s minus %s is %s ns', (a, b, difference) => {
    expect(at(a)! - at(b)!).toBe(difference)
  })

  it('counts nanoseconds since 1970', () => {
    expect(at('1970-01-01T00:00:01.000000001Z')).toBe(1_000_000_001n)
    expect(at('2026-03-01T00:00:00Z')).toBe(BigInt(Date.UTC(2026, 2, 1)) * 1_000_000n)
  })

  it.each([
    ['2026-03-01T00:05:00Z', true],
    ['2026-03-01T00:05:00.000000001Z', false],
    ['2026-03-01T00:05:01Z', false],
    ['2026-03-01T08:05:00+08:00', true],
    ['2026-02-28T23:00:00Z', true],
    ['2026-02-30T00:00:00Z', false],
  ])('a record at %s within a snapshot generated at 00:00:00: %s', (record, ok) => {
    expect(isWithinSnapshot(record, '2026-03-01T00:00:00Z')).toBe(ok)
  })

  it.each([
    [-600, true],
    [-601, false],
    [300, true],
    [301, false],
  ])('a receipt %s s from the page clock is accepted: %s', (offset, ok) => {
    const now = Date.UTC(2026, 2, 1, 12)
    expect(isReceiptTime(new Date(now + offset * 1000).toISOString(), now)).toBe(ok)
  })
})

describe('exact shape and version', () => {
  const keys = ['formatVersion', 'appVersion', 'value']
  const good = { formatVersion: 2, appVersion: '11.0.28', value: 1 }

  it.each([
    ['the expected record', good, true],
    ['keys in another order', { value: 1, appVersion: '11.0.28', formatVersion: 2 }, true],
    ['an extra key', { ...good, extra: true }, false],
    ['a missing key', { formatVersion: 2, appVersion: '11.0.28' }, false],
    ['another formatVersion', { ...good, formatVersion: 3 }, false],
    ['formatVersion as text', { ...good, formatVersion: '2' }, false],
    ['another appVersion', { ...good, appVersion: '11.0.27' }, false],
    ['an array', [2, '11.0.28', 1], false],
    ['null', null, false],
  ])('%s', (_name, value, ok) => {
    expect(hasExactKeys(value, keys) && hasVersion(value, 2)).toBe(ok)
  })

  it('needs no appVersion where the record has none', () => {
    expect(hasVersion({ formatVersion: 1 }, 1)).toBe(true)
  })
})

describe('identifiers', () => {
  it.each([
    ['profile-1_A', true],
    ['a'.repeat(64), true],
    ['a'.repeat(65), false],
    ['', false],
    ['has space', false],
    ['环境', false],
    ['a.b', false],
  ])('profile id %s: %s', (id, ok) => {
    expect(isProfileId(id)).toBe(ok)
  })

  it.each([
    ['0f8fad5b-d9cb-469f-a165-70867728950e', true, true],
    ['0f8fad5b-d9cb-169f-a165-70867728950e', true, false],
    ['0f8fad5b-d9cb-469f-c165-70867728950e', true, false],
    ['0F8FAD5B-D9CB-469F-A165-70867728950E', false, false],
    ['0f8fad5bd9cb469fa16570867728950e', false, false],
  ])('uuid %s: any version %s, version 4 %s', (id, any, v4) => {
    expect(isUuid(id)).toBe(any)
    expect(isUuidV4(id)).toBe(v4)
  })
})

describe('text', () => {
  it.each([
    ['普通名称', true, true],
    ['tab\there', false, true],
    ['line\nbreak\r', false, true],
    ['nul\u0000', false, false],
    ['delete\u007f', false, false],
    ['c1\u0085', false, false],
    ['after c1\u00a0', true, true],
  ])('%j single line %s, notes %s', (text, single, notes) => {
    expect(isSingleLineText(text)).toBe(single)
    expect(isNotesText(text)).toBe(notes)
  })

  it('counts code points, not UTF-16 units', () => {
    expect(codePointLength('a😀环')).toBe(3)
  })
})

describe('order, uniqueness and counts', () => {
  it.each([
    [['a', 'b', 'b', 'c'], true],
    [['b', 'a'], false],
    [['Z', 'a'], true],
    [['\uffff', '😀'], true],
    [['😀', '\uffff'], false],
  ])('%j is in UTF-8 byte order: %s', (list, ok) => {
    expect(isOrdered(list, compareUtf8)).toBe(ok)
  })

  it.each([
    [['a', 'b'], false, true],
    [['a', 'a'], false, false],
    [['Name', 'name'], false, true],
    [['Name', 'name'], true, false],
  ])('%j unique (ignore case %s): %s', (list, ignoreCase, ok) => {
    expect(hasUniqueKeys(list, (item) => item, ignoreCase)).toBe(ok)
  })

  it('matches totals to list lengths', () => {
    expect(isTotalOf(2, ['a', 'b'])).toBe(true)
    expect(isTotalOf(3, ['a', 'b'])).toBe(false)
  })

  it.each([
    [0, 10, true],
    [10, 10, true],
    [11, 10, false],
    [-1, 10, false],
    [1.5, 10, false],
    [Number.MAX_SAFE_INTEGER, undefined, true],
    [Number.MAX_SAFE_INTEGER + 1, undefined, false],
    ['1', 10, false],
  ])('%s within %s: %s', (value, max, ok) => {
    expect(isCount(value, max)).toBe(ok)
  })
})

describe('addresses', () => {
  it.each([
    ['127.0.0.1', true],
    ['255.255.255.255', true],
    ['0.0.0.0', true],
    ['256.1.1.1', false],
    ['01.1.1.1', false],
    ['1.1.1', false],
    ['1.1.1.1.', false],
  ])('IPv4 %s: %s', (text, ok) => {
    expect(isIpv4Literal(text)).toBe(ok)
  })

  it.each([
    ['::1', true],
    ['2001:db8::8a2e:370:7334', true],
    ['::ffff:192.0.2.1', true],
    ['fe80::1%eth0', false],
    ['2001:db8:::1', false],
    ['12345::', false],
    ['1:2:3:4:5:6:7:8:9', false],
    ['a'.repeat(65), false],
  ])('IPv6 %s: %s', (text, ok) => {
    expect(isIpv6Literal(text)).toBe(ok)
  })

  it.each([
    ['proxy.example.com', true],
    ['proxy.example.com.', true],
    ['proxy.example.com..', false],
    ['a-b.c', true],
    ['-ab.c', false],
    ['ab-.c', false],
    ['a_b.c', false],
    [`${'a'.repeat(63)}.com`, true],
    [`${'a'.repeat(64)}.com`, false],
    [Array(128).fill('a').join('.'), true],
    [Array(129).fill('a').join('.'), false],
    ['[::1]', true],
    ['[127.0.0.1]', false],
    ['10.0.0.1', true],
    ['::1', true],
    ['', false],
    ['代理.example', false],
  ])('host %s: %s', (text, ok) => {
    expect(isHostName(text)).toBe(ok)
  })
})
