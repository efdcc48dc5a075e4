// End-to-end checks of the built pages in Chromium, served on loopback. Most run in the
// browser preview mode (no native bridge); a few stand in a small fake of the desktop
// bridge to follow the start-up handshake and the safe exit.
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { launchChromium } from './chromium.mjs'
import { serveDist } from './serve.mjs'
import { workspaceTests } from './workspace.mjs'
import { realBackendTests, settingsTests } from './settings.mjs'

const UI_ROOT = fileURLToPath(new URL('..', import.meta.url))
const RESULTS = `${UI_ROOT}test-results`
const PAGE = '/app-11.0.28.html'
const NAV_LABELS = ['环境管理', '代理中心', '扩展插件', 'AI 接入', '应用设置', '系统诊断', '使用说明']

// Runs inside the page before any of its scripts: a stand-in for the desktop shell's
// message handler. It records every call and answers like the native side would.
function installFakeShell(config) {
  const calls = []
  window.__fakeShell = { calls }
  let statusCalls = 0
  const ok = (value) => ({ ok: true, value })
  const readiness = (requestId) => {
    const now = Date.now()
    return {
      formatVersion: 1,
      appVersion: '11.0.28',
      generatedAt: new Date(now).toISOString(),
      requestId,
      previewToken: 'A'.repeat(64),
      expiresAt: new Date(now + 90_000).toISOString(),
      safe: false,
      activeTasks: config.activeTasks ?? 3,
      runningProfiles: 1,
      activeTaskLabels: config.activeTaskLabels ?? ['环境操作（2）', '代理批量检测'],
      runtimeStateVerified: true,
    }
  }
  let lastReadiness = null
  const answer = ({ cmd, args }) => {
    switch (cmd) {
      case 'app_startup_status':
        statusCalls += 1
        if (config.startupFails) return ok({ elapsedMs: 12, failed: true, ready: false })
        return ok({ elapsedMs: 40 * statusCalls, failed: false, ready: statusCalls > config.notReadyPolls })
      case 'app_startup_rendered':
        return ok(null)
      case 'get_shutdown_readiness':
        lastReadiness = readiness(args.requestId)
        return ok(lastReadiness)
      case 'confirm_unsafe_shutdown': {
        const { activeTaskLabels, activeTasks, runningProfiles, requestId, previewToken } = lastReadiness
        return ok({
          formatVersion: 1,
          appVersion: '11.0.28',
          generatedAt: new Date().toISOString(),
          requestId,
          previewToken,
          activeTasks,
          runningProfiles,
          activeTaskLabels,
          runtimeStateVerified: true,
          authorizationConsumed: true,
          shutdownRequested: true,
        })
      }
      default:
        return { ok: false, error: '软件正在准备浏览器内核，请稍候；已有环境数据保持保留' }
    }
  }
  window.webkit = {
    messageHandlers: {
      dovevid: {
        postMessage: async (message) => {
          calls.push({ cmd: message.cmd, args: message.args, at: performance.now() })
          return answer(message)
        },
      },
    },
  }
}

async function openPage(context, origin, { fakeShell } = {}) {
  const page = await context.newPage()
  const problems = []
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(message.text())
  })
  page.on('pageerror', (error) => problems.push(error.message))
  if (fakeShell) await page.addInitScript(installFakeShell, fakeShell)
  return { page, problems }
}

const tests = []
const test = (name, run) => tests.push({ name, run })

test('splash shows from the static page before any script runs', async ({ context, origin, assets }) => {
  assert.deepEqual(assets.get('/index.html'), assets.get(PAGE), 'the two page names must be byte-identical')
  const { page } = await openPage(context, origin)
  await page.route('**/*.js', (route) => route.abort())
  await page.goto(origin + PAGE)
  const splash = page.locator('main.vodu-startup-splash[role="status"]')
  await splash.waitFor()
  assert.equal(await splash.locator('h1').textContent(), 'Dovevid')
  assert.equal(await splash.locator('p').textContent(), '正在启动，为团队协作做好准备…')
  const mark = splash.locator('img.vodu-startup-mark')
  await page.waitForFunction(() => document.querySelector('img.vodu-startup-mark')?.complete)
  assert.equal(await mark.evaluate((img) => img.naturalWidth), 256)
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN')
  await page.screenshot({ path: `${RESULTS}/splash.png` })
})

