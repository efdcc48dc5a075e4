// @vitest-environment node
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { build } from 'vite'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { moduleQueryPlugin, pagesPlugin } from './plugins.ts'

let root = ''

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'dovevid-ui-build-'))
  mkdirSync(join(root, 'src', 'screens'), { recursive: true })
  writeFileSync(
    join(root, 'index.html'),
    '<!doctype html><html><head><title>%PAGE_TITLE%</title><script type="module" src="/src/main.ts"></script></head><body></body></html>',
  )
  writeFileSync(
    join(root, 'src', 'main.ts'),
    'export const load = (query: string) => import(`./screens/Panel.ts${query}`)\n' +
      "load('?module-load=1').then((module) => console.log(module.default))\n",
  )
  writeFileSync(join(root, 'src', 'screens', 'Panel.ts'), "export default '面板'\n")
  await build({
    root,
    configFile: false,
    logLevel: 'silent',
    plugins: [pagesPlugin({ title: 'Dovevid · 测试', version: '1.2.3' }), moduleQueryPlugin()],
    build: { outDir: join(root, 'dist'), minify: true },
  })
}, 30_000)

afterAll(() => rmSync(root, { recursive: true, force: true }))

describe('build steps', () => {
  it('writes the page byte-identically under both names, with its title', () => {
    const page = readFileSync(join(root, 'dist', 'index.html'))
    expect(readFileSync(join(root, 'dist', 'app-1.2.3.html')).equals(page)).toBe(true)
    expect(page.toString()).toContain('<title>Dovevid · 测试</title>')
  })

  it('keeps the screen its own chunk and imports it with the query of each call', () => {
    const assets = readdirSync(join(root, 'dist', 'assets'))
    const panel = assets.find((name) => /^Panel-[\w-]{8}\.js$/.test(name))
    const main = assets.find((name) => /^index-[\w-]{8}\.js$/.test(name))
    expect(panel).toBeDefined()
    const code = readFileSync(join(root, 'dist', 'assets', main!), 'utf8')
    expect(code).not.toContain('__voduModuleQuery')
    expect(code).toMatch(new RegExp(`import\\(\`\\./${panel!.replace('.', '\\.')}\` \\+ \\(.+?\\)\\)`))
  })
})
