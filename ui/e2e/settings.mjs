// End-to-end checks of the settings, AI connection and handbook pages in the preview mode
// (demonstration store), and of the persistent-client flow against the real back end through a
// bridge that hands each call to dovevid-devcmd.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { existsSync } from 'node:fs'

async function openNav(page, label) {
  await page.locator('.vodu-sidebar').getByRole('button', { name: label, exact: true }).click()
}

async function banner(page) {
  const alert = page.locator('.vodu-error-banner')
  await alert.waitFor()
  const text = (await alert.textContent()).trim()
  await alert.getByRole('button', { name: '关闭错误提示' }).click()
  return text
}

export function settingsTests(test, { openPage, PAGE, RESULTS }) {
  test('settings preview: every section shows the sample data and real-only actions are refused', async ({ context, origin }) => {
    const { page, problems } = await openPage(context, origin)
    await page.setViewportSize({ width: 1280, height: 900 })
    await page.goto(origin + PAGE)
    await openNav(page, '应用设置')
    await page.getByRole('heading', { name: '应用设置', level: 1 }).waitFor()
    await page.getByText('http://127.0.0.1:17653', { exact: true }).waitFor()
    const section = (title) => page.locator('section', { has: page.getByRole('heading', { name: title, level: 2 }) })
    assert.equal(await section('本地自动化 API').locator('.vodu-badge').textContent(), '运行中')
    assert.equal(await section('本地角色与敏感操作授权').locator('.vodu-badge').textContent(), '管理员')
    await section('异常退出与启动恢复').getByText('暂无异常退出或恢复事件').waitFor()
    assert.equal(await section('异常退出与启动恢复').locator('.vodu-badge').textContent(), '正常')
    assert.equal(await section('最近操作').locator('.vodu-badge').textContent(), '完整性已验证')
    assert.equal(await section('最近操作').locator('li').count(), 3)
    const api = section('API 访问策略与临时会话')
    await api.getByText('示例集成工具').waitFor()
    await api.getByText('没有活跃临时会话').waitFor()
    assert.equal(await api.locator('.vodu-badge').textContent(), '0 个活跃')
    // Options never exceed the policy's 60-minute maximum.
    assert.deepEqual(await api.getByLabel('有效期').locator('option').allTextContents(), ['5 分钟', '15 分钟', '30 分钟', '60 分钟'])
    // Snapshot switches that no module honours yet are not offered.
    assert.equal(await page.getByText('启动前自动快照').count(), 0)
    await page.screenshot({ path: `${RESULTS}/settings-preview.png`, fullPage: true })

    // The data policy save works on the demonstration store.
    await page.getByLabel('回收站保留期').selectOption('60')
    await page.getByRole('button', { name: '保存数据策略' }).click()
    await page.getByText('数据策略已保存').waitFor()

    await page.getByRole('button', { name: '显示 API 令牌' }).click()
    assert.equal(await banner(page), '桌面应用中才可显示真实 API 令牌')
    await page.getByRole('button', { name: '轮换令牌' }).click()
    assert.equal(await banner(page), '桌面应用中才可轮换真实 API 令牌')
    await page.getByRole('button', { name: '预检策略' }).click()
    assert.equal(await banner(page), '桌面应用中才可修改本地访问控制')
    await api.getByRole('button', { name: '创建会话' }).click()
    assert.equal(await banner(page), '桌面应用中才可管理真实 API 授权')
    await api.getByRole('button', { name: '轮换' }).click()
    assert.equal(await banner(page), '桌面应用中才可管理真实 API 授权')
    assert.equal(await page.getByRole('alertdialog').count(), 0)
    assert.deepEqual(problems, [])
  })

  test('AI connection preview: pairing code rules, the refusal and the way to settings', async ({ context, origin }) => {
    const { page, problems } = await openPage(context, origin)
    await page.goto(origin + PAGE)
    await openNav(page, 'AI 接入')
    await page.getByRole('heading', { name: 'AI 接入', level: 1 }).waitFor()
    await page.getByRole('button', { name: '刷新状态' }).and(page.locator(':enabled')).waitFor()
    const code = page.getByLabel('配对码')
    const approve = page.getByRole('button', { name: '确认授权' })
    await page.getByLabel('授权环境组').selectOption({ label: '全部环境组' })
    for (const [typed, shown, enabled] of [
      ['abcdef1', 'ABCDEF1', false],
      ['abcdefg1', 'ABCDEFG1', false],
      [' abcdef12 ', 'ABCDEF12', true],
      ['abcdef123', 'ABCDEF12', true],
    ]) {
      await code.fill(typed)
      assert.equal(await code.inputValue(), shown)
      assert.equal(await approve.isEnabled(), enabled, `${typed}`)
    }
    await page.getByLabel('授权环境组').selectOption({ label: '请选择' })
    assert.equal(await approve.isEnabled(), false)
    await page.getByLabel('授权环境组').selectOption({ label: '默认分组' })
    await approve.click()
    await page.getByText('桌面应用中才可批准 AI 配对').waitFor()
    await page.screenshot({ path: `${RESULTS}/mcp-preview.png` })
    await page.getByRole('button', { name: '访问策略与会话' }).click()
    await page.getByRole('heading', { name: '应用设置', level: 1 }).waitFor()
    assert.deepEqual(problems, [])
  })

  test('handbook: contents, the four steps and nine topics as lists of sentences', async ({ context, origin }) => {
    const { page, problems } = await openPage(context, origin)
    await page.goto(origin + PAGE)
    await openNav(page, '使用说明')
    await page.getByRole('heading', { name: '使用说明', level: 1 }).waitFor()
    assert.equal(await page.getByText('v11.0.28', { exact: true }).count(), 1)
    assert.equal(await page.getByText('DOVEVID.COM · HANDBOOK').count(), 1)
    assert.deepEqual(await page.getByRole('navigation', { name: '使用说明目录' }).getByRole('link').allTextContents(), [
      '快速开始',
      '功能指南',
      '数据与安全',
    ])
    assert.equal(await page.locator('#vodu-help-start li').count(), 4)
    const topics = page.locator('details.vodu-help-topic')
    assert.equal(await topics.count(), 9)
    await topics.first().locator('summary').click()
    const sentences = await topics.first().locator('li').allTextContents()
    assert.ok(sentences.length > 1 && sentences.every((s) => s.endsWith('。')))
    const address = page.url()
    await page.getByRole('link', { name: '数据与安全' }).click()
    await page.getByRole('link', { name: '返回顶部' }).click()
    assert.equal(page.url(), address, 'a same-page jump never navigates')
    await page.screenshot({ path: `${RESULTS}/handbook.png`, fullPage: true })
    assert.deepEqual(problems, [])
  })
}