test('preview mode replaces the splash with the frame and its visual system', async ({ context, origin }) => {
  const { page, problems } = await openPage(context, origin)
  await page.setViewportSize({ width: 1280, height: 780 })
  await page.goto(origin + PAGE)
  await page.locator('aside.vodu-sidebar').waitFor()
  assert.equal(await page.locator('.vodu-startup-splash').count(), 0)
  assert.equal(await page.title(), 'Dovevid · dovevid.com')
  assert.equal(await page.locator('.vodu-brand strong').textContent(), 'Dovevid')
  assert.equal(await page.locator('.vodu-brand small').textContent(), 'DOVEVID.COM')
  assert.equal(await page.locator('.vodu-sidebar-version').textContent(), 'Linux · v11.0.28')
  const style = await page.evaluate(() => {
    const root = getComputedStyle(document.documentElement)
    const names = ['accent', 'accent-hover', 'ink', 'copy', 'muted', 'line', 'surface']
    return {
      properties: Object.fromEntries(names.map((name) => [name, root.getPropertyValue(`--vodu-${name}`).trim()])),
      sidebarWidth: getComputedStyle(document.querySelector('.vodu-sidebar')).width,
      background: getComputedStyle(document.body).backgroundColor,
    }
  })
  assert.deepEqual(style.properties, {
    accent: '#635bff',
    'accent-hover': '#5147eb',
    ink: '#0a2540',
    copy: '#425466',
    muted: '#65788c',
    line: '#e3e8ee',
    surface: '#f6f9fc',
  })
  assert.equal(style.sidebarWidth, '232px')
  assert.equal(style.background, 'rgb(246, 249, 252)')
  await page.screenshot({ path: `${RESULTS}/frame-preview.png` })
  assert.deepEqual(problems, [], 'the page must load without errors or policy violations')
})

test('navigation offers only the screens that exist, and follows clicks', async ({ context, origin }) => {
  const { page } = await openPage(context, origin)
  await page.goto(origin + PAGE)
  await page.locator('aside.vodu-sidebar').waitFor()
  const items = page.locator('.vodu-sidebar .vodu-nav-item')
  // An item may carry a count after its label (the number of environments, the proxy library's size).
  const shown = (await items.allTextContents()).map((text) => text.replace(/\d+$/, ''))
  for (const label of shown) assert.ok(NAV_LABELS.includes(label), `unexpected navigation item ${label}`)
  for (let index = 0; index < shown.length; index++) {
    await items.nth(index).click()
    assert.equal(await items.nth(index).getAttribute('aria-current'), 'page')
  }
  // A screen that is not built yet has no item; nothing else in the page points at it.
  for (const label of NAV_LABELS.filter((label) => !shown.includes(label))) {
    assert.equal(await page.getByText(label, { exact: true }).count(), 0, `${label} must not be offered`)
  }
})

test('preview mode lists the sample profile from the demonstration store', async ({ context, origin }) => {
  const { page, problems } = await openPage(context, origin)
  await page.goto(origin + PAGE)
  await page.getByRole('heading', { name: '浏览环境' }).waitFor()
  const row = page.locator('.vodu-profile-row')
  await row.first().waitFor()
  assert.equal(await row.count(), 1)
  assert.ok((await row.textContent()).includes('示例环境'))
  assert.ok((await row.textContent()).includes('已停止'))
  assert.equal(await page.getByRole('alert').count(), 0)
  // A write goes through the gate and shows only after the confirming re-read.
  const star = page.getByRole('button', { name: '收藏 示例环境' })
  await page.waitForFunction(() => !document.querySelector('.vodu-profile-favorite')?.disabled)
  await star.click()
  await page.getByRole('button', { name: '取消收藏 示例环境' }).waitFor()
  assert.equal(await page.getByText('1 个已收藏').count(), 1)
  await page.screenshot({ path: `${RESULTS}/preview-profile-list.png` })
  assert.deepEqual(problems, [])
})

