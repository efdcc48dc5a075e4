import { describe, expect, it } from 'vitest'
import { engineName } from './engineNames'

describe('engine names', () => {
  it('names the Edge role by what it is on this system, with the version a reply gives', () => {
    expect(engineName('edge')).toBe('系统浏览器')
    expect(engineName('edge', '156.0.8078.159')).toBe('系统浏览器 156.0.8078.159')
    expect(engineName('chromium', null)).toBe('Dovevid Chromium')
    expect(engineName('edge', '156.0.8078.159')).not.toContain('Microsoft Edge')
  })
})