// The desktop shell's handler, forwarding each call to the real back end (the start-up handshake
// is answered here: each devcmd run has its own start-up already).
function installForwardingShell() {
  const calls = []
  window.__forwarded = calls
  window.webkit = {
    messageHandlers: {
      dovevid: {
        postMessage: async ({ cmd, args }) => {
          if (cmd === 'app_startup_status') return { ok: true, value: { elapsedMs: 1, failed: false, ready: true } }
          if (cmd === 'app_startup_rendered') return { ok: true, value: null }
          calls.push({ cmd, args })
          return window.__devcmd(cmd, args)
        },
      },
    },
  }
}

export function realBackendTests(test, { openPage, PAGE, RESULTS, uiRoot }) {
  const devcmd = `${uiRoot}../build-test/tools/dovevid-devcmd`
  const withKeyring = `${uiRoot}../src/platform/linux/with_keyring.sh`
  test('settings over the real back end: a client key is shown once and gone after closing', async ({ context, origin }) => {
    if (!existsSync(devcmd)) throw new Error(`${devcmd} is missing: build the native tests first`)
    const bridge = spawn(withKeyring, [process.execPath, `${uiRoot}e2e/devcmd-bridge.mjs`, devcmd], {
      stdio: ['pipe', 'pipe', 'inherit'],
    })
    try {
      const port = await new Promise((resolve, reject) => {
        bridge.stdout.once('data', (chunk) => resolve(Number(String(chunk).trim())))
        bridge.once('exit', (code) => reject(new Error(`bridge ended with ${code}`)))
      })
      const { page, problems } = await openPage(context, origin)
      await page.exposeFunction('__devcmd', async (cmd, args) => {
        const response = await fetch(`http://127.0.0.1:${port}/`, { method: 'POST', body: JSON.stringify({ cmd, args }) })
        return response.json()
      })
      await page.addInitScript(installForwardingShell)
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin })
      await page.goto(origin + PAGE)
      await openNav(page, '应用设置')
      const api = page.locator('section', { has: page.getByRole('heading', { name: 'API 访问策略与临时会话', level: 2 }) })
      await api.getByText('没有持久 API 客户端').waitFor({ timeout: 60_000 })
      await page.getByText(/^http:\/\/127\.0\.0\.1:\d+$/).waitFor({ timeout: 60_000 })
      await api.getByRole('button', { name: '创建客户端' }).click()
      const key = api.locator('.vodu-secret code')
      await key.waitFor({ timeout: 60_000 })
      const text = await key.textContent()
      assert.match(text, /^qvc_[0-9a-f]{64}$/)
      await api.getByText('持久客户端密钥只显示这一次，最多显示 60 秒').waitFor()
      await api.getByRole('button', { name: '复制密钥' }).click()
      await api.getByRole('button', { name: '已复制' }).waitFor()
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), text)
      await page.screenshot({ path: `${RESULTS}/settings-client-key.png` })
      await api.getByRole('button', { name: '关闭持久密钥显示' }).click()
      assert.equal(await key.count(), 0)
      // The client is in the real store; a foreground read shows it, and the key nowhere.
      await api.getByRole('button', { name: '刷新' }).click()
      await api.getByText('1 / 20').waitFor({ timeout: 60_000 })
      await api.getByRole('button', { name: '编辑' }).and(page.locator(':enabled')).waitFor({ timeout: 60_000 })
      assert.ok(!(await page.content()).includes(text), 'the key must be gone from the page')
      const forwarded = await page.evaluate(() => window.__forwarded)
      assert.ok(!JSON.stringify(forwarded).includes(text), 'the key is never sent back')
      assert.deepEqual(problems, [])
    } finally {
      bridge.stdin.end()
      await new Promise((resolve) => (bridge.exitCode !== null ? resolve() : bridge.once('exit', resolve)))
    }
  })
}