test('preview mode: the proxy centre starts empty, imports pasted text and refuses a real check', async ({
  context,
  origin,
}) => {
  const { page, problems } = await openPage(context, origin)
  await page.goto(origin + PAGE)
  const nav = page.locator('.vodu-sidebar .vodu-nav-item', { hasText: '代理中心' })
  await nav.click()
  await page.getByRole('heading', { name: '导入第一批代理' }).waitFor()
  assert.equal(await nav.textContent(), '代理中心0')
  await page.getByRole('button', { name: '粘贴导入' }).click()
  await page.getByRole('textbox', { name: '代理文本' }).fill('127.0.0.1:8080\n127.0.0.2:3128:user:secret\n')
  await page.getByText('2 / 1,000 条非空记录').waitFor()
  await page.getByRole('button', { name: '安全预检' }).click()
  await page.getByRole('heading', { name: '确认导入代理' }).waitFor()
  await page.getByRole('button', { name: '确认处理 2 条' }).click()
  await page.getByText('导入完成：新增 2，更新 0，跳过 0，无效 0').waitFor()
  assert.equal(await page.locator('.vodu-proxy-row').count(), 2)
  assert.equal(await nav.textContent(), '代理中心2')
  await page.locator('.vodu-proxy-row').first().getByRole('button', { name: '检测' }).click()
  await page.getByRole('alert').getByText('桌面应用中才可检测真实代理').waitFor()
  assert.ok(!(await page.locator('body').textContent()).includes('secret'))
  await page.screenshot({ path: `${RESULTS}/preview-proxy-centre.png` })
  assert.deepEqual(problems, [])
})

test('preview mode: the kernel manager in the settings page reads as stand-by and refuses changes', async ({
  context,
  origin,
}) => {
  const { page, problems } = await openPage(context, origin)
  await page.goto(origin + PAGE)
  await page.locator('.vodu-sidebar .vodu-nav-item', { hasText: '应用设置' }).click()
  await page.getByRole('heading', { name: 'Dovevid Chromium 内核' }).waitFor()
  await page.getByText('仅桌面安装版支持受控 Chromium 内核').waitFor()
  assert.equal(await page.locator('.vodu-kernel-panel .vodu-status-pill').textContent(), '未就绪')
  assert.ok(await page.getByRole('button', { name: '验证签名并导入激活' }).isDisabled())
  await page.getByRole('textbox', { name: 'Chromium 源码构建工作目录' }).fill('/srv/chromium')
  await page.getByRole('button', { name: '检查源码构建条件' }).click()
  await page.getByRole('alert').getByText('桌面应用中才可检查真实 Chromium 源码构建条件').waitFor()
  await page.screenshot({ path: `${RESULTS}/preview-kernel-manager.png` })
  assert.deepEqual(problems, [])
})

test('preview mode refuses real-only actions and skips the tray exit', async ({ context, origin, assets }) => {
  const { page } = await openPage(context, origin)
  await page.goto(origin + PAGE)
  await page.locator('aside.vodu-sidebar').waitFor()
  const chunk = [...assets.keys()].find((path) => /^\/assets\/shutdownRuntimeApi-[\w-]{8}\.js$/.test(path))
  assert.ok(chunk, 'the safe-exit command module must be its own asset')
  const refusals = await page.evaluate(async (url) => {
    const api = await import(url)
    const attempt = (run) => run().then(() => 'no refusal', (error) => error.message)
    return [
      await attempt(() => api.previewShutdownRuntime()),
      await attempt(() => api.exitApplicationIfSafe()),
      await attempt(() => api.commitUnsafeShutdownRuntime({})),
    ]
  }, chunk)
  assert.deepEqual(refusals, ['桌面应用中才可执行真实退出检查', '桌面应用中才可执行真实退出', '桌面应用中才可执行真实退出确认'])
  assert.equal(await page.evaluate(() => typeof window.__dovevidEmit), 'undefined', 'no native subscription in preview mode')
})

test('desktop bridge: polls until ready, reports both frames, then reads the workspace', async ({ context, origin }) => {
  const { page, problems } = await openPage(context, origin, { fakeShell: { notReadyPolls: 3 } })
  await page.goto(origin + PAGE)
  await page.locator('aside.vodu-sidebar').waitFor()
  await page.waitForFunction(() => window.__fakeShell.calls.filter((c) => c.cmd === 'app_startup_status').length === 4)
  await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.cmd === 'app_startup_rendered'))
  await page.waitForTimeout(400)
  const calls = await page.evaluate(() => window.__fakeShell.calls)
  const polls = calls.filter((c) => c.cmd === 'app_startup_status')
  assert.equal(polls.length, 4, 'polling stops once ready')
  for (let index = 1; index < polls.length; index++) {
    assert.ok(polls[index].at - polls[index - 1].at >= 170, 'polls are about 180 ms apart')
  }
  await page.waitForFunction(() => window.__fakeShell.calls.filter((c) => c.cmd === 'app_startup_rendered').length === 2)
  const stages = await page.evaluate(() =>
    window.__fakeShell.calls.filter((c) => c.cmd === 'app_startup_rendered').map((c) => c.args.stage),
  )
  assert.deepEqual(stages, ['shell-frame', 'workspace-frame'])
  // Nothing before the native side is ready; then only the workspace sources, never a cloud command.
  const firstRead = calls.findIndex((c) => !c.cmd.startsWith('app_startup'))
  assert.ok(firstRead === -1 || firstRead > calls.indexOf(polls[3]))
  const all = await page.evaluate(() => window.__fakeShell.calls.map((c) => c.cmd))
  assert.deepEqual([...new Set(all)].sort(), [
    'app_startup_rendered',
    'app_startup_status',
    'get_access_control_status',
    'get_chromium_kernel_status',
    'get_profile_operation_action_readiness',
    'list_profiles',
    'list_proxies',
  ])
  // The fake shell refuses the list: the page says so instead of showing an empty list.
  await page.getByText('环境列表暂不可用').waitFor()
  assert.deepEqual(problems, [])
})

test('desktop bridge: a failed start-up shows the failure texts and stops polling', async ({ context, origin }) => {
  const { page } = await openPage(context, origin, { fakeShell: { startupFails: true } })
  await page.goto(origin + PAGE)
  await page.getByRole('heading', { name: '启动准备未完成' }).waitFor()
  assert.equal(await page.getByRole('alert').textContent(), '请从托盘退出软件后重新打开。')
  assert.equal(await page.locator('aside.vodu-sidebar').count(), 0)
  await page.waitForTimeout(500)
  const polls = await page.evaluate(() => window.__fakeShell.calls.filter((c) => c.cmd === 'app_startup_status').length)
  assert.equal(polls, 1)
})

test('desktop bridge: a tray exit with running work asks before exiting', async ({ context, origin }) => {
  const { page, problems } = await openPage(context, origin, { fakeShell: { notReadyPolls: 0 } })
  await page.setViewportSize({ width: 1280, height: 780 })
  await page.goto(origin + PAGE)
  await page.locator('aside.vodu-sidebar').waitFor()
  await page.evaluate(() => window.__dovevidEmit('tray-exit-requested', null))
  const dialog = page.getByRole('alertdialog', { name: '当前不建议直接退出' })
  await dialog.waitFor()
  const text = await dialog.textContent()
  assert.ok(text.includes('3 个后台任务未结束'))
  assert.ok(text.includes('环境操作（2）、代理批量检测；退出后会在下次启动时归类为中断。'))
  assert.ok(text.includes('1 个浏览环境仍在运行'))
  await page.screenshot({ path: `${RESULTS}/safe-exit.png` })
  await dialog.getByRole('button', { name: '返回处理' }).click()
  await dialog.waitFor({ state: 'detached' })

  await page.evaluate(() => window.__dovevidEmit('tray-exit-requested', null))
  await dialog.waitFor()
  await dialog.getByRole('button', { name: '仍然退出' }).click()
  await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.cmd === 'confirm_unsafe_shutdown'))
  const calls = await page.evaluate(() => window.__fakeShell.calls)
  const readiness = calls.filter((c) => c.cmd === 'get_shutdown_readiness').at(-1)
  const confirm = calls.find((c) => c.cmd === 'confirm_unsafe_shutdown')
  assert.deepEqual(confirm.args, {
    authorization: {
      requestId: readiness.args.requestId,
      previewToken: 'A'.repeat(64),
      expectedActiveTasks: 3,
      expectedRunningProfiles: 1,
      expectedActiveTaskLabels: ['环境操作（2）', '代理批量检测'],
      confirmation: 'CONFIRM_UNSAFE_SHUTDOWN',
    },
  })
  assert.match(readiness.args.requestId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
  assert.deepEqual(problems, [])
})

test('desktop bridge: a readiness with labels the page cannot read still offers the unsafe exit', async ({ context, origin }) => {
  const labels = ['将来的任务']
  const { page, problems } = await openPage(context, origin, { fakeShell: { notReadyPolls: 0, activeTasks: 1, activeTaskLabels: labels } })
  await page.goto(origin + PAGE)
  await page.locator('aside.vodu-sidebar').waitFor()
  await page.evaluate(() => window.__dovevidEmit('tray-exit-requested', null))
  const dialog = page.getByRole('alertdialog', { name: '当前不建议直接退出' })
  await dialog.waitFor()
  const text = await dialog.textContent()
  assert.ok(text.includes('1 个后台任务未结束'))
  assert.ok(text.includes('部分后台状态无法识别'))
  await dialog.getByRole('button', { name: '仍然退出' }).click()
  await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.cmd === 'confirm_unsafe_shutdown'))
  const confirm = await page.evaluate(() => window.__fakeShell.calls.find((c) => c.cmd === 'confirm_unsafe_shutdown'))
  assert.deepEqual(confirm.args.authorization.expectedActiveTaskLabels, labels)
  assert.deepEqual(problems, [])
})

for (const entry of workspaceTests({ RESULTS, PAGE, openPage })) test(entry.name, entry.run)
settingsTests(test, { openPage, PAGE, RESULTS })
realBackendTests(test, { openPage, PAGE, RESULTS, uiRoot: UI_ROOT })

async function main() {
  mkdirSync(RESULTS, { recursive: true })
  const server = await serveDist(`${UI_ROOT}dist`)
  const browser = await launchChromium()
  let passed = 0
  let failed = 0
  try {
    for (const { name, run } of tests) {
      const context = await browser.newContext()
      try {
        await run({ context, origin: server.origin, assets: server.assets })
        passed += 1
        console.log(`✓ ${name}`)
      } catch (error) {
        failed += 1
        console.log(`✗ ${name}\n  ${String(error?.stack ?? error).split('\n').join('\n  ')}`)
      } finally {
        await context.close()
      }
    }
  } finally {
    await browser.close()
    await server.close()
  }
  console.log(`screenshots in ${RESULTS}`)
  console.log(`${passed} passed, ${failed} failed`)
  process.exitCode = failed === 0 ? 0 : 1
}

main().catch((error) => {
  console.error(error)
  console.log('0 passed, 1 failed')
  process.exitCode = 1
})
